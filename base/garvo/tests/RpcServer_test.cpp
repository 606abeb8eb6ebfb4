// The suite's JSON-RPC server piece: the request checks with their records,
// the method table, the reply check, and real exchanges on a unix socket
// served on the server's own thread.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "rapidjson/writer.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/JsonRpcRequest.h"
#include "garvo/RpcServer.h"

namespace {

// Records of one table, kept apart from the program's log. The thread form
// writes from its own thread.
struct Records {
    // Guards lines because the server thread logs while the test thread reads; it is mutable so
    // that the const readers Has and All can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    // Returns a JsonRpcLog that appends each record as "level text", e.g. level 3 with "handler
    // [fail] failed" becomes "3 handler [fail] failed", the form every case compares against. The
    // lambda captures this, so the Records must outlive any table or server it is given to.
    JsonRpcLog log() {
        return [this](int level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::to_string(level) + " " + text);
        };
    }
    // Matches whole lines only; checks that look for part of a record use All().find instead.
    bool Has(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    // Joins the records, each followed by a newline, for substring searches and for printing on
    // failure.
    std::string All() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& l : lines) {
            all += l + "\n";
        }
        return all;
    }
};

// What the handlers of the test table saw.
struct Seen {
    // Held by the handlers while they write, since a served request runs them on the server's
    // thread while the test reads. id, params and caller keep only the last call; methods keeps
    // every call in order.
    std::mutex mutex;
    std::vector<std::string> methods;
    int32_t id = 0;
    std::string params;
    torvin::PeerCredentials caller;
};

// Writes a rapidjson value compactly, with no white space, so params can be compared as short
// texts such as "[1]", "{}" or "null".
std::string Text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Registers three handlers that record into seen. "notice" gives no answer, "answer" answers with
// result 0, and "fail" returns -1 without an answer. The handlers hold seen by reference, so seen
// has to outlive the table.
void Fill(garvo::RpcMethodTable& table, Seen& seen) {
    auto record = [&seen](const char* name) {
        // name points to a string literal from the list below, so capturing the pointer stays
        // valid for the whole program.
        return [&seen, name](const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                             garvo::RpcAnswer& answer) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.methods.push_back(name);
            seen.id = request.id;
            seen.params = Text(request.params);
            seen.caller = caller;
            if (std::string(name) == "answer") {
                answer.Result(0);
            }
            // This return value is the handler result that Dispatch reports through its result
            // pointer and onExchange.
            return std::string(name) == "fail" ? -1 : 0;
        };
    };
    for (const char* name : {"notice", "answer", "fail"}) {
        table.Add(name, record(name));
    }
}

// Builds a notice whose params are levels opening brackets followed by as many closing ones, e.g.
// 2 gives "params":[[]], so only the depth changes between calls.
std::string Nested(size_t levels) {
    return R"({"jsonrpc":"2.0","method":"notice","params":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
}

// Every case must leave the reply empty and log its exact record. Only "fail" reaches a handler;
// the result pointer stays 0 unless a handler ran and then holds -1.
TEST(RpcMethodTable, RefusedRequestsCallNothingAndSayWhy) {
    const struct {
        const char* name;
        std::string request;
        garvo::RpcOutcome outcome;
        std::string record;
    } cases[] = {
        {"empty", "", garvo::RpcOutcome::kRefused, "3 json object error."},
        {"not JSON", "not json", garvo::RpcOutcome::kRefused, "3 json object error."},
        {"an array", "[1,2]", garvo::RpcOutcome::kRefused, "3 json object error."},
        {"trailing text", R"({"jsonrpc":"2.0","method":"notice"} x)", garvo::RpcOutcome::kRefused,
         "3 json object error."},
        {"two objects", R"({"jsonrpc":"2.0","method":"notice"}{"jsonrpc":"2.0","method":"notice"})",
         garvo::RpcOutcome::kRefused, "3 json object error."},
        {"too deep", Nested(torvin::kMaxJsonDepth + 1), garvo::RpcOutcome::kRefused,
         "3 json object error. nested deeper than 64 levels"},
        {"no jsonrpc", R"({"method":"notice"})", garvo::RpcOutcome::kRefused,
         R"(3 json get object failed, {"method":"notice"})"},
        {"no method", R"({"jsonrpc":"2.0","id":1})", garvo::RpcOutcome::kRefused,
         R"(3 json get object failed, {"jsonrpc":"2.0","id":1})"},
        {"jsonrpc a number", R"({"jsonrpc":2.0,"method":"notice"})", garvo::RpcOutcome::kRefused,
         "3 json jsonrpcValue is not string"},
        {"jsonrpc 1.0", R"({"jsonrpc":"1.0","method":"notice"})", garvo::RpcOutcome::kRefused,
         "3 json version is not match,recv:[1.0]"},
        {"method a number", R"({"jsonrpc":"2.0","method":7})", garvo::RpcOutcome::kRefused,
         "3 json method is not string"},
        {"id a string", R"({"jsonrpc":"2.0","id":"7","method":"notice"})",
         garvo::RpcOutcome::kRefused, "3 json id is not int64"},
        {"id a fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"notice"})",
         garvo::RpcOutcome::kRefused, "3 json id is not int64"},
        {"id beyond 64 bits", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"notice"})",
         garvo::RpcOutcome::kRefused, "3 json id is not int64"},
        {"unknown method", R"({"jsonrpc":"2.0","method":"Notice"})",
         garvo::RpcOutcome::kUnknownMethod, "3 can not find handle for the [Notice]"},
        {"failed handler", R"({"jsonrpc":"2.0","method":"fail"})",
         garvo::RpcOutcome::kHandlerFailed, "3 handler [fail] failed"},
    };
    // A fresh Records, table and Seen for each case keep records and calls from carrying over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        garvo::RpcMethodTable table(records.log());
        Seen seen;
        Fill(table, seen);
        std::string reply;
        int result = 0;
        EXPECT_EQ(table.Dispatch(c.request, torvin::PeerCredentials(), reply, &result), c.outcome);
        EXPECT_EQ(reply, "");
        EXPECT_TRUE(records.Has(c.record)) << records.All();
        // Among these cases only kHandlerFailed means a handler was called.
        const bool handlerRan = c.outcome == garvo::RpcOutcome::kHandlerFailed;
        EXPECT_EQ(seen.methods.size(), handlerRan ? 1u : 0u);
        EXPECT_EQ(result, handlerRan ? -1 : 0);
    }
}

// Two refusals carry the secret in params: the first has no method and is logged with the
// request's text, the second has the wrong version. Neither record may contain the secret, though
// the first still names its failure.
TEST(RpcMethodTable, SecretsInARefusedRequestAreMaskedInItsRecord) {
    Records records;
    garvo::RpcMethodTable table(records.log());
    std::string reply;
    const std::string secret = "CorrectHorseBatteryStaple";
    table.Dispatch(R"({"jsonrpc":"2.0","params":{"password":")" + secret + R"("}})",
                   torvin::PeerCredentials(), reply);
    table.Dispatch(R"({"jsonrpc":"1.0","method":"notice","params":{"pwd":")" + secret + R"("}})",
                   torvin::PeerCredentials(), reply);
    EXPECT_EQ(records.All().find(secret), std::string::npos) << records.All();
    EXPECT_NE(records.All().find("json get object failed"), std::string::npos);
}

// The id rule decides how a JSON id becomes the 32-bit id a handler sees. kLow32Bits keeps the low
// 32 bits, so 4294967303 = 2^32 + 7 gives 7. kExact32Bits refuses ids outside int32, and also the
// value the case names as the no-id marker, while INT32_MIN passes unchanged.
TEST(RpcMethodTable, AcceptedRequestsReachTheirHandlerWithTheirIdAndCaller) {
    const struct {
        const char* name;
        JsonRpcIdRule rule;
        std::string request;
        garvo::RpcOutcome outcome;
        int32_t id;  // as the handler sees it
        std::string params;
    } cases[] = {
        {"no id", JsonRpcIdRule::kLow32Bits, R"({"jsonrpc":"2.0","method":"notice"})",
         garvo::RpcOutcome::kHandled, kMvJsonNoId, "null"},
        {"white space around", JsonRpcIdRule::kLow32Bits,
         " \n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"notice\",\"params\":[1]}\n ",
         garvo::RpcOutcome::kHandled, 3, "[1]"},
        {"params of any kind", JsonRpcIdRule::kLow32Bits,
         R"({"jsonrpc":"2.0","id":-4,"method":"notice","params":"text"})",
         garvo::RpcOutcome::kHandled, -4, R"("text")"},
        {"low 32 bits of a wide id", JsonRpcIdRule::kLow32Bits,
         R"({"jsonrpc":"2.0","id":4294967303,"method":"notice"})", garvo::RpcOutcome::kHandled, 7,
         "null"},
        {"a wide id refused", JsonRpcIdRule::kExact32Bits,
         R"({"jsonrpc":"2.0","id":4294967303,"method":"notice"})", garvo::RpcOutcome::kRefused, 0,
         ""},
        {"the no-id value refused as an id", JsonRpcIdRule::kExact32Bits,
         R"({"jsonrpc":"2.0","id":-100,"method":"notice"})", garvo::RpcOutcome::kRefused, 0, ""},
        {"a 32-bit id kept", JsonRpcIdRule::kExact32Bits,
         R"({"jsonrpc":"2.0","id":-2147483648,"method":"notice","params":{}})",
         garvo::RpcOutcome::kHandled, INT32_MIN, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        garvo::RpcMethodTable table(records.log(), c.rule);
        Seen seen;
        Fill(table, seen);
        // A caller with a known pid and uid shows that the credentials given to Dispatch reach the
        // handler unchanged.
        torvin::PeerCredentials caller;
        caller.pid = 42;
        caller.uid = 1001;
        std::string reply;
        EXPECT_EQ(table.Dispatch(c.request, caller, reply), c.outcome) << records.All();
        // A refused id reaches no handler and is logged as "json id is out of range".
        if (c.outcome != garvo::RpcOutcome::kHandled) {
            EXPECT_TRUE(seen.methods.empty());
            EXPECT_NE(records.All().find("json id is out of range"), std::string::npos);
            continue;
        }
        EXPECT_EQ(seen.methods, std::vector<std::string>{"notice"});
        EXPECT_EQ(seen.id, c.id);
        EXPECT_EQ(seen.params, c.params);
        EXPECT_EQ(seen.caller.pid, 42);
        EXPECT_EQ(seen.caller.uid, 1001u);
    }
    // A name given twice keeps the later handler.
    garvo::RpcMethodTable table;
    int called = 0;
    table.Add("m", [&](const _MvJsonParamsObj&, const torvin::PeerCredentials&, garvo::RpcAnswer&) {
        called = 1;
        return 0;
    });
    table.Add("m", [&](const _MvJsonParamsObj&, const torvin::PeerCredentials&, garvo::RpcAnswer&) {
        called = 2;
        return 0;
    });
    std::string reply;
    table.Dispatch(R"({"jsonrpc":"2.0","method":"m"})", torvin::PeerCredentials(), reply);
    EXPECT_EQ(called, 2);
    EXPECT_EQ(table.Methods(), std::vector<std::string>{"m"});
}

// ParseJsonRpcReply checks each reply against the expected id 5 and returns true only for kNone.
// On a fault it logs exactly one record that starts with the fault's text and leaves error.code at
// 0. isError follows whether an error member was found, even when that error is malformed. The id
// must be an integer: 5.0 is refused, and 4294967301 = 2^32 + 5 is a mismatch because it is not
// cut down to its low bits.
TEST(JsonRpcReplyCheck, RepliesOfTheRightShapeOnly) {
    using Fault = JsonRpcReplyFault;
    const struct {
        const char* name;
        std::string reply;
        Fault fault;
        bool isError;
        std::string content;  // the result, "code message", or the record of the refusal
    } cases[] = {
        {"a result", R"({"jsonrpc":"2.0","id":5,"result":{"status":"success"}})", Fault::kNone,
         false, R"({"status":"success"})"},
        {"a result without id", R"({"jsonrpc":"2.0","result":0})", Fault::kNone, false, "0"},
        {"a null result", R"({"jsonrpc":"2.0","id":5,"result":null})", Fault::kNone, false, "null"},
        {"an error", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"no"}})",
         Fault::kNone, true, "-32601 no"},
        {"an error with data",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":7,"message":"m","data":[1]}})", Fault::kNone,
         true, "7 m"},
        {"empty", "", Fault::kNotAnObject, false, "3 json object error."},
        {"not JSON", "{\"jsonrpc\":", Fault::kNotAnObject, false, "3 json object error."},
        {"an array", "[]", Fault::kNotAnObject, false, "3 json object error."},
        {"two objects", R"({"jsonrpc":"2.0","result":0}{})", Fault::kNotAnObject, false,
         "3 json object error."},
        {"too deep", "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}",
         Fault::kNotAnObject, false, "3 json object error. nested deeper than 64 levels"},
        {"no jsonrpc", R"({"id":5,"result":0})", Fault::kNoVersion, false,
         "3 json get jsonrpc object failed"},
        {"neither", R"({"jsonrpc":"2.0","id":5})", Fault::kNotOneOfResultAndError, false,
         "3 json get result object failed"},
        {"both", R"({"jsonrpc":"2.0","id":5,"result":0,"error":{"code":1,"message":"m"}})",
         Fault::kNotOneOfResultAndError, false, "3 json get result object failed"},
        // Whether one of result and error is there is asked before the version.
        {"neither, and jsonrpc 1.0", R"({"jsonrpc":"1.0","id":5})", Fault::kNotOneOfResultAndError,
         false, "3 json get result object failed"},
        {"jsonrpc a number", R"({"jsonrpc":2,"id":5,"result":0})", Fault::kVersionNotString, false,
         "3 json jsonrpcVersion obj is not string"},
        {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":5,"result":0})", Fault::kWrongVersion, false,
         "3 json Version is not match"},
        {"id a string", R"({"jsonrpc":"2.0","id":"5","result":0})", Fault::kIdNotInteger, false,
         "3 json id obj is not string"},
        {"id null", R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})",
         Fault::kIdNotInteger, false, "3 json id obj is not string"},
        {"id a fraction", R"({"jsonrpc":"2.0","id":5.0,"result":0})", Fault::kIdNotInteger, false,
         "3 json id obj is not string"},
        {"another id", R"({"jsonrpc":"2.0","id":6,"result":0})", Fault::kIdMismatch, false,
         "3 recv json id[6] is not match"},
        {"the id 2^32 above", R"({"jsonrpc":"2.0","id":4294967301,"result":0})", Fault::kIdMismatch,
         false, "3 recv json id[4294967301] is not match"},
        {"an error without message", R"({"jsonrpc":"2.0","id":5,"error":{"code":1}})",
         Fault::kErrorNotAnObject, true,
         "3 json reply error is not an object with code and message"},
        {"an error that is text", R"({"jsonrpc":"2.0","id":5,"error":"no"})",
         Fault::kErrorNotAnObject, true,
         "3 json reply error is not an object with code and message"},
        {"an error code that is text",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":"1","message":"m"}})", Fault::kErrorNotAnObject,
         true, "3 json reply error is not an object with code and message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        JsonRpcReply reply;
        // What an earlier reply left is not taken for this one's.
        reply.isError = true;
        reply.error.code = 99;
        EXPECT_EQ(ParseJsonRpcReply(c.reply, 5, reply, records.log()), c.fault == Fault::kNone)
            << records.All();
        EXPECT_EQ(reply.fault, c.fault);
        EXPECT_EQ(reply.isError, c.isError);
        if (c.fault != Fault::kNone) {
            EXPECT_TRUE(records.Has(c.content)) << records.All();
            // One fault makes one record, never one per check that failed.
            EXPECT_EQ(records.lines.size(), 1u) << records.All();
            // The record begins with the fault's text.
            EXPECT_EQ(c.content.find("3 " + JsonRpcReplyFaultText(reply)), 0u);
            EXPECT_EQ(reply.error.code, 0);
            continue;
        }
        EXPECT_TRUE(records.lines.empty()) << records.All();
        // On success the content is either "code message" for an error, with any data left out, or
        // the compact text of the result.
        EXPECT_EQ(c.isError ? std::to_string(reply.error.code) + " " + reply.error.message
                            : Text(reply.result),
                  c.content);
    }
    // A secret in a refused reply stays out of the record.
    Records records;
    JsonRpcReply reply;
    // With no jsonrpc member the reply is refused and logged, yet the token's value must not
    // appear in that record.
    EXPECT_FALSE(ParseJsonRpcReply(R"({"id":5,"result":{"token":"0123456789abcdefXYZ"}})", 5, reply,
                                   records.log()));
    EXPECT_EQ(records.All().find("0123456789abcdefXYZ"), std::string::npos) << records.All();
}

// A connection written by hand: a request cut short, or left open without
// a whole request.
class RawClient {
public:
    // Connects once, when constructed; connected() reports whether that connection succeeded.
    explicit RawClient(const std::string& path)
        : connection_(torvin::LocalConnection::Connect(path)) {}
    bool connected() const { return connection_.IsOpen(); }
    // In a void member, a failed ASSERT_TRUE returns only from this member; the failure is still
    // recorded for the running test.
    void Write(const std::string& text) { ASSERT_TRUE(connection_.SendAll(text)); }
    // What arrives until the server closes ("<closed>" for nothing).
    std::string ReadToEnd() { return testsupport::ReadUntilClosed(dup(connection_.fd())); }

private:
    torvin::LocalConnection connection_;
};

// Gives each test a server listening on a socket under a temporary run directory. The server runs
// the three recording handlers on its own thread, with requests capped at 4096 bytes and a
// 30-second receive timeout.
class RpcServerThread : public ::testing::Test {
protected:
    // The handlers are added and the options set before Start, so the thread never serves with an
    // empty table; the run directory must exist before Listen binds the path.
    void SetUp() override {
        ASSERT_TRUE(torvin::EnsureRunDir());
        path_ = torvin::paths::Run("rpc_test.sock");
        Fill(server_.methods(), seen_);
        garvo::RpcServeOptions options;
        options.maxRequest = 4096;
        options.timeouts.receiveMs = 30000;
        server_.SetOptions(options);
        ASSERT_TRUE(server_.Listen(path_));
        ASSERT_TRUE(server_.Start());
    }
    // Returns a copy taken under the lock, since the server thread may still be appending.
    std::vector<std::string> Methods() {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        return seen_.methods;
    }

    // root_ and records_ are built before server_, which takes records_'s log at construction;
    // members are destroyed in reverse, so records_ outlives server_.
    testsupport::TempRoot root_;
    Records records_;
    garvo::RpcServer server_{records_.log()};
    Seen seen_;
    std::string path_;
};

// Each ask uses its own connection for one request. Of these requests, only the two "answer"
// requests and the notice reach a handler: the 1.0 version, "hello", the unfinished object and the
// 5000-byte request are all closed with no reply, so Methods lists just those three calls, in
// order.
TEST_F(RpcServerThread, OneExchangePerConnection) {
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"2.0","id":9,"method":"answer"})"),
              R"({"jsonrpc":"2.0","id":9,"result":0})");
    // Written in pieces of 3 bytes: no piece alone is a request.
    EXPECT_EQ(
        testsupport::AskUnixSocket(path_, R"({"jsonrpc":"2.0","id":10,"method":"answer"})", 3),
        R"({"jsonrpc":"2.0","id":10,"result":0})");
    // No reply: only the closed connection.
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"2.0","method":"notice"})"),
              "<closed>");
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"1.0","method":"answer"})"),
              "<closed>");
    EXPECT_EQ(testsupport::AskUnixSocket(path_, "hello"), "<closed>");
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"2.0","method":)"), "<closed>");
    // At 5000 bytes and more, this request is over the maxRequest of 4096 set in SetUp.
    EXPECT_EQ(testsupport::AskUnixSocket(path_, "{\"a\":\"" + std::string(5000, 'x') + "\"}"),
              "<closed>");
    EXPECT_EQ(Methods(), (std::vector<std::string>{"answer", "answer", "notice"}));
    std::lock_guard<std::mutex> lock(seen_.mutex);
    // The caller's credentials come from the socket's peer, which is this test process.
    EXPECT_EQ(seen_.caller.uid, getuid());
    EXPECT_EQ(seen_.caller.pid, getpid());
}

// A "]" that closes a "{" already breaks the framing, and 65 opening brackets already pass the
// depth limit, so in both cases the server can refuse without reading further or waiting for the
// client to close.
TEST_F(RpcServerThread, APeerThatBreaksTheFramingIsClosedWithoutWaitingForItsEnd) {
    // Neither connection closes its own side: the server does, at once.
    RawClient broken(path_);
    ASSERT_TRUE(broken.connected());
    broken.Write("{\"jsonrpc\":\"2.0\"]");
    EXPECT_EQ(broken.ReadToEnd(), "<closed>");
    RawClient deep(path_);
    ASSERT_TRUE(deep.connected());
    deep.Write(std::string(torvin::kMaxJsonDepth + 1, '['));
    EXPECT_EQ(deep.ReadToEnd(), "<closed>");
    // The server goes on serving.
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"2.0","id":1,"method":"answer"})"),
              R"({"jsonrpc":"2.0","id":1,"result":0})");
    // Neither broken connection reached a handler, so only the last request was recorded.
    EXPECT_TRUE(Methods() == std::vector<std::string>{"answer"});
}

TEST_F(RpcServerThread, ReceivedRequestsAreLoggedRedacted) {
    // A notice gets no reply, only a close; the value under its params key must not show up in the
    // log.
    EXPECT_EQ(testsupport::AskUnixSocket(
                  path_,
                  R"({"jsonrpc":"2.0","method":"notice","params":{"twfid":"ABCDEF0123456789ZZ"}})"),
              "<closed>");
    // The test waits until the handler has run, so the server thread has already logged the
    // request before the records are read.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Methods().empty(); }, 30000));
    EXPECT_EQ(records_.All().find("ABCDEF0123456789ZZ"), std::string::npos) << records_.All();
    EXPECT_NE(records_.All().find("recv local msg:"), std::string::npos) << records_.All();
}

// After Stop the listener still holds the path, so a second server cannot Listen on it. Once the
// listener is closed the name is stale, and the second server takes it over and answers with its
// own handler.
TEST_F(RpcServerThread, StopEndsTheThreadAndAnotherServerTakesTheStaleName) {
    server_.Stop();
    garvo::RpcServer second;
    // Still listening, though no longer served: the name is not stale.
    EXPECT_FALSE(second.Listen(path_));
    server_.listener().Close();
    EXPECT_TRUE(second.Listen(path_));
    second.methods().Add("answer", [](const _MvJsonParamsObj&, const torvin::PeerCredentials&,
                                      garvo::RpcAnswer& answer) {
        answer.Result(1);
        return 0;
    });
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(testsupport::AskUnixSocket(path_, R"({"jsonrpc":"2.0","id":2,"method":"answer"})"),
              R"({"jsonrpc":"2.0","id":2,"result":1})");
    // Stopping twice, and the destructor after, are harmless.
    second.Stop();
    second.Stop();
}

// With keepOpen, a server that was never Started is driven by ServePending from the test's own
// loop. The client never closes, and its connection stays open after the notice has been handled
// until the server is destroyed.
TEST(RpcServerKeepOpen, TheConnectionStaysOpenAfterTheRequestUntilTheServerGoes) {
    testsupport::TempRoot root;
    ASSERT_TRUE(torvin::EnsureRunDir());
    const std::string path = torvin::paths::Run("rpc_keep.sock");
    auto server = std::make_unique<garvo::RpcServer>();
    std::atomic<int> notices{0};
    server->methods().Add(
        "notice", [&](const _MvJsonParamsObj&, const torvin::PeerCredentials&, garvo::RpcAnswer&) {
            ++notices;
            return 0;
        });
    garvo::RpcServeOptions options;
    options.keepOpen = true;
    server->SetOptions(options);
    ASSERT_TRUE(server->Listen(path));
    RawClient client(path);
    ASSERT_TRUE(client.connected());
    client.Write(R"({"jsonrpc":"2.0","method":"notice"})");
    // Served from the program's own loop.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            // Each call serves whatever is pending; WaitUntil repeats it until the notice has run
            // or 30 seconds have passed.
            server->ServePending();
            return notices == 1;
        },
        30000));
    // Destroying the server closes the kept connection, which ends the client's read with
    // "<closed>".
    server.reset();
    EXPECT_EQ(client.ReadToEnd(), "<closed>");
}

// One connection served from the caller's loop, the client side written and
// shut for writing before the serving starts.
std::string Padded(size_t size) {
    // The prefix is 45 characters, so the result is the prefix, size - 47 x's and the closing "} —
    // e.g. Padded(64) holds 17 x's. size must be at least 47.
    std::string text = R"({"jsonrpc":"2.0","method":"notice","params":")";
    return text + std::string(size - text.size() - 2, 'x') + "\"}";
}

// Each case writes its request into one end of a socketpair and shuts that end for writing, then
// serves the other end with a 64-byte cap. With takeUntilClose whatever came before the close goes
// to the table, so empty or non-JSON input gets "json object error."; without it an empty input is
// "no whole request" and never reaches the table. Exactly 64 bytes passes, 65 is refused before
// logRequest's "recv local msg:" record.
TEST(ServeRpcConnection, SendersThatCloseTheCapAndTheRequestRecord) {
    const std::string notice = R"({"jsonrpc":"2.0","method":"notice","params":{"n":1}})";
    const struct {
        const char* name;
        std::string request;
        bool takeUntilClose;
        bool logRequest;
        garvo::RpcOutcome outcome;
        std::vector<std::string> recorded;
        std::vector<std::string> notRecorded;
    } cases[] = {
        {"a whole request of exactly the cap",
         Padded(64),
         true,
         true,
         garvo::RpcOutcome::kHandled,
         {"recv local msg:"},
         {"no whole request"}},
        {"a whole request, logged",
         notice,
         false,
         true,
         garvo::RpcOutcome::kHandled,
         {"recv local msg:"},
         {}},
        {"a whole request, not logged",
         notice,
         false,
         false,
         garvo::RpcOutcome::kHandled,
         {},
         {"recv local msg:"}},
        {"closed without a byte",
         "",
         false,
         true,
         garvo::RpcOutcome::kRefused,
         {"no whole request"},
         {"json object error."}},
        {"closed without a byte, taken as it came",
         "",
         true,
         true,
         garvo::RpcOutcome::kRefused,
         {"3 json object error."},
         {"no whole request"}},
        {"not JSON, taken as it came",
         "hello",
         true,
         true,
         garvo::RpcOutcome::kRefused,
         {"3 json object error."},
         {"no whole request"}},
        {"one byte over the cap",
         Padded(65),
         true,
         true,
         garvo::RpcOutcome::kRefused,
         {"request over 64 bytes refused"},
         {"recv local msg:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        garvo::RpcMethodTable table(records.log());
        table.Add("notice", [](const _MvJsonParamsObj&, const torvin::PeerCredentials&,
                               garvo::RpcAnswer& answer) {
            answer.Result(0);
            return 0;
        });
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(write(fds[1], c.request.data(), c.request.size()),
                  static_cast<ssize_t>(c.request.size()));
        ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
        torvin::LocalConnection connection(fds[0], torvin::PeerCredentials());
        connection.SetTimeouts({0, 30000, 30000});
        garvo::RpcServeOptions options;
        options.maxRequest = 64;
        options.takeUntilClose = c.takeUntilClose;
        options.logRequest = c.logRequest;
        std::vector<std::string> exchanges;
        // Records each exchange as request -> reply, then the outcome as an integer and the
        // handler result, so a handled notice must show its reply {"jsonrpc":"2.0","result":0}
        // followed by 0 and 0.
        options.onExchange = [&](const std::string& request, const std::string& reply,
                                 garvo::RpcOutcome outcome, int handlerResult) {
            exchanges.push_back(request + " -> " + reply + " " +
                                std::to_string(static_cast<int>(outcome)) + " " +
                                std::to_string(handlerResult));
        };
        EXPECT_EQ(garvo::ServeRpcConnection(table, connection, options), c.outcome);
        // Only a request that reached the table is an exchange; a handled one
        // is seen with its reply.
        const bool read = records.All().find("no whole request") == std::string::npos &&
                          records.All().find("request over") == std::string::npos;
        EXPECT_EQ(exchanges.size(), read ? 1u : 0u);
        if (c.outcome == garvo::RpcOutcome::kHandled && exchanges.size() == 1) {
            EXPECT_NE(exchanges[0].find(R"( -> {"jsonrpc":"2.0","result":0} 0 0)"),
                      std::string::npos)
                << exchanges[0];
        }
        for (const auto& text : c.recorded) {
            EXPECT_NE(records.All().find(text), std::string::npos) << text << "\n" << records.All();
        }
        for (const auto& text : c.notRecorded) {
            EXPECT_EQ(records.All().find(text), std::string::npos) << text << "\n" << records.All();
        }
        // Only the writing end is closed here; the reading end was handed to connection.
        close(fds[1]);
    }
}

}  // namespace
