// The pop dialog kinds as the bar builds them and what their buttons send,
// the link waits of standard input, the session end, and the check of the
// resources in use before the USB dialog.
#include <QTest>

#include "BarFixture.h"

namespace {

using kimbal::Tupalbar;
using kimbal::TupalPopDialog;

// Each test records what the bar sends to three local sockets under the run directory; SetUp stops
// the test at once if any of them failed to listen.
class SessionActions : public BarFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(hastor_.ok());
        ASSERT_TRUE(corvel_.ok());
        ASSERT_TRUE(fennig_.ok());
    }
    // Writes one line, newline added, to the write end of the pipe the bar reads as its standard
    // input; a short write fails the test.
    void Stdin(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(stdin_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Asks kimbal.sock from another thread while the bar serves on this one.
    std::string Ask(const std::string& request) {
        return qttest::AskServed(torvin::paths::Run("kimbal.sock"), request);
    }

    testsupport::RecordingListener hastor_{torvin::paths::Run("hastor.sock")};
    // The corvel socket name carries the vm id 17 that the tests pass as --vmid.
    testsupport::RecordingListener corvel_{torvin::paths::Run("spicec/socket.[17]")};
    testsupport::RecordingListener fennig_{torvin::paths::Run("fennig.sock")};
};

TEST_F(SessionActions, EachKindHasItsTitleButtonsAndMessage) {
    // Where an OK click is expected to send. In the cases, kind is what the bar opens and face the
    // dialog's type; kind 4 uses face 3 and kind 7 face 0, the rest their own number.
    enum To { kNone, kHastor, kCorvel };
    struct Case {
        std::function<void(Tupalbar&)> open;
        int kind, face;
        const char* title;
        bool ok, cancel, close;
        To sentTo;  // where OK's message goes
        const char* message;
        int after;  // the kind left open after OK, -1 none
    } cases[] = {
        {[](Tupalbar& b) { b.resetButtonClickSlot(); }, 1, 1, "Confirm", true, true, true, kHastor,
         R"({"jsonrpc": "2.0", "method":"reset_vdesktop", "params":{"vmid":17}})", 4},
        {[](Tupalbar& b) { b.shutdownButtonClickSlot(); }, 2, 2, "Confirm", true, true, true,
         kHastor, R"({"jsonrpc": "2.0", "method":"poweroff_vdesktop", "params":{"vmid":17}})", -1},
        {[](Tupalbar& b) { b.setdpiSlot(); }, 18, 18, "Confirm", true, false, false, kCorvel,
         "{\"method\":\"vm_logoff\"}\n", -1},
        {[](Tupalbar& b) { b.vmlockscreenSlot(); }, 19, 19, "Confirm", true, false, false, kHastor,
         R"({"jsonrpc": "2.0","method":"clear_spicec"})", -1},
        {[](Tupalbar& b) { b.initPopDialog(20); }, 20, 20, "Confirm", true, false, false, kNone, "",
         -1},
        {[](Tupalbar& b) { b.initPopDialog(21); }, 21, 21, "Confirm", true, false, false, kNone, "",
         -1},
        {[](Tupalbar& b) { b.initPopDialog(22); }, 22, 22, "Confirm", true, true, true, kHastor,
         R"({"jsonrpc": "2.0","method":"switch_rc"})", -1},
        {[](Tupalbar& b) { b.initPopDialog(23); }, 23, 23, "Confirm", true, true, true, kHastor,
         R"({"jsonrpc": "2.0","method":"switch_rc"})", -1},
        {[](Tupalbar& b) { b.initPopDialog(3); }, 3, 3, "Reconnecting", false, true, true, kNone,
         "", 3},
        {[](Tupalbar& b) { b.initPopDialog(4); }, 4, 3, "Confirm", false, false, true, kNone, "",
         4},
        {[](Tupalbar& b) { b.initPopDialog(7); }, 7, 0, "IP address conflict exists on client.",
         false, true, true, kNone, "", 7},
        {[](Tupalbar& b) { b.initPopDialog(14); }, 14, 14, "Network cable unplugged", false, true,
         true, kNone, "", 14},
        {[](Tupalbar& b) { b.initPopDialog(13); }, 13, 13, "Status", true, false, true, kNone, "",
         -1},
        {[](Tupalbar& b) { b.initPopDialog(15); }, 15, 15, "USB Devices", true, true, true, kNone,
         "", -1},
    };
    // The vm user name a and the title <i>x meet in the caption of kinds 1 and 2, which must show
    // it escaped as HTML.
    Tupalbar& bar = Make({"--vmid", "17", "--vuname", "a", "--title", "<i>x"});
    // Making the bar sends corvel one request for the USB devices, so corvel's count starts at 1.
    ASSERT_TRUE(corvel_.WaitFor(1));  // the request for the USB devices
    // toHastor and toCorvel count the messages each listener should have; after each OK the test
    // waits for the next one and checks it is the last received.
    size_t toHastor = 0, toCorvel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        c.open(bar);
        TupalPopDialog* dialog = bar.popDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(bar.dialogShown());
        EXPECT_EQ(bar.popDialogKind(), c.kind);
        EXPECT_EQ(dialog->getDialogType(), c.face);
        EXPECT_EQ(dialog->titleLabel()->text(), c.title);
        EXPECT_EQ(!dialog->okButton()->isHidden(), c.ok);
        EXPECT_EQ(!dialog->cancelButton()->isHidden(), c.cancel);
        EXPECT_EQ(!dialog->closeButton()->isHidden(), c.close);
        if (c.kind == 1 || c.kind == 2) {
            // The caption is shown as text, not markup.
            EXPECT_NE(dialog->messageLabel()->text().indexOf("\"a - &lt;i&gt;x\""), -1);
        }
        // Kinds without a visible OK are only closed, so they send nothing.
        if (!c.ok) {
            bar.closePopDialog();
            continue;
        }
        dialog->okButton()->click();
        if (c.sentTo == kHastor) {
            ASSERT_TRUE(hastor_.WaitFor(++toHastor));
            EXPECT_EQ(hastor_.Messages().back(), c.message);
        } else if (c.sentTo == kCorvel) {
            ASSERT_TRUE(corvel_.WaitFor(++toCorvel));
            EXPECT_EQ(corvel_.Messages().back(), c.message);
        }
        // Only reset's OK leaves a dialog open, kind 4, the restart wait; every other OK closes
        // its dialog and clears dialogShown.
        if (c.after < 0) {
            EXPECT_EQ(bar.popDialog(), nullptr);
            EXPECT_FALSE(bar.dialogShown());
        } else {
            ASSERT_NE(bar.popDialog(), nullptr);
            EXPECT_EQ(bar.popDialogKind(), c.after);
            bar.closePopDialog();
        }
    }
    // The totals equal the counts, so no OK sent a second message and no kNone kind sent anything
    // to hastor or corvel.
    EXPECT_EQ(hastor_.Messages().size(), toHastor);
    EXPECT_EQ(corvel_.Messages().size(), toCorvel);
}

TEST_F(SessionActions, ANewKindReplacesTheOpenOneAndCancelSendsNothing) {
    Tupalbar& bar = Make();
    bar.initPopDialog(13);
    QPointer<TupalPopDialog> network = bar.popDialog();
    // Reset opened over the network status dialog (kind 13) hides it and leaves it to deferred
    // deletion, which the sent events complete; the bar then shows kind 1.
    bar.resetButtonClickSlot();
    EXPECT_FALSE(network->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(network.isNull());
    EXPECT_EQ(bar.popDialogKind(), 1);
    // Cancel on reset and close on kind 22 each drop the dialog, and after 200 ms hastor still
    // holds no message, so neither sent one.
    bar.popDialog()->cancelButton()->click();
    EXPECT_EQ(bar.popDialog(), nullptr);
    bar.initPopDialog(22);
    bar.popDialog()->closeButton()->click();
    EXPECT_EQ(bar.popDialog(), nullptr);
    QTest::qWait(200);
    EXPECT_TRUE(hastor_.Messages().empty());
}

TEST_F(SessionActions, LinkSignalsOpenTheWaitsOnceAndAnEmptyLineEndsEvenWithADialogUp) {
    Tupalbar& bar = Make();
    // A link break opens kind 3, the reconnect wait.
    Stdin(R"({"signal": "connection2svr_break"})");
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialog() != nullptr; }));
    QPointer<TupalPopDialog> first = bar.popDialog();
    EXPECT_EQ(bar.popDialogKind(), 3);
    Stdin(R"({"signal": "connection2svr_break"})");
    Stdin(R"({"signal": "notify_network_link_status_no"})");
    // Taken even while waiting.
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == 14; }));
    // Restore closes the open wait and clears waiting; rebooting then opens kind 4.
    Stdin(R"({"signal": "connection2svr_restore"})");
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialog() == nullptr; }));
    EXPECT_FALSE(bar.waiting());
    Stdin(R"({"signal": "connection2svr_rebooting"})");
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.popDialogKind() == 4 && bar.popDialog(); }));
    // An empty line on standard input makes the bar quit although kind 4 is still open.
    Stdin("");
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); }));
}

TEST_F(SessionActions, WaitsCannotBeLeftInAKeptSessionAndLeavingOneEndsTheSession) {
    // With --hide 1 and no --rctype, the waits 3, 14 and 4 show neither close nor cancel, so they
    // cannot be left; --rctype 1 or no --hide shows both. Kind 4's cancel is not checked, since it
    // is hidden in the other tests too.
    struct Case {
        std::vector<std::string> args;
        bool leave;
    } cases[] = {{{"--vmid", "17", "--hide", "1"}, false},
                 {{"--vmid", "17", "--hide", "1", "--rctype", "1"}, true},
                 {{"--vmid", "17"}, true}};
    for (const Case& c : cases) {
        Tupalbar& bar = Make(c.args);
        for (int kind : {3, 14, 4}) {
            bar.initPopDialog(kind);
            EXPECT_EQ(!bar.popDialog()->closeButton()->isHidden(), c.leave) << kind;
            if (kind != 4) {
                EXPECT_EQ(!bar.popDialog()->cancelButton()->isHidden(), c.leave) << kind;
            }
        }
    }
    // Leaving the restart wait ends the session: SIGTERM to the parent.
    Tupalbar& bar = Make();
    // Close on the restart wait hides the bar and drops the dialog, then the parent gets SIGTERM,
    // seen as exit status 128 + SIGTERM.
    bar.initPopDialog(4);
    bar.popDialog()->closeButton()->click();
    EXPECT_FALSE(bar.isVisible());
    EXPECT_EQ(bar.popDialog(), nullptr);
    // Not ours any more before it is reaped, so no later signal can reach the pid.
    fakeParent_ = -5;
    EXPECT_EQ(parent_.WaitExit(20000), 128 + SIGTERM);
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); }));
}

TEST_F(SessionActions, CorvelIgnoringTermIsKilledAfterTheDelay) {
    // With a 200 ms delay set, a parent that ignores SIGTERM is expected to end by SIGKILL once
    // the close button has made the bar quit.
    forceKillDelayMs_ = 200;
    // Short sleeps: nothing of it outlives the shell's SIGKILL for long.
    ASSERT_TRUE(parent_.Start({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"}));
    fakeParent_ = parent_.pid();
    Tupalbar& bar = Make();
    bar.closeButtonClickSlot();
    ASSERT_TRUE(qttest::WaitFor([&] { return bar.quitting(); }));
    fakeParent_ = -5;
    EXPECT_EQ(parent_.WaitExit(20000), 128 + SIGKILL);
}

TEST_F(SessionActions, ResourcesInUseDecideBetweenTheUsbDialogAndTheConflictMessage) {
    Tupalbar& bar = Make();
    // Each request reports the resource types in use; the bar sends no answer and the connection
    // closes.
    const std::string prefix =
        R"({"jsonrpc":"2.0","id":0,"method":"usb_manage_used_res_info","params":)";
    // Types 0 and 1 only: the USB dialog opens.
    EXPECT_EQ(Ask(prefix + R"({"result":[{"rc_type":0},{"rc_type":1}]}})"), "<closed>");
    ASSERT_NE(bar.popDialog(), nullptr);
    EXPECT_EQ(bar.popDialogKind(), kimbal::kPopUsb);
    bar.popDialog()->cancelButton()->click();
    // A type 2 among them: no dialog, and fennig gets one request to show message type 5, matched
    // byte for byte including its 25 spaces.
    EXPECT_EQ(Ask(prefix + R"({"result":[{"rc_type":2},{"rc_type":0}]}})"), "<closed>");
    EXPECT_EQ(bar.popDialog(), nullptr);
    ASSERT_TRUE(fennig_.WaitFor(1));
    EXPECT_EQ(fennig_.Messages()[0],
              std::string(R"({"jsonrpc": "2.0","id": 1,)") + std::string(25, ' ') +
                  R"("method":"show_tupal_message_dialog", "params":{"type":5}})");
    // A malformed answer shows nothing.
    EXPECT_EQ(Ask(prefix + R"({"result":7}})"), "<closed>");
    EXPECT_EQ(bar.popDialog(), nullptr);
    // fennig's count stays at 1, so the malformed answer sent nothing there either.
    EXPECT_EQ(fennig_.Messages().size(), 1u);
}

TEST_F(SessionActions, SwitchNoticesAnswerAndOpenTheirKind) {
    Tupalbar& bar = Make();
    // Types 0 to 3 each get a success answer with the request's id 3 and open kinds 20 to 23.
    for (int t = 0; t <= 3; ++t) {
        EXPECT_EQ(
            Ask(R"({"jsonrpc":"2.0","id":3,"method":"vdi_switch_rc","params":{"switch_rc_type":)" +
                std::to_string(t) + "}}"),
            R"({"jsonrpc":"2.0","id":3,"result":{"status":"success"}})");
        EXPECT_EQ(bar.popDialogKind(), 20 + t);
    }
    bar.closePopDialog();
    // An unknown type 9 is still answered as a success, without an id since the request had none,
    // but opens nothing.
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"vdi_switch_rc","params":{"switch_rc_type":9}})"),
              R"({"jsonrpc":"2.0","result":{"status":"success"}})");
    EXPECT_EQ(bar.popDialog(), nullptr);
    // reboot gets no answer and opens kind 1, the restart confirmation.
    EXPECT_EQ(Ask(R"({"jsonrpc":"2.0","method":"reboot"})"), "<closed>");
    EXPECT_EQ(bar.popDialogKind(), 1);
}

TEST_F(SessionActions, AResizeOfThePrimaryScreenRebuildsTheDialogInTheKindAskedFor) {
    Tupalbar& bar = Make();
    bar.initPopDialog(kimbal::kPopRestarting);
    QPointer<TupalPopDialog> before = bar.popDialog();
    bar.handleScreenResized(5);  // not the primary screen
    QTest::qWait(200);
    EXPECT_EQ(bar.popDialog(), before.data());
    // A resize of screen 0 replaces the dialog with a new one of the same kind, still face 3; the
    // 200 ms wait before it shows screen 5 changed nothing.
    bar.handleScreenResized(0);
    ASSERT_TRUE(
        qttest::WaitFor([&] { return bar.popDialog() && bar.popDialog() != before.data(); }));
    EXPECT_EQ(bar.popDialogKind(), kimbal::kPopRestarting);
    EXPECT_EQ(bar.popDialog()->getDialogType(), 3);
}

// Every kind the bar opens: its face, title, buttons, the texts it shows,
// and a close button that only closes (the waits' close ends the session,
// which the waits' own test shows).
TEST_F(SessionActions, EveryKindBuildsItsFaceTitleButtonsAndTexts) {
    // Kind 10's empty message only requires a message label, since an empty piece is found at
    // index 0. closeOnlyCloses is false for kinds whose close is hidden and for the waits 3, 4 and
    // 14.
    struct Case {
        int kind, face;
        const char* title;
        bool ok, cancel, close;
        const char* message;  // a piece of the message; null: the kind shows none
        const char* okText;   // null: left as the face has it
        const char* cancelText;
        bool closeOnlyCloses;
    } cases[] = {
        {1, 1, "Confirm", true, true, true, "want to restart the virtual desktop", nullptr, nullptr,
         true},
        {2, 2, "Confirm", true, true, true, "want to power off the virtual desktop", nullptr,
         nullptr, true},
        {3, 3, "Reconnecting", false, true, true, "Connection is dropped. Reconnecting...", nullptr,
         nullptr, false},
        {4, 3, "Confirm", false, false, true, "Restarting, please wait...", nullptr, nullptr,
         false},
        {6, 6, "Please enter password", true, true, true, "Enter password to confirm exit", nullptr,
         nullptr, true},
        {7, 0, "IP address conflict exists on client.", false, true, true,
         "Please contact the network administrator!", nullptr, "OK", true},
        {8, 8, "Select Backup", true, true, true, nullptr, nullptr, nullptr, true},
        {9, 9, "Message", true, true, true, "restore the system to the state", nullptr, nullptr,
         true},
        {10, 10, "Restore Desktop", false, true, true, "", nullptr, "OK", true},
        {11, 3, "Restore Desktop", false, false, false, "wait for restoration to complete", nullptr,
         nullptr, false},
        {12, 3, "Loading", false, false, true, "Loading backup information", nullptr, nullptr,
         true},
        {13, 13, "Status", true, false, true, nullptr, "OK", nullptr, true},
        {14, 14, "Network cable unplugged", false, true, true, "Dropping connection...", nullptr,
         nullptr, false},
        {15, 15, "USB Devices", true, true, true, nullptr, nullptr, nullptr, true},
        {17, 17, "Network Status", true, true, true, nullptr, nullptr, nullptr, true},
        {18, 18, "Confirm", true, false, false, "to set dpi.", nullptr, nullptr, false},
        {19, 19, "Confirm", true, false, false, "current vm is locked", nullptr, nullptr, false},
        {20, 20, "Confirm", true, false, false, "open new desktop", nullptr, nullptr, false},
        {21, 21, "Confirm", true, false, false, "open this remote app", nullptr, nullptr, false},
        {22, 22, "Confirm", true, true, true, "switch to new desktop?", "Switch", nullptr, true},
        {23, 23, "Confirm", true, true, true, "switch to new remote app?", "Switch", nullptr, true},
    };
    Tupalbar& bar = Make({"--vmid", "17", "--title", "x"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        bar.initPopDialog(c.kind);
        TupalPopDialog* dialog = bar.popDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(bar.popDialogKind(), c.kind);
        EXPECT_EQ(dialog->getDialogType(), c.face);
        ASSERT_NE(dialog->titleLabel(), nullptr);
        EXPECT_EQ(dialog->titleLabel()->text(), c.title);
        EXPECT_EQ(!dialog->okButton()->isHidden(), c.ok);
        EXPECT_EQ(!dialog->cancelButton()->isHidden(), c.cancel);
        EXPECT_EQ(!dialog->closeButton()->isHidden(), c.close);
        if (c.message == nullptr) {
            EXPECT_EQ(dialog->messageLabel(), nullptr);
        } else {
            ASSERT_NE(dialog->messageLabel(), nullptr);
            EXPECT_NE(dialog->messageLabel()->text().indexOf(c.message), -1)
                << dialog->messageLabel()->text().toStdString();
        }
        if (c.okText) {
            EXPECT_EQ(dialog->okButton()->text(), c.okText);
        }
        if (c.cancelText) {
            EXPECT_EQ(dialog->cancelButton()->text(), c.cancelText);
        }
        // Clicking close drops the dialog and the bar keeps running.
        if (c.closeOnlyCloses) {
            dialog->closeButton()->click();
            EXPECT_EQ(bar.popDialog(), nullptr);
            EXPECT_FALSE(bar.quitting());
        }
        bar.closePopDialog();
    }
}

// Every line signal of standard input reaches what it does; those that only
// leave a record change nothing.
TEST_F(SessionActions, EveryStdinSignalReachesItsHandler) {
    // The lines run in order on one bar, so each starts from the dialog the previous one left:
    // ipconflict opens kind 7, and the next four lines leave it as it is.
    struct Case {
        const char* line;
        int kind;  // the dialog left open, -1 none
        bool waiting;
    } cases[] = {
        {R"({"signal": "connection2svr_ipconflict"})", 7, false},
        {R"({"signal": "connection2svr_recover"})", 7, false},
        {R"({"signal": "connection2svr_locktupalbar"})", 7, false},
        {R"({"signal": "can_start_ping"})", 7, false},
        {R"({"signal": "can_stop_ping"})", 7, false},
        {R"({"signal": "notify_network_link_status_no"})", 14, true},
        // The snapshot list is not offered during a wait.
        {R"({"signal": "connection2svr_showsnatshotlist"})", 14, true},
        {R"({"signal": "notify_network_link_status_ok"})", -1, false},
        {R"({"signal": "connection2svr_break"})", 3, true},
        {R"({"signal": "connection2svr_restore"})", -1, false},
        {R"({"signal": "connection2svr_showsnatshotlist"})", 12, false},
        {R"({"signal": "connection2svr_rebooting"})", 4, true},
        {R"({"signal": "connection2svr_restore"})", -1, false},
        {R"({"signal": "connection2svr_getsnatshotlist"})", 12, false},
        {R"({"method":"tupal_recover_snatshot","snapt_id":"42"})", 11, false},
    };
    // --snapenflag 1 enables the snapshot entry, so the list lines open kind 12, the loading
    // dialog, when no wait is on.
    Tupalbar& bar = Make({"--vmid", "17", "--snapenflag", "1"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // receivStdinData takes the line directly, without going through the pipe.
        bar.receivStdinData(c.line);
        if (c.kind < 0) {
            EXPECT_EQ(bar.popDialog(), nullptr);
        } else {
            ASSERT_NE(bar.popDialog(), nullptr);
            EXPECT_EQ(bar.popDialogKind(), c.kind);
        }
        EXPECT_EQ(bar.waiting(), c.waiting);
        EXPECT_FALSE(bar.quitting());
    }
    // The recover line opened kind 11 and kept its snapt_id as the chosen snapshot.
    EXPECT_EQ(bar.chosenSnapshotId(), "42");
    // Without the snapshot entry the list is not offered.
    Tupalbar& plain = Make();
    plain.receivStdinData(R"({"signal": "connection2svr_showsnatshotlist"})");
    EXPECT_EQ(plain.popDialog(), nullptr);
    // The shortcut-out signal makes the plain bar quit.
    plain.receivStdinData(R"({"signal": "connection2svr_shortcutout"})");
    ASSERT_TRUE(qttest::WaitFor([&] { return plain.quitting(); }));
}

}  // namespace
