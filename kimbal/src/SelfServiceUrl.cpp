/*
 * Turns the bar's launch values into the self-service page's HTTPS address, refusing a host that
 * is neither an IP address nor a dotted host name and a port outside 1..65535. It also decides
 * whether a link keeps to that page's scheme, host and port.
 */
#include "SelfServiceUrl.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrlQuery>

namespace kimbal {

QUrl SelfServiceUrl(const std::string& vdcIp, const std::string& vdcPort,
                    const std::string& vmidInVdc, const QString& language) {
    const QString host = QString::fromStdString(vdcIp);
    QHostAddress address;
    static const QRegularExpression kHostName(
        "^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
        "(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$");
    // A host passes if QHostAddress parses it, or if it reads as dot-separated labels of 1 to 63
    // letters, digits or inner hyphens, 253 characters at most.
    if (!address.setAddress(host) && !kHostName.match(host).hasMatch()) {
        return QUrl();
    }
    static const QRegularExpression kDigits("^[0-9]{1,5}$");
    const QString portText = QString::fromStdString(vdcPort);
    // The pattern allows at most five digits, so toInt cannot overflow; "99999" and "0" get past
    // the pattern and then fail the range check.
    const int port = kDigits.match(portText).hasMatch() ? portText.toInt() : 0;
    if (port < 1 || port > 65535) {
        return QUrl();
    }
    QUrl url;
    url.setScheme("https");
    // QUrl brackets an IPv6 address itself.
    url.setHost(address.isNull() ? host : address.toString());
    url.setPort(port);
    url.setPath("/por/self_service.csp");
    QUrlQuery query;
    query.addQueryItem("vm_id", QString::fromStdString(vmidInVdc));
    query.addQueryItem("dev", "linux");
    query.addQueryItem("language", language);
    url.setQuery(query);
    return url.isValid() ? url : QUrl();
}

bool StaysOnVdcHost(const QUrl& link, const QUrl& page) {
    return link.isValid() && page.isValid() && link.scheme() == "https" &&
           link.host().compare(page.host(), Qt::CaseInsensitive) == 0 &&
           link.port(443) == page.port(443);
}

}  // namespace kimbal
