// Snapshot restore: hastor's replies read into results, the list order, the
// flag file, and the bar's list, confirmation, order and polls against a
// scripted hastor socket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QTest>

#include <algorithm>

#include "BarFixture.h"
#include "BarMenu.h"
#include "TupalTable.h"
#include "SnapshotRestore.h"

namespace {

using kimbal::snatshotNode;

// Three snapshots out of time order, s2 at 2000, s3 at 3000 and s1 at 1000, inside the res and
// data envelope that hastor's reply carries.
const char* kList =
    R"({"res":1,"data":{"success":true,"data":[)"
    R"({"name":"b","description":"","snapid":"s2","type":1,"snaptime":2000,"costtime":1},)"
    R"({"name":"c","description":"","snapid":"s3","type":4,"snaptime":3000,"costtime":1},)"
    R"({"name":"a","description":"","snapid":"s1","type":1,"snaptime":1000,"costtime":1}]}})";

TEST(SnapshotReplies, ListResultsAndOrder) {
    // Result codes as the cases give them: 0 for a good list, even with an empty or missing inner
    // array; -4 when res or data is missing or the text is not JSON; -7 for res 0 without a
    // message, or for a data field that is not an object; -8 when the inner data is not an array;
    // -9 for res 0 with a message.
    struct Case {
        std::string reply;
        int result;
        size_t count;
    } cases[] = {
        {kList, 0, 3},
        {R"({"res":1,"data":{"success":true,"data":[]}})", 0, 0},
        {R"({"res":1,"data":{"success":true}})", 0, 0},
        {R"({"res":0,"data":{"success":true,"data":[]}})", -7, 0},
        {R"({"res":0,"data":{"message":"down"}})", -9, 0},
        {R"({"res":1,"data":{"success":true,"data":{}}})", -8, 0},
        {R"({"res":1,"data":[]})", -7, 0},
        {R"({"res":1})", -4, 0},
        {R"({"data":{}})", -4, 0},
        {"not json", -4, 0},
        {"", -4, 0},
        // A broken entry ends the list; the good one before it stays.
        {R"({"res":1,"data":{"success":1,"data":[)"
         R"({"name":"a","description":"","snapid":"s1","type":1,"snaptime":1,"costtime":1},)"
         R"({"name":"b"},)"
         R"({"name":"c","description":"","snapid":"s3","type":1,"snaptime":3,"costtime":1}]}})",
         0, 1},
    };
    for (const auto& c : cases) {
        // The list starts with one entry, so each count shows the call replaces the list rather
        // than adding to it.
        std::vector<snatshotNode> list{snatshotNode{}};
        std::string chosen, message;
        EXPECT_EQ(kimbal::initSnatshotList(c.reply, &list, &chosen, &message), c.result) << c.reply;
        EXPECT_EQ(list.size(), c.count) << c.reply;
    }
    // Sorted by snaptime, newest first: 3000, 2000 and 1000 give s3, s2, s1, and each entry's row
    // is its place after sorting, so s1 gets row 2; with no choice yet, the newest becomes the
    // chosen id.
    std::vector<snatshotNode> list;
    std::string chosen, message;
    ASSERT_EQ(kimbal::initSnatshotList(kList, &list, &chosen, &message), 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].snapid, "s3");
    EXPECT_EQ(list[1].snapid, "s2");
    EXPECT_EQ(list[2].snapid, "s1");
    EXPECT_EQ(list[2].row, 2);
    EXPECT_EQ(chosen, "s3");
    // RecoverCmd follows the entry's type: s3 with type 4 gives "0", s2 with type 1 gives "1".
    EXPECT_EQ(kimbal::RecoverCmd(list[0]), "0");
    EXPECT_EQ(kimbal::RecoverCmd(list[1]), "1");
    // A choice already made stays.
    chosen = "s1";
    ASSERT_EQ(kimbal::initSnatshotList(kList, &list, &chosen, &message), 0);
    EXPECT_EQ(chosen, "s1");
    // On failure the reply's data.message is handed back through message.
    message.clear();
    kimbal::initSnatshotList(R"({"res":0,"data":{"message":"down"}})", &list, &chosen, &message);
    EXPECT_EQ(message, "down");
}

TEST(SnapshotReplies, RestoreAndStatus) {
    // parseRecoverResult: res 1 gives 0; res 0 gives -9 with a msg and -7 without; a reply with no
    // res, an empty text or a non-object gives -8.
    const std::pair<const char*, int> results[] = {{R"({"res":1,"msg":""})", 0},
                                                   {R"({"res":0,"msg":"no"})", -9},
                                                   {R"({"res":0})", -7},
                                                   {R"({"msg":"x"})", -8},
                                                   {"", -8},
                                                   {"[1]", -8}};
    for (const auto& r : results) {
        std::string message;
        EXPECT_EQ(kimbal::parseRecoverResult(r.first, &message), r.second) << r.first;
    }
    // parseRecoverStatus passes the status through when res is 1 (0, 2 and 1 here); res 0 gives 4,
    // and a missing status or an empty text gives 5.
    const std::pair<const char*, int> statuses[] = {{R"({"res":1,"status":0,"msg":""})", 0},
                                                    {R"({"res":1,"status":2,"msg":"m"})", 2},
                                                    {R"({"res":1,"status":1})", 1},
                                                    {R"({"res":0,"status":1})", 4},
                                                    {R"({"res":1})", 5},
                                                    {"", 5}};
    for (const auto& s : statuses) {
        std::string message;
        EXPECT_EQ(kimbal::parseRecoverStatus(s.first, &message), s.second) << s.first;
    }
}

TEST(SnapshotReplies, FlagPathTakesDigitsOnly) {
    testsupport::TempRoot root;
    // Only an all-digit vmid makes a path; an empty id, a slash, dots, a trailing space or a
    // letter all give an empty string.
    EXPECT_EQ(kimbal::RecoverFlagPath("17"), torvin::paths::Tmp("vm_recover_flag17"));
    for (const char* bad : {"", "../x", "1/2", "17 ", "a"}) {
        EXPECT_EQ(kimbal::RecoverFlagPath(bad), "") << bad;
    }
    root.MakeDir("/tmp");
    const std::string flag = kimbal::RecoverFlagPath("17");
    ASSERT_TRUE(kimbal::createRecoverFlagFile(flag));
    EXPECT_EQ(access(flag.c_str(), F_OK), 0);
    kimbal::destroyRecoverFlagFile(flag);
    EXPECT_NE(access(flag.c_str(), F_OK), 0);
    // A link or a pipe planted in its place is neither followed nor waited
    // on: the flag takes the name over in one step.
    auto isFlag = [&] {
        struct stat st;
        return lstat(flag.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    // A link to a file that does not exist: if the flag were written through it, victim would
    // appear.
    ASSERT_EQ(symlink((root.path() + "/victim").c_str(), flag.c_str()), 0);
    EXPECT_TRUE(kimbal::createRecoverFlagFile(flag));
    EXPECT_TRUE(isFlag());
    EXPECT_NE(access((root.path() + "/victim").c_str(), F_OK), 0);
    ASSERT_EQ(unlink(flag.c_str()), 0);
    ASSERT_EQ(mkfifo(flag.c_str(), 0666), 0);
    // The reader is opened non-blocking so this open returns without a writer; the later read
    // returns 0, end of file, only if nothing was written and no writer holds the FIFO open.
    const int reader = open(flag.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(kimbal::createRecoverFlagFile(flag));
    EXPECT_TRUE(isFlag());
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0) << "the pipe got nothing";
    close(reader);
}

TEST(SnapshotReplies, ListDumpReplacesWhatStandsInItsPlace) {
    testsupport::TempRoot root;
    torvin::EnsureRunDir();
    // The dump lives in the run folder and holds the reply followed by a newline.
    const std::string dump = torvin::paths::Run("tupal-bar-snatshotlist.txt");
    const std::string victim = root.path() + "/victim";
    struct Case {
        const char* before;  // "link": a link to another file stands there
        const char* reply;
    } cases[] = {{"", "first"}, {"a longer text than the next", "short"}, {"link", "linked"}};
    // Each case starts with nothing there, then plants an earlier and longer dump or a link to
    // victim before writing; the result must be a regular file holding only the new text, with no
    // leftover tail and no victim made.
    for (const auto& c : cases) {
        unlink(dump.c_str());
        if (std::string(c.before) == "link") {
            ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
        } else if (*c.before != 0) {
            kimbal::printSnatShotListToFile(c.before, dump);
        }
        kimbal::printSnatShotListToFile(c.reply, dump);
        EXPECT_EQ(testsupport::ReadFile(dump), std::string(c.reply) + "\n") << c.before;
        struct stat info {};
        ASSERT_EQ(lstat(dump.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.before;
        EXPECT_NE(access(victim.c_str(), F_OK), 0) << c.before;
    }
}

// The bar with vmid 17 and snapshots enabled, talking to listeners on the run folder's sockets
// that record each message and answer as set.
class SnapshotBar : public BarFixture {
protected:
    SnapshotBar() { root().MakeDir("/tmp"); }
    kimbal::Tupalbar& MakeSnap() {
        kimbal::BarEnvironment env;
        std::vector<std::string> args = {"kimbal", "--vmid", "17", "--snapenflag", "1"};
        env.stdinFd = stdin_[0];
        env.cursorPos = [this] { return cursor_; };
        env.parentPid = [this] { return fakeParent_; };
        env.restorePollDelaySec = 0;
        // Snapshot replies are awaited for up to 5000 ms in this fixture.
        env.snapshotReplyWaitMs = 5000;
        bar_ = std::make_unique<kimbal::Tupalbar>(kimbal::ScanLaunchArguments(args), env);
        bar_->show();
        // The start-up status query: no restore of ours, so nothing follows.
        EXPECT_TRUE(hastor_.WaitFor(1));
        return *bar_;
    }
    // The flag file's presence, checked at the path the bar itself reports.
    bool Flag() const { return access(bar_->recoverFlagPath().c_str(), F_OK) == 0; }

    // hastor_ answers every message with the status-1 reply until a test sets another answer or a
    // responder; the other two listeners are given no answer.
    testsupport::RecordingListener hastor_{torvin::paths::Run("hastor.sock"),
                                           R"({"res":1,"status":1,"msg":""})"};
    testsupport::RecordingListener corvel_{torvin::paths::Run("spicec/socket.[17]")};
    testsupport::RecordingListener fennig_{torvin::paths::Run("fennig.sock")};
};

TEST_F(SnapshotBar, ListChooseConfirmRestoreAndEnd) {
    auto& bar = MakeSnap();
    // The list reply is set before the click; the loading dialog shows at once, the list dialog
    // only when the reply arrives.
    hastor_.SetAnswer(kList);
    bar.recoverButtonClickSlot();
    EXPECT_EQ(bar.popDialogKind(), kimbal::kPopLoading);
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == kimbal::kPopSnapshotList; }));
    EXPECT_EQ(bar.chosenSnapshotId(), "s3");
    EXPECT_EQ(testsupport::ReadFile(torvin::paths::Run("tupal-bar-snatshotlist.txt")),
              std::string(kList) + "\n");

    // Newest first in the table; the user ticks the newest.
    kimbal::TupalTableView* table = bar.popDialog()->snatshotTable();
    ASSERT_NE(table, nullptr);
    QAbstractItemModel* rows = table->model();
    ASSERT_EQ(rows->rowCount(), 3);
    EXPECT_EQ(rows->index(0, 8).data().toString(), "s3");
    EXPECT_EQ(rows->index(2, 8).data().toString(), "s1");
    // Ticking goes through the model's check state in column 1.
    rows->setData(rows->index(0, 1), Qt::Checked, Qt::CheckStateRole);
    bar.popDialog()->okButton()->click();
    ASSERT_EQ(bar.popDialogKind(), kimbal::kPopSnapshotConfirm);
    auto* dialog = bar.popDialog();
    // Next needs a typed confirmation: ok in any letter case enables the button, while o or ko do
    // not.
    EXPECT_FALSE(dialog->okButton()->isEnabled());
    for (const auto& typed : std::vector<std::pair<QString, bool>>{
             {"o", false}, {"oK", true}, {"OK", true}, {"ko", false}, {"ok", true}}) {
        dialog->lineEdit()->setText(typed.first);
        EXPECT_EQ(dialog->okButton()->isEnabled(), typed.second) << typed.first.toStdString();
    }
    // A third character is dropped: okx reads back as ok.
    dialog->lineEdit()->setText("okx");
    EXPECT_EQ(dialog->lineEdit()->text(), "ok");

    hastor_.SetAnswer(R"({"res":1,"msg":""})");
    // Right after the click the wait dialog shows and the flag exists; the order is the third
    // message, after the start-up query and the list request.
    dialog->okButton()->click();
    EXPECT_EQ(bar.popDialogKind(), kimbal::kPopRestoreWait);
    EXPECT_TRUE(Flag());
    ASSERT_TRUE(hastor_.WaitFor(3));
    EXPECT_NE(hastor_.Messages()[2].find(R"("snatid":"s3", "cmd":"0","name":"c")"),
              std::string::npos)
        << hastor_.Messages()[2];
    hastor_.SetAnswer(R"({"res":1,"status":1,"msg":""})");
    // Finished at the first poll: the desktop is started again and the session ends.
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); }));
    EXPECT_EQ(parent_.WaitExit(20000), 128 + SIGTERM);
    EXPECT_FALSE(Flag());
    ASSERT_TRUE(hastor_.WaitFor(5));
    // The fourth message is the poll that finds status 1, and the fifth asks hastor to start the
    // desktop.
    EXPECT_NE(hastor_.Messages()[4].find("start_vdesktop"), std::string::npos)
        << hastor_.Messages()[4];
}

TEST_F(SnapshotBar, NextTakesTheCheckedRowOrClosesWithoutOne) {
    auto& bar = MakeSnap();
    hastor_.SetAnswer(kList);
    bar.recoverButtonClickSlot();
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == kimbal::kPopSnapshotList; }));
    // The newest is only a default: nothing ticked means nothing is restored.
    ASSERT_EQ(bar.chosenSnapshotId(), "s3");
    // Next with no tick closes the dialog and clears the default choice.
    bar.popDialog()->okButton()->click();
    EXPECT_EQ(bar.popDialog(), nullptr);
    EXPECT_EQ(bar.chosenSnapshotId(), "");

    bar.recoverButtonClickSlot();
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == kimbal::kPopSnapshotList; }));
    QAbstractItemModel* rows = bar.popDialog()->snatshotTable()->model();
    // With two rows ticked, the later row, row 1 (s2), is taken, and the confirmation shows its
    // snaptime, 2000, in local time as yyyy-MM-dd hh:mm:ss.
    rows->setData(rows->index(0, 1), Qt::Checked, Qt::CheckStateRole);
    rows->setData(rows->index(1, 1), Qt::Checked, Qt::CheckStateRole);
    bar.popDialog()->okButton()->click();
    ASSERT_EQ(bar.popDialogKind(), kimbal::kPopSnapshotConfirm);
    EXPECT_EQ(bar.chosenSnapshotId(), "s2");
    EXPECT_TRUE(bar.popDialog()->messageLabel()->text().contains(
        QDateTime::fromSecsSinceEpoch(2000).toString("yyyy-MM-dd hh:mm:ss")));
}

TEST_F(SnapshotBar, MenuEntriesFollowARunningRestore) {
    auto& bar = MakeSnap();
    bar.menuButtonClickSlot();
    ASSERT_NE(bar.menuList(), nullptr);
    // True only when Restore, Power Off and Reset all have the given state and USB Devices is
    // still enabled.
    auto entries = [&](bool enabled) {
        for (const char* name : {"Restore", "Power Off", "Reset"}) {
            auto* entry = bar.menuList()->findChild<kimbal::TupalBarButton*>(name);
            if (entry == nullptr || entry->isEnabled() != enabled) {
                return false;
            }
        }
        // The others stay as they were.
        return bar.menuList()->findChild<kimbal::TupalBarButton*>("USB Devices")->isEnabled();
    };
    EXPECT_TRUE(entries(true));
    // The order is refused, yet the entries go off as soon as toRecoverSnatshot is called, before
    // the answer is read, and come back once the notice shows.
    hastor_.SetAnswer(R"({"res":0})");
    bar.toRecoverSnatshot(0);
    EXPECT_TRUE(entries(false));
    // A menu made while the restore runs starts with them off too.
    delete bar.menuList();
    bar.menuButtonClickSlot();
    ASSERT_NE(bar.menuList(), nullptr);
    EXPECT_TRUE(entries(false));
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == kimbal::kPopRestoreNotice; }));
    EXPECT_TRUE(entries(true));
}

TEST_F(SnapshotBar, StillRunningAfterThreePollsEndsAndKeepsTheFlag) {
    auto& bar = MakeSnap();
    hastor_.SetAnswer(kList);
    bar.recoverButtonClickSlot();
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == kimbal::kPopSnapshotList; }));
    hastor_.SetAnswer(R"({"res":1,"msg":""})");
    bar.toRecoverSnatshot(0);
    ASSERT_TRUE(hastor_.WaitFor(3));
    // Every status answer is 0 from here, so the three polls run out and the session ends; the bar
    // leaves the flag behind, so the test removes it.
    hastor_.SetAnswer(R"({"res":1,"status":0,"msg":""})");
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); }));
    EXPECT_EQ(hastor_.Messages().size(), 6u);  // start-up, list, order, three polls
    EXPECT_TRUE(Flag());
    unlink(bar.recoverFlagPath().c_str());
}

TEST_F(SnapshotBar, AStatusAskedBeforeTheOrderSaysNothingOfIt) {
    // The start-up query is answered after the order was made (the event loop
    // does not run in between); the restore itself is still running at each of
    // its three polls, so the session ends without starting the desktop and the
    // menu entries stay off to the end.
    for (const char* startup :
         {R"({"res":1,"status":1,"msg":""})", R"({"res":1,"status":0,"msg":""})"}) {
        // Each pass needs a live parent, since the previous pass ended it with SIGTERM;
        // fakeParent_ follows the new pid, which the bar reads through its lambda.
        parent_.Start({"/bin/sleep", "60"});
        fakeParent_ = parent_.pid();
        // Messages from an earlier pass are skipped by counting those already recorded.
        const size_t before = hastor_.Messages().size();
        // Only the first status query gets the start-up answer under test; each later one says 0,
        // still running, and anything else gets an empty answer.
        hastor_.SetResponder([startup, asked = 0](const std::string& message) mutable {
            if (message.find("snatshot_recover") != std::string::npos) {
                return std::string(R"({"res":1,"msg":""})");
            }
            if (message.find("snatshot_query_status") != std::string::npos) {
                return std::string(asked++ == 0 ? startup : R"({"res":1,"status":0,"msg":""})");
            }
            return std::string();
        });
        auto& bar = MakeSnap();
        bar.menuButtonClickSlot();
        ASSERT_NE(bar.menuList(), nullptr);
        bar.toRecoverSnatshot(0);
        ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); })) << startup;
        EXPECT_EQ(parent_.WaitExit(20000), 128 + SIGTERM) << startup;
        std::vector<std::string> sent = hastor_.Messages();
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        for (const std::string& message : sent) {
            EXPECT_EQ(message.find("start_vdesktop"), std::string::npos) << startup;
        }
        // Five messages: the start-up query, the order and three polls, none of them asking for
        // the desktop.
        ASSERT_EQ(sent.size(), 5u) << startup;  // start-up, order, three polls
        EXPECT_NE(sent[1].find("snatshot_recover"), std::string::npos) << sent[1];
        for (size_t i = 2; i < sent.size(); ++i) {
            EXPECT_NE(sent[i].find("snatshot_query_status"), std::string::npos) << sent[i];
        }
        for (const char* name : {"Restore", "Power Off", "Reset"}) {
            auto* entry = bar.menuList()->findChild<kimbal::TupalBarButton*>(name);
            ASSERT_NE(entry, nullptr) << name;
            EXPECT_FALSE(entry->isEnabled()) << name << " " << startup;
        }
        EXPECT_TRUE(Flag());
        unlink(bar.recoverFlagPath().c_str());
    }
}

TEST_F(SnapshotBar, AFailedPollLeavesTheNextRestoreFree) {
    // Status replies in turn: start-up, the first restore's poll (its status
    // cannot be read), the second restore's poll (finished).
    hastor_.SetResponder([asked = 0](const std::string& message) mutable {
        if (message.find("snatshot_recover") != std::string::npos) {
            return std::string(R"({"res":1,"msg":""})");
        }
        if (message.find("snatshot_query_status") != std::string::npos) {
            const char* kStatus[] = {R"({"res":1,"status":1,"msg":""})", R"({"res":0})",
                                     R"({"res":1,"status":1,"msg":""})"};
            // The status index stops at 2, so any query after the third is answered as finished
            // again.
            return std::string(kStatus[std::min(asked++, 2)]);
        }
        return std::string();
    });
    auto& bar = MakeSnap();
    bar.menuButtonClickSlot();
    bar.toRecoverSnatshot(0);
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == kimbal::kPopRestoreNotice; }));
    // A poll whose reply has res 0 ends the wait with the network-error notice, removes the flag
    // and enables Restore again.
    EXPECT_EQ(bar.snapshotMessage(),
              "Failed to get restoration status due to network connection error. Please contact "
              "the network administrator.");
    EXPECT_FALSE(Flag());
    EXPECT_TRUE(bar.menuList()->findChild<kimbal::TupalBarButton*>("Restore")->isEnabled());
    bar.closePopDialog();

    // The second order is answered and its first poll finds status 1, so the desktop is started
    // and the session ends: six messages in all.
    bar.toRecoverSnatshot(0);
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); }));
    EXPECT_EQ(parent_.WaitExit(20000), 128 + SIGTERM);
    EXPECT_FALSE(Flag());
    const std::vector<std::string> sent = hastor_.Messages();
    ASSERT_EQ(sent.size(), 6u);  // start-up, order, poll, order, poll, start
    EXPECT_NE(sent[5].find("start_vdesktop"), std::string::npos) << sent[5];
}

TEST_F(SnapshotBar, FailedOrderOrNoAnswerShowsTheNotice) {
    // A res 0 answer with a msg appends it as sent, its leading space included; without a msg the
    // network-error text shows; no answer at all gives the timeout text.
    struct Case {
        const char* answer;  // to the order; empty: hastor closes without one
        const char* message;
    } cases[] = {
        {R"({"res":0,"msg":" busy"})",
         "The restoration operation has not been performed. Please contact the network "
         "administrator. busy"},
        {R"({"res":0})",
         "The restoration operation is not performed due to network connection error. Please "
         "contact the network administrator."},
        {"",
         "Restoration operation cannot be performed due to connection timeout. Please contact "
         "the network administrator."},
    };
    auto& bar = MakeSnap();
    // Counting starts at 1 for the start-up query, and each case adds one order.
    size_t sent = 1;
    for (const auto& c : cases) {
        hastor_.SetAnswer(c.answer);
        bar.toRecoverSnatshot(0);
        // The flag is written before the order is answered and removed once the notice shows,
        // while the session stays up.
        EXPECT_TRUE(Flag());
        ASSERT_TRUE(hastor_.WaitFor(++sent));
        ASSERT_TRUE(qttest::WaitFor([&] { return bar.snapshotMessage() == c.message; }))
            << bar.snapshotMessage().toStdString();
        EXPECT_EQ(bar.popDialogKind(), kimbal::kPopRestoreNotice);
        EXPECT_FALSE(Flag());
        EXPECT_FALSE(bar.quitting());
        // Closing the notice leaves the bar ready for the next order.
        bar.closePopDialog();
    }
}

}  // namespace
