// The session progress driven through fennig.sock: starts, state reports and
// their hints, cancel, the end of a start per resource kind and the timers.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include "FennigTestUtil.h"
#include "ProgressHints.h"

using fenniguitest::PumpUntil;
using fenniguitest::TrayTest;

namespace {

// Builds a JSON-RPC request with an id. The params member is left out entirely when params is
// empty.
std::string Call(const std::string& method, const std::string& params = "", int id = 1) {
    std::string text =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
    if (!params.empty()) {
        text += ",\"params\":" + params;
    }
    return text + "}";
}

// The reply shape the tray gives for every request here: an object result holding one string
// member.
std::string Ack(const std::string& key, const std::string& value, int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{")" + key + R"(":")" +
           value + R"("}})";
}

// Builds the params of a state report: result code, resource state, error code, whether to show
// the server's message, and that message.
std::string VmState(int ret, int state, int error, int show = 0, const std::string& msg = "") {
    return R"({"ret":)" + std::to_string(ret) + R"(,"res_state":)" + std::to_string(state) +
           R"(,"res_error":)" + std::to_string(error) + R"(,"show_server_msg":)" +
           std::to_string(show) + R"(,"error_msg":")" + msg + R"("})";
}

class Progress : public TrayTest {
protected:
    std::string Handle(const std::string& text) { return tray_->HandleRequest(text); }
    // Waits for the dialog to appear, since the start is acknowledged before the dialog is shown.
    void StartShown(int rcType) {
        ASSERT_EQ(Handle(Call("start_progress", R"({"rc_type":)" + std::to_string(rcType) + "}")),
                  Ack("status", "success"));
        ASSERT_TRUE(PumpUntil([&] { return tray_->progressDialog()->isVisible(); }));
    }
};

TEST_F(Progress, ASecondStartWhileShowingIsRefused) {
    StartShown(0);
    // rc_type 0 gives the "Private Desktop" title, and rc_type 1 gives "Remote Application".
    EXPECT_EQ(tray_->progressDialog()->windowTitle(), "Private Desktop");
    // A start is refused only while a progress dialog is already shown.
    EXPECT_EQ(Handle(Call("start_progress", R"({"rc_type":1})")), Ack("status", "failed"));
    // The bar cycles through 1..60 while shown.
    uint32_t first = tray_->progressValue();
    ASSERT_TRUE(PumpUntil([&] { return tray_->progressValue() != first; }));
    EXPECT_GE(tray_->progressValue(), 1u);
    EXPECT_LE(tray_->progressValue(), 60u);
}

TEST_F(Progress, ACancelAnswersEveryLaterReportFailedAndClearsTheSession) {
    StartShown(0);
    tray_->progressDialog()->cancel();
    // The cancel is handled through the event loop, so the test waits for the flag instead of
    // checking it at once.
    ASSERT_TRUE(PumpUntil([&] { return tray_->progressCancelled(); }));
    EXPECT_FALSE(tray_->progressDialog()->isVisible());
    ASSERT_TRUE(hastor_->WaitFor(2));  // has_started_tray, then the clear
    EXPECT_EQ(hastor_->Messages()[1], R"({"jsonrpc":"2.0","method":"clear_spicec"})");
    // Once cancelled, every end or state report is answered failed, whatever its content, and
    // raises no stop box.
    EXPECT_EQ(Handle(Call("end_progress", "", 9)), Ack("end_progress", "failed", 9));
    EXPECT_EQ(Handle(Call("update_vm_state", VmState(0, 3, 0))),
              Ack("update_progress_state", "failed"));
    EXPECT_EQ(Handle(Call("winsbc_ok_progress")), Ack("winsbc_ok_progress", "failed"));
    EXPECT_TRUE(stopTexts_.empty());
}

TEST_F(Progress, ACancelledRemoteAppServerStartClearsLomacy) {
    StartShown(2);
    tray_->progressDialog()->cancel();
    ASSERT_TRUE(PumpUntil([&] { return tray_->progressCancelled(); }));
    ASSERT_TRUE(hastor_->WaitFor(2));
    // For rc_type 2 the cancel clears lomacy instead of the spicec session.
    EXPECT_EQ(hastor_->Messages()[1], R"({"jsonrpc":"2.0","method":"clear_lomacy"})");
}

TEST_F(Progress, StateReportsShowTheirHint) {
    struct Case {
        std::string params;
        std::string reply;
        std::vector<std::string> stop;  // the stop box's text, or none
    };
    // States 3 and 4 succeed with no box. State 5 raises the offline hint, unless ret is -3, which
    // fails without a box. State 7 adds the host-memory wording taken from error_msg. Error 787
    // raises a box with empty text. show_server_msg set to 1 shows the server's message exactly as
    // it came.
    const std::vector<Case> cases = {
        {VmState(0, 3, 0), "success", {}},
        {VmState(0, 4, 0), "success", {}},
        {VmState(0, 5, 0), "failed", {"The virtual machine is offline. Please try again later."}},
        {VmState(-3, 5, 0), "failed", {}},
        {VmState(-4, 0, 786),
         "failed",
         {"Failed to load exclusive desktop configuration. Please try again later."}},
        {VmState(0, 7, 0, 0, "Host memory is insufficient."),
         "failed",
         {"The virtual machine cannot be powered on currently.Failed to power on the virtual "
          "machine, for host memory is insufficient."}},
        {VmState(0, 0, 787), "failed", {""}},
        {VmState(-1, 9, 0, 1, "<b>from the server</b>"), "failed", {"<b>from the server</b>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        stopTexts_.clear();
        stopIcons_.clear();
        EXPECT_EQ(Handle(Call("update_vm_state", c.params)), Ack("update_progress_state", c.reply));
        // The box comes after the answer, from the event loop.
        PumpUntil([&] { return stopTexts_.size() >= c.stop.size(); });
        // A further 20 ms of pumping catches any box raised beyond the expected number.
        PumpUntil([] { return false; }, 20);
        EXPECT_EQ(stopTexts_, c.stop);
        // Each is a failure, and looks like one.
        EXPECT_EQ(stopIcons_, std::vector<QMessageBox::Icon>(c.stop.size(), QMessageBox::Critical));
    }
}

TEST_F(Progress, RemoteAppOnAVirtualMachineEndsWithBothReports) {
    for (bool endFirst : {true, false}) {
        SCOPED_TRACE(endFirst);
        // rc_type 1 needs both end_progress and winsbc_ok_progress. The loop runs both orders, and
        // each pass starts a fresh dialog.
        StartShown(1);
        EXPECT_EQ(tray_->progressDialog()->windowTitle(), "Remote Application");
        EXPECT_EQ(Handle(Call("update_vm_state", VmState(0, 3, 0))),
                  Ack("update_progress_state", "success"));
        // A successful state report starts both the start timer and the sbc watchdog.
        EXPECT_TRUE(tray_->startTimerActive());
        EXPECT_TRUE(tray_->sbcTimerActive());
        std::string first = endFirst ? "end_progress" : "winsbc_ok_progress";
        std::string second = endFirst ? "winsbc_ok_progress" : "end_progress";
        EXPECT_EQ(Handle(Call(first)), Ack(first, "success"));
        // The first of the two reports alone leaves the dialog open. Only the second hides it and
        // stops the watchdog.
        EXPECT_TRUE(tray_->progressDialog()->isVisible());
        EXPECT_EQ(Handle(Call(second)), Ack(second, "success"));
        EXPECT_FALSE(tray_->progressDialog()->isVisible());
        EXPECT_TRUE(tray_->progressHidden());
        EXPECT_FALSE(tray_->sbcTimerActive());
    }
}

TEST_F(Progress, ADesktopStartEndsAtTheEndReport) {
    StartShown(0);
    EXPECT_EQ(Handle(Call("update_vm_state", VmState(0, 3, 0))),
              Ack("update_progress_state", "success"));
    // A successful state report moves the bar to 75. For a desktop start, end_progress alone
    // completes it at 100.
    EXPECT_EQ(tray_->progressDialog()->value(), 75);
    EXPECT_EQ(Handle(Call("end_progress")), Ack("end_progress", "success"));
    EXPECT_FALSE(tray_->progressDialog()->isVisible());
    EXPECT_EQ(tray_->progressDialog()->value(), 100);
    EXPECT_FALSE(tray_->startTimerActive());
}

TEST_F(Progress, ResourceReportsAndStartReports) {
    StartShown(2);
    // update_rc_state with ret -6 gives the lomacy-limit hint.
    EXPECT_EQ(Handle(Call("update_rc_state", R"({"ret":-6,"res_error":0})")),
              Ack("update_progress_state", "failed"));
    ASSERT_TRUE(PumpUntil([&] { return !stopTexts_.empty(); }));
    ASSERT_EQ(stopTexts_.size(), 1u);
    EXPECT_EQ(stopTexts_[0],
              "Failed to open resource due to exceeded max lomacy. Please try again later or "
              "contact the administrator.");
    // With ret 0, res_error 8 gives the missing-resource hint.
    EXPECT_EQ(Handle(Call("update_rc_state", R"({"ret":0,"res_error":8})")),
              Ack("update_progress_state", "failed"));
    ASSERT_TRUE(PumpUntil([&] { return stopTexts_.size() == 2; }));
    EXPECT_EQ(stopTexts_.back(), "resource is not exist, may be delete or forbidened");

    // Error code -3 of a winsbc_report gives the multi-monitor text, and the report also clears
    // the spicec session.
    EXPECT_EQ(Handle(Call("winsbc_report", R"({"err_code":-3,"message":"x"})")),
              Ack("winsbc_report", "success"));
    ASSERT_NE(tray_->reportBox(), nullptr);
    EXPECT_EQ(tray_->reportBox()->text().toStdString(),
              "don't support multi monitor, please user only one monitor...");
    ASSERT_TRUE(hastor_->WaitFor(2));
    EXPECT_EQ(hastor_->Messages()[1], R"({"jsonrpc":"2.0","method":"clear_spicec"})");

    // Codes without their own text are named in the generic wording, here 42.
    EXPECT_EQ(Handle(Call("rapp_winserversbc_report", R"({"err_code":42,"message":"x"})")),
              Ack("rapp_winserversbc_report", "success"));
    EXPECT_EQ(tray_->reportBox()->text().toStdString(),
              "open remote app failed due to unknown error code 42, please contact "
              "administrator...");
    // A server's message is shown as it came, never as markup.
    Handle(Call("rapp_winserversbc_report", R"({"err_code":0,"message":"<i>x</i>"})"));
    EXPECT_EQ(tray_->reportBox()->textFormat(), Qt::PlainText);
    EXPECT_EQ(tray_->reportBox()->icon(), QMessageBox::Critical);

    // A session whose socket another user's session serves: the path and
    // that user, worded here; a report without its holder shows nothing.
    const std::string path = "/run/morvane/hastor/lomacy.sock.3";
    // Error code -2 with a holder_uid names the path and the holder. uid 65534 resolves to the
    // user name nobody.
    Handle(Call("rapp_winserversbc_report",
                R"({"err_code":-2,"message":")" + path + R"(","holder_uid":65534})"));
    EXPECT_EQ(tray_->reportBox()->text().toStdString(),
              "The remote application cannot start now:\n" + path +
                  " is in use by another user, nobody (user ID 65534).");
    Handle(Call("rapp_winserversbc_report", R"({"err_code":0,"message":"y"})"));
    // Without holder_uid this report leaves the box unchanged, so it still shows "y" from the
    // report before.
    Handle(Call("rapp_winserversbc_report", R"({"err_code":-2,"message":")" + path + R"("})"));
    EXPECT_EQ(tray_->reportBox()->text().toStdString(), "y");
    // A uid with no user name behind it is shown by number only.
    EXPECT_EQ(fennig::NameHeldErrorText(path, 4000000000u),
              "The remote application cannot start now:\n" + path +
                  " is in use by another user (user ID 4000000000).");
}

class ProgressTimers : public Progress {
protected:
    // The timeouts are set in the constructor, which gtest runs before SetUp. This way the tray
    // built in SetUp uses them: a 50 ms watchdog and a start timer long enough never to fire.
    ProgressTimers() {
        startTimeoutMs_ = 600000;
        sbcTimeoutMs_ = 50;
    }
};

TEST_F(ProgressTimers, TheWatchdogReconnectsOnceThenGivesUp) {
    StartShown(1);
    // With no winsbc_ok_progress arriving, the 50 ms watchdog fires after this report.
    Handle(Call("update_vm_state", VmState(0, 3, 0)));
    ASSERT_TRUE(PumpUntil([&] { return hastor_->Messages().size() >= 2; }));
    EXPECT_EQ(hastor_->Messages()[1], R"({"jsonrpc":"2.0","method":"sbc_reconnect"})");
    EXPECT_TRUE(tray_->progressHidden());
    // The next successful report arms it again; without winsbc_ok it gives up.
    Handle(Call("update_vm_state", VmState(0, 3, 0)));
    ASSERT_TRUE(PumpUntil([&] { return hastor_->Messages().size() >= 3; }));
    EXPECT_EQ(hastor_->Messages()[2], R"({"jsonrpc":"2.0","method":"clear_spicec"})");
    ASSERT_TRUE(PumpUntil([&] { return tray_->reportBox() != nullptr; }));
    EXPECT_EQ(tray_->reportBox()->text().toStdString(),
              "Failed to start win sbc due to windows component error. please contact "
              "administrator");
}

class ProgressStartTimeout : public Progress {
protected:
    // A 50 ms start timeout fires because no end report ever follows the successful state report.
    ProgressStartTimeout() { startTimeoutMs_ = 50; }
};

TEST_F(ProgressStartTimeout, ASessionThatNeverComesUpShowsTheComponentHint) {
    StartShown(2);
    Handle(Call("update_rc_state", R"({"ret":0,"res_error":0})"));
    ASSERT_TRUE(PumpUntil([&] { return !stopTexts_.empty(); }));
    EXPECT_EQ(stopTexts_[0],
              "Failed to enter remoteapp due to client component error. Please check "
              "components or reinstall Hastor.");
}

TEST_F(Progress, TheExpiredErrorBoxAndItsExit) {
    // error_msg_type 257 selects the network wording. The box's Yes button carries the label OK.
    Handle(Call("corvel_expired", R"({"error_msg_type":257})"));
    ASSERT_NE(tray_->errorBox(), nullptr);
    EXPECT_EQ(tray_->errorBox()->text().toStdString(), "Network may be disconnected.");
    EXPECT_EQ(tray_->errorBox()->button(QMessageBox::Yes)->text(), "OK");
    // A second expiry reuses the open box and replaces its text with error_msg.
    Handle(Call("corvel_expired", R"({"error_msg":"gone","vdi_show_error_msg_exit":false})"));
    EXPECT_EQ(tray_->errorBox()->text().toStdString(), "gone");
    // Only the member's presence counts: OK ends the program's loop.
    bool timedOut = false;
    QEventLoop loop;
    // The zero-delay shot clicks OK only once the local loop below is running, so the quit it
    // causes reaches that loop.
    QTimer::singleShot(0, tray_->errorBox()->button(QMessageBox::Yes), &QAbstractButton::click);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        loop.quit();
    });
    // The 20-second guard ends the loop if OK does not, and marks the test as timed out.
    guard.start(20000);
    loop.exec();
    EXPECT_FALSE(timedOut);
}

TEST(ProgressHints, EveryStateAndErrorCodeHasItsText) {
    struct Case {
        fennig::QueryState state;
        std::string hint;
    };
    // Builds a QueryState from ret, resource state and resource error, leaving every other member
    // at its default.
    auto state = [](int ret, uint32_t s, uint32_t e) {
        fennig::QueryState q;
        q.ret = ret;
        q.resState = s;
        q.resError = e;
        return q;
    };
    // Each resource state from 1 to 10 has its own hint, with state 7 holding a generic power-on
    // wording. With state 0 the hint follows the error code: 3, 769, 780 and 1023 each have their
    // own text, and 4 gives none. ret -1 gives the network or central-manager hint, and ret -9
    // gives none.
    const std::vector<Case> cases = {
        {state(0, 1, 0), "The virtual machine is being powered on. Please try again later."},
        {state(0, 2, 0),
         "The virtual machine is preparing for deployment. Please try again later."},
        {state(0, 8, 0), "The virtual machine is rebooting. Please try again later."},
        {state(0, 9, 0), "The virtual machine is unavailable. Please try again later."},
        {state(0, 10, 0), "Status of the virtual machine is unknown. Please try again later."},
        {state(0, 7, 0),
         "The virtual machine cannot be powered on currently.Please try again later."},
        {state(0, 0, 0), "Failed to load virtual machine configuration. Please try again later."},
        {state(0, 0, 3),
         "Unknown error occurred when obtaining virtual machine configuration. Please try again "
         "later."},
        {state(0, 0, 769), "The virtual machine is being powered off. Please try again later."},
        {state(0, 0, 780), "Failed to obtain IP address of the Dranvel. Please try again later."},
        {state(0, 0, 1023),
         "Failed to load exclusive desktop configuration. Please try again later."},
        {state(0, 0, 4), ""},
        {state(-1, 0, 0),
         "Failed to get virtual machine configuration. It may be network error or central manager "
         "failure. Please try again later or contact the administrator."},
        {state(-9, 5, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        // silent starts true so the check shows that every call writes false to it.
        bool silent = true;
        EXPECT_EQ(fennig::QueryFailedHint(c.state, &silent), c.hint);
        EXPECT_FALSE(silent);
    }
    fennig::QueryState physical = state(0, 7, 0);
    // When errorMsg mentions physical memory, the state-7 hint uses the physical-memory wording,
    // and silent is again written false.
    physical.errorMsg = "x Physical memory is insufficient. y";
    bool silent = false;
    EXPECT_EQ(fennig::QueryFailedHint(physical, &silent),
              "The virtual machine cannot be powered on currently.Failed to power on the virtual "
              "machine, for physical memory is insufficient.");
    // ret -4 shares the hint of ret -2. Unknown codes give "unknown error!", but ret 3 with error
    // 18 gives an empty hint.
    EXPECT_EQ(fennig::RcStateFailedHint(-4, 0), fennig::RcStateFailedHint(-2, 0));
    EXPECT_EQ(fennig::RcStateFailedHint(-99, 0), "unknown error!");
    EXPECT_EQ(fennig::RcStateFailedHint(0, 18), "unknown error!");
    EXPECT_EQ(fennig::RcStateFailedHint(3, 18), "");
    EXPECT_EQ(fennig::ExpiredErrorText(1), "Unknown error occurred. Please try again later.");
}

}  // namespace
