// A snapshot restore from the bar through hastor's real hastor.sock server to
// the loopback VDC test server: the list the VDC gives, the order for the
// ticked snapshot, the status poll, and the session's end once it finished.
#include <sys/stat.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "AgentService.h"
#include "BarFixture.h"
#include "DesktopTestSupport.h"
#include "HastorSockServer.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TimeQryService.h"
#include "TupalClient.h"
#include "TupalTable.h"
#include "VdcFixture.h"

namespace {

// A text as a JSON string value.
std::string Quoted(const std::string& text) {
    // rapidjson's writer escapes the quotes inside the text, so a JSON document such as the
    // snapshot list comes back as one string literal that can sit inside the peer's answers.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str());
    return buffer.GetString();
}

// Runs the bar against the real HastorSockServer, with ServiceManager pointed at a VdcPeer on
// loopback; the singletons it touches live for the whole test process, so they are reset at both
// ends of each test.
class SnapshotThroughHastor : public BarFixture {
protected:
    SnapshotThroughHastor() {
        root().MakeDir("/tmp");
        // Every singleton is reset before the conf, the session id and the rc list are loaded into
        // it, so nothing from an earlier test stays.
        ServiceManager::GetInstance()->ResetForTesting();
        AgentService::GetInstance()->ResetSessionForTesting();
        TupalClient::GetInstance()->ResetVdcStateForTesting();
        TupalClient::GetInstance()->ResetRappStateForTesting();
        TimeQryService::GetInstance()->DestroyTcmgrdWorker();
        TimeQryService::GetInstance()->SetVdcTimeWanted(false);
        EXPECT_TRUE(RcParser::GetInstance()->ParseConfXml(vdctest::DefaultConf()));
        EXPECT_TRUE(ServiceManager::GetInstance()->SetSessionId(vdctest::kTwfid));
        EXPECT_TRUE(RcParser::GetInstance()->ParseRcList(desktoptest::RcListXml(), false));
        // Resource 11 becomes the current one; the restore order that reaches the VDC later
        // carries it as resid.
        AgentService::GetInstance()->SetCurrentRc(11, 4242, 0);
        runner_->onRun = desktoptest::HomeDirRuns(root().MakeDir("/home/user"));
        SetServiceRunning(true);
    }
    ~SnapshotThroughHastor() override {
        // The bar is dropped first, while hastor.sock still serves, then the server stops and the
        // singletons are reset again for the next test.
        bar_.reset();
        server_.Stop();
        SetServiceRunning(false);
        TimeQryService::GetInstance()->DestroyTcmgrdWorker();
        ServiceManager::GetInstance()->ResetForTesting();
        AgentService::GetInstance()->ResetSessionForTesting();
        TupalClient::GetInstance()->ResetVdcStateForTesting();
    }

    // The VDC test server with these snapshot answers, and hastor.sock.
    bool Start(const std::string& answers) {
        // The VDC test server is scripted with a reply XML, "[3]" and the snapshot answers; if it
        // fails to start, Start returns false before ServiceManager is pointed anywhere.
        peer_ = std::make_unique<vdcpeer::VdcPeer>(
            MORVANE_PEERS_DIR,
            vdctest::PeerScript(vdctest::ReplyXml(vdctest::kRootAttributes, vdctest::kChildren),
                                "[3]", answers),
            "127.0.0.1");
        if (!peer_->Started()) {
            return false;
        }
        // Host and port are the peer's, so VDC requests made on the bar's behalf land on the
        // scripted server.
        ServiceManager::GetInstance()->SetHost("127.0.0.1");
        ServiceManager::GetInstance()->SetPort(std::to_string(peer_->Port()));
        // Start succeeds only once the server listens, waited for up to 20000 ms, so the bar's
        // first connection finds it ready.
        return server_.Start(0) &&
               testsupport::WaitUntil([&] { return server_.IsListening(); }, 20000);
    }

    kimbal::Tupalbar& MakeSnap() {
        kimbal::BarEnvironment env;
        env.stdinFd = stdin_[0];
        // The cursor and the parent pid are read through lambdas at each call, so the fixture's
        // fields can change after the bar exists.
        env.cursorPos = [this] { return cursor_; };
        env.parentPid = [this] { return fakeParent_; };
        // A zero poll delay lets the status polls follow each other at once; replies are awaited
        // up to 30000 ms, the round trip going through hastor.sock to the peer.
        env.restorePollDelaySec = 0;
        env.snapshotReplyWaitMs = 30000;
        bar_ = std::make_unique<kimbal::Tupalbar>(
            kimbal::ScanLaunchArguments({"kimbal", "--vmid", "17", "--snapenflag", "1"}), env);
        bar_->show();
        return *bar_;
    }

    // The VDC's requests of one message type.
    std::vector<rapidjson::Document> Requests(int type) const {
        std::vector<rapidjson::Document> out;
        for (auto& request : peer_->Events("request")) {
            // Each recorded request is matched on msg_type and moved out, in the order the peer
            // recorded them.
            if (request["msg_type"].GetInt() == type) {
                out.push_back(std::move(request));
            }
        }
        return out;
    }

    testsupport::ScopedRunner runner_;
    // The server works on the same TupalClient singleton that the constructor and destructor
    // reset.
    HastorSockServer server_{*TupalClient::GetInstance()};
    std::unique_ptr<vdcpeer::VdcPeer> peer_;
};

TEST_F(SnapshotThroughHastor, ListChooseRestorePollAndEnd) {
    const std::string list =
        R"({"success":true,"data":[)"
        R"({"name":"weekly","description":"","snapid":"s2","type":1,"snaptime":2000,"costtime":1},)"
        R"({"name":"before upgrade","description":"","snapid":"s3","type":4,"snaptime":3000,"costtime":1}]})";
    // The answers are keyed by the request they meet: the list wrapped as a string, an accepted
    // restore, and a status of 1 at every poll.
    ASSERT_TRUE(Start(",\"snapshot_list\":{\"res\":1,\"text\":" + Quoted(list) +
                      "},\"snapshot_restore\":{\"res\":1}"
                      ",\"restore_status\":{\"res\":1,\"status\":1,\"text\":\"\"}"));
    kimbal::Tupalbar& bar = MakeSnap();
    bar.recoverButtonClickSlot();
    // The list dialog appears only once the reply has come back through the server, so it is
    // waited for.
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == kimbal::kPopSnapshotList; }));
    QAbstractItemModel* rows = bar.popDialog()->snatshotTable()->model();
    ASSERT_EQ(rows->rowCount(), 2);
    // Rows run newest first: s3 with snaptime 3000 is row 0 though the VDC listed it second;
    // column 8 holds the snapid and column 1 the tick.
    EXPECT_EQ(rows->index(0, 8).data().toString(), "s3");
    rows->setData(rows->index(0, 1), Qt::Checked, Qt::CheckStateRole);
    bar.popDialog()->okButton()->click();
    ASSERT_EQ(bar.popDialogKind(), kimbal::kPopSnapshotConfirm);
    bar.popDialog()->lineEdit()->setText("ok");
    bar.popDialog()->okButton()->click();
    // The flag file is there as soon as the confirming click returns.
    EXPECT_EQ(access(bar.recoverFlagPath().c_str(), F_OK), 0);

    // Finished at the first poll: the session ends and the flag goes.
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); }, 60000));
    // The session's end shows as the fake parent ended by SIGTERM, reported as 128 + SIGTERM.
    EXPECT_EQ(parent_.WaitExit(20000), 128 + SIGTERM);
    EXPECT_NE(access(bar.recoverFlagPath().c_str(), F_OK), 0);

    EXPECT_EQ(Requests(0xF105).size(), 1u);
    std::vector<rapidjson::Document> orders = Requests(0xF106);
    ASSERT_EQ(orders.size(), 1u);
    // The order names the ticked snapshot by id and name, with resource 11 from the constructor
    // and an empty problems array.
    EXPECT_STREQ(orders[0]["snapshot_id"].GetString(), "s3");
    EXPECT_STREQ(orders[0]["name"].GetString(), "before upgrade");
    EXPECT_EQ(orders[0]["resid"].GetInt(), 11);
    EXPECT_TRUE(orders[0]["problems"].Empty());
    // The bar's start-up query and at least one poll of the running restore.
    EXPECT_GE(Requests(0xF107).size(), 2u);
}

}  // namespace
