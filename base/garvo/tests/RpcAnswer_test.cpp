// The answers a handler gives and the texts the server sends for them: the
// envelope with the request's id around a result or an error, and a body
// sent as it stands.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "garvo/RpcAnswer.h"
#include "garvo/RpcServer.h"

namespace {

// Each case gives a request id and one use of RpcAnswer's forms, then the exact text expected;
// since empty() is checked against an empty text, the "nothing" and "cleared" cases also show that
// a missing answer and a cleared one both count as empty.
TEST(RpcAnswer, EachFormGivesItsText) {
    const struct {
        const char* name;
        int32_t id;
        std::function<void(garvo::RpcAnswer&)> answer;
        std::string text;
    } cases[] = {
        {"nothing", 7, [](garvo::RpcAnswer&) {}, ""},
        {"a number", 7, [](garvo::RpcAnswer& a) { a.Result(0); },
         R"({"jsonrpc":"2.0","id":7,"result":0})"},
        {"a number to a request without id", kMvJsonNoId, [](garvo::RpcAnswer& a) { a.Result(3); },
         R"({"jsonrpc":"2.0","result":3})"},
        {"one member", 0, [](garvo::RpcAnswer& a) { a.ResultMember("status", "success"); },
         R"({"jsonrpc":"2.0","id":0,"result":{"status":"success"}})"},
        {"a list", -4,
         [](garvo::RpcAnswer& a) {
             // OpenResult hands back the writer inside the envelope for the caller to fill; the
             // quoted name shows strings are escaped on the way out: a "b" is written as a \"b\".
             MvJsonRpc& result = a.OpenResult();
             result.StartArray();
             result.StartObject();
             result.Add("id", 1);
             result.Add("name", std::string("a \"b\""));
             result.EndObject();
             result.EndArray();
         },
         R"({"jsonrpc":"2.0","id":-4,"result":[{"id":1,"name":"a \"b\""}]})"},
        {"a notice of the method, on a line of its own", 9,
         [](garvo::RpcAnswer& a) {
             // With the method form the envelope carries "method" where "id" would be, and passing
             // true ends the text with a newline, as the expected string shows.
             MvJsonRpc& result = a.OpenMethodResult("m", true);
             result.StartObject();
             result.AddBool("on", true);
             result.AddBool("off", false);
             result.EndObject();
         },
         "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"result\":{\"on\":true,\"off\":false}}\n"},
        {"an error", 5, [](garvo::RpcAnswer& a) { a.Error(-32602, "bad \\ params"); },
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"bad \\ params"}})"},
        {"a body as it stands", 5, [](garvo::RpcAnswer& a) { a.Body("<xml a='1'/>"); },
         "<xml a='1'/>"},
        {"the last answer counts", 5,
         [](garvo::RpcAnswer& a) {
             // A body, then a result object that is opened but never ended, then a plain result:
             // only the last form shows in the text, so the unfinished object leaves nothing
             // behind.
             a.Body("first");
             a.OpenResult().StartObject();
             a.Result(1);
         },
         R"({"jsonrpc":"2.0","id":5,"result":1})"},
        {"cleared", 5,
         [](garvo::RpcAnswer& a) {
             // Clear drops the result set just before it, leaving an answer with no text.
             a.Result(1);
             a.Clear();
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        garvo::RpcAnswer answer(c.id);
        c.answer(answer);
        EXPECT_EQ(answer.empty(), c.text.empty());
        EXPECT_EQ(answer.Text(), c.text);
        // Asking again gives the same text.
        EXPECT_EQ(answer.Text(), c.text);
    }
}

// Dispatch wraps the handler's answer in the envelope with the id read from the request; a request
// with no id gets no id member, and a method missing from the table leaves the reply empty.
TEST(RpcAnswer, TheTableAnswersUnderTheRequestsId) {
    garvo::RpcMethodTable table;
    table.Add(
        "m", [](const _MvJsonParamsObj&, const torvin::PeerCredentials&, garvo::RpcAnswer& answer) {
            answer.ResultMember("k", "v");
            return -1;  // a failed handler's answer is sent all the same
        });
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":12,"method":"m"})",
         R"({"jsonrpc":"2.0","id":12,"result":{"k":"v"}})"},
        {R"({"jsonrpc":"2.0","method":"m"})", R"({"jsonrpc":"2.0","result":{"k":"v"}})"},
        {R"({"jsonrpc":"2.0","id":12,"method":"other"})", ""},
    };
    for (const auto& c : cases) {
        // The reply starts with text so the test shows that Dispatch overwrites it in every case,
        // even with "" for an unknown method.
        std::string reply = "left over";
        table.Dispatch(c.request, torvin::PeerCredentials(), reply);
        EXPECT_EQ(reply, c.reply) << c.request;
    }
}

}  // namespace
