// Requests of web pages: what the browser's headers tell of the page, and
// what the endpoint lets a page do with the session.
#include "PageOrigin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "WebServer.h"

namespace {

TEST(PageOrigin, HeadersNameThePagesHost) {
    struct Case {
        const char* origin;
        const char* referer;
        bool secFetch;
        bool fromPage;
        const char* host;
    } cases[] = {
        // The suite's own programs send none of the headers.
        {nullptr, nullptr, false, false, ""},
        {"https://VDC.example", nullptr, false, true, "vdc.example"},
        {"https://vdc.example:8443", nullptr, true, true, "vdc.example"},
        {"https://[::1]:4430", nullptr, false, true, "[::1]"},
        {"https://10.0.0.5", "https://evil.example/x", false, true, "10.0.0.5"},
        // Origin is what the browser vouches for; the Referer only without it.
        {nullptr, "https://vdc.example/portal/index.html?x=1", false, true, "vdc.example"},
        {nullptr, "https://user@vdc.example:443#top", false, true, "vdc.example"},
        // A page that names no host.
        {"null", nullptr, false, true, ""},
        {nullptr, nullptr, true, true, ""},
        {"https://", nullptr, false, true, ""},
        {"https://[::1", nullptr, false, true, ""},
        {"https://a b.example", nullptr, false, true, ""},
        {"vdc.example", nullptr, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin ? c.origin : "-") + " " + (c.referer ? c.referer : "-"));
        ostrel::PageOrigin page = ostrel::PageOriginFromHeaders(c.origin, c.referer, c.secFetch);
        EXPECT_EQ(page.fromPage, c.fromPage);
        EXPECT_EQ(page.host, c.host);
    }
}

// The endpoint's request handling with the page a request comes from. The
// RESOLVE operation stands for a request during which the agent puts the
// address for the VDC's name, as the session report does.
class PageServer : public WebServer {
public:
    PageServer() {
        InitRequestTables();
        SetOpHandler("RESOLVE", static_cast<Handler>(&PageServer::Resolve));
    }
    int Resolve(const Params& params, std::string& reply) {
        GetAgent().SetVdcHost("10.1.2.3");
        return DumbHandler(params, reply);
    }
};

// Who sends a request.
struct Sender {
    const char* name;
    ostrel::PageOrigin page;
};

const Sender kProgram = {"quorin", {}};
const Sender kVdcPage = {"VDC page",
                         ostrel::PageOriginFromHeaders("https://vdc.example", nullptr, true)};
const Sender kVdcReferer = {"VDC page by its Referer",
                            ostrel::PageOriginFromHeaders(nullptr, "https://vdc.example/a", true)};
const Sender kEvilPage = {"another page",
                          ostrel::PageOriginFromHeaders("https://evil.example", nullptr, true)};
const Sender kEvilReferer = {"another page by its Referer",
                             ostrel::PageOriginFromHeaders(nullptr, "https://evil.example/", true)};
const Sender kNoHostPage = {"a page without a host",
                            ostrel::PageOriginFromHeaders("null", nullptr, true)};

// The errCode of a reply, plain or wrapped in a callback.
int CodeOf(const std::string& reply) {
    size_t at = reply.rfind("errCode");
    if (at == std::string::npos) {
        return -1;
    }
    at = reply.find_first_of("0123456789", at);
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at);
}

bool Succeeded(const std::string& reply) {
    return reply.find("success\\\":true") != std::string::npos ||
           reply.find("success\":true") != std::string::npos;
}

class PageRequests : public ::testing::Test {
protected:
    // One request; "{token}" in the query stands for the current token.
    std::string Send(const Sender& sender, std::string query) {
        size_t at = query.find("{token}");
        if (at != std::string::npos) {
            query.replace(at, 7, server_.GetCurrentToken());
        }
        return server_.HandlerHttpRequest("GET", "/CSAgent?" + query, sender.page);
    }

    struct Step {
        const Sender* sender;
        const char* query;
        int errCode;
        const char* vdcHost;  // the VDC host after it
    };
    void Run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.sender->name) + ": " + step.query);
            std::string token = server_.GetCurrentToken();
            std::string reply = Send(*step.sender, step.query);
            EXPECT_EQ(CodeOf(reply), step.errCode) << reply;
            EXPECT_EQ(server_.GetAgent().GetVdcHost(), step.vdcHost);
            if (step.errCode == 5) {
                // Refused: nothing of the session in the reply, the token kept.
                EXPECT_FALSE(Succeeded(reply)) << reply;
                EXPECT_EQ(reply.find("TWFID-"), std::string::npos) << reply;
                EXPECT_EQ(server_.GetCurrentToken(), token);
            }
        }
    }

    testsupport::TempRoot root_;
    PageServer server_;
};

}  // namespace

TEST_F(PageRequests, APageOfAnotherHostGetsNothingOfTheSession) {
    ASSERT_EQ(CodeOf(Send(kProgram, "op=SET_SERVER&arg1=vdc.example&arg2=443")), 0);
    server_.GetAgent().SetSessionId("TWFID-0001");
    Run({
        // Another page may neither move the session's VDC nor name another.
        {&kEvilPage, "op=CHECK_ALIVE&arg1=evil.example%20443", 5, "vdc.example"},
        {&kEvilReferer, "op=CHECK_ALIVE&arg1=evil.example%20443", 5, "vdc.example"},
        {&kEvilPage, "op=CHECK_ALIVE&arg1=vdc.example%20444", 5, "vdc.example"},
        {&kEvilPage, "op=GET_CLIENT_INFO&arg1=evil.example&arg2=443", 5, "vdc.example"},
        // ... nor take a token, in either form, nor use the one it does not have.
        {&kEvilPage, "op=GET_TOKEN&callback=cb", 5, "vdc.example"},
        {&kEvilPage, "op=GET_TOKEN", 5, "vdc.example"},
        {&kEvilReferer, "op=GET_TOKEN&callback=cb", 5, "vdc.example"},
        {&kNoHostPage, "op=GET_TOKEN&callback=cb", 5, "vdc.example"},
        {&kNoHostPage, "op=CHECK_ALIVE&arg1=vdc.example%20443", 5, "vdc.example"},
        // Liveness is for everybody.
        {&kEvilPage, "op=CHECK_ALIVE&callback=cb", 0, "vdc.example"},
    });
    // Even with the token, a page of another host reads no secret.
    ASSERT_EQ(CodeOf(Send(kProgram, "op=GET_TOKEN")), 0);
    Run({
        {&kEvilPage, "op=GET_SESSIONID&token={token}", 5, "vdc.example"},
        {&kEvilPage, "op=GET_HID&token={token}&callback=cb", 5, "vdc.example"},
        {&kEvilPage, "op=SET_SERVER&arg1=evil.example&arg2=443&token={token}", 5, "vdc.example"},
    });
}

TEST_F(PageRequests, TheVdcsPageAndTheSuitesProgramsAreServed) {
    Run({
        // The portal names its own host, then takes a token.
        {&kVdcPage, "op=CHECK_ALIVE&arg1=vdc.example%20443", 0, "vdc.example"},
        {&kVdcReferer, "op=GET_TOKEN&callback=cb", 0, "vdc.example"},
        {&kVdcPage, "op=GET_TOKEN&callback=cb", 0, "vdc.example"},
    });
    server_.GetAgent().SetSessionId("TWFID-0001");
    std::string reply = Send(kVdcPage, "op=GET_SESSIONID&token={token}&callback=cb");
    EXPECT_NE(reply.find("TWFID-0001"), std::string::npos) << reply;
    Run({
        {&kVdcPage, "op=CHECK_ALIVE&arg1=VDC.example%208443", 0, "VDC.example"},
        // The agent puts the address for the name: the page stays the VDC's.
        {&kProgram, "op=RESOLVE&token={token}", 0, "10.1.2.3"},
        {&kVdcPage, "op=GET_HID&token={token}", 0, "10.1.2.3"},
    });
    // The suite's own programs are unchanged: any address, any secret.
    Run({
        {&kProgram, "op=CHECK_ALIVE&arg1=other.example%20443", 0, "other.example"},
        {&kProgram, "op=GET_TOKEN&callback=cb", 0, "other.example"},
        {&kProgram, "op=GET_SESSIONID&token={token}", 0, "other.example"},
        {&kProgram, "op=SET_SERVER&arg1=vdc.example&arg2=443&token={token}", 0, "vdc.example"},
    });
    // An address put otherwise (not by a request for the name) ends the name's
    // standing.
    Run({{&kProgram, "op=RESOLVE&token={token}", 0, "10.1.2.3"}});
    server_.GetAgent().SetVdcHost("10.9.9.9");
    Run({{&kVdcPage, "op=GET_SESSIONID&token={token}", 5, "10.9.9.9"}});
}

TEST_F(PageRequests, WithoutASessionAPageMayNameOnlyItsOwnHost) {
    Run({
        {&kEvilPage, "op=CHECK_ALIVE&arg1=vdc.example%20443", 5, ""},
        {&kEvilPage, "op=CHECK_ALIVE&arg1=evil.example%20443", 0, "evil.example"},
        {&kVdcPage, "op=CHECK_ALIVE&arg1=vdc.example%20443", 0, "vdc.example"},
        {&kEvilPage, "op=GET_TOKEN", 5, "vdc.example"},
    });
}
