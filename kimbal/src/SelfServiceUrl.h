// Where the self-service page comes from and where its links may lead: the
// VDC's own HTTPS host and port, taken from the bar's launch values only
// after they read as an address and a port.
#pragma once

#include <QString>
#include <QUrl>

#include <string>

namespace kimbal {

// https://host:port/por/self_service.csp?vm_id=..&dev=linux&language=..; an
// IPv6 address comes out bracketed. Empty (invalid) when the host is neither
// an IP address nor a plain host name, or the port is not 1..65535.
QUrl SelfServiceUrl(const std::string& vdcIp, const std::string& vdcPort,
                    const std::string& vmidInVdc, const QString& language);

// True when link is an https address of the page's own host and port.
bool StaysOnVdcHost(const QUrl& link, const QUrl& page);

}  // namespace kimbal
