/*
 * Tests ECHttpRequest's synchronous HTTP calls and its proxy, URL and text helpers against local
 * servers. HttpRequestTest starts a portal peer with a fresh self-signed certificate for each
 * test, scripts its replies as JSON through SetScript, and afterwards reads back the requests it
 * recorded. ProxyRulesTest writes an os-release file into a TempRoot and installs a Desktop that
 * answers gsettings commands through a ScopedRunner, so proxy decisions are checked without a real
 * desktop. The fixtures clear the proxy variables on set-up and tear-down, because the environment
 * is shared by the whole process and a leftover proxy would change where requests go.
 * StreamingServer, at the end, sends endless or oversized bodies to check that every variant stops
 * at its body cap while the body is still streaming.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortalPeer.h"
#include "TestSupport.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/Util.h"

namespace {

using Map = std::map<std::string, std::string>;

// The transfer time-out of requests that are meant to complete: a loaded
// machine may take seconds over the TLS handshake with the Python peer.
constexpr int kTimeout = 60;

// Both spellings of each variable are listed, and so is no_proxy, so that clearing them leaves
// neither a proxy nor a bypass list behind, whichever spelling libcurl happens to read.
const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// Unsetting a name that is not set is not an error, so this can run both before and after every
// test.
void ClearProxyEnvironment() {
    for (const char* name : kProxyVariables) {
        unsetenv(name);
    }
}

// A portal with a self-signed certificate, trusted on first use.
class HttpRequestTest : public ::testing::Test {
protected:
    // The proxy variables are cleared before the peer starts. The certificate must exist before
    // the peer is built, because the peer is given the certificate and key paths. A failed ASSERT
    // here stops the test before any request is made.
    void SetUp() override {
        ClearProxyEnvironment();
        dir_ = root_.MakeDir("/peer");
        ASSERT_TRUE(portaltest::MakeCert(dir_ + "/cert.pem", dir_ + "/key.pem"));
        peer_ =
            std::make_unique<portaltest::PortalPeer>(dir_, dir_ + "/cert.pem", dir_ + "/key.pem");
        ASSERT_TRUE(peer_->Start());
    }
    // Some tests point every proxy variable at a fake proxy. Clearing them again keeps later tests
    // in the same process from inheriting those settings.
    void TearDown() override { ClearProxyEnvironment(); }

    // Adds a failure when the peer saw anything other than exactly one request. With no records it
    // returns a default Record, so the caller's comparisons fail cleanly instead of indexing past
    // the end.
    portaltest::Record OnlyRequest() {
        auto records = peer_->Requests();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? portaltest::Record() : records[0];
    }

    // root_ owns the temporary tree, dir_ is its /peer folder holding the certificate, key and
    // downloads, and peer_ is the portal serving from it.
    testsupport::TempRoot root_;
    std::string dir_;
    std::unique_ptr<portaltest::PortalPeer> peer_;
};

// Covers the GET path of SendSynPostRequest: how the Cookie header is built, how the reply is
// appended, and how cookies the server sets are reported back.
TEST_F(HttpRequestTest, CookiesAreSentAsOneHeaderAndTheReplyCookiesComeBack) {
    peer_->SetScript(R"({"paths": {"/por/login_auth.csp": {"status": 200,
        "cookies": {"TWFID": "fresh-session"}, "body": "<Auth/>"}}})");
    // out, cookieList and err start non-empty. This shows that the body and cookie lines are
    // appended to what is already there, while err is reset on success.
    std::string out = "kept:";
    std::vector<std::string> cookieList = {"earlier line"};
    long code = 0;
    std::string err = "stale";
    // The fourth argument is the POST switch. With 0 the request goes out as a GET and the form
    // fields are not used.
    int ret = ECHttpRequest::SendSynPostRequest(peer_->Url("/por/login_auth.csp?dev=linux-pc"),
                                                Map(), {{"devSN", "SN1"}, {"TWFID", "old"}}, 0,
                                                kTimeout, out, cookieList, code, err);
    ASSERT_EQ(ret, 0) << err;
    EXPECT_EQ(code, 200);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "kept:<Auth/>");

    auto record = OnlyRequest();
    EXPECT_EQ(record.method, "GET");  // the POST switch off makes a GET
    EXPECT_EQ(record.query, "dev=linux-pc");
    // The cookies come from a std::map, so they are joined in byte order of their names: "TWFID"
    // comes before "devSN" because 'T' (0x54) sorts below 'd' (0x64).
    EXPECT_EQ(record.cookie, "TWFID=old; devSN=SN1");  // byte order of the names
    EXPECT_EQ(record.body, "");

    // The list is appended to, one Netscape cookie-file line per cookie.
    ASSERT_EQ(cookieList.size(), 2u);
    EXPECT_EQ(cookieList[0], "earlier line");
    std::vector<std::string> fields;
    // A cookie-file line is tab-separated, with the name and value as its last two fields. Only
    // those two are checked, so the domain, path and expiry fields in front of them may take any
    // form.
    ECStringUtil::Split(cookieList[1], "\t", fields);
    ASSERT_GE(fields.size(), 3u);
    EXPECT_EQ(fields[fields.size() - 2], "TWFID");
    EXPECT_EQ(fields.back(), "fresh-session");
}

// An empty map sends no Cookie header at all. Entries given as {b, a} come out as "a=1; b=2",
// separated by "; " in name order.
TEST_F(HttpRequestTest, CookieTextForms) {
    struct Case {
        Map cookies;
        bool sent;
        std::string header;
    } cases[] = {
        {{}, false, ""},
        {{{"x", "y"}}, true, "x=y"},
        {{{"b", "2"}, {"a", "1"}}, true, "a=1; b=2"},
    };
    for (const auto& c : cases) {
        std::string out;
        long code = 0;
        std::string err;
        ASSERT_EQ(ECHttpRequest::SendSynRequest(peer_->Url("/por/conf.csp"), c.cookies, 0, kTimeout,
                                                out, code, err),
                  0)
            << err;
    }
    auto records = peer_->Requests();
    ASSERT_EQ(records.size(), 3u);
    // The requests are made one after another, so record i belongs to case i.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].hasCookie, cases[i].sent) << i;
        EXPECT_EQ(records[i].cookie, cases[i].header) << i;
    }
}

// A 404 still counts as a completed transfer. The call returns 0, leaves err empty, keeps the
// reply body, and reports the status only through code.
TEST_F(HttpRequestTest, HttpErrorStatusIsReturnedAsTheCode) {
    std::string out;
    long code = 0;
    std::string err;
    EXPECT_EQ(ECHttpRequest::SendSynRequest(peer_->Url("/por/none.csp"), Map(), 0, kTimeout, out,
                                            code, err),
              0);
    EXPECT_EQ(code, 404);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "not found\n");
}

// The body is sent as base64 so the scripted reply can carry bytes that JSON text cannot.
TEST_F(HttpRequestTest, BodyWithNulBytesArrivesWhole) {
    // "a\0b\0\0\xff\xfe" + "z"
    peer_->SetScript(R"({"paths": {"/por/rclist.csp": {"body_base64": "YQBiAAD//no="}}})");
    std::string out;
    long code = 0;
    std::string err;
    // This call passes no time-out: the overload takes the reply string right after the POST
    // switch.
    ASSERT_EQ(ECHttpRequest::SendSynRequest(peer_->Url("/por/rclist.csp?rnd=1234"), Map(), 0, out,
                                            code, err),
              0)
        << err;
    EXPECT_EQ(code, 200);
    // The expected value is built with an explicit length of 8. A constructor taking a C string
    // would stop at the first NUL.
    EXPECT_EQ(out, std::string("a\0b\0\0\xff\xfez", 8));
}

// The scripted delay of 120 s is far longer than the 1 s time-out. Ending after 0.8 s but well
// under 60 s therefore shows the call gave up at the time-out, with some room left for scheduling.
TEST_F(HttpRequestTest, SlowReplyEndsAtTheTimeOut) {
    // The reply would come long after the time-out: ending near the time-out,
    // not at the reply, is what shows the time-out at work.
    peer_->SetScript(R"({"paths": {"/por/conf.csp": {"delay": 120, "body": "late"}}})");
    std::string out;
    long code = 0;
    std::string err;
    auto start = std::chrono::steady_clock::now();
    int ret =
        ECHttpRequest::SendSynRequest(peer_->Url("/por/conf.csp"), Map(), 0, 1, out, code, err);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err, "");
    EXPECT_EQ(out, "");
    EXPECT_GE(seconds, 0.8);
    EXPECT_LT(seconds, 60.0);
}

// With the POST switch set to 1, the fields go out as a form body: names in map order, values
// percent-encoded byte by byte.
TEST_F(HttpRequestTest, PostFieldsArePercentEncodedInNameOrder) {
    std::string out;
    std::vector<std::string> cookieList;
    long code = 0;
    std::string err;
    Map fields = {{"svpn_name", "a b&c=d"}, {"svpn_password", "p%+/\xc3\xbc"}, {"cknote", "0"}};
    ASSERT_EQ(ECHttpRequest::SendSynPostRequest(peer_->Url("/por/login_psw.csp"), fields,
                                                {{"TWFID", "s"}}, 1, kTimeout, out, cookieList,
                                                code, err),
              0)
        << err;
    auto record = OnlyRequest();
    EXPECT_EQ(record.method, "POST");
    // Worked through: space becomes %20, & becomes %26, = becomes %3D, % becomes %25, + becomes
    // %2B and / becomes %2F. Each byte of the two-byte sequence is encoded on its own.
    EXPECT_EQ(record.body, "cknote=0&svpn_name=a%20b%26c%3Dd&svpn_password=p%25%2B%2F%C3%BC");
    EXPECT_EQ(record.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(record.cookie, "TWFID=s");

    // With the POST switch off the fields are not sent: a plain GET.
    ASSERT_EQ(ECHttpRequest::SendSynPostRequest(peer_->Url("/por/login_psw.csp"), fields, Map(), 0,
                                                kTimeout, out, cookieList, code, err),
              0)
        << err;
    auto records = peer_->Requests();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].method, "GET");
    EXPECT_EQ(records[1].body, "");
    EXPECT_EQ(records[1].Header("Content-Length"), "");
}

// SendSynRequest with the switch at 1 sends a POST with an empty body, and it still announces
// Content-Length: 0.
TEST_F(HttpRequestTest, PostWithoutFieldsSendsAnEmptyBody) {
    std::string out;
    long code = 0;
    std::string err;
    ASSERT_EQ(ECHttpRequest::SendSynRequest(peer_->Url("/por/timequery.csp?msg=logout"),
                                            {{"TWFID", "n"}}, 1, kTimeout, out, code, err),
              0)
        << err;
    auto record = OnlyRequest();
    EXPECT_EQ(record.method, "POST");
    EXPECT_EQ(record.Header("Content-Length"), "0");
    EXPECT_EQ(record.body, "");
}

// Both download variants write the reply body to the given path, error statuses included.
TEST_F(HttpRequestTest, DownloadsWriteTheBodyToTheFile) {
    peer_->SetScript(R"({"paths": {"/por/rand_code.csp": {"body_base64": "R0lGODlhAAEA/w=="}}})");
    std::string path = dir_ + "/randcode.gif";
    // The file already holds longer content, so an exact match with the 10 new bytes shows the
    // file is truncated, not overwritten in place.
    root_.WriteFile("/peer/randcode.gif", "old content that is longer than the new one");
    long code = 0;
    std::string err;
    ASSERT_EQ(ECHttpRequest::SendSynDownloadFileWithCooKie(
                  peer_->Url("/por/rand_code.csp"), {{"TWFID", "t"}}, 0, kTimeout, path, code, err),
              0)
        << err;
    EXPECT_EQ(code, 200);
    // The explicit length of 10 is needed because the expected bytes contain NULs.
    EXPECT_EQ(testsupport::ReadFile(path), std::string("GIF89a\0\x01\0\xff", 10));
    EXPECT_EQ(OnlyRequest().cookie, "TWFID=t");

    // Without cookies; an error status is still a completed transfer.
    int intCode = 0;
    // SendSynDownloadFile sends no cookies and reports the status through an int rather than a
    // long.
    ASSERT_EQ(
        ECHttpRequest::SendSynDownloadFile(peer_->Url("/missing"), 0, kTimeout, path, intCode, err),
        0);
    EXPECT_EQ(intCode, 404);
    EXPECT_EQ(testsupport::ReadFile(path), "not found\n");
    EXPECT_FALSE(peer_->Requests().back().hasCookie);
}

// Checks that ECHttpTlsOptions can turn the time-out from a limit on the whole transfer into a
// limit on gaps between bytes, and can add a least-rate and a whole-transfer deadline on top of
// it.
TEST_F(HttpRequestTest, AStallTimeOutLetsALongDownloadFinishAndEndsASilentOrSlowOne) {
    // Ten pieces half a second apart: longer in all than the 3 s time-out,
    // never 3 s without a byte.
    std::string body(10 * 1000, 'p');
    // The body is only 'p' characters, so it can be pasted into the JSON script without escaping.
    // At 10 pieces 0.5 s apart, the transfer lasts about 5 s, at roughly 2000 bytes a second.
    peer_->SetScript(
        R"({"paths": {"/por/down_tcrom.csp": {"body": ")" + body +
        R"(", "pace": [10, 0.5]}, "/por/silent.csp": {"delay": 120, "body": "late"}}})");
    const std::string path = dir_ + "/package";
    int code = 0;
    std::string err;

    // As a whole-transfer time-out it cuts the download off.
    EXPECT_EQ(ECHttpRequest::SendSynDownloadFile(peer_->Url("/por/down_tcrom.csp"), 0, 3, path,
                                                 code, err),
              -1);

    // With timeoutIsStall set, the 3 s limit applies only to silence, and the longest gap here is
    // about 0.5 s.
    ECHttpTlsOptions stall;
    stall.timeoutIsStall = true;
    ASSERT_EQ(ECHttpRequest::SendSynDownloadFile(peer_->Url("/por/down_tcrom.csp"), 0, 3, path,
                                                 code, err, &stall),
              0)
        << err;
    EXPECT_EQ(code, 200);
    EXPECT_EQ(testsupport::ReadFile(path), body);

    // The same download below a least rate (about 2000 bytes a second
    // against 50000), or beyond a deadline for the whole of it, is given up.
    struct Case {
        const char* name;
        long leastBytesPerSecond;
        long wholeTimeoutS;
    } slow[] = {{"below the least rate", 50000, 0}, {"beyond the whole deadline", 1, 2}};
    for (const Case& c : slow) {
        SCOPED_TRACE(c.name);
        // Each case starts as a copy of stall, so timeoutIsStall stays true and only the added
        // limits can end the transfer.
        ECHttpTlsOptions limited = stall;
        limited.leastBytesPerSecond = c.leastBytesPerSecond;
        limited.wholeTimeoutS = c.wholeTimeoutS;
        EXPECT_EQ(ECHttpRequest::SendSynDownloadFile(peer_->Url("/por/down_tcrom.csp"), 0, 3, path,
                                                     code, err, &limited),
                  -1);
    }

    // A server that sends nothing is still given up on at the time-out.
    auto start = std::chrono::steady_clock::now();
    // The silent path sends no byte at all, so even a time-out that counts only stalls ends the
    // call after about 1 s.
    EXPECT_EQ(ECHttpRequest::SendSynDownloadFile(peer_->Url("/por/silent.csp"), 0, 1, path, code,
                                                 err, &stall),
              -1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              60.0);
}

// The target file cannot be created, so the call fails before connecting. The peer records no
// request, and err ends up empty rather than stale, even though the call returns -1.
TEST_F(HttpRequestTest, DownloadToAnUnwritablePathFailsBeforeAnyRequest) {
    long code = 0;
    std::string err = "stale";
    EXPECT_EQ(
        ECHttpRequest::SendSynDownloadFileWithCooKie(
            peer_->Url("/por/conf.csp"), Map(), 0, kTimeout, dir_ + "/no/such/folder/f", code, err),
        -1);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(HttpRequestTest, ExtraHeaderLinesAreSentAndLineBreaksRefused) {
    std::string out;
    long code = 0;
    std::string err;
    ASSERT_EQ(ECHttpRequest::SendSynRequestWithHeader(peer_->Url("/por/login_auth.csp"),
                                                      {"User-Agent: Mozilla/5.0 (X11)", "X-A: 1"},
                                                      Map(), 0, kTimeout, out, code, err),
              0)
        << err;
    auto record = OnlyRequest();
    EXPECT_EQ(record.Header("User-Agent"), "Mozilla/5.0 (X11)");
    EXPECT_EQ(record.Header("X-A"), "1");

    // A header line with CR LF inside it is refused with -1 and an error message.
    EXPECT_EQ(ECHttpRequest::SendSynRequestWithHeader(peer_->Url("/por/login_auth.csp"),
                                                      {"X-A: 1\r\nX-Injected: 1"}, Map(), 0,
                                                      kTimeout, out, code, err),
              -1);
    EXPECT_NE(err, "");
    // A cookie value with CR LF is refused in the same way.
    EXPECT_EQ(ECHttpRequest::SendSynRequest(peer_->Url("/por/conf.csp"),
                                            {{"TWFID", "a\r\nX-Injected: 1"}}, 0, kTimeout, out,
                                            code, err),
              -1);
    // Only the first, valid call reached the peer. This shows both refusals happen before any
    // connection is made.
    EXPECT_EQ(peer_->Requests().size(), 1u);
}

// A connection refused on port 1, a malformed IPv6 URL and an empty URL each make both variants
// return -1 with libcurl's error text. The cookie list stays empty when the transfer fails.
TEST_F(HttpRequestTest, TransferFailuresReportLibcurlsText) {
    struct Case {
        std::string url;
    } cases[] = {
        {"https://127.0.0.1:1/por/conf.csp"},  // nothing listens there
        {"https://[::1/por/conf.csp"},         // malformed
        {""},
    };
    for (const auto& c : cases) {
        std::string out;
        long code = 0;
        std::string err;
        std::vector<std::string> cookieList;
        EXPECT_EQ(ECHttpRequest::SendSynRequest(c.url, Map(), 0, kTimeout, out, code, err), -1)
            << c.url;
        EXPECT_NE(err, "") << c.url;
        EXPECT_EQ(ECHttpRequest::SendSynPostRequest(c.url, Map(), Map(), 1, kTimeout, out,
                                                    cookieList, code, err),
                  -1)
            << c.url;
        EXPECT_NE(err, "") << c.url;
        EXPECT_TRUE(cookieList.empty());
    }
}

// Six threads run at the same time, alternating between /a and /b. Each one must see only its own
// body.
TEST_F(HttpRequestTest, ConcurrentRequestsEachGetTheirOwnReply) {
    peer_->SetScript(R"({"paths": {"/a": {"body": "A"}, "/b": {"body": "B"}}})");
    std::vector<std::thread> threads;
    std::vector<std::string> outs(6);
    // rets starts at -2, which the call never returns, so a thread that did not run shows up as a
    // failure.
    std::vector<int> rets(6, -2);
    for (int i = 0; i < 6; ++i) {
        // i is captured by value so each thread keeps its own index. outs and rets are shared by
        // reference, but each thread writes only its own slot.
        threads.emplace_back([&, i] {
            long code = 0;
            std::string err;
            rets[i] = ECHttpRequest::SendSynRequest(peer_->Url(i % 2 ? "/b" : "/a"), Map(), 0,
                                                    kTimeout, outs[i], code, err);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rets[i], 0);
        EXPECT_EQ(outs[i], i % 2 ? "B" : "A");
    }
}

// --- the proxy ---------------------------------------------------------------

// Answers gsettings as a UOS desktop with the given settings would.
struct Desktop {
    // The values are written as gsettings prints them: strings in single quotes, the port as a
    // bare integer, the ignore list as a bracketed list of quoted strings.
    std::string mode = "'manual'";
    std::string host = "'10.0.0.1'";
    std::string port = "8080";
    std::string ignoreHosts = "['localhost', '127.0.0.0/8', '::1']";

    // The Desktop is copied into the handler, so the handler stays valid after the Desktop that
    // installed it is gone. Only the four known keys get an answer, each followed by a newline.
    // Any other command still reports a started, successful run, but with empty output.
    void Install(testsupport::ScopedRunner& runner) const {
        Desktop copy = *this;
        runner->onRun = [copy](const std::vector<std::string>& argv) {
            torvin::CommandResult result;
            result.started = true;
            result.exitCode = 0;
            result.waitStatus = 0;
            if (argv.size() == 4 && argv[0] == "gsettings" && argv[1] == "get") {
                const std::string& key = argv[3];
                if (argv[2] == "com.deepin.wrap.gnome.system.proxy" && key == "mode") {
                    result.output = copy.mode + "\n";
                } else if (argv[2] == "com.deepin.wrap.gnome.system.proxy" &&
                           key == "ignore-hosts") {
                    result.output = copy.ignoreHosts + "\n";
                } else if (argv[2] == "com.deepin.wrap.gnome.system.proxy.https" && key == "host") {
                    result.output = copy.host + "\n";
                } else if (argv[2] == "com.deepin.wrap.gnome.system.proxy.https" && key == "port") {
                    result.output = copy.port + "\n";
                }
            }
            return result;
        };
    }
};

// Tests of the proxy rules. Each test writes its own os-release file and sets runner_'s onRun
// handler to stand in for the desktop's gsettings answers.
class ProxyRulesTest : public ::testing::Test {
protected:
    void SetUp() override { ClearProxyEnvironment(); }
    void TearDown() override { ClearProxyEnvironment(); }
    void SetOs(const std::string& release) { root_.WriteFile("/etc/os-release", release); }

    testsupport::TempRoot root_;
    testsupport::ScopedRunner runner_;
};

// GetOsId returns what follows "ID=" verbatim, quotes included. ID_LIKE does not count as the ID
// line, and a file without an ID line gives "".
TEST_F(ProxyRulesTest, OsIdIsTheValueOfTheIdLine) {
    struct Case {
        std::string release;
        std::string id;
    } cases[] = {
        {"NAME=\"UOS\"\nID=uos\nVERSION_ID=\"20\"\nID_LIKE=debian\n", "uos"},
        {"PRETTY_NAME=\"Debian\"\nID=debian\n", "debian"},
        {"ID=\"uos\"\n", "\"uos\""},
        {"VERSION_ID=20\nID_LIKE=uos\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SetOs(c.release);
        EXPECT_EQ(ECHttpRequest::GetOsId(), c.id) << c.release;
    }
}

TEST_F(ProxyRulesTest, DesktopProxyTable) {
    struct Case {
        const char* name;
        std::string release;
        Desktop desktop;
        const char* httpsProxy;  // null: unset
        std::string proxy;
    };
    Desktop manual;
    Desktop none = manual;
    none.mode = "'none'";
    Desktop automatic = manual;
    automatic.mode = "'auto'";
    Desktop badPort = manual;
    badPort.port = "'80a'";
    Desktop noHost = manual;
    noHost.host = "''";
    Desktop noPort = manual;
    noPort.port = "";
    const std::string uos = "ID=uos\n";
    Case cases[] = {
        {"manual", uos, manual, nullptr, "http://10.0.0.1:8080"},
        {"environment already says so", uos, manual, "http://10.0.0.1:8080", ""},
        {"environment says otherwise", uos, manual, "http://10.9.9.9:1", "http://10.0.0.1:8080"},
        {"port not numeric", uos, badPort, nullptr, ""},
        {"no port", uos, noPort, nullptr, ""},
        {"no host", uos, noHost, nullptr, ""},
        {"mode none", uos, none, nullptr, ""},
        {"mode auto", uos, automatic, nullptr, ""},
        {"not UOS", "ID=debian\n", manual, nullptr, ""},
    };
    for (const auto& c : cases) {
        SetOs(c.release);
        c.desktop.Install(runner_);
        if (c.httpsProxy != nullptr) {
            setenv("https_proxy", c.httpsProxy, 1);
        } else {
            unsetenv("https_proxy");
        }
        std::string proxy = "stale";
        ECHttpRequest::SyncSysProxy(proxy);
        EXPECT_EQ(proxy, c.proxy) << c.name;
    }
}

TEST_F(ProxyRulesTest, NoProxyTable) {
    struct Case {
        std::string mode;
        std::string host;
        bool bypass;
    } cases[] = {
        {"'manual'", "127.0.0.5", true},    {"'manual'", "localhost", true},
        {"'manual'", "::1", true},          {"'manual'", "128.0.0.1", false},
        {"'manual'", "vdc.example", false}, {"'none'", "128.0.0.1", true},
        {"'none'", "vdc.example", true},    {"'auto'", "127.0.0.5", false},
        {"'auto'", "localhost", false},
    };
    SetOs("ID=uos\n");
    for (const auto& c : cases) {
        Desktop desktop;
        desktop.mode = c.mode;
        desktop.Install(runner_);
        EXPECT_EQ(ECHttpRequest::IsNeedAddNoProxy(c.host), c.bypass) << c.mode << " " << c.host;
    }

    // Elsewhere nothing bypasses, and the desktop is never asked.
    SetOs("ID=debian\n");
    size_t before = runner_->Calls().size();
    EXPECT_FALSE(ECHttpRequest::IsNeedAddNoProxy("127.0.0.5"));
    std::string proxy;
    ECHttpRequest::SyncSysProxy(proxy);
    EXPECT_EQ(runner_->Calls().size(), before);
}

// The commands are passed as argv vectors. SyncSysProxy asks for mode, https host and https port,
// in that order. IsNeedAddNoProxy then asks for mode and ignore-hosts.
TEST_F(ProxyRulesTest, ProbesRunGsettingsWithoutAShell) {
    SetOs("ID=uos\n");
    Desktop().Install(runner_);
    std::string proxy;
    ECHttpRequest::SyncSysProxy(proxy);
    ECHttpRequest::IsNeedAddNoProxy("10.0.0.9");
    std::vector<std::vector<std::string>> expected = {
        {"gsettings", "get", "com.deepin.wrap.gnome.system.proxy", "mode"},
        {"gsettings", "get", "com.deepin.wrap.gnome.system.proxy.https", "host"},
        {"gsettings", "get", "com.deepin.wrap.gnome.system.proxy.https", "port"},
        {"gsettings", "get", "com.deepin.wrap.gnome.system.proxy", "mode"},
        {"gsettings", "get", "com.deepin.wrap.gnome.system.proxy", "ignore-hosts"},
    };
    auto calls = runner_->Calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].argv, expected[i]) << i;
    }

    // A desktop whose tools cannot run gives empty settings: no proxy.
    runner_->onRun = [](const std::vector<std::string>&) { return torvin::CommandResult(); };
    ECHttpRequest::SyncSysProxy(proxy);
    EXPECT_EQ(proxy, "");
    EXPECT_FALSE(ECHttpRequest::IsNeedAddNoProxy("10.0.0.9"));
}

TEST(ProxyHelpers, IsIpInSegmentTable) {
    struct Case {
        std::string entry;
        std::string host;
        int result;
    } cases[] = {
        {"localhost", "localhost", 0},
        {"::1", "::1", 0},
        {"vdc.example", "VDC.example", 1},
        {"fe80::/10", "fe80::1", 1},
        {"10.0.0.1", "10.0.0.2", 1},   // no "/": exact only
        {"0.0.0.0/0", "10.1.2.3", 1},  // its address converts to 0
        {"10.1.2.3/32", "10.1.2.3", 0},
        {"10.1.2.3/32", "10.1.2.4", 1},
        {"10.1.2.3/0", "192.168.7.7", 0},
        {"10.1.2.3/0", "vdc.example", 1},
        {"10.0.0.0/8", "10.200.1.1", 0},
        {"10.0.0.0/8", "11.0.0.1", 1},
        {"192.168.1.0/24", "192.168.1.254", 0},
        {"192.168.1.0/24", "192.168.2.1", 1},
        {"127.0.0.0/8", "127.0.0.5", 0},
        {"10.0.0.0/33", "10.0.0.1", 1},
        {"10.0.0.0/x", "172.16.0.1", 0},  // no digits read as 0
        {"10.0.0.0/-1", "10.0.0.1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ECHttpRequest::IsIpInSegment(c.entry, c.host), c.result)
            << c.entry << " " << c.host;
    }
}

TEST(ProxyHelpers, ConvertIpToIntTable) {
    struct Case {
        std::string ip;
        unsigned value;
    } cases[] = {
        {"1.2.3.4", 0x01020304u},
        {"255.255.255.255", 0xffffffffu},
        {"001.002.003.004", 0x01020304u},
        {"1.2.3.4.junk", 0x01020304u},
        {"0.0.0.0", 0u},
        {"256.1.1.1", 0u},
        {"1.2.3", 0u},
        {"1.2..4", 0u},
        {"1.2.3.", 0u},
        {"a.b.c.d", 0u},
        {"1.2.3.4 ", 0u},
        {"", 0u},
        {"1.2.3.99999999999999999999", 0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ECHttpRequest::convertIpToint(c.ip), c.value) << c.ip;
    }
}

// The output is replaced rather than appended to, which is why "stale" disappears. The space after
// each comma is optional.
TEST(ProxyHelpers, SplitIgnoreHostsList) {
    struct Case {
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"['localhost', '127.0.0.0/8', '::1']", {"localhost", "127.0.0.0/8", "::1"}},
        {"['one']", {"one"}},
        {"[]", {}},
        {"['a','b']", {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out = {"stale"};
        ECHttpRequest::splitSysProxyCon(c.text, out);
        EXPECT_EQ(out, c.entries) << c.text;
    }
}

// getUrlIp drops the scheme, port, path and query, and removes the brackets around an IPv6
// literal, but keeps "%25" zone text. An empty pair of brackets comes back as "[]".
TEST(ProxyHelpers, UrlHostTable) {
    struct Case {
        std::string url;
        std::string host;
    } cases[] = {
        {"https://[::1]:8443/por/conf.csp", "::1"},
        {"https://[fe80::1%25eth0]/x", "fe80::1%25eth0"},
        {"https://vdc.example:443/por/conf.csp?x=1", "vdc.example"},
        {"https://10.1.1.1/por", "10.1.1.1"},
        {"vdc.example:8443", "vdc.example"},
        {"https://[]:1/", "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ECHttpRequest::getUrlIp(c.url), c.host) << c.url;
    }
}

// checkNumLeagcy accepts only non-empty runs of ASCII digits, so a sign is rejected.
// strip_spical_char removes at most one matching character from each end, so "'''" keeps its
// middle quote.
TEST(ProxyHelpers, SmallTextHelpers) {
    EXPECT_TRUE(ECHttpRequest::checkNumLeagcy("0123456789"));
    EXPECT_FALSE(ECHttpRequest::checkNumLeagcy(""));
    EXPECT_FALSE(ECHttpRequest::checkNumLeagcy("12a"));
    EXPECT_FALSE(ECHttpRequest::checkNumLeagcy("-1"));
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {{"'x'", "x"}, {"'", ""}, {"''", ""}, {"x'", "x"}, {"'x", "x"}, {"'''", "'"}};
    for (const auto& c : cases) {
        std::string s = c.in;
        ECHttpRequest::strip_spical_char(s, '\'');
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// Only letters, digits and -._~ pass through. Every other byte, NUL included, becomes % followed
// by two uppercase hex digits.
TEST(UrlHelpers, EscapeUrlKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(ECHttpRequest::EscapeUrl("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(ECHttpRequest::EscapeUrl("a b&c=d?e#f/g%h+i"), "a%20b%26c%3Dd%3Fe%23f%2Fg%25h%2Bi");
    EXPECT_EQ(ECHttpRequest::EscapeUrl(std::string("\0\r\n\xff", 4)), "%00%0D%0A%FF");
}

// A valid host has non-empty labels of at most 63 characters that do not begin with a hyphen, or
// is an IPv6 literal with or without brackets. A bracketed IPv4 address, an octet above 255, a
// port or any separator character makes it invalid.
TEST(UrlHelpers, HostAndPortValidation) {
    struct HostCase {
        std::string host;
        bool valid;
    } hosts[] = {
        {"vdc.example.com", true},
        {"VDC-1.example", true},
        {"10.0.0.1", true},
        {"::1", true},
        {"[::1]", true},
        {"[fe80::1]", true},
        {"localhost", true},
        {"", false},
        {"[::1", false},
        {"[10.0.0.1]", false},
        {"a..b", false},
        {"-a.b", false},
        {"a b", false},
        {"a/b", false},
        {"a@b", false},
        {"vdc:443", false},
        {"1.2.3.999", false},
        {"a\r\nb", false},
        {std::string(64, 'a') + ".b", false},
        {std::string(63, 'a') + ".b", true},
    };
    for (const auto& c : hosts) {
        EXPECT_EQ(ECHttpRequest::IsValidHost(c.host), c.valid) << c.host;
    }
    // A valid port is plain decimal from 1 to 65535, with no sign, no spaces and no leading zeros.
    // A value too large to fit a number is rejected, not wrapped.
    struct PortCase {
        std::string port;
        bool valid;
    } ports[] = {{"1", true},
                 {"443", true},
                 {"65535", true},
                 {"0", false},
                 {"65536", false},
                 {"", false},
                 {"+1", false},
                 {" 1", false},
                 {"1x", false},
                 {"000443", false},
                 {"99999999999999999999", false}};
    for (const auto& c : ports) {
        EXPECT_EQ(ECHttpRequest::IsValidPort(c.port), c.valid) << c.port;
    }
}

TEST(UrlHelpers, LoopbackHosts) {
    for (std::string host : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "localhost", "LOCALHOST",
                             "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(ECHttpRequest::IsLoopbackHost(host)) << host;
    }
    for (std::string host :
         {"128.0.0.1", "10.0.0.1", "::2", "vdc.example", "localhost.example", "", "0.0.0.0"}) {
        EXPECT_FALSE(ECHttpRequest::IsLoopbackHost(host)) << host;
    }
}

// WriteCallBack treats its last argument as a std::string, appends size times count raw bytes to
// it, NULs included, and returns that product. Here 1×4 and 2×2 both give 4.
TEST(HttpRequestWriteCallBack, AppendsEveryByte) {
    std::string out = "x";
    const char data[] = {'a', '\0', 'b', '\0'};
    EXPECT_EQ(ECHttpRequest::WriteCallBack(const_cast<char*>(data), 1, 4, &out), 4u);
    EXPECT_EQ(ECHttpRequest::WriteCallBack(const_cast<char*>(data), 2, 2, &out), 4u);
    EXPECT_EQ(out, std::string("xa\0b\0a\0b\0", 9));
}

// --- proxies and real transfers ----------------------------------------------

TEST_F(HttpRequestTest, LoopbackNeverGoesThroughAProxy) {
    // Every proxy variable, and the desktop's manual proxy, point at a fake proxy with an empty
    // ignore list. All three call variants must still reach the loopback peer directly.
    portaltest::FakeProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        setenv(name, proxy.Url().c_str(), 1);
    }
    // A UOS desktop with a manual proxy pointing at the same place.
    root_.WriteFile("/etc/os-release", "ID=uos\n");
    testsupport::ScopedRunner runner;
    Desktop desktop;
    desktop.host = "'127.0.0.1'";
    desktop.port = std::to_string(proxy.port());
    // "@as []" is the form gsettings prints for an empty string list.
    desktop.ignoreHosts = "@as []";
    desktop.Install(runner);

    std::string out;
    long code = 0;
    std::string err;
    std::vector<std::string> cookieList;
    EXPECT_EQ(ECHttpRequest::SendSynRequest(peer_->Url("/por/conf.csp"), Map(), 0, kTimeout, out,
                                            code, err),
              0)
        << err;
    EXPECT_EQ(ECHttpRequest::SendSynPostRequest(peer_->Url("/por/get_auth_code.csp"), Map(), Map(),
                                                0, kTimeout, out, cookieList, code, err),
              0)
        << err;
    std::string localhostUrl = "https://localhost:" + std::to_string(peer_->port()) + "/x";
    EXPECT_EQ(ECHttpRequest::SendSynRequestWithHeader(localhostUrl, {}, Map(), 0, kTimeout, out,
                                                      code, err),
              0)
        << err;
    EXPECT_EQ(peer_->Requests().size(), 3u);
    EXPECT_TRUE(proxy.Heads().empty());
    // No gsettings call at all shows that the loopback check comes before the desktop is
    // consulted.
    EXPECT_TRUE(runner->Calls().empty());  // the desktop is not even asked
}

TEST_F(HttpRequestTest, DesktopProxyCarriesRequestsToOtherHosts) {
    // This time the environment has no proxy, and only the desktop's manual setting points at the
    // fake proxy.
    portaltest::FakeProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    root_.WriteFile("/etc/os-release", "ID=uos\n");
    testsupport::ScopedRunner runner;
    Desktop desktop;
    desktop.host = "'127.0.0.1'";
    desktop.port = std::to_string(proxy.port());
    desktop.Install(runner);

    // The name is never resolved here: the proxy is asked to connect to it.
    std::string out;
    long code = 0;
    std::string err;
    EXPECT_EQ(ECHttpRequest::SendSynRequest("https://vdc.invalid:8443/por/conf.csp", Map(), 0,
                                            kTimeout, out, code, err),
              -1);
    auto heads = proxy.Heads();
    ASSERT_EQ(heads.size(), 1u);
    // rfind with position 0 is a starts-with test: the first line the proxy received must be a
    // CONNECT to the unresolved name and its port. The call itself returns -1 because the tunnel
    // goes nowhere.
    EXPECT_EQ(heads[0].rfind("CONNECT vdc.invalid:8443 HTTP/1.1\r\n", 0), 0u) << heads[0];

    // The header variant leaves the desktop's proxy alone.
    size_t calls = runner->Calls().size();
    EXPECT_EQ(ECHttpRequest::SendSynRequestWithHeader("https://127.0.0.1:1/x", {}, Map(), 0,
                                                      kTimeout, out, code, err),
              -1);
    EXPECT_EQ(runner->Calls().size(), calls);
}

}  // namespace

namespace {

// A plain-HTTP server on loopback that answers every request with a body of
// the given size, sent in pieces, with or without a length, and counts what
// it could send before the client went away.
class StreamingServer {
public:
    // Binds to loopback with port 0, so the kernel picks a free port, and getsockname reads that
    // port back. If any step fails, port_ stays 0 and no serving thread starts.
    StreamingServer(uint64_t bodyBytes, bool announceLength)
        : bodyBytes_(bodyBytes), announceLength_(announceLength) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        // The thread serves a single connection and then ends.
        thread_ = std::thread([this] { Serve(); });
    }
    // shutdown on the listening socket wakes a thread still blocked in accept4, so the join
    // returns even if no client ever connected. The descriptor is closed only after the thread is
    // done with it.
    ~StreamingServer() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/picture"; }
    // Whether a connection has ended, and how much of its body went out.
    bool Ended() const { return ended_.load(); }
    uint64_t Sent() const { return sent_.load(); }

private:
    // Reads until the blank line that ends the request head and ignores its content. It then sends
    // the status line, with a Content-Length only when one is announced, followed by the body in
    // pieces of up to 64 KiB.
    void Serve() {
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (announceLength_) {
            reply += "Content-Length: " + std::to_string(bodyBytes_) + "\r\n";
        }
        reply += "\r\n";
        // MSG_NOSIGNAL makes a write to a peer that has gone away return an error instead of
        // raising SIGPIPE, which would kill the test process.
        bool ok = send(client, reply.data(), reply.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(reply.size());
        std::string piece(64 * 1024, 'p');
        while (ok && sent_.load() < bodyBytes_) {
            // Each piece is the smaller of 64 KiB and what remains. A body of 256 KiB therefore
            // goes out in four full pieces.
            size_t part =
                static_cast<size_t>(std::min<uint64_t>(piece.size(), bodyBytes_ - sent_.load()));
            ssize_t n = send(client, piece.data(), part, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            // sent_ counts bytes the kernel accepted, not bytes the client read.
            sent_ += static_cast<uint64_t>(n);
        }
        close(client);
        // ended_ is set only after the loop and the close, so a test that sees Ended() also reads
        // the final Sent() count.
        ended_ = true;
    }

    uint64_t bodyBytes_;
    bool announceLength_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<uint64_t> sent_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Returns -1 when stat fails.
off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// A server that sends pictures (image codes, icons) or replies without end
// is cut off at the cap as the body streams in, by every variant, also when
// it never says how long the body is.
TEST(HostileServer, EveryReplyIsCutAtItsCapWhileItStreams) {
    // This test has no fixture, so it clears the proxy variables itself.
    ClearProxyEnvironment();
    testsupport::TempRoot root;
    const std::string file = root.MakeDir("/dl") + "/picture";
    // The cap is 256 KiB, or 262144 bytes. The over-cap cases send 256 times that, so stopping
    // early shows up clearly in Sent().
    const uint64_t cap = 256 * 1024;
    struct Case {
        const char* name;
        uint64_t body;
        bool announce;
        bool toFile;
        int ret;
    } cases[] = {
        {"a reply without a length, over the cap", 256 * cap, false, false, -1},
        {"a download without a length, over the cap", 256 * cap, false, true, -1},
        {"a reply that announces more than the cap", 256 * cap, true, false, -1},
        {"a download that announces more than the cap", 256 * cap, true, true, -1},
        {"a reply of exactly the cap", cap, false, false, 0},
        {"a download of exactly the cap", cap, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingServer server(c.body, c.announce);
        ECHttpTlsOptions options;
        options.maxBodyBytes = cap;
        std::string out, err;
        long code = 0;
        int ret;
        if (c.toFile) {
            ret = ECHttpRequest::SendSynDownloadFileWithCooKie(server.Url(), Map(), 0, kTimeout,
                                                               file, code, err, &options);
            // The file must never grow past the cap, even when the call fails.
            EXPECT_LE(FileSize(file), static_cast<off_t>(cap));
        } else {
            ret = ECHttpRequest::SendSynRequest(server.Url(), Map(), 0, kTimeout, out, code, err,
                                                &options);
            EXPECT_LE(out.size(), cap);
        }
        EXPECT_EQ(ret, c.ret) << err;
        if (c.ret != 0) {
            // The error names the cap in bytes, for example "larger than 262144".
            EXPECT_NE(err.find("larger than " + std::to_string(cap)), std::string::npos) << err;
            // The server could not hand over its whole body: the client went away.
            ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Ended(); }, 30000));
            EXPECT_LT(server.Sent(), c.body);
        }
    }

    // Without a cap of its own a call gets the default one.
    StreamingServer endless(ECHttpRequest::kDefaultMaxBody + cap, false);
    std::string out, err;
    long code = 0;
    EXPECT_EQ(ECHttpRequest::SendSynRequest(endless.Url(), Map(), 0, kTimeout, out, code, err), -1);
    EXPECT_LE(out.size(), ECHttpRequest::kDefaultMaxBody);
    StreamingServer endlessFile(ECHttpRequest::kDefaultMaxBody + cap, false);
    int intCode = 0;
    EXPECT_EQ(
        ECHttpRequest::SendSynDownloadFile(endlessFile.Url(), 0, kTimeout, file, intCode, err), -1);
    EXPECT_LE(FileSize(file), static_cast<off_t>(ECHttpRequest::kDefaultMaxBody));
}
