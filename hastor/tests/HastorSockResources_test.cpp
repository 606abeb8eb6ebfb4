// get_all_rclist over the real hastor.sock: the reply text, the VDC filter
// and the session bar's pid; and the agent-link frames that bring the lists.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "AgentService.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TestSupport.h"
#include "Torvin/AgentProtocol.h"
#include "TupalClient.h"

namespace {

// Reads a fixture by name from the directory fixed at build time in HASTOR_FIXTURES_DIR, returning
// whatever testsupport::ReadFile gives for that path.
std::string Fixture(const std::string& name) {
    return testsupport::ReadFile(std::string(HASTOR_FIXTURES_DIR) + "/" + name);
}

// Starts a separate TupalClient as the server on a temporary root and talks to it over its Unix
// socket, while the tests set state on the process-wide TupalClient singleton; the replies are
// expected to follow that singleton's state.
class GetAllRcList : public ::testing::Test {
protected:
    void SetUp() override {
        SetServiceRunning(true);
        // The session-bar pid starts at -1 so that each test can see whether a request recorded
        // one, and the current VDC is cleared because the singleton keeps both across tests.
        client_->SetSessionBarPid(-1);
        client_->SetCurVdc(-1, "");
        ASSERT_TRUE(server_.Start(0));
        path_ = root_.path() + "/run/morvane/hastor/hastor.sock";
        // Blocks until the server answers on its socket, so no request races the server's start.
        ASSERT_TRUE(testsupport::WaitForUnixServer(path_));
    }
    void TearDown() override {
        server_.Stop();
        // The VDC set by the last case is cleared again, so its filter cannot reach a later test.
        client_->SetCurVdc(-1, "");
    }

    // Returns the reply text; the tests expect "<closed>" when the server closes the connection
    // without answering.
    std::string Ask(const std::string& request) {
        return testsupport::AskUnixSocket(path_, request);
    }

    TupalClient* client_ = TupalClient::GetInstance();
    testsupport::TempRoot root_;
    TupalClient server_;
    std::string path_;
};

}  // namespace

// With the XML list the VDC is not set and both group desktops come back. With the UDM list, -1
// gives every desktop, VDC 9 keeps only the branch one, VDC 7 only the finance one, and VDC 4
// none, which is an empty array. A request without an id gets a reply without one.
TEST_F(GetAllRcList, ListsTheDesktopsOfTheCurrentVdc) {
    struct Case {
        const char* fixture;
        bool json;
        int vdcId;  // the current UDM VDC
        const char* request;
        const char* reply;
    } cases[] = {
        {"rclist_groups.xml", false, -1,
         R"({"jsonrpc":"2.0","id":11,"method":"get_all_rclist","params":{"pid":5}})",
         R"({"jsonrpc":"2.0","id":11,"result":[{"id":101,"name":"Finance Desktop"},)"
         R"({"id":104,"name":"Dev Desktop"}]})"},
        {"rclist_udm.json", true, -1,
         R"({"jsonrpc":"2.0","id":1,"method":"get_all_rclist","params":{"pid":5}})",
         R"({"jsonrpc":"2.0","id":1,"result":[{"id":12,"name":"Finance Desktop"},)"
         R"({"id":12,"name":"Branch Desktop"}]})"},
        {"rclist_udm.json", true, 9,
         R"({"jsonrpc":"2.0","id":2,"method":"get_all_rclist","params":{"pid":5}})",
         R"({"jsonrpc":"2.0","id":2,"result":[{"id":12,"name":"Branch Desktop"}]})"},
        {"rclist_udm.json", true, 7,
         R"({"jsonrpc":"2.0","method":"get_all_rclist","params":{"pid":5}})",
         R"({"jsonrpc":"2.0","result":[{"id":12,"name":"Finance Desktop"}]})"},
        {"rclist_udm.json", true, 4,
         R"({"jsonrpc":"2.0","id":3,"method":"get_all_rclist","params":{"pid":5}})",
         R"({"jsonrpc":"2.0","id":3,"result":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " vdc " + std::to_string(c.vdcId));
        // Each case parses its fixture again into the parser singleton, so the previous case's
        // tables never carry over; the second argument selects the JSON form.
        ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(Fixture(c.fixture), c.json));
        // VDC 9 is given a key string of its own and the others share another, so the filter is
        // tested on the pair of number and key.
        client_->SetCurVdc(c.vdcId, c.vdcId == 9 ? "b7f3c1d2e5a6b7c8" : "k9");
        // The whole reply text is compared, so member order and spacing in the reply are part of
        // what is checked.
        EXPECT_EQ(Ask(c.request), c.reply);
    }
}

// A string pid and a fractional pid are refused as the wrong type, and a missing pid member or
// missing params as absent; all of these close without a reply and record nothing. 4294967298 is
// 2^32 + 2, and the recorded value 2 is its low 32 bits.
TEST_F(GetAllRcList, RecordsTheSessionBarPid) {
    ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(Fixture("rclist_single.xml"), false));
    const std::string listed =
        R"({"jsonrpc":"2.0","id":4,"result":[{"id":7,"name":"Only Desktop"}]})";
    struct Case {
        const char* params;
        const char* reply;
        int pid;  // the recorded pid afterwards
        const char* logged;
    } cases[] = {
        {R"({"pid":"5"})", "<closed>", -1, "Local message params type is error"},
        {R"({"pid":5.5})", "<closed>", -1, "Local message params type is error"},
        {R"({"pids":5})", "<closed>", -1, "Local message don't have member pid"},
        {nullptr, "<closed>", -1, "Local message don't have member pid"},
        {R"({"pid":5})", listed.c_str(), 5, nullptr},
        {R"({"pid":4294967298})", listed.c_str(), 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params ? c.params : "no params");
        // Reset before each case, so a pid left by the case before cannot satisfy the check.
        client_->SetSessionBarPid(-1);
        std::string request = R"({"jsonrpc":"2.0","id":4,"method":"get_all_rclist")";
        // With params the request gets `,"params":<text>` before the closing brace; without them
        // the object is closed at once.
        request += c.params ? std::string(R"(,"params":)") + c.params + "}" : "}";
        // The capture starts before the request so that the server's log lines from handling it
        // are caught.
        testsupport::LogCapture capture;
        EXPECT_EQ(Ask(request), c.reply);
        EXPECT_EQ(client_->GetSessionBarPid(), c.pid);
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.Contains(c.logged)) << capture.All();
            // Every refused case must also log the handler failure, not only the reason.
            EXPECT_TRUE(capture.Contains("handler [get_all_rclist] failed"));
        }
    }
}

TEST_F(GetAllRcList, NoListMeansNoReply) {
    // This fixture parses, but the reply that follows finds no list to send.
    ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(Fixture("rclist_no_rcs.xml"), false));
    testsupport::LogCapture capture;
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","id":4,"method":"get_all_rclist","params":{"pid":5}})"),
              "<closed>");
    EXPECT_TRUE(capture.Contains("get resource list error"));
    EXPECT_TRUE(capture.Contains("get resource list string failed!"));
    // The caller is recorded all the same.
    EXPECT_EQ(client_->GetSessionBarPid(), 5);
}

// The resource list and the configuration document as ostrel sends them: the
// list is read in the form of the mode; a text that does not parse is logged
// and leaves the former tables, and the link goes on.
TEST(AgentListFrames, ListsAreParsedInTheFormOfTheMode) {
    AgentService* agent = AgentService::GetInstance();
    RcParser* parser = RcParser::GetInstance();
    // Encodes the text as an agent-link payload and hands it straight to ProcessMessage, with no
    // socket in between.
    auto send = [agent](uint32_t type, const std::string& text) {
        auto payload = torvin::EncodeAgentText(text);
        agent->ProcessMessage(type, payload.data(), static_cast<uint32_t>(payload.size()));
    };
    testsupport::LogCapture capture;

    // The UDM flag decides which form AGT_MSG_RC_LIST is parsed in, so the flag is set before each
    // fixture of that form is sent.
    ServiceManager::GetInstance()->SetUDMMode(true);
    send(torvin::AGT_MSG_RC_LIST, Fixture("rclist_udm.json"));
    EXPECT_EQ(parser->GetRcCount(), 6);
    // After the UDM parse the entry is found under "k912", not under its bare number.
    EXPECT_EQ(parser->GetRcById("k912").at("name"), "Finance Desktop");

    ServiceManager::GetInstance()->SetUDMMode(false);
    send(torvin::AGT_MSG_RC_LIST, Fixture("rclist_groups.xml"));
    EXPECT_EQ(parser->GetRcCount(), 6);
    // The XML parse replaces the UDM table as a whole, so the UDM id no longer resolves.
    EXPECT_TRUE(parser->GetRcById("k912").empty());
    EXPECT_EQ(parser->GetRcById("101").at("name"), "Finance Desktop");
    EXPECT_FALSE(capture.Contains("init rclist failed"));

    // A list that fails to parse is logged, and the tables from the last good list stay in place.
    send(torvin::AGT_MSG_RC_LIST, Fixture("rclist_truncated.xml"));
    EXPECT_TRUE(capture.Contains("init rclist failed"));
    EXPECT_EQ(parser->GetRcById("101").at("name"), "Finance Desktop");

    send(torvin::AGT_MSG_CONF_XML, Fixture("conf.xml"));
    EXPECT_EQ(parser->GetOtherConfValue("login_name"), "alice");
    EXPECT_FALSE(capture.Contains("init xmlconflist failed"));
    // A broken configuration document likewise keeps the values from the former one.
    send(torvin::AGT_MSG_CONF_XML, Fixture("conf_broken.xml"));
    EXPECT_TRUE(capture.Contains("init xmlconflist failed"));
    EXPECT_EQ(parser->GetOtherConfValue("login_name"), "alice");
    // None of the bad frames may end the agent link.
    EXPECT_FALSE(capture.Contains("handle msg err,exit")) << capture.All();
}
