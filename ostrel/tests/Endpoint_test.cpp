// The endpoint's request handling below the HTTP layer, its reply record, the
// token, the port choice and the wait pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OstrelTestUtil.h"
#include "TestSupport.h"
#include "WebServer.h"
#include "rapidjson/document.h"

namespace {

using Clock = std::chrono::steady_clock;

// An endpoint with its tables but no listener and no wardeck request (its MAC
// is empty, which is not the all-zero one).
class TestServer : public WebServer {
public:
    TestServer() {
        InitRequestTables();
        SetOpHandler("FAILS", static_cast<Handler>(&TestServer::Fails));
    }
    std::string Get(const std::string& target) { return HandlerHttpRequest("GET", target); }
    int Fails(const Params&, std::string& reply) {
        reply = "written by the handler";
        return -1;
    }
    std::string IssueToken() {
        std::string reply = Get("/CSAgent?op=GET_TOKEN");
        std::string token = ostreltest::TokenOf(reply);
        EXPECT_FALSE(token.empty()) << reply;
        return token;
    }
};

std::string Record(const std::string& type, bool success, int code) {
    return R"({"type":")" + type + R"(","success":)" + (success ? "true" : "false") +
           R"(,"msg":"","errCode":)" + std::to_string(code) + "}";
}

class Endpoint : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
    TestServer server_;
};

TEST_F(Endpoint, RequestChecksGiveTheTransportCodes) {
    struct Case {
        const char* method;
        const char* target;
        std::string reply;
    } cases[] = {
        {"GET", "/CSAgent?op=CHECK_ALIVE", Record("CHECK_ALIVE", true, 0)},
        {"GET", "/CSAgent?op=%20CHECK_ALIVE%20", Record("CHECK_ALIVE", true, 0)},
        {"GET", "/csagent?op=CHECK_ALIVE", Record("", false, 1)},
        {"GET", "/CSAgent/?op=CHECK_ALIVE", Record("", false, 1)},
        {"GET", "", Record("", false, 1)},
        {"GET", "/CSAgent?", Record("", false, 1)},
        {"GET", "/CSAgent?arg1=a&arg2=b", Record("", false, 1)},
        {"GET", "/CSAgent?op=", Record("", false, 1)},
        {"GET", "/CSAgent?op", Record("", false, 1)},
        {"GET", "/CSAgent?op=STOP", Record("STOP", false, 1)},
        {"GET", "/CSAgent?op=CHECK_LOGIN", Record("CHECK_LOGIN", false, 0)},
        // A pendra-scene operation without its six arguments: its own refusal.
        {"GET", "/CSAgent?op=StartHastorAndAuth",
         R"({"type":"StartHastorAndAuth","success":false,"msg":"","result":0,"errCode":1})"},
        {"GET", "/CSAgent?op=Get_Token", Record("Get_Token", false, 1)},
        {"GET", "/CSAgent?op=FAILS", Record("FAILS", false, 1)},
        {"HEAD", "/CSAgent?op=CHECK_ALIVE", Record("CHECK_ALIVE", true, 0)},
        {"OPTIONS", "/CSAgent?whatever", Record("", true, 0)},
        {"OPTIONS", "/CSAgent?op=CHECK_ALIVE&callback=cb", Record("", true, 0)},
        {"OPTIONS", "/elsewhere", Record("", false, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_.HandlerHttpRequest(c.method, c.target), c.reply)
            << c.method << " " << c.target;
    }
}

TEST_F(Endpoint, TokenRules) {
    // Before any GET_TOKEN the token is empty: a request without one passes,
    // a request with one does not.
    EXPECT_EQ(server_.Get("/CSAgent?op=SET_SERVER&arg1=127.0.0.1&arg2=443"),
              Record("SET_SERVER", true, 0));
    EXPECT_EQ(server_.Get("/CSAgent?op=SET_SERVER&token=AB&arg1=127.0.0.1&arg2=443"),
              Record("SET_SERVER", false, 5));

    std::string first = server_.IssueToken();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
    EXPECT_EQ(server_.GetCurrentToken(), first);

    struct Case {
        std::string token;
        int code;
    } cases[] = {
        {"", 5}, {first.substr(0, 31), 5}, {first + "0", 5}, {std::string(32, '0'), 5}, {first, 0},
    };
    for (const Case& c : cases) {
        std::string reply =
            server_.Get("/CSAgent?op=SET_SERVER&token=" + c.token + "&arg1=vdc.example&arg2=8443");
        EXPECT_EQ(reply, Record("SET_SERVER", c.code == 0, c.code)) << c.token;
    }
    // The token is compared after upper-casing.
    std::string lower;
    for (char c : first) {
        lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(server_.Get("/CSAgent?op=SET_SERVER&token=" + lower + "&arg1=h&arg2=1"),
              Record("SET_SERVER", true, 0));
    // White-listed operations need no token, in any case of their name.
    EXPECT_EQ(server_.Get("/CSAgent?op=CHECK_ALIVE&token=wrong"), Record("CHECK_ALIVE", true, 0));

    // A new token replaces the old one.
    std::set<std::string> seen = {first};
    std::string last;
    for (int i = 0; i < 20; ++i) {
        last = server_.IssueToken();
        EXPECT_TRUE(seen.insert(last).second);
    }
    EXPECT_EQ(server_.Get("/CSAgent?op=SET_SERVER&token=" + first + "&arg1=h&arg2=1"),
              Record("SET_SERVER", false, 5));
    EXPECT_EQ(server_.Get("/CSAgent?op=SET_SERVER&token=" + last + "&arg1=h&arg2=1"),
              Record("SET_SERVER", true, 0));
}

TEST_F(Endpoint, TokensNeverReachTheLog) {
    testsupport::LogCapture log(0);
    std::string token = server_.IssueToken();
    server_.Get("/CSAgent?op=SET_SERVER&token=" + token + "&arg1=h&arg2=1");
    server_.Get("/CSAgent?op=SET_SERVER&token=" + token + "&arg1=h");
    server_.Get("/elsewhere?op=SET_SERVER&token=" + token);
    EXPECT_TRUE(log.Contains("[WebServer] reply:")) << log.All();
    EXPECT_FALSE(log.Contains(token)) << log.All();
    EXPECT_FALSE(log.Contains(token.substr(4))) << log.All();
}

TEST_F(Endpoint, CallbackFormAndItsNames) {
    EXPECT_EQ(server_.Get("/CSAgent?op=CHECK_ALIVE&callback=cb"),
              R"(cb("{\"type\":\"CHECK_ALIVE\",\"success\":true,\"msg\":\"\",\"errCode\":0}"))");
    // A failure reply is wrapped too.
    EXPECT_EQ(server_.Get("/CSAgent?op=NOPE&callback=$.x_1"),
              R"($.x_1("{\"type\":\"NOPE\",\"success\":false,\"msg\":\"\",\"errCode\":1}"))");
    EXPECT_EQ(server_.Get("/CSAgent?op=CHECK_ALIVE&callback="), Record("CHECK_ALIVE", true, 0));

    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {"cb", true},
        {"jQuery3510_1700000000000", true},
        {"window.app.cb$", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"alert(1)", false},
        {"cb;alert(1)", false},
        {"cb\")", false},
        {"a b", false},
        {"a-b", false},
        {"<script>", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebServer::IsScriptIdentifier(c.name), c.accepted) << c.name;
    }
    // A refused name is never echoed: the plain failure record goes out,
    // also when the query fails for another reason.
    EXPECT_EQ(server_.Get("/CSAgent?op=CHECK_ALIVE&callback=alert%281%29%3B"),
              Record("CHECK_ALIVE", false, 1));
    EXPECT_EQ(server_.Get("/CSAgent?callback=alert%281%29%2F%2F"), Record("", false, 1));
    EXPECT_EQ(server_.Get("/CSAgent?callback=alert(1)//&op=X&arg1=%ZZ"), Record("X", false, 1));
    EXPECT_EQ(server_.Get("/CSAgent?callback=cb"),
              R"(cb("{\"type\":\"\",\"success\":false,\"msg\":\"\",\"errCode\":1}"))");
}

TEST_F(Endpoint, ReplyRecordEscapesItsTexts) {
    Params plain;
    std::string reply;
    WebServer::FormatResponse("T\"", false, "a\"b\\c\nd\x01", 13, plain, reply);
    EXPECT_EQ(reply, R"({"type":"T\"","success":false,"msg":"a\"b\\c\nd\u0001","errCode":13})");
    WebServer::FormatPendraResponse("P", true, "m", 2, 0, plain, reply);
    EXPECT_EQ(reply, R"({"type":"P","success":true,"msg":"m","result":2,"errCode":0})");
    Params withCallback;
    withCallback.callback = "f";
    WebServer::FormatResponse("T", true, "q\"\\", 0, withCallback, reply);
    EXPECT_EQ(reply,
              R"(f("{\"type\":\"T\",\"success\":true,\"msg\":\"q\\\"\\\\\",\"errCode\":0}"))");
}

// True when text is one JSON value made of valid UTF-8 (read by rapidjson with
// encoding checks, not by the agent's own helpers).
bool IsValidJson(const std::string& text, rapidjson::Document& document) {
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    return !document.HasParseError();
}

TEST_F(Endpoint, BadEscapesAreRefusedAndRepliesStayValidUtf8) {
    const std::string fffd = "\xef\xbf\xbd";
    server_.GetAgent().SetSessionId("sid\xff\xc3");  // as a peer might have sent it
    struct Case {
        std::string target;
        std::string type;  // the reply's type, decoded
        bool success;
        int code;
        std::string msg;
    } cases[] = {
        // Malformed escapes and zero bytes refuse the request.
        {"/CSAgent?op=CHECK_ALIVE&arg1=%ZZ", "CHECK_ALIVE", false, 1, ""},
        {"/CSAgent?op=CHECK_ALIVE&arg1=%zz%20443", "CHECK_ALIVE", false, 1, ""},
        {"/CSAgent?op=CHECK_ALIVE&arg1=h%2", "CHECK_ALIVE", false, 1, ""},
        {"/CSAgent?op=CHECK_ALIVE&arg1=h%00%20443", "CHECK_ALIVE", false, 1, ""},
        {"/CSAgent?op=%ZZ", "", false, 1, ""},
        {"/CSAgent?op=CHECK_ALIVE%00", "", false, 1, ""},
        {std::string("/CSAgent?op=CHECK_ALIVE\0", 24), "", false, 1, ""},
        // Bytes that are not UTF-8 are replaced wherever they are echoed.
        {"/CSAgent?op=%FF", fffd, false, 1, ""},
        {"/CSAgent?op=A%C3%28", "A" + fffd + "(", false, 1, ""},
        {"/CSAgent?op=\xff\xfe", fffd + fffd, false, 1, ""},
        {"/CSAgent?op=%E4%B8%AD", "\xe4\xb8\xad", false, 1, ""},
        {"/CSAgent?op=GET_SESSIONID", "GET_SESSIONID", true, 0, "sid" + fffd + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        for (bool wrapped : {false, true}) {
            std::string reply = server_.Get(c.target + (wrapped ? "&callback=cb" : ""));
            std::string json = reply;
            rapidjson::Document document;
            if (reply.compare(0, 3, "cb(") == 0) {
                // The script form holds the record as one JSON string.
                ASSERT_TRUE(wrapped);
                ASSERT_EQ(reply.back(), ')') << reply;
                ASSERT_TRUE(IsValidJson(reply.substr(3, reply.size() - 4), document)) << reply;
                ASSERT_TRUE(document.IsString());
                json.assign(document.GetString(), document.GetStringLength());
            }
            ASSERT_TRUE(IsValidJson(json, document)) << json;
            ASSERT_TRUE(document.IsObject()) << json;
            EXPECT_EQ(std::string(document["type"].GetString(), document["type"].GetStringLength()),
                      c.type);
            EXPECT_EQ(document["success"].GetBool(), c.success);
            EXPECT_EQ(document["errCode"].GetInt(), c.code);
            EXPECT_EQ(document["msg"].GetString(), c.msg);
        }
    }
}

TEST_F(Endpoint, SetServerAndCheckAliveSetTheVdcAddress) {
    Agent& agent = server_.GetAgent();
    struct Case {
        std::string query;
        std::string reply;
        std::string host;
        std::string port;
    } cases[] = {
        {"op=SET_SERVER&arg1=vdc.example.com&arg2=443", Record("SET_SERVER", true, 0),
         "vdc.example.com", "443"},
        {"op=SET_SERVER&arg1=10.0.0.5&arg2=08443", Record("SET_SERVER", true, 0), "10.0.0.5",
         "8443"},
        {"op=SET_SERVER&arg1=%3A%3A1&arg2=4433", Record("SET_SERVER", true, 0), "[::1]", "4433"},
        {"op=SET_SERVER&arg1=%5Bfe80%3A%3A2%5D&arg2=1", Record("SET_SERVER", true, 0), "[fe80::2]",
         "1"},
        // Refused: the address stays.
        {"op=SET_SERVER&arg1=vdc.example.com", Record("SET_SERVER", false, 1), "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=a&arg2=1&arg3=x", Record("SET_SERVER", false, 1), "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=&arg2=443", Record("SET_SERVER", false, 1), "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=vdc&arg2=", Record("SET_SERVER", false, 1), "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=vdc&arg2=0", Record("SET_SERVER", false, 1), "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=vdc&arg2=65536", Record("SET_SERVER", false, 1), "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=vdc&arg2=%2B443", Record("SET_SERVER", false, 1), "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=evil.example%2Fpath%3F&arg2=443", Record("SET_SERVER", false, 1),
         "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=user%40evil.example&arg2=443", Record("SET_SERVER", false, 1),
         "[fe80::2]", "1"},
        {"op=SET_SERVER&arg1=-oProxyCommand&arg2=443", Record("SET_SERVER", false, 1), "[fe80::2]",
         "1"},
        {"op=SET_SERVER&arg1=a%20b&arg2=443", Record("SET_SERVER", false, 1), "[fe80::2]", "1"},
        // CHECK_ALIVE: "host port" in arg1; success whatever the address.
        {"op=CHECK_ALIVE&arg1=192.168.1.9%20444", Record("CHECK_ALIVE", true, 0), "192.168.1.9",
         "444"},
        {"op=CHECK_ALIVE&arg1=only-a-host", Record("CHECK_ALIVE", true, 0), "192.168.1.9", "444"},
        {"op=CHECK_ALIVE&arg1=bad%2Fhost%20443", Record("CHECK_ALIVE", true, 0), "192.168.1.9",
         "444"},
        {"op=CHECK_ALIVE&arg1=vdc.test%20%2010443%20extra", Record("CHECK_ALIVE", true, 0),
         "vdc.test", "10443"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_.Get("/CSAgent?" + c.query), c.reply) << c.query;
        EXPECT_EQ(agent.GetVdcHost(), c.host) << c.query;
        EXPECT_EQ(agent.GetVdcPort(), c.port) << c.query;
    }
}

TEST_F(Endpoint, PortChoiceFollowsTheSeriesThenTheSystem) {
    std::vector<int> held;
    // Listens and records the chosen port; the socket stays held.
    auto listenOn = [&held](uint16_t base) {
        uint16_t chosen = 0;
        int fd = WebServer::ListenOnUsablePort(base, 11, 7, &chosen);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            held.push_back(fd);
        }
        return fd >= 0 ? chosen : uint16_t{0};
    };
    // A port found free may be taken by another test before it is listened
    // on: a few tries find one that stays free.
    uint16_t base = 0;
    for (int tries = 0; tries < 5 && base == 0; ++tries) {
        const uint16_t candidate = ostreltest::PickBasePort();
        if (listenOn(candidate) == candidate) {
            base = candidate;
        }
    }
    ASSERT_NE(base, 0);
    // The next agent moves on past the held port and past one bound by anyone.
    held.push_back(testsupport::OccupyPort(static_cast<uint16_t>(base + 11), false));
    uint16_t expected = 0;
    for (int i = 2; i <= 7 && expected == 0; ++i) {
        int probe = testsupport::OccupyPort(static_cast<uint16_t>(base + 11 * i), false);
        if (probe >= 0) {
            close(probe);
            expected = static_cast<uint16_t>(base + 11 * i);
        }
    }
    EXPECT_EQ(listenOn(base), expected);
    for (int i = 2; i <= 7; ++i) {
        held.push_back(testsupport::OccupyPort(static_cast<uint16_t>(base + 11 * i), true));
    }
    const uint16_t chosen = listenOn(base);
    EXPECT_NE(chosen, 0);
    for (int i = 0; i <= 7; ++i) {
        EXPECT_NE(chosen, base + 11 * i);
    }
    // The series stops at the last port number.
    EXPECT_NE(listenOn(65530), 0);
    for (int fd : held) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Agents that start together each get a port of their own: none is told a
// port that another one ends up listening on.
TEST_F(Endpoint, AgentsStartingTogetherListenOnDifferentPorts) {
    const uint16_t base = ostreltest::PickBasePort();
    constexpr int kAgents = 8;
    std::vector<int> fds(kAgents, -1);
    std::vector<uint16_t> ports(kAgents, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kAgents; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kAgents) {
                std::this_thread::yield();
            }
            fds[i] = WebServer::ListenOnUsablePort(base, 11, 7, &ports[i]);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<uint16_t> distinct;
    for (int i = 0; i < kAgents; ++i) {
        ASSERT_GE(fds[i], 0);
        EXPECT_TRUE(distinct.insert(ports[i]).second) << ports[i];
        // The socket listens: a client gets through at once.
        int client = testsupport::OccupyPort(0, false);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(ports[i]);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
            << ports[i];
        close(client);
        close(fds[i]);
    }
}

TEST_F(Endpoint, WaitPairKeepsANoticeSentBeforeTheWait) {
    // The waiter registers, triggers, then waits: a notice sent in between
    // is not lost.
    EventWait wait;
    server_.LockEvent(wait, kEventServiceStarted);
    server_.NotifyEvent(kEventServiceStarted, 4);
    auto start = Clock::now();
    EXPECT_TRUE(server_.WaitEvent(wait, 10000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(wait.result, 4);

    // A notice from before LockEvent does not end a later wait.
    server_.NotifyEvent(kEventServiceStarted, 7);
    EventWait late;
    server_.LockEvent(late, kEventServiceStarted);
    start = Clock::now();
    EXPECT_FALSE(server_.WaitEvent(late, 300));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(280));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // Every waiter of the kind wakes on one notice.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    std::atomic<int> waiting{0};
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            EventWait mine;
            server_.LockEvent(mine, kEventLogout);
            ++waiting;
            if (server_.WaitEvent(mine, std::numeric_limits<int64_t>::max())) {
                ++woken;
            }
        });
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting == 2; }, 5000));
    server_.NotifyEvent(kEventLogout, -1);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(server_.GetEventResult(), -1);
}

TEST_F(Endpoint, WaitsEndOnlyOnTheirOwnNotice) {
    // A start result wait: other kinds and other starts' results pass by.
    uint32_t id = server_.NextEventId();
    uint32_t other = server_.NextEventId();
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, other);
    EventWait start;
    server_.LockEvent(start, kEventStartResult, id);
    server_.NotifyEvent(kEventServiceStarted, -1);
    server_.NotifyEvent(kEventLogout, -1);
    server_.NotifyEvent(kEventAutoTest, -1);
    server_.NotifyEvent(kEventStartResult, 1, other);
    EXPECT_FALSE(server_.WaitEvent(start, 100));
    // Its own answer, even when another one follows before the waiter runs.
    server_.NotifyEvent(kEventStartResult, 2, id);
    server_.NotifyEvent(kEventStartResult, 4, other);
    EXPECT_TRUE(server_.WaitEvent(start, 100));
    EXPECT_EQ(start.result, 2);

    // A service wait is not ended by a start result or a logout.
    EventWait service;
    server_.LockEvent(service, kEventServiceStarted);
    server_.NotifyEvent(kEventStartResult, 0, id);
    server_.NotifyEvent(kEventLogout, -1);
    EXPECT_FALSE(server_.WaitEvent(service, 100));
    std::thread tray([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server_.NotifyEvent(kEventServiceStarted, -1);
    });
    EXPECT_TRUE(server_.WaitEvent(service, 5000));
    tray.join();

    // A result for a start that nobody waits for any more is dropped.
    {
        EventWait gone;
        server_.LockEvent(gone, kEventStartResult, 77);
    }
    testsupport::LogCapture log(0);
    server_.NotifyEvent(kEventStartResult, 0, 77);
    EXPECT_TRUE(log.Contains("for event 77 that nobody waits for")) << log.All();
}

}  // namespace
