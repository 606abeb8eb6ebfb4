// The notices: clipboard error and printer balloons, the broadcast window
// with its escapes and the message history, the file-transfer progress with
// its estimate and its cancel to corvel, and the tray's message boxes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPointer>
#include <QRegularExpression>
#include <cstdlib>
#include <functional>

#include "FennigTestUtil.h"
#include "Notices.h"
#include "UsbDeviceManager.h"

using fenniguitest::PumpUntil;
using fenniguitest::TrayTest;
using testsupport::LogCapture;

namespace {

// Each case gives an error code, the reason text sent with it, whether a notice results and the
// exact wording. Code 6 splits the reason at the slash into the copied count and the maximum, so
// "30000/20000" fills both numbers and an empty reason leaves "?" in both places. Codes 4 and 1
// have fixed wording, and code 1 ignores its reason. Codes 7, 0 and -1 give no notice.
TEST(ClipboardErrors, TextsByCode) {
    struct Case {
        int64_t code;
        std::string reason;
        bool shown;
        std::string expected;
    };
    const Case cases[] = {
        {6, "30000/20000", true,
         "30000 characters are being copied, exceeding the maximum (20000) specified by "
         "administrator and the extra characters will not be copied."},
        {6, "", true,
         "? characters are being copied, exceeding the maximum (?) specified by administrator "
         "and the extra characters will not be copied."},
        {4, "", true, "There are over 100,00 files. Please compress these files first."},
        {1, "ignored", true, "Copy failed due to network connection error."},
        {7, "", false, ""},
        {0, "", false, ""},
        {-1, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        QString text;
        // The return value alone says whether a notice is shown, so the text is only compared when
        // one is expected.
        EXPECT_EQ(fennig::ClipboardErrorText(c.code, c.reason, &text), c.shown);
        if (c.shown) {
            EXPECT_EQ(text.toStdString(), c.expected);
        }
    }
}

// Only the pairs backslash-n and backslash-backslash are replaced. A trailing lone backslash and
// any other pair such as backslash-t stay as written. Pairs are consumed left to right: the source
// "\\n" first yields one backslash from the doubled pair, and the n after it is left alone.
TEST(Broadcasts, EscapesBecomeWhatTheyStandFor) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\\nb", "a\nb"}, {"a\\\\b", "a\\b"}, {"end\\", "end\\"}, {"keep\\t", "keep\\t"},
        {"\\\\n", "\\n"},  {"", ""},           {"\\n\\n", "\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fennig::UnescapeBroadcast(c.first), c.second) << c.first;
    }
}

TEST(UsbPlugin, TheNoticeNamesTheIdsInHexadecimal) {
    QString text;
    // 4660 decimal is 0x1234 and 1 becomes 0001, so each id is written as four hexadecimal digits,
    // padded with zeros.
    ASSERT_TRUE(fennig::UsbPluginNoticeText("4660", "1", &text));
    EXPECT_NE(text.toStdString().find("usb device:\nit is detected of USB device (VID:PID "
                                      "1234:0001), which is connected"),
              std::string::npos)
        << text.toStdString();
    // An id that is not all decimal digits, an empty id, or a number too large to be an id gives
    // no notice at all.
    EXPECT_FALSE(fennig::UsbPluginNoticeText("12a", "1", &text));
    EXPECT_FALSE(fennig::UsbPluginNoticeText("1", "", &text));
    EXPECT_FALSE(fennig::UsbPluginNoticeText("99999999999", "1", &text));
}

// Progress runs from 0 to 10000. An update inside that range sets the progress directly. One
// outside it, above 10000 or below 0, only moves the progress one unit past its last value: 5000,
// then 5001, then 5002.
TEST(FileTransfer, OutOfRangeProgressCountsOneStep) {
    fennig::FileTransferProgress progress;
    progress.Start(5);
    progress.Update(5000, 0);
    progress.Update(10001, 0);
    EXPECT_EQ(progress.progress(), 5001);
    progress.Update(-3, 0);
    EXPECT_EQ(progress.progress(), 5002);
    // A full 10000 is held back to 9999 in Value().
    progress.Update(10000, 0);
    // The dialog never completes on its own.
    EXPECT_EQ(progress.Value(), 9999);
}

TEST(FileTransfer, TheEstimateComesFromTheAverageTimePerUnit) {
    fennig::FileTransferProgress progress;
    progress.Start(5);
    QString label;
    // No Tick before the first update has any progress to measure, so none of these 199 ticks
    // writes a label.
    for (int i = 0; i < 199; ++i) {
        EXPECT_FALSE(progress.Tick(&label));
    }
    // 3 MiB plus 5 bytes remaining is shown as "3M", so the remaining size is cut down to whole
    // megabytes.
    progress.Update(5000, 3 * 1048576 + 5);
    // The 200th tick is the first one after progress moved, so only this tick returns true and
    // rewrites the label.
    ASSERT_TRUE(progress.Tick(&label));
    // 200 ticks of 50 ms for 5000 units: 2 ms a unit, 10 s for the rest.
    EXPECT_EQ(label.toStdString(),
              "Transferring file(s)...\nTime Remaining: 0 min(s) 10 sec(s)\nThe Remain Size: 3M");
    // No progress since: the label stays.
    for (int i = 0; i < 20; ++i) {
        // Tick reports true only when progress changed since the last tick, so ticks without an
        // update leave the label as it was.
        EXPECT_FALSE(progress.Tick(&label));
    }
}

// Builds a JSON-RPC notification with no id. The params are spliced in raw, so the caller must
// pass valid JSON.
std::string Notify(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
}

class NoticesTest : public TrayTest {
protected:
    // Feeds one request text to the tray as if it arrived on its socket and returns the tray's
    // reply text.
    std::string Handle(const std::string& text) { return tray_->HandleRequest(text); }
};

TEST_F(NoticesTest, BalloonsOfClipboardErrorsAndPrinters) {
    // Error code 6 turns into a balloon. balloons_ collects each balloon the tray raises, in
    // order.
    Handle(Notify("clip_err", R"({"errcode":6,"additionalData":0,"reason":"30000/20000"})"));
    ASSERT_EQ(balloons_.size(), 1u);
    EXPECT_EQ(balloons_[0].substr(0, 40), "30000 characters are being copied, excee");
    LogCapture log;
    // Code 7 has no text, so it only logs the code together with its additionalData value, and no
    // balloon is added.
    Handle(Notify("clip_err", R"({"errcode":7,"additionalData":9})"));
    EXPECT_TRUE(log.Contains("no err type:7, other:9")) << log.All();
    // msg_type 2 is rejected and logged. Message type 1 is the printer notice, shown as a second
    // balloon.
    Handle(Notify("vdi_send_bubble_msg", R"({"msg_type":2})"));
    EXPECT_TRUE(log.Contains("invalid msg_type"));
    ASSERT_EQ(balloons_.size(), 1u);
    Handle(Notify("vdi_send_bubble_msg", R"({"msg_type":1})"));
    ASSERT_EQ(balloons_.size(), 2u);
    EXPECT_EQ(balloons_[1], "No printer or not set the default printer, cannot print");
}

TEST_F(NoticesTest, ABroadcastShowsItsWindowAndJoinsTheHistory) {
    // Inside the raw JSON, the doubled backslash decodes to a literal backslash-n in the
    // broadcast. UnescapeBroadcast then turns that into a real newline, giving the two lines the
    // window shows.
    EXPECT_EQ(Request(Notify("display_broadcast_msg", R"({"broadcast":"line one\\nline two"})")),
              "<closed>");
    ASSERT_TRUE(tray_->broadcastWindow()->isVisible());
    std::string shown = tray_->broadcastText()->toPlainText().toStdString();
    // The shown text puts a line before the message and indents the message's first line by four
    // spaces. Later lines are not indented.
    EXPECT_NE(shown.find("\n    line one\nline two"), std::string::npos) << shown;
    ASSERT_EQ(tray_->msgHistory().size(), 1u);
    // Each history entry ends with a blank line, so entries run together in the history window's
    // text.
    EXPECT_EQ(tray_->msgHistory()[0].substr(tray_->msgHistory()[0].size() - 2), "\n\n");
    // A second broadcast replaces the text of the open window.
    Handle(Notify("display_broadcast_msg", R"({"broadcast":"second"})"));
    EXPECT_NE(tray_->broadcastText()->toPlainText().toStdString().find("second"),
              std::string::npos);
    // The history lists the newest first, with the count.
    Handle(R"({"method":"autotest","autotest_method":"open_history_message"})");
    ASSERT_TRUE(tray_->historyWindow()->isVisible());
    std::string history = tray_->historyText()->toPlainText().toStdString();
    EXPECT_LT(history.find("second"), history.find("line one")) << history;
    // The total label counts every entry. The colon in it is the full-width character, so the
    // comparison needs that exact string.
    EXPECT_EQ(tray_->historyTotal()->text().toStdString(), "  Total：2");
    // The broadcast window's only push button hides the window.
    tray_->broadcastWindow()->findChild<QPushButton*>()->click();
    EXPECT_FALSE(tray_->broadcastWindow()->isVisible());
}

// Every entry of the history is dated as its window shows it, and a full
// history drops its oldest entry for a new one, whichever notice brings it.
TEST_F(NoticesTest, TheHistoryKeepsTheLastThousandEntriesEachDated) {
    // An entry begins with a "YYYY-MM-DD HH:MM" stamp, then a newline and four spaces before the
    // notice's text.
    const QRegularExpression dated("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n    ");
    const struct {
        const char* notice;
        std::function<void()> show;
        std::string text;
    } cases[] = {
        {"broadcast", [&] { tray_->ShowAdminMsg("message 1000"); }, "message 1000"},
        {"phone hint", [&] { Handle(Notify("show_set_phone", "{}")); }, "Please click on the"},
    };
    // Fills the history to its limit with "message 0" through "message 999", oldest first.
    for (int i = 0; i < 1000; ++i) {
        tray_->ShowAdminMsg("message " + std::to_string(i));
    }
    int dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        c.show();
        // Each case adds one entry to a full history, so the oldest surviving entry moves from
        // "message 1" to "message 2".
        ++dropped;
        const std::vector<std::string>& history = tray_->msgHistory();
        ASSERT_EQ(history.size(), 1000u);
        // The trailing newline keeps "message 1" from also matching "message 10" through "message
        // 19".
        EXPECT_NE(history.front().find("message " + std::to_string(dropped) + "\n"),
                  std::string::npos)
            << history.front();
        const std::string& newest = history.back();
        EXPECT_TRUE(dated.match(QString::fromStdString(newest)).hasMatch()) << newest;
        EXPECT_NE(newest.find("\n    " + c.text), std::string::npos) << newest;
        EXPECT_EQ(newest.substr(newest.size() - 2), "\n\n");
    }
}

TEST_F(NoticesTest, ACancelledTransferTellsCorvelOfItsSession) {
    // The directory must exist before the listener can bind its socket inside it.
    root_.MakeDir("/run/morvane/hastor/spicec");
    // corvel's control socket of the session: its number between brackets.
    testsupport::RecordingListener corvel(runDir_ + "/spicec/socket.[5]");
    // The vmid from start_file_transport selects which session socket the cancel goes to, here the
    // one ending in ".[5]".
    Handle(Notify("start_file_transport", R"({"vmid":5})"));
    EXPECT_TRUE(tray_->fileTransferTimerActive());
    ASSERT_TRUE(PumpUntil([&] { return tray_->fileTransferDialog()->isVisible(); }));
    // percentage 2500 appears unchanged as the dialog's value, on the same 0 to 10000 scale that
    // FileTransferProgress uses.
    Handle(Notify("update_file_transport", R"({"percentage":2500,"remaincnt":1048576})"));
    ASSERT_TRUE(PumpUntil([&] { return tray_->fileTransferDialog()->value() == 2500; }));
    tray_->fileTransferDialog()->cancel();
    ASSERT_TRUE(PumpUntil([&] { return !tray_->fileTransferTimerActive(); }));
    ASSERT_TRUE(corvel.WaitFor(1));
    // The message is compared byte for byte, including its irregular spacing and the word as
    // spelled.
    EXPECT_EQ(
        corvel.Messages()[0],
        R"({"method":"dvc_msg", "dvc_type":"RVL_DYNVC_SORREL",  "type": "concell_file_tsp"})");
}

TEST_F(NoticesTest, ACancelWithoutASessionSendsNothing) {
    // end_file_transport stops the timer and resets the vmid to 0 even though no progress was
    // reported.
    Handle(Notify("start_file_transport", R"({"vmid":7})"));
    Handle(R"({"jsonrpc":"2.0","method":"end_file_transport"})");
    EXPECT_FALSE(tray_->fileTransferTimerActive());
    EXPECT_EQ(tray_->fileTransfer().vmid(), 0u);
    LogCapture log;
    tray_->fileTransferDialog()->show();
    tray_->fileTransferDialog()->cancel();
    // A tick after the end still sees the cancel.
    QMetaObject::invokeMethod(tray_.get(), "updateFileTspDlgSlot");
    EXPECT_TRUE(log.Contains("mVmid is 0 can't send to corvel")) << log.All();
}

TEST_F(NoticesTest, AMessageBoxClosesTheOpenUsbManager) {
    // An empty result list still opens the USB manager, which the message box below is expected to
    // close.
    Handle(Notify("usb_manage_used_res_info", R"({"result":[]})"));
    ASSERT_TRUE(tray_->usbManager()->IsShown());
    // Message box type 2 gives a warning icon. The test owns the box and deletes it when the
    // unique_ptr goes out of scope.
    std::unique_ptr<QMessageBox> box(tray_->InitMessageBox(2, "text <b>not markup</b>"));
    EXPECT_FALSE(tray_->usbManager()->IsShown());
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    // Plain-text format means the tags in the text appear as literal characters rather than bold
    // type.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowTitle(), "Prompt");
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), "OK");
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(NoticesTest, ReconnectDialogsEndTheirOwnLomacyOnly) {
    // A lomacy of our own: a copy of sleep under that name.
    std::string lomacy = root_.path() + "/lomacy";
    // Copying sleep under the name "lomacy" gives a process whose executable name matches, which
    // is what IsOwnProgram checks.
    ASSERT_EQ(system(("cp /bin/sleep '" + lomacy + "'").c_str()), 0);
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.Start({lomacy, "60"}));
    std::string pid = std::to_string(child.pid());
    // msg_type 1 opens a reconnect dialog and files it in reconnectDialogs under the given
    // rapp_pid.
    Handle(Notify("vdi_send_dialog_msg", R"({"msg_type":1,"rapp_pid":)" + pid + "}"));
    ASSERT_EQ(tray_->reconnectDialogs().size(), 1);
    QPointer<fennig::TupalTrayDialog> first = tray_->reconnectDialogs().value(child.pid());
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), "Reconnect");
    EXPECT_EQ(first->textLabel()->text(), "Network disconnected, try to reconnect ...");
    // A second dialog of the process replaces the entry; the first stays.
    Handle(Notify("vdi_send_dialog_msg", R"({"msg_type":1,"rapp_pid":)" + pid + "}"));
    // The map keeps only the newest dialog for a pid. The earlier dialog is no longer in the map
    // but stays open and keeps its pid.
    QPointer<fennig::TupalTrayDialog> second = tray_->reconnectDialogs().value(child.pid());
    EXPECT_NE(first.data(), second.data());
    EXPECT_TRUE(first->isVisible());
    // Message type 2 closes the dialog of the map.
    Handle(Notify("vdi_send_dialog_msg", R"({"msg_type":2,"rapp_pid":)" + pid + "}"));
    // msg_type 2 removes the entry and schedules the dialog for deferred deletion.
    EXPECT_TRUE(tray_->reconnectDialogs().isEmpty());
    EXPECT_TRUE(PumpUntil([&] {
        // Deferred deletions only run when these posted events are delivered. Until then the
        // QPointer still points to the dialog.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return second.isNull();
    }));
    // A process that is not our lomacy is not signalled.
    testsupport::ChildProcess other;
    ASSERT_TRUE(other.Start({"/bin/sleep", "60"}));
    // This process runs /bin/sleep under its own name, so the name check must reject it.
    Handle(Notify("vdi_send_dialog_msg",
                  R"({"msg_type":1,"rapp_pid":)" + std::to_string(other.pid()) + "}"));
    {
        LogCapture log;
        // Cancel on a dialog whose process fails the check logs the refusal and sends no signal.
        tray_->reconnectDialogs().value(other.pid())->cancelButton()->click();
        EXPECT_TRUE(log.Contains(", not lomacy")) << log.All();
    }
    // The child's entry was removed by the msg_type 2 above, and the other pid's dialog has no
    // bearing on it.
    EXPECT_TRUE(tray_->reconnectDialogs().value(child.pid()).isNull());
    // The first dialog still ends its process.
    first->closeButton()->click();
    // WaitExit returns -1 only if the child has not exited within the 30 seconds, so any other
    // value shows the close button ended it.
    EXPECT_NE(child.WaitExit(30000), -1);
    EXPECT_TRUE(PumpUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return first.isNull();
    }));
}

}  // namespace
