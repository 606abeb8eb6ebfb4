/*
 * Tests Params::ParseQuery. Keys split from values at the first '='. A part with no '=' joins the
 * next part into one key, so "flag&op=X" gives the key "flag&op". Values, but not keys, are
 * percent-decoded with '+' read as a space. op is trimmed, token is upper-cased, and each key arg,
 * argument or argN appends its value in order. The result is 0 only when op ends up non-empty. A
 * value that fails to decode returns -1 and stops parsing at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "Torvin/Params.h"

TEST(Params, ParseQueryTable) {
    struct Case {
        const char* query;
        int result;
        std::string op;
        std::string token;
        std::vector<std::string> args;
        std::string type;
        std::string callback;
    };
    // Every case starts from a fresh Params, so the expected fields show exactly what one query
    // set, including the fields filled before a failed decode.
    const Case cases[] = {
        {"op=CHECK_ALIVE&token=ab12", 0, "CHECK_ALIVE", "AB12", {}, "", ""},
        // Arguments in the order they stand, not by their numbers.
        {"arg2=b&arg1=a&op=X", 0, "X", "", {"b", "a"}, "", ""},
        {"token=t&arg1=a&type=EC", -1, "", "T", {"a"}, "EC", ""},
        {"op=&token=t", -1, "", "T", {}, "", ""},
        // Decoded, then trimmed.
        {"op=%20SET%5FSERVER+", 0, "SET_SERVER", "", {}, "", ""},
        // "flag&op" is one unknown key.
        {"flag&op=X", -1, "", "", {}, "", ""},
        {"", -1, "", "", {}, "", ""},
        // The last value wins; every arg key adds one.
        {"op=A&op=B&arg=1&arg=1&argument=x&ARG1=no", 0, "B", "", {"1", "1", "x"}, "", ""},
        {"op=Q&callback=jsonp_cb&type=ec&token=%61%62+c", 0, "Q", "AB C", {}, "ec", "jsonp_cb"},
        // Values are decoded, keys are not.
        {"op=a%3Db%26c&arg1=x%2b&arg2=%7A", 0, "a=b&c", "", {"x+", "z"}, "", ""},
        // A value that does not decode refuses the query: what came before it
        // stays, nothing after it is read.
        {"op=a%3Db%26c&arg1=x%2&arg2=y", -1, "a=b&c", "", {}, "", ""},
        {"op=X&arg1=a&arg2=%zz&token=t", -1, "X", "", {"a"}, "", ""},
        {"op=X&arg1=%ZZ", -1, "X", "", {}, "", ""},
        {"op=X&arg1=%00", -1, "X", "", {}, "", ""},
        {"op=X&type=%", -1, "X", "", {}, "", ""},
        {"op=X&unknown=%G0", -1, "X", "", {}, "", ""},
        {"op=%00X", -1, "", "", {}, "", ""},
        {"op=X&", 0, "X", "", {}, "", ""},
        {"op=X&=y&arg1", 0, "X", "", {}, "", ""},
        {"op=x=y", 0, "x=y", "", {}, "", ""},
    };
    // ParseQuery takes a non-const string, so each query is copied into query first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        Params params;
        std::string query = c.query;
        EXPECT_EQ(params.ParseQuery(query), c.result);
        EXPECT_EQ(params.op, c.op);
        EXPECT_EQ(params.token, c.token);
        EXPECT_EQ(params.args, c.args);
        EXPECT_EQ(params.type, c.type);
        EXPECT_EQ(params.callback, c.callback);
    }
}

// An empty query resets nothing: every field keeps the value from the previous query.
TEST(Params, EmptyQueryChangesNothing) {
    Params params;
    std::string first = "op=GET&token=x&arg1=1&type=EC&callback=f";
    ASSERT_EQ(params.ParseQuery(first), 0);
    std::string empty;
    params.ParseQuery(empty);
    EXPECT_EQ(params.op, "GET");
    EXPECT_EQ(params.token, "X");
    EXPECT_EQ(params.args, std::vector<std::string>{"1"});
    EXPECT_EQ(params.callback, "f");
    EXPECT_TRUE(params.ReqClientType());
}

// Unknown keys are logged as (key)=(value). The value of a password key is masked, so none of the
// secret text reaches the log. The "op=Y" that follows "flag&" becomes part of an unknown key, so
// op stays X and the result is 0.
TEST(Params, UnknownKeysAreLoggedWithSecretsMasked) {
    testsupport::LogCapture log;
    Params params;
    std::string query = "op=X&lang=zh_CN&password=hunter2secret&flag&op=Y";
    EXPECT_EQ(params.ParseQuery(query), 0);
    EXPECT_EQ(params.op, "X");
    EXPECT_TRUE(log.Contains("[Params][Enter]"));
    EXPECT_TRUE(log.Contains("[Params] parse param : (lang)=(zh_CN)"));
    EXPECT_TRUE(log.Contains("[Params] parse param : (flag&op)=(Y)"));
    EXPECT_TRUE(log.Contains("[Params] parse param : (password)=("));
    EXPECT_FALSE(log.Contains("hunter2"));
}

// Only the exact value EC counts: lower case gives false, and so does a trailing space decoded
// from %20.
TEST(Params, ClientTypeIsExactlyEC) {
    for (const auto& c : std::vector<std::pair<std::string, bool>>{
             {"type=EC", true}, {"type=ec", false}, {"type=EC%20", false}, {"", false}}) {
        Params params;
        std::string query = c.first;
        params.ParseQuery(query);
        EXPECT_EQ(params.ReqClientType(), c.second) << c.first;
    }
}
