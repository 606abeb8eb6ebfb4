// Blocking HTTP and HTTPS requests over libcurl: the one way the programs talk
// to the VDC portal and other web endpoints. Every request has its own easy
// handle, so separate threads may make requests at the same time.
//
// Results: 0 when libcurl completed the transfer, whatever the HTTP status (a
// 404 reply is a success with code 404); -1 otherwise, with libcurl's error
// text (or the certificate-trust error) in err. Bodies may hold NUL bytes,
// and none is taken beyond its cap (kDefaultMaxBody unless the call names one).
//
// Server certificates are judged by torvin::TlsTrust (CA store, else pinned on
// first use); ECHttpTlsOptions names the one certificate a call accepts (the
// local agent's) and tells the caller how the certificate was judged. Calls
// to a loopback host never go through a proxy; others follow the desktop's
// proxy settings on UOS.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Torvin/TlsTrust.h"

// What one call accepts from its server: which certificate, and how many
// body bytes.
struct ECHttpTlsOptions {
    // When not empty, only the certificate in this PEM file is accepted (the
    // local agent's own); the CA store and the pins are not consulted.
    std::string expectedCertFile;
    // False: a certificate the CA store does not verify must be pinned
    // already; this call never adds a pin (a root process acting for a user).
    bool pinOnFirstUse = true;
    // The most body bytes this call takes; 0: ECHttpRequest::kDefaultMaxBody.
    // A larger reply ends the transfer as a failure, also one that arrives
    // without a length; what a download wrote up to then stays in its file.
    uint64_t maxBodyBytes = 0;
    // True: the call's time-out bounds the connect, and the transfer goes on
    // as long as at least leastBytesPerSecond arrive on average over each
    // stretch of that time-out, up to wholeTimeoutS (0: no bound) for all of
    // it (a large download on a slow link keeps going while data flows).
    bool timeoutIsStall = false;
    long leastBytesPerSecond = 1;
    long wholeTimeoutS = 0;
    // When set, nothing is sent unless the server is a socket of this machine
    // owned by our own user: the owner of the connection's other end is looked
    // up (Torvin/TcpPeer.h) once it is made and before the first byte of the
    // request. Any local user can listen on a loopback port first.
    bool serverOfOwnUser = false;
    // Set by the request: how the server certificate was judged. A refused
    // certificate (kCertificateChanged and the like) is shown to the user.
    torvin::TlsResult result = torvin::TlsResult::kNotChecked;
};

class ECHttpRequest {
public:
    // Every reply body, to memory or to a file, is capped: portal replies,
    // pictures and icons are far below this; a larger download names its own
    // cap in ECHttpTlsOptions.
    static constexpr uint64_t kDefaultMaxBody = 32ull * 1024 * 1024;

    // GET (isPost 0) or POST without a body (isPost 1); 60 s connect and total time-outs.
    static int SendSynRequest(const std::string& url,
                              const std::map<std::string, std::string>& cookies, int isPost,
                              std::string& out, long& code, std::string& err,
                              ECHttpTlsOptions* tls = nullptr);
    // The same with timeout seconds for both the connect and the total time-out.
    static int SendSynRequest(const std::string& url,
                              const std::map<std::string, std::string>& cookies, int isPost,
                              int timeout, std::string& out, long& code, std::string& err,
                              ECHttpTlsOptions* tls = nullptr);
    // With isPost 1 the fields are the body, name=value joined by "&", each
    // name and value percent-encoded; with isPost 0 the request is a GET and
    // the fields are not sent. The cookie engine is on, and the lines of its
    // cookie list (Netscape cookie-file form) are appended to cookieList.
    static int SendSynPostRequest(const std::string& url,
                                  const std::map<std::string, std::string>& fields,
                                  const std::map<std::string, std::string>& cookies, int isPost,
                                  int timeout, std::string& out,
                                  std::vector<std::string>& cookieList, long& code,
                                  std::string& err, ECHttpTlsOptions* tls = nullptr);
    // With extra complete header lines ("Name: value"); the desktop's proxy
    // rules are not applied.
    static int SendSynRequestWithHeader(const std::string& url, std::vector<std::string> headers,
                                        const std::map<std::string, std::string>& cookies,
                                        int isPost, int timeout, std::string& out, long& code,
                                        std::string& err, ECHttpTlsOptions* tls = nullptr);
    // The body is written to the file at path (created or emptied first; what
    // arrived stays there when the transfer fails). -1 with an empty err when
    // the file cannot be opened.
    static int SendSynDownloadFileWithCooKie(const std::string& url,
                                             const std::map<std::string, std::string>& cookies,
                                             int isPost, int timeout, const std::string& path,
                                             long& code, std::string& err,
                                             ECHttpTlsOptions* tls = nullptr);
    static int SendSynDownloadFile(const std::string& url, int isPost, int timeout,
                                   const std::string& path, int& code, std::string& err,
                                   ECHttpTlsOptions* tls = nullptr);

    // libcurl's write function for the string variants: appends all
    // size * nmemb bytes to out.
    static size_t WriteCallBack(void* data, size_t size, size_t nmemb, std::string* out);
    // libcurl's global set-up (all features) and clean-up, once per process.
    static int HttpRequestInit();
    static void HttpRequestCleanup();

    // Runs the program (argument vector, no shell) through the command runner
    // and appends its output to out with every line feed removed. -1 when
    // argv is empty or the program cannot be started; else 0, whatever its
    // exit status.
    static int ExecShellCmd(const std::vector<std::string>& argv, std::string& out);
    // "gsettings get <schema> <key>" into out; nothing when either is null.
    static void getSysProxyCon(const char* schema, const char* key, std::string& out);
    // The desktop's manual HTTPS proxy as "http://host:port", or empty.
    static void SyncSysProxy(std::string& proxy);
    // True when the host is to bypass every proxy by the desktop's settings.
    static bool IsNeedAddNoProxy(const std::string& host);
    // The host part of a URL (an IPv6 literal without its brackets).
    static std::string getUrlIp(std::string url);
    // Host and port of the URL as libcurl itself reads it (the scheme's
    // default port when it names none); false when libcurl cannot read it.
    static bool ParseUrl(const std::string& url, std::string& host, int& port);
    // 0 when osId is "uos" and the host matches an entry of the desktop's
    // ignore-hosts list, else 1.
    static int checkSysProxy(const std::string& host, const std::string& osId);
    // 0 when the host matches the ignore-hosts entry (equal, or inside an
    // a.b.c.d/n range), 1 when not.
    static int IsIpInSegment(const std::string& entry, const std::string& host);
    // Splits a printed ignore-hosts list (['a', 'b']) into its entries.
    static void splitSysProxyCon(std::string text, std::vector<std::string>& out);
    // a.b.c.d as a 32-bit number, a in the top byte; 0 when it is not one.
    static unsigned convertIpToint(std::string ip);
    // True for a non-empty text of the digits 0 to 9 only.
    static bool checkNumLeagcy(const std::string& s);
    // Removes one leading c, then, if anything is left, one trailing c.
    static void strip_spical_char(std::string& s, char c);

    // The OS identifier: the value of the ID line of /etc/os-release as it
    // stands (quotes kept); empty when there is none.
    static std::string GetOsId();

    // Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~):
    // for every value placed into a URL query or a form.
    static std::string EscapeUrl(const std::string& text);
    // A host name (letters, digits, "-", "_" in dot-separated labels of at
    // most 63 characters, 253 in all), an IPv4 literal, or an IPv6 literal
    // with or without brackets.
    static bool IsValidHost(const std::string& host);
    // A decimal port from 1 to 65535 without sign or blanks.
    static bool IsValidPort(const std::string& port);
    // True for localhost, 127.0.0.0/8 and ::1 (brackets allowed).
    static bool IsLoopbackHost(const std::string& host);
};
