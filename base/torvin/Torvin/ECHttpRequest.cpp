/*
 * Runs synchronous HTTP transfers through libcurl. Each public Send variant fills a Transfer with
 * its own part (cookies, form, headers, time-out, string or file target) and hands it to Perform.
 * Perform refuses a bad URL or a line break in cookies or headers before any connection, then sets
 * the options, applies TlsTrust, chooses the proxy, optionally checks who owns the server socket,
 * and runs the transfer. Bodies stream through WriteToSink, which enforces a byte cap kept in a
 * Sink. The proxy choice reads desktop settings with gsettings through ExecShellCmd, and the
 * helpers below it parse the ignore-hosts list and match IPv4 addresses against prefix entries.
 */
#include "Torvin/ECHttpRequest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>

#include "Torvin/CommandRunner.h"
#include "Torvin/FileRead.h"
#include "Torvin/Number.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/TcpPeer.h"

namespace {

using Map = std::map<std::string, std::string>;

// Seconds used by the first SendSynRequest, which takes no time-out argument.
constexpr int kFixedTimeout = 60;
// The settings schemas read for the proxy mode and the ignore list, and for the HTTPS proxy host
// and port.
constexpr const char* kProxySchema = "com.deepin.wrap.gnome.system.proxy";
constexpr const char* kHttpsProxySchema = "com.deepin.wrap.gnome.system.proxy.https";

// Everything one transfer needs; the public variants fill in their part.
struct Transfer {
    // Must be set: Perform dereferences it without a check.
    const std::string* url = nullptr;
    const Map* cookies = nullptr;                    // null: no cookie option
    const Map* fields = nullptr;                     // the POST variant's form
    std::vector<std::string>* cookieList = nullptr;  // the POST variant's cookie lines
    const std::vector<std::string>* headers = nullptr;
    // Passed to CURLOPT_POST as it is. A non-zero value also makes Perform set a body, which may
    // be empty.
    int isPost = 0;
    // Seconds for connecting. It also caps the whole transfer, or, when tls->timeoutIsStall is
    // set, it is the low-speed window.
    long timeout = kFixedTimeout;
    std::string* out = nullptr;  // string variants
    FILE* file = nullptr;        // download variants
    // False only in the header variant. It skips the desktop proxy rules, but loopback hosts still
    // bypass any proxy.
    bool proxyRules = true;
    bool codeAfterFailure = false;   // the fixed-time-out variant reads the code in any case
    bool quietSetupFailure = false;  // the POST variant leaves err empty on set-up failures
    // Optional. When given, it receives the trust result after Apply and after the transfer.
    ECHttpTlsOptions* tls = nullptr;
};

// The deleters let unique_ptr free libcurl's handles on every early return of Perform.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Where a body goes, and how much of it may come.
struct Sink {
    std::string* out = nullptr;  // string variants
    FILE* file = nullptr;        // download variants
    // Set by Perform from tls->maxBodyBytes, or from kDefaultMaxBody when that is absent or 0.
    uint64_t limit = 0;
    uint64_t received = 0;
    // Lets Perform report the size cap instead of libcurl's generic write error.
    bool overLimit = false;
};

// Counts every piece before it is kept, so a reply without a length (or with
// a false one) is cut at the cap as it streams in.
size_t WriteToSink(char* data, size_t size, size_t nmemb, void* arg) {
    Sink* sink = static_cast<Sink*>(arg);
    size_t total = 0;
    // A size * nmemb that overflows returns 0, which libcurl treats as a failed write.
    if (__builtin_mul_overflow(size, nmemb, &total)) {
        return 0;
    }
    // Comparing against limit - received cannot overflow, since received never passes limit. With
    // limit 100 and received 90, a piece of 20 bytes is refused.
    if (total > sink->limit - sink->received) {
        sink->overLimit = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    sink->received += total;
    if (sink->out != nullptr) {
        return ECHttpRequest::WriteCallBack(data, size, nmemb, sink->out);
    }
    // libcurl ends the transfer when fwrite writes less than total.
    return fwrite(data, 1, total, sink->file);
}

bool HasLineBreak(const std::string& text) {
    // The explicit length 3 is needed so the NUL is part of the set; a plain literal would stop
    // before it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Builds one Cookie value in the map's key order, with names and values unescaped: {a:1, b:2}
// gives "a=1; b=2; ", then the trailing "; " is cut to "a=1; b=2". An empty map gives "".
std::string CookieText(const Map& cookies) {
    std::string text;
    for (const auto& cookie : cookies) {
        text += cookie.first + "=" + cookie.second + "; ";
    }
    if (text.size() >= 3) {
        text.erase(text.size() - 2);
    }
    return text;
}

// Builds a form body of percent-encoded pairs in key order: {a:"x y", b:"1"} gives "a=x%20y&b=1".
std::string FieldText(const Map& fields) {
    std::string text;
    for (const auto& field : fields) {
        if (!text.empty()) {
            text += "&";
        }
        text +=
            ECHttpRequest::EscapeUrl(field.first) + "=" + ECHttpRequest::EscapeUrl(field.second);
    }
    return text;
}

// Whether the other end of the connection libcurl just made is a socket of
// our own user on this machine; called before anything of the request is sent.
int ServerOfOwnUser(void* refused, char* serverIp, char* localIp, int serverPort, int localPort) {
    // The pre-request callback. It turns libcurl's text addresses into socket addresses and asks
    // TcpPeerUid for the owner of the server end. Only an owner equal to the effective uid lets
    // the request go. Any parse or lookup failure sets *refused, so Perform can report this cause
    // and not libcurl's abort code.
    sockaddr_storage server{}, local{};
    auto fill = [](const char* ip, int port, sockaddr_storage& out) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        if (inet_pton(AF_INET, ip, &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(port));
            return true;
        }
        if (inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            return true;
        }
        return false;
    };
    // Stays 0 when the lookup fails, so the log cannot tell a failed lookup from a socket owned by
    // root.
    uid_t owner = 0;
    if (serverIp != nullptr && localIp != nullptr && fill(serverIp, serverPort, server) &&
        fill(localIp, localPort, local) &&
        torvin::TcpPeerUid(reinterpret_cast<sockaddr*>(&server),
                           reinterpret_cast<sockaddr*>(&local), &owner) &&
        owner == geteuid()) {
        return CURL_PREREQFUNC_OK;
    }
    MV_LOGE("the server %s:%d is not a socket of our own user (owner %s), nothing sent",
            serverIp != nullptr ? serverIp : "?", serverPort,
            owner != 0 ? std::to_string(owner).c_str() : "unknown or root");
    *static_cast<bool*>(refused) = true;
    return CURL_PREREQFUNC_ABORT;
}

int Perform(const Transfer& t, long& code, std::string& err) {
    // Failures while preparing the transfer. In the POST variant they return -1 with err left
    // empty.
    auto setupFailure = [&](CURLcode rc) {
        if (!t.quietSetupFailure) {
            err += curl_easy_strerror(rc);
        }
        return -1;
    };
    // What libcurl would refuse anyway, or must not be sent (a line break in a
    // header would start another header): refused before any connection.
    auto refuse = [&](CURLcode rc) {
        err += curl_easy_strerror(rc);
        return -1;
    };
    std::string host;
    int port = 0;
    // ParseUrl also supplies the host and port for TlsTrust and for the loopback check below.
    if (!ECHttpRequest::ParseUrl(*t.url, host, port)) {
        return refuse(CURLE_URL_MALFORMAT);
    }
    std::string cookieText = t.cookies != nullptr ? CookieText(*t.cookies) : std::string();
    if (HasLineBreak(cookieText)) {
        return refuse(CURLE_BAD_FUNCTION_ARGUMENT);
    }
    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    if (t.headers != nullptr) {
        for (const auto& line : *t.headers) {
            if (HasLineBreak(line)) {
                return refuse(CURLE_BAD_FUNCTION_ARGUMENT);
            }
            // For the first line curl_slist_append returns a new list; after that it returns the
            // same head. The release before reset keeps unique_ptr from freeing the head that is
            // still part of the grown list. On failure, headerList still owns the old list and
            // frees it.
            curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
            if (grown == nullptr) {
                return setupFailure(CURLE_OUT_OF_MEMORY);
            }
            headerList.release();
            headerList.reset(grown);
        }
    }

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        // A failed init is reported with the text of CURLE_UNSUPPORTED_PROTOCOL.
        return setupFailure(CURLE_UNSUPPORTED_PROTOCOL);
    }
    CURL* h = curl.get();
    Sink sink;
    sink.out = t.out;
    sink.file = t.file;
    sink.limit = t.tls != nullptr && t.tls->maxBodyBytes != 0 ? t.tls->maxBodyBytes
                                                              : ECHttpRequest::kDefaultMaxBody;
    // With stall, CURLOPT_TIMEOUT takes wholeTimeoutS, where a negative value becomes 0 (no
    // limit). The transfer is aborted only when fewer than leastBytesPerSecond bytes (at least 1)
    // arrive for timeout seconds. Without stall, timeout caps the whole transfer and there is no
    // speed check.
    const bool stall = t.tls != nullptr && t.tls->timeoutIsStall;
    bool ok =
        curl_easy_setopt(h, CURLOPT_URL, t.url->c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, t.timeout) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT,
                         stall ? std::max(t.tls->wholeTimeoutS, 0L) : t.timeout) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                         stall ? std::max(t.tls->leastBytesPerSecond, 1L) : 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall ? t.timeout : 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToSink) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
        // A reply that announces more is refused before its body.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit)) ==
            CURLE_OK;
    // A cookie value is set only when a map was given and it produced text.
    if (ok && t.cookies != nullptr && !cookieText.empty()) {
        ok = curl_easy_setopt(h, CURLOPT_COOKIE, cookieText.c_str()) == CURLE_OK;
    }
    // The body first: setting one switches libcurl to POST, which the POST
    // option below then settles either way. A POST never reads standard input.
    if (ok && t.isPost != 0) {
        std::string body = t.fields != nullptr ? FieldText(*t.fields) : std::string();
        ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) ==
                 CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
    }
    if (ok) {
        // isPost 0 sets POST off again, so the request goes out as a GET.
        ok = curl_easy_setopt(h, CURLOPT_POST, static_cast<long>(t.isPost)) == CURLE_OK;
    }
    if (ok && t.cookieList != nullptr) {
        // The empty file name starts libcurl's cookie engine without reading a file, so
        // CURLINFO_COOKIELIST can return the cookies the server set.
        ok = curl_easy_setopt(h, CURLOPT_COOKIEFILE, "") == CURLE_OK;
    }
    if (ok && headerList) {
        ok = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get()) == CURLE_OK;
    }
    if (!ok) {
        return setupFailure(CURLE_BAD_FUNCTION_ARGUMENT);
    }

    // Without tls options there is no expected certificate file and the pin-on-first-use flag is
    // passed as true.
    torvin::TlsTrust trust(host, port, t.tls != nullptr ? t.tls->expectedCertFile : "",
                           t.tls == nullptr || t.tls->pinOnFirstUse);
    // When Apply fails, nothing has been connected yet. The result still reaches the caller's tls.
    if (!trust.Apply(h)) {
        if (t.tls != nullptr) {
            t.tls->result = trust.Result();
        }
        err += trust.ErrorText();
        return -1;
    }

    // The proxy decision. Loopback (the local agent, a test server) never
    // goes through a proxy, whatever the desktop or the environment say.
    if (ECHttpRequest::IsLoopbackHost(host)) {
        ok = curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
    } else if (t.proxyRules) {
        // NOPROXY takes the bare host, without scheme, port, path or IPv6 brackets.
        std::string urlHost = ECHttpRequest::getUrlIp(*t.url);
        if (ECHttpRequest::IsNeedAddNoProxy(urlHost)) {
            ok = curl_easy_setopt(h, CURLOPT_NOPROXY, urlHost.c_str()) == CURLE_OK;
        }
        std::string proxy;
        // An empty result sets no CURLOPT_PROXY, which leaves libcurl's own proxy handling in
        // place.
        ECHttpRequest::SyncSysProxy(proxy);
        if (ok && !proxy.empty()) {
            ok = curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK;
        }
    }
    if (!ok) {
        return setupFailure(CURLE_BAD_FUNCTION_ARGUMENT);
    }

    // A stack flag is enough, since curl_easy_perform runs the callback before it returns.
    bool ownerRefused = false;
    if (t.tls != nullptr && t.tls->serverOfOwnUser) {
        ok = curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, ServerOfOwnUser) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PREREQDATA, &ownerRefused) == CURLE_OK;
        if (!ok) {
            return setupFailure(CURLE_BAD_FUNCTION_ARGUMENT);
        }
    }

    CURLcode rc = curl_easy_perform(h);
    if (t.tls != nullptr) {
        t.tls->result = trust.Result();
    }
    // Only the fixed-time-out variant reads the status after a failure. The others leave code as
    // the caller passed it.
    if (rc == CURLE_OK || t.codeAfterFailure) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        code = status;
    }
    // Cookies are collected only on success. Each line is copied before libcurl's list is freed.
    if (rc == CURLE_OK && t.cookieList != nullptr) {
        curl_slist* cookies = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies) == CURLE_OK) {
            for (curl_slist* item = cookies; item != nullptr; item = item->next) {
                t.cookieList->push_back(item->data);
            }
            curl_slist_free_all(cookies);
        }
    }
    // When several causes apply, the error text follows this order: owner refusal, then trust
    // refusal, then the size cap, then libcurl's own text.
    if (rc != CURLE_OK) {
        if (ownerRefused) {
            err += "the server's socket is not our own user's";
        } else if (trust.Refused()) {
            err += trust.ErrorText();
        } else if (sink.overLimit || rc == CURLE_FILESIZE_EXCEEDED) {
            err += "the reply is larger than " + std::to_string(sink.limit) + " bytes";
        } else {
            err += curl_easy_strerror(rc);
        }
        return -1;
    }
    return 0;
}

}  // namespace

// Uses kFixedTimeout and reads the status code even after a failed transfer.
int ECHttpRequest::SendSynRequest(const std::string& url, const Map& cookies, int isPost,
                                  std::string& out, long& code, std::string& err,
                                  ECHttpTlsOptions* tls) {
    err.clear();
    Transfer t;
    t.url = &url;
    t.cookies = &cookies;
    t.isPost = isPost;
    t.timeout = kFixedTimeout;
    t.out = &out;
    t.codeAfterFailure = true;
    t.tls = tls;
    return Perform(t, code, err);
}

// Like the variant above with a caller-chosen time-out. code is set only on success.
int ECHttpRequest::SendSynRequest(const std::string& url, const Map& cookies, int isPost,
                                  int timeout, std::string& out, long& code, std::string& err,
                                  ECHttpTlsOptions* tls) {
    err.clear();
    Transfer t;
    t.url = &url;
    t.cookies = &cookies;
    t.isPost = isPost;
    t.timeout = timeout;
    t.out = &out;
    t.tls = tls;
    return Perform(t, code, err);
}

// Also sends fields as a form body and appends the cookies the server set to cookieList. Set-up
// failures return -1 with err empty.
int ECHttpRequest::SendSynPostRequest(const std::string& url, const Map& fields, const Map& cookies,
                                      int isPost, int timeout, std::string& out,
                                      std::vector<std::string>& cookieList, long& code,
                                      std::string& err, ECHttpTlsOptions* tls) {
    err.clear();
    Transfer t;
    t.url = &url;
    t.cookies = &cookies;
    t.fields = &fields;
    t.cookieList = &cookieList;
    t.isPost = isPost;
    t.timeout = timeout;
    t.out = &out;
    t.quietSetupFailure = true;
    t.tls = tls;
    return Perform(t, code, err);
}

// headers is a by-value parameter, so the pointer kept in Transfer stays valid for the whole
// Perform. Desktop proxy rules are skipped.
int ECHttpRequest::SendSynRequestWithHeader(const std::string& url,
                                            std::vector<std::string> headers, const Map& cookies,
                                            int isPost, int timeout, std::string& out, long& code,
                                            std::string& err, ECHttpTlsOptions* tls) {
    err.clear();
    Transfer t;
    t.url = &url;
    t.cookies = &cookies;
    t.headers = &headers;
    t.isPost = isPost;
    t.timeout = timeout;
    t.out = &out;
    t.proxyRules = false;
    t.tls = tls;
    return Perform(t, code, err);
}

// The "e" mode flag opens the file close-on-exec, and "w" truncates an existing file. An open
// failure returns -1 with err empty. A failed transfer leaves in the file whatever was already
// written.
int ECHttpRequest::SendSynDownloadFileWithCooKie(const std::string& url, const Map& cookies,
                                                 int isPost, int timeout, const std::string& path,
                                                 long& code, std::string& err,
                                                 ECHttpTlsOptions* tls) {
    err.clear();
    FILE* file = fopen(path.c_str(), "wbe");
    if (file == nullptr) {
        return -1;
    }
    Transfer t;
    t.url = &url;
    t.cookies = &cookies;
    t.isPost = isPost;
    t.timeout = timeout;
    t.file = file;
    t.tls = tls;
    int result = Perform(t, code, err);
    fclose(file);
    return result;
}

// The int code goes through a long for Perform. It keeps its incoming value unless the transfer
// succeeds.
int ECHttpRequest::SendSynDownloadFile(const std::string& url, int isPost, int timeout,
                                       const std::string& path, int& code, std::string& err,
                                       ECHttpTlsOptions* tls) {
    err.clear();
    FILE* file = fopen(path.c_str(), "wbe");
    if (file == nullptr) {
        return -1;
    }
    Transfer t;
    t.url = &url;
    t.isPost = isPost;
    t.timeout = timeout;
    t.file = file;
    t.tls = tls;
    long status = code;
    int result = Perform(t, status, err);
    code = static_cast<int>(status);
    fclose(file);
    return result;
}

// Appends to out and returns the byte count. Overflow, a null out or bad_alloc return 0, which
// libcurl treats as a failed write.
size_t ECHttpRequest::WriteCallBack(void* data, size_t size, size_t nmemb, std::string* out) {
    size_t total = 0;
    if (__builtin_mul_overflow(size, nmemb, &total) || out == nullptr) {
        return 0;
    }
    try {
        out->append(static_cast<const char*>(data), total);
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl ends the transfer with a write error
    }
    return total;
}

int ECHttpRequest::HttpRequestInit() {
    return curl_global_init(CURL_GLOBAL_ALL);
}

void ECHttpRequest::HttpRequestCleanup() {
    curl_global_cleanup();
}

// Appends the command's output to out with every newline removed, without clearing out first. It
// returns -1 only when argv is empty or the command did not start; the exit status is not checked.
int ECHttpRequest::ExecShellCmd(const std::vector<std::string>& argv, std::string& out) {
    if (argv.empty()) {
        return -1;
    }
    torvin::CommandResult result = torvin::Runner().Run(argv, true);
    if (!result.started) {
        return -1;
    }
    for (char c : result.output) {
        if (c != '\n') {
            out += c;
        }
    }
    return 0;
}

// Runs "gsettings get schema key". gsettings prints string values in single quotes, which is why
// callers strip "'".
void ECHttpRequest::getSysProxyCon(const char* schema, const char* key, std::string& out) {
    if (schema == nullptr || key == nullptr) {
        return;
    }
    ExecShellCmd({"gsettings", "get", schema, key}, out);
}

// Reads the os-release text. For example, the line ID=abc gives "abc", while VERSION_ID and
// ID_LIKE lines are skipped because a word character touches "ID". Quotes around the value are
// kept. Several matching lines are concatenated.
std::string ECHttpRequest::GetOsId() {
    std::string text = torvin::ReadOsRelease();
    auto isWordChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    // The lines that hold the word ID, each cut to its second "="-separated
    // field (the whole line when it has no "="), joined without separator.
    std::string id;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        bool hasWord = false;
        // Looks at each "ID" in the line until one stands alone, bounded by a non-word character
        // or an end of the line.
        for (size_t pos = line.find("ID"); pos != std::string::npos && !hasWord;
             pos = line.find("ID", pos + 1)) {
            bool before = pos > 0 && isWordChar(line[pos - 1]);
            bool after = pos + 2 < line.size() && isWordChar(line[pos + 2]);
            hasWord = !before && !after;
        }
        if (!hasWord) {
            continue;
        }
        size_t first = line.find('=');
        if (first == std::string::npos) {
            id += line;
            continue;
        }
        size_t second = line.find('=', first + 1);
        id += line.substr(first + 1,
                          second == std::string::npos ? std::string::npos : second - first - 1);
    }
    return id;
}

void ECHttpRequest::SyncSysProxy(std::string& proxy) {
    proxy.clear();
    if (GetOsId() != "uos") {
        return;
    }
    std::string mode;
    std::string host;
    std::string port;
    getSysProxyCon(kProxySchema, "mode", mode);
    getSysProxyCon(kHttpsProxySchema, "host", host);
    getSysProxyCon(kHttpsProxySchema, "port", port);
    strip_spical_char(mode, '\'');
    strip_spical_char(host, '\'');
    strip_spical_char(port, '\'');
    std::string built = "http://" + host + ":" + port;
    const char* env = getenv("https_proxy");
    if (!host.empty() && checkNumLeagcy(port) && mode != "none" && mode != "auto" &&
        (env == nullptr || built != env)) {
        proxy = built;
    }
}

// True when the mode is "none" or the host matches an ignore-hosts entry. False for "auto" and for
// any other OS id.
bool ECHttpRequest::IsNeedAddNoProxy(const std::string& host) {
    std::string osId = GetOsId();
    if (osId != "uos") {
        return false;
    }
    std::string mode;
    getSysProxyCon(kProxySchema, "mode", mode);
    strip_spical_char(mode, '\'');
    if (mode == "none") {
        return true;
    }
    if (mode == "auto") {
        return false;
    }
    return checkSysProxy(host, osId) == 0;
}

// CURLU_GUESS_SCHEME lets a URL without a scheme parse. CURLU_DEFAULT_PORT fills in the scheme's
// port when none is written, for example 443 for https.
bool ECHttpRequest::ParseUrl(const std::string& url, std::string& host, int& port) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* hostText = nullptr;
    char* portText = nullptr;
    bool ok =
        curl_url_get(handle.get(), CURLUPART_HOST, &hostText, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_PORT, &portText, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        host = hostText;
        port = torvin::LeadingInt(portText);
    }
    curl_free(hostText);
    curl_free(portText);
    return ok;
}

std::string ECHttpRequest::getUrlIp(std::string url) {
    size_t slashes = url.find("//");
    if (slashes != std::string::npos) {
        url.erase(0, slashes + 2);
    }
    size_t slash = url.find('/');
    if (slash != std::string::npos) {
        url.erase(slash);
    }
    size_t open = url.find('[');
    if (open != std::string::npos) {
        size_t close = url.find(']', open + 1);
        if (close != std::string::npos && close > open + 1) {
            return url.substr(open + 1, close - open - 1);
        }
    }
    size_t colon = url.find(':');
    if (colon != std::string::npos) {
        url.erase(colon);
    }
    return url;
}

// Returns 0 (matched) when any ignore-hosts entry matches host, and 1 otherwise or on another OS
// id.
int ECHttpRequest::checkSysProxy(const std::string& host, const std::string& osId) {
    if (osId != "uos") {
        return 1;
    }
    std::string text;
    getSysProxyCon(kProxySchema, "ignore-hosts", text);
    std::vector<std::string> entries;
    splitSysProxyCon(text, entries);
    for (const auto& entry : entries) {
        if (IsIpInSegment(entry, host) == 0) {
            return 0;
        }
    }
    return 1;
}

int ECHttpRequest::IsIpInSegment(const std::string& entry, const std::string& host) {
    if (entry == host) {
        return 0;
    }
    if (entry.find(':') != std::string::npos || entry.find('.') == std::string::npos) {
        return 1;
    }
    size_t slash = entry.find('/');
    if (slash == std::string::npos) {
        return 1;
    }
    long long bits = torvin::LeadingDecimal(entry.substr(slash + 1));
    if (bits < 0 || bits > 32) {
        return 1;
    }
    unsigned network = convertIpToint(entry.substr(0, slash));
    unsigned address = convertIpToint(host);
    if (network == 0 || address == 0) {
        return 1;
    }
    // A 0-bit prefix matches everything. It returns here because a shift by 32 is undefined for a
    // 32-bit unsigned.
    if (bits == 0) {
        return 0;
    }
    unsigned shift = static_cast<unsigned>(32 - bits) % 32;
    return (network >> shift) == (address >> shift) ? 0 : 1;
}

void ECHttpRequest::splitSysProxyCon(std::string text, std::vector<std::string>& out) {
    out.clear();
    strip_spical_char(text, '[');
    strip_spical_char(text, ']');
    while (!text.empty()) {
        size_t comma = text.find(',');
        if (comma == std::string::npos) {
            strip_spical_char(text, '\'');
            out.push_back(text);
            break;
        }
        std::string entry = text.substr(0, comma);
        strip_spical_char(entry, '\'');
        out.push_back(entry);
        text.erase(0, comma + 1);
        if (!text.empty() && text[0] == ' ') {
            text.erase(0, 1);
        }
    }
}

unsigned ECHttpRequest::convertIpToint(std::string ip) {
    unsigned value = 0;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = ip.find('.', start);
        if (dot == std::string::npos && i < 3) {
            return 0;  // a part is missing
        }
        std::string part =
            ip.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!checkNumLeagcy(part)) {
            return 0;
        }
        // Leading zeros are skipped before counting digits, so "0010" counts as the two digits
        // "10". An all-zero part has no such digit and becomes 0.
        size_t digits = part.find_first_not_of('0');
        if (digits != std::string::npos && part.size() - digits > 3) {
            return 0;
        }
        unsigned number = digits == std::string::npos
                              ? 0
                              : static_cast<unsigned>(torvin::LeadingInt(part.substr(digits)));
        if (number > 255) {
            return 0;
        }
        value += number << ((3 - i) * 8);
        start = dot + 1;
    }
    return value;
}

// True for a non-empty run of ASCII digits of any length.
bool ECHttpRequest::checkNumLeagcy(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Removes at most one c from each end: "'x'" gives "x".
void ECHttpRequest::strip_spical_char(std::string& s, char c) {
    if (!s.empty() && s.front() == c) {
        s.erase(0, 1);
    }
    if (!s.empty() && s.back() == c) {
        s.pop_back();
    }
}

// Keeps the unreserved characters A-Z a-z 0-9 - . _ ~ and percent-encodes every other byte: "a b&"
// gives "a%20b%26".
std::string ECHttpRequest::EscapeUrl(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// A bracketed host must be IPv6, and a bare IPv6 or IPv4 address passes. A name must be at most
// 253 bytes, with labels of 1 to 63 letters, digits, '-' or '_' that neither start nor end with
// '-'. A trailing dot leaves an empty last label and fails.
bool ECHttpRequest::IsValidHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6;
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1;
    }
    in6_addr v6;
    in_addr v4;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 || inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return true;
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    size_t start = 0;
    std::string last;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        std::string label =
            host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_')) {
                return false;
            }
        }
        last = label;
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    // A name whose last label is all digits would be a malformed IPv4 address.
    return !checkNumLeagcy(last);
}

// At most five digits keeps the value within range before the 1 to 65535 check; "0080" passes as
// 80.
bool ECHttpRequest::IsValidPort(const std::string& port) {
    if (!checkNumLeagcy(port) || port.size() > 5) {
        return false;
    }
    long long value = torvin::LeadingDecimal(port);
    return value >= 1 && value <= 65535;
}

bool ECHttpRequest::IsLoopbackHost(const std::string& host) {
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    std::string lower;
    for (char c : bare) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (lower == "localhost" || lower == "localhost.") {
        return true;
    }
    in_addr v4;
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}
