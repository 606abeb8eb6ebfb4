/*
 * Tests for the MvJsonRpc builder and its JSON log hook. Most tests run under a fixture that sends
 * every log record into a global vector. They then compare the exact text the builder holds, or
 * the records it logged, against literals. Build tests drive a fresh builder through a callback
 * per case and read the result with GetBuildString. Parse tests feed rapidjson documents to
 * GetErrorMsg. Log tests check level filtering, the "[garvo/MvJsonRpc:<line>:<func>] " prefix on
 * records and switching the callback off.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "Torvin/LogFile.h"
#include "garvo/MvJsonRpc.h"

namespace {

// Programs install libtorvin's LogV as the JSON log callback.
static_assert(std::is_same<decltype(&LogV), JsonLogCallback>::value, "LogV fits the JSON log");

// One captured log record: the level passed to the callback and the fully formatted message.
struct JsonRecord {
    int level;
    std::string text;
};

// Shared by every test in the process, so each test or loop iteration clears it before it counts
// records.
std::vector<JsonRecord> g_records;

// Formats the record once into a fixed buffer; vsnprintf truncates anything past 2047 characters,
// so very long records are stored cut short.
void CaptureJsonLog(int level, const char* format, va_list args) {
    char text[2048];
    vsnprintf(text, sizeof(text), format, args);
    g_records.push_back({level, text});
}

// Routes the JSON log to memory at level 0 and restores the start state after.
class JsonLogTest : public ::testing::Test {
protected:
    // Level 0 lets every record through, so a test can prove a build logs nothing at any level.
    void SetUp() override {
        g_records.clear();
        JsonGlobalSetLogCallback(CaptureJsonLog);
        JsonSetLogLevel(0);
    }
    // The callback and level are process-global; leaving CaptureJsonLog installed would keep
    // writing into g_records from tests that do not expect it.
    void TearDown() override {
        JsonGlobalSetLogCallback(nullptr);
        JsonSetLogLevel(1);
    }
    // Joins all records as "level:text" lines so a failed EXPECT shows every stray record at once,
    // e.g. "3:[garvo/...] key is empty, error!\n".
    static std::string Logged() {
        std::string all;
        for (const auto& record : g_records) {
            all += std::to_string(record.level) + ":" + record.text + "\n";
        }
        return all;
    }
};

// Sets only id and method and leaves params in its default state, which is Null (see the last
// test).
_MvJsonParamsObj Params(int32_t id, const std::string& method) {
    _MvJsonParamsObj params;
    params.id = id;
    params.method = method;
    return params;
}

// A named build step and the exact text it must leave in the builder; name is streamed into
// failure messages.
struct BuildCase {
    const char* name;
    std::function<void(MvJsonRpc&)> build;
    const char* expected;
};

// Returns the builder's whole buffer, which holds every root written since construction or the
// last Clear().
std::string Take(MvJsonRpc& rpc) {
    std::string text;
    rpc.GetBuildString(text);
    return text;
}

using MvJsonRpcBuild = JsonLogTest;

// Id -100 means "no id": the member is dropped, while -101 and INT32_MIN are written. A result of
// -100 in BuildAckObj leaves the root open after the id so the caller can add its own "result".
TEST_F(MvJsonRpcBuild, TextsAreExact) {
    const std::vector<BuildCase> cases = {
        {"request",
         [](MvJsonRpc& r) {
             std::string o;
             r.BuildReqObj(Params(7, "m"), o);
         },
         R"({"jsonrpc":"2.0","id":7,"method":"m"})"},
        {"request id 0",
         [](MvJsonRpc& r) {
             std::string o;
             r.BuildReqObj(Params(0, "m"), o);
         },
         R"({"jsonrpc":"2.0","id":0,"method":"m"})"},
        {"request without id",
         [](MvJsonRpc& r) {
             std::string o;
             r.BuildReqObj(Params(-100, "m"), o);
         },
         R"({"jsonrpc":"2.0","method":"m"})"},
        {"request negative id",
         [](MvJsonRpc& r) {
             std::string o;
             r.BuildReqObj(Params(-101, "m"), o);
         },
         R"({"jsonrpc":"2.0","id":-101,"method":"m"})"},
        {"request extreme id",
         [](MvJsonRpc& r) {
             std::string o;
             r.BuildReqObj(Params(std::numeric_limits<int32_t>::min(), "get_client_sn"), o);
         },
         R"({"jsonrpc":"2.0","id":-2147483648,"method":"get_client_sn"})"},
        {"notification drops the id",
         [](MvJsonRpc& r) {
             std::string o;
             r.BuildNotifyObj(Params(9, "clear_bar"), o);
         },
         R"({"jsonrpc":"2.0","method":"clear_bar"})"},
        {"notification with empty method",
         [](MvJsonRpc& r) {
             std::string o;
             r.BuildNotifyObj(Params(9, ""), o);
         },
         R"({"jsonrpc":"2.0","method":""})"},
        {"params object",
         [](MvJsonRpc& r) {
             r.BeginBuildParamsObj(Params(7, "m"));
             r.Add("k", "v");
             r.Add("n", 2);
             r.EndBuildParamsObj();
         },
         R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"k":"v","n":2}})"},
        {"killsignal",
         [](MvJsonRpc& r) {
             r.BeginBuildParamsObj(Params(1, "killsignal"));
             r.Add("signal", 15);
             r.Add("pid", 4242);
             r.EndBuildParamsObj();
         },
         R"({"jsonrpc":"2.0","id":1,"method":"killsignal","params":{"signal":15,"pid":4242}})"},
        {"empty params object without id",
         [](MvJsonRpc& r) {
             r.BeginBuildParamsObj(Params(-100, "m"));
             r.EndBuildParamsObj();
         },
         R"({"jsonrpc":"2.0","method":"m","params":{}})"},
        {"params object with nested values",
         [](MvJsonRpc& r) {
             r.BeginBuildParamsObj(Params(3, "m"));
             r.AddKey("list");
             r.StartArray();
             r.StartObject();
             r.Add("a", 1);
             r.EndObject();
             r.StartObject();
             r.Add("b", std::string("x"));
             r.EndObject();
             r.EndArray();
             r.Add("c", 0u);
             r.EndBuildParamsObj();
         },
         R"({"jsonrpc":"2.0","id":3,"method":"m","params":{"list":[{"a":1},{"b":"x"}],"c":0}})"},
        {"params array",
         [](MvJsonRpc& r) {
             r.BeginBuildParamsAry(Params(4, "m"));
             r.StartObject();
             r.Add("k", std::string("v"));
             r.EndObject();
             r.StartObject();
             r.EndObject();
             r.EndBuildParamsAry();
         },
         R"({"jsonrpc":"2.0","id":4,"method":"m","params":[{"k":"v"},{}]})"},
        {"ack", [](MvJsonRpc& r) { r.BuildAckObj(7, 0); },
         R"({"jsonrpc":"2.0","id":7,"result":0})"},
        {"ack negative result", [](MvJsonRpc& r) { r.BuildAckObj(7, -1); },
         R"({"jsonrpc":"2.0","id":7,"result":-1})"},
        {"ack without id", [](MvJsonRpc& r) { r.BuildAckObj(-100, 3); },
         R"({"jsonrpc":"2.0","result":3})"},
        {"open ack with object",
         [](MvJsonRpc& r) {
             // Starts the ack but stops after "id"; the caller adds the result member, and the
             // last EndObject closes the root.
             r.BuildAckObj(5, -100);
             r.AddKey("result");
             r.StartObject();
             r.Add("k", std::string("v"));
             r.EndObject();
             r.EndObject();
         },
         R"({"jsonrpc":"2.0","id":5,"result":{"k":"v"}})"},
        {"open ack with list",
         [](MvJsonRpc& r) {
             r.BuildAckObj(7, -100);
             r.AddKey("result");
             r.StartArray();
             r.StartObject();
             r.Add("id", int64_t{1});
             r.EndObject();
             r.StartObject();
             r.Add("id", int64_t{2});
             r.EndObject();
             r.EndArray();
             r.EndObject();
         },
         R"({"jsonrpc":"2.0","id":7,"result":[{"id":1},{"id":2}]})"},
        {"open ack left open", [](MvJsonRpc& r) { r.BuildAckObj(5, -100); },
         R"({"jsonrpc":"2.0","id":5)"},
        {"error ack", [](MvJsonRpc& r) { r.BuildErrorAckObj(7, -32601, "Method not found"); },
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
        {"error ack without id, empty message",
         [](MvJsonRpc& r) { r.BuildErrorAckObj(-100, 1, ""); },
         R"({"jsonrpc":"2.0","error":{"code":1,"message":""}})"},
    };
    // A fresh builder per case, because roots written without Clear() are appended to the previous
    // text.
    for (const auto& c : cases) {
        MvJsonRpc rpc;
        c.build(rpc);
        EXPECT_EQ(Take(rpc), c.expected) << c.name;
    }
    // The log level is 0, so an empty log means no build step logged anything at any level.
    EXPECT_EQ(Logged(), "");
}

// Each case writes members into an object of its own.
TEST_F(MvJsonRpcBuild, ValuesAreWrittenInTheWritersForm) {
    const std::vector<BuildCase> cases = {
        {"empty string value", [](MvJsonRpc& r) { r.Add("k", std::string()); }, R"({"k":""})"},
        {"escapes", [](MvJsonRpc& r) { r.Add("k", std::string("a\"b\\c\nd/\t")); },
         R"({"k":"a\"b\\c\nd/\t"})"},
        {"control character", [](MvJsonRpc& r) { r.Add("k", std::string("\x01", 1)); },
         R"({"k":"\u0001"})"},
        {"embedded NUL", [](MvJsonRpc& r) { r.Add("k", std::string("a\0b", 3)); },
         R"({"k":"a\u0000b"})"},
        {"UTF-8 passes through", [](MvJsonRpc& r) { r.Add("k", std::string("caf\xc3\xa9")); },
         "{\"k\":\"caf\xc3\xa9\"}"},
        {"key escaped",
         [](MvJsonRpc& r) {
             r.AddKey("a\"b");
             r.StartArray();
             r.EndArray();
         },
         R"({"a\"b":[]})"},
        {"int32 min", [](MvJsonRpc& r) { r.Add("k", std::numeric_limits<int32_t>::min()); },
         R"({"k":-2147483648})"},
        {"uint32 max", [](MvJsonRpc& r) { r.Add("k", std::numeric_limits<uint32_t>::max()); },
         R"({"k":4294967295})"},
        {"int64 min", [](MvJsonRpc& r) { r.Add("k", std::numeric_limits<int64_t>::min()); },
         R"({"k":-9223372036854775808})"},
        {"uint64 max", [](MvJsonRpc& r) { r.Add("k", std::numeric_limits<uint64_t>::max()); },
         R"({"k":18446744073709551615})"},
        {"double shortest form", [](MvJsonRpc& r) { r.Add("k", 0.1); }, R"({"k":0.1})"},
        {"double whole", [](MvJsonRpc& r) { r.Add("k", 1.0); }, R"({"k":1.0})"},
        {"double negative", [](MvJsonRpc& r) { r.Add("k", -2.5); }, R"({"k":-2.5})"},
        {"double large", [](MvJsonRpc& r) { r.Add("k", 1e300); }, R"({"k":1e300})"},
        {"two members",
         [](MvJsonRpc& r) {
             r.Add("a", 1);
             r.Add("b", std::string("c"));
         },
         R"({"a":1,"b":"c"})"},
        {"array elements",
         [](MvJsonRpc& r) {
             r.AddKey("x");
             r.StartArray();
             r.StartArray();
             r.EndArray();
             r.StartObject();
             r.EndObject();
             r.EndArray();
         },
         R"({"x":[[],{}]})"},
    };
    // Wraps each case in a root object so the Add calls have an object to write their members
    // into.
    for (const auto& c : cases) {
        MvJsonRpc rpc;
        rpc.StartObject();
        c.build(rpc);
        rpc.EndObject();
        EXPECT_EQ(Take(rpc), c.expected) << c.name;
    }
}

// Each Add overload refuses an empty key: nothing is written and exactly one level-3 record is
// logged. The string overload uses a different message from the numeric ones.
TEST_F(MvJsonRpcBuild, EmptyKeyWritesNothingAndLogs) {
    const std::vector<BuildCase> cases = {
        {"string", [](MvJsonRpc& r) { r.Add("", std::string("v")); },
         "key or keyValue is empty, error!"},
        {"string, empty value", [](MvJsonRpc& r) { r.Add("", std::string()); },
         "key or keyValue is empty, error!"},
        {"int32", [](MvJsonRpc& r) { r.Add("", int32_t{1}); }, "key is empty, error!"},
        {"uint32", [](MvJsonRpc& r) { r.Add("", uint32_t{1}); }, "key is empty, error!"},
        {"int64", [](MvJsonRpc& r) { r.Add("", int64_t{1}); }, "key is empty, error!"},
        {"uint64", [](MvJsonRpc& r) { r.Add("", uint64_t{1}); }, "key is empty, error!"},
        {"double", [](MvJsonRpc& r) { r.Add("", 1.5); }, "key is empty, error!"},
    };
    for (const auto& c : cases) {
        // Cleared per case because SetUp clears only once for the whole test.
        g_records.clear();
        MvJsonRpc rpc;
        rpc.BeginBuildParamsObj(Params(7, "m"));
        // A valid member goes first, so the expected text also shows that the refused Add left no
        // stray comma or key behind.
        rpc.Add("a", 1);
        c.build(rpc);
        rpc.EndBuildParamsObj();
        EXPECT_EQ(Take(rpc), R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":1}})") << c.name;
        ASSERT_EQ(g_records.size(), 1u) << c.name;
        EXPECT_EQ(g_records[0].level, 3) << c.name;
        const std::string& text = g_records[0].text;
        EXPECT_EQ(text.rfind("[garvo/MvJsonRpc:", 0), 0u) << text;
        // Compares only the message after the "[garvo/MvJsonRpc:<line>:<func>] " prefix, so the
        // test does not depend on source line numbers.
        EXPECT_EQ(text.substr(text.find("] ") + 2), c.expected) << c.name;
    }
}

// An empty method stops BuildReqObj and both Begin calls before anything is written. The output
// string is left as it was, and each call logs one level-3 record whose wording differs slightly
// between the request and the params builders.
TEST_F(MvJsonRpcBuild, EmptyMethodIsRefused) {
    {
        MvJsonRpc rpc;
        // Prefilled so the test can tell "left untouched" apart from "cleared to empty".
        std::string out = "untouched";
        rpc.BuildReqObj(Params(1, ""), out);
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(Take(rpc), "");
    }
    {
        MvJsonRpc rpc;
        rpc.BeginBuildParamsObj(Params(1, ""));
        EXPECT_EQ(Take(rpc), "");
        rpc.BeginBuildParamsAry(Params(1, ""));
        EXPECT_EQ(Take(rpc), "");
    }
    ASSERT_EQ(g_records.size(), 3u);
    const char* expected[] = {"method Value is empty", "methodValue is empty",
                              "methodValue is empty"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_records[i].level, 3);
        const std::string& text = g_records[i].text;
        EXPECT_EQ(text.substr(text.find("] ") + 2), expected[i]);
    }
}

// JsonRpcRequestText builds a whole request in one call. Without an id argument, or with
// kMvJsonNoId, it writes no id. A callback writes params into an object, a null callback still
// yields "params":{}, and an empty method yields an empty string even when params are given.
TEST_F(MvJsonRpcBuild, RequestTextsAreTheBuildersOwn) {
    const struct {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"a notice", JsonRpcRequestText("show_current_window"),
         R"({"jsonrpc":"2.0","method":"show_current_window"})"},
        {"a request with id 0", JsonRpcRequestText("m", 0),
         R"({"jsonrpc":"2.0","id":0,"method":"m"})"},
        {"params written by the caller",
         JsonRpcRequestText("do_update", kMvJsonNoId,
                            [](MvJsonRpc& params) {
                                params.Add("vdc", std::string("vdc.example"));
                                params.Add("port", 443);
                                params.AddBool("wait", false);
                            }),
         R"({"jsonrpc":"2.0","method":"do_update","params":{"vdc":"vdc.example","port":443,"wait":false}})"},
        {"nested params: an array of objects",
         JsonRpcRequestText("usb_manage_used_res_info", 0,
                            [](MvJsonRpc& params) {
                                params.AddKey("result");
                                params.StartArray();
                                // Each loop pass writes one object into the array, so the two ids
                                // give two elements.
                                for (int32_t rcid : {5, 6}) {
                                    params.StartObject();
                                    params.Add("rcid", rcid);
                                    params.Add("pid", static_cast<int64_t>(-1));
                                    params.EndObject();
                                }
                                params.EndArray();
                            }),
         R"({"jsonrpc":"2.0","id":0,"method":"usb_manage_used_res_info","params":{"result":[{"rcid":5,"pid":-1},{"rcid":6,"pid":-1}]}})"},
        {"no params written: an empty object", JsonRpcRequestText("m", 1, nullptr),
         R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})"},
        {"no method", JsonRpcRequestText(""), ""},
        {"no method, with params", JsonRpcRequestText("", 1, [](MvJsonRpc& p) { p.Add("k", 1); }),
         ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected) << c.name;
    }
}

// Build calls append to the builder's buffer and hand out all of it. Only Clear() empties the
// buffer and drops any open nesting.
TEST_F(MvJsonRpcBuild, ClearStartsANewMessageAndWithoutItTextsAppend) {
    MvJsonRpc rpc;
    std::string first;
    rpc.BuildReqObj(Params(1, "a"), first);
    EXPECT_EQ(first, R"({"jsonrpc":"2.0","id":1,"method":"a"})");

    // A second root without Clear() is appended, and the builder hands out the
    // whole buffer.
    std::string both;
    rpc.BuildNotifyObj(Params(2, "b"), both);
    // The notification string holds both roots because the buffer was not cleared after the
    // request.
    EXPECT_EQ(both, R"({"jsonrpc":"2.0","id":1,"method":"a"}{"jsonrpc":"2.0","method":"b"})");

    rpc.Clear();
    EXPECT_EQ(Take(rpc), "");
    std::string second;
    rpc.BuildReqObj(Params(2, "b"), second);
    EXPECT_EQ(second, R"({"jsonrpc":"2.0","id":2,"method":"b"})");

    // Clear() in the middle of an open message leaves no level behind.
    rpc.Clear();
    rpc.BeginBuildParamsObj(Params(3, "c"));
    // Clearing after BeginBuildParamsObj discards the open root and params levels; otherwise the
    // next ack would be nested inside them.
    rpc.Clear();
    rpc.BuildAckObj(3, 0);
    EXPECT_EQ(Take(rpc), R"({"jsonrpc":"2.0","id":3,"result":0})");
}

// Nesting is not checked: a wrong sequence yields an invalid text, never a
// crash or an abort.
TEST_F(MvJsonRpcBuild, WrongNestingGivesInvalidTextWithoutFailing) {
    // Each case shows that every Start and End call writes its bracket no matter what was opened.
    // End calls on an empty builder still emit "}" and "]", and EndBuildParamsObj emits two
    // closing braces.
    const std::vector<BuildCase> cases = {
        {"end without start",
         [](MvJsonRpc& r) {
             r.EndObject();
             r.EndArray();
             r.EndBuildParamsObj();
         },
         "}]}}"},
        {"key outside an object", [](MvJsonRpc& r) { r.Add("k", 1); }, R"("k"1)"},
        {"mismatched end",
         [](MvJsonRpc& r) {
             r.StartArray();
             r.EndObject();
             r.EndArray();
         },
         "[}]"},
        {"value where a key belongs",
         [](MvJsonRpc& r) {
             r.StartObject();
             r.StartObject();
             r.EndObject();
             r.EndObject();
         },
         "{{}}"},
        {"second root",
         [](MvJsonRpc& r) {
             r.BuildAckObj(1, 0);
             r.BuildAckObj(2, 0);
         },
         R"({"jsonrpc":"2.0","id":1,"result":0}{"jsonrpc":"2.0","id":2,"result":0})"},
    };
    for (const auto& c : cases) {
        MvJsonRpc rpc;
        c.build(rpc);
        EXPECT_EQ(Take(rpc), c.expected) << c.name;
    }
}

// One GetErrorMsg case: the JSON to parse, the expected return value, the code and message
// expected afterwards, and the log text expected after the prefix.
struct ErrorCase {
    const char* json;
    int result;
    int64_t code;
    const char* message;
    const char* log;
};

// GetErrorMsg returns 0 on success and -1 on failure, and logs exactly one level-3 record either
// way. Non-objects, missing members and non-integer codes leave both fields alone. A code that
// fits int64, such as 4294967296, is accepted, but UINT64_MAX is not. A non-string message fails
// after the code has already been stored, which is why those cases expect code 5 with message
// "old".
TEST_F(JsonLogTest, GetErrorMsgReadsTheErrorObject) {
    const std::vector<ErrorCase> cases = {
        {R"({"code":5,"message":"m"})", 0, 5, "m", "Get Error Msg success, code [5], message:{m}"},
        {R"({"message":"x","code":-32600,"data":1})", 0, -32600, "x",
         "Get Error Msg success, code [-32600], message:{x}"},
        {R"({"code":4294967296,"message":""})", 0, 4294967296LL, "",
         "Get Error Msg success, code [4294967296], message:{}"},
        {R"([1,2])", -1, 99, "old", "json param is not a obj"},
        {R"("text")", -1, 99, "old", "json param is not a obj"},
        {R"({"code":5})", -1, 99, "old", "Invalid Error msg"},
        {R"({"message":"m"})", -1, 99, "old", "Invalid Error msg"},
        {R"({"code":"5","message":"m"})", -1, 99, "old", "error msg is not int, invalid params"},
        {R"({"code":1.5,"message":"m"})", -1, 99, "old", "error msg is not int, invalid params"},
        {R"({"code":18446744073709551615,"message":"m"})", -1, 99, "old",
         "error msg is not int, invalid params"},
        {R"({"code":5,"message":7})", -1, 5, "old", "error msg is not string, invalid params"},
        {R"({"code":5,"message":null})", -1, 5, "old", "error msg is not string, invalid params"},
    };
    for (const auto& c : cases) {
        g_records.clear();
        rapidjson::Document document;
        // Asserted because every case must be valid JSON; otherwise the test would exercise the
        // parser rather than GetErrorMsg.
        ASSERT_FALSE(document.Parse(c.json).HasParseError()) << c.json;
        _MvJsonErrorObj error;
        // Prefilled with 99 and "old" so that fields GetErrorMsg leaves untouched show up in the
        // checks below.
        error.code = 99;
        error.message = "old";
        EXPECT_EQ(MvJsonRpc::GetErrorMsg(document, error), c.result) << c.json;
        EXPECT_EQ(error.code, c.code) << c.json;
        EXPECT_EQ(error.message, c.message) << c.json;
        ASSERT_EQ(g_records.size(), 1u) << c.json;
        EXPECT_EQ(g_records[0].level, 3) << c.json;
        const std::string& text = g_records[0].text;
        EXPECT_EQ(text.substr(text.find("] ") + 2), c.log) << c.json;
    }
}

// Checks that escaping on the build side and unescaping in rapidjson agree: quote, backslash and
// newline come back byte for byte. It also shows that GetErrorMsg accepts a member value, not only
// a whole document.
TEST_F(JsonLogTest, ReplyRoundTripsThroughTheParser) {
    MvJsonRpc rpc;
    rpc.BuildErrorAckObj(12, -5, "quote \" and \\ and\nnewline");
    std::string text;
    rpc.GetBuildString(text);
    rapidjson::Document reply;
    ASSERT_FALSE(reply.Parse(text.c_str()).HasParseError()) << text;
    ASSERT_TRUE(reply.HasMember("error"));
    _MvJsonErrorObj error;
    EXPECT_EQ(MvJsonRpc::GetErrorMsg(reply["error"], error), 0);
    EXPECT_EQ(error.code, -5);
    EXPECT_EQ(error.message, "quote \" and \\ and\nnewline");
    EXPECT_EQ(reply["id"].GetInt(), 12);
}

TEST_F(JsonLogTest, RecordsCarryTheSourcePrefixAndNoNewline) {
    MvJsonRpc rpc;
    rpc.Add("", 1);
    ASSERT_EQ(g_records.size(), 1u);
    const std::string& text = g_records[0].text;
    // "[garvo/MvJsonRpc:<line>:Add] key is empty, error!"
    ASSERT_EQ(text.rfind("[garvo/MvJsonRpc:", 0), 0u) << text;
    // Searches for ':' starting just past the 17-character prefix, so the colon found is the one
    // after the line number.
    size_t colon = text.find(':', sizeof("[garvo/MvJsonRpc:") - 1);
    ASSERT_NE(colon, std::string::npos);
    // 17 is the prefix length that sizeof(...) - 1 gives. For "[garvo/MvJsonRpc:123:Add] ..." the
    // colon is at 20, so substr(17, 3) yields "123".
    std::string line = text.substr(sizeof("[garvo/MvJsonRpc:") - 1, colon - 17);
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << text;
    // The rest must be exactly ":Add] key is empty, error!" with no trailing newline, since the
    // capture stores the formatted text as it is.
    EXPECT_EQ(text.substr(colon), ":Add] key is empty, error!");
}

// The steps show that levels 0 to 4 are accepted and values outside that range leave the level
// unchanged. A record is delivered only when its level is at least the set level; for example,
// level 4 drops 3 and passes 4.
TEST_F(JsonLogTest, LevelFiltersAndOutOfRangeLevelsAreIgnored) {
    struct Step {
        int setLevel;  // -2: leave as is
        int logLevel;
        bool delivered;
    };
    // Set explicitly because SetUp leaves the level at 0, which would let the first step through.
    JsonSetLogLevel(1);
    const std::vector<Step> steps = {
        {-2, 0, false},                                // level 1 drops level 0
        {-2, 1, true},  {-2, 4, true}, {5, 0, false},  // 5 is ignored: still 1
        {-1, 0, false},                                // -1 is ignored: still 1
        {0, 0, true},   {4, 3, false}, {4, 4, true},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        g_records.clear();
        if (steps[i].setLevel != -2) {
            JsonSetLogLevel(steps[i].setLevel);
        }
        // JsonLog formats printf-style, so each delivered record's text is "step " followed by its
        // index.
        JsonLog(steps[i].logLevel, "step %zu", i);
        EXPECT_EQ(g_records.size(), steps[i].delivered ? 1u : 0u) << "step " << i;
        if (!g_records.empty()) {
            EXPECT_EQ(g_records[0].text, "step " + std::to_string(i));
            EXPECT_EQ(g_records[0].level, steps[i].logLevel);
        }
    }
}

// With a null callback, neither JsonLog nor a failing Add produces a record. Installing the
// callback again resumes delivery at the fixture's level 0.
TEST_F(JsonLogTest, NullCallbackSwitchesTheLogOff) {
    JsonGlobalSetLogCallback(nullptr);
    JsonLog(4, "dropped");
    MvJsonRpc rpc;
    rpc.Add("", 1);
    EXPECT_TRUE(g_records.empty());
    JsonGlobalSetLogCallback(CaptureJsonLog);
    JsonLog(4, "kept %d", 1);
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].text, "kept 1");
}

// A plain TEST, not the fixture, because it only reads the defaults: id -100 (no id), an empty
// method and Null params.
TEST(MvJsonParamsObj, StartsWithoutIdAndWithNullParams) {
    _MvJsonParamsObj params;
    EXPECT_EQ(params.id, -100);
    EXPECT_TRUE(params.method.empty());
    EXPECT_TRUE(params.params.IsNull());
}

}  // namespace
