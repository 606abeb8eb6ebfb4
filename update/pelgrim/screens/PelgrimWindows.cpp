/*
 * Walks TupalUpdate through each window a user can meet and hands every shown widget, with its
 * name, to the caller's look. Window builds an update object with 1 ms steps, starts it and waits
 * until its progress animation ends; Notice then feeds it a notice directly, as the socket would,
 * and waits again, so each picture shows a settled state. Refusal boxes come from sample holders
 * of the socket and lock paths. ShowEachWindow hands out its names in the order WindowNames lists
 * them and folds every look's answer into one result.
 */
#include "PelgrimWindows.h"

#include <sys/types.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressDialog>

#include <memory>
#include <string>
#include <vector>

#include "Morvane/SharedNames.h"
#include "PelgrimOptions.h"
#include "RefusedStartSample.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "TupalUpdate.h"

namespace pelgrim {
namespace screens {

namespace {

// A null window, such as a messageBox() when no box was made, counts as a failure. Showing,
// raising and processing pending events lets the window lay itself out before look sees it; the
// area handed on is an empty QRect.
bool Shown(QWidget* window, const Look& look, const char* name) {
    if (window == nullptr) {
        return false;
    }
    window->show();
    window->raise();
    QApplication::processEvents();
    return look(*window, QString::fromLatin1(name), QRect());
}

// Until the progress value has reached its step (the walk's steps are 1 ms).
void Settle(const TupalUpdate& update) {
    QElapsedTimer timer;
    timer.start();
    // The do-while processes events at least once, in slices of up to 10 ms, so work queued by the
    // last call lands even when no animation runs; 30 s bounds the wait if animating() never
    // clears.
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (update.animating() && timer.elapsed() < 30000);
}

struct Window {
    // With 1 ms steps the start animations end within tens of milliseconds. A 60 s restart pause
    // keeps Complete's timer, which would start the login client and finish, from firing during
    // the walk. The empty finish handler keeps Finish from quitting the application.
    Window(std::vector<std::string> args, bool chinese) {
        TupalUpdate::Timing timing;
        timing.animateStepMs = 1;
        timing.keyAuthStepMs = 1;
        timing.restartPauseMs = 60000;
        update.reset(new TupalUpdate(ParseOptions(args), chinese, timing));
        update->SetFinishHandler([](int) {});
        update->StartUpdate();
        Settle(*update);
    }
    void Notice(const char* method, int status, const char* reason = "") {
        pelgrim::Notice notice;
        notice.method = method;
        notice.status = status;
        notice.reason = reason;
        update->HandleNotice(notice);
        Settle(*update);
    }
    std::unique_ptr<TupalUpdate> update;
};

}  // namespace

namespace {

using walksample::kSampleHolder;
using walksample::SampleHeldBy;
using walksample::SampleUserFolder;

// The run folder's socket of this program, held by another user.
std::string HeldPath() {
    return walksample::InstalledRunPath(morvane::shared::kPelgrimSocket.With(0));
}

// The single-instance lock in the user's own folder.
std::string LockPath() {
    return walksample::SampleLockPath(InstanceLockPath());
}

// A start that cannot go on, its box under the given name.
bool ShownRefusal(const Look& look, bool chinese, const char* name, const QString& why) {
    // No StartUpdate is called, so no progress dialog exists; the box lives only as long as
    // refused, which is destroyed once look has returned.
    TupalUpdate refused(ParseOptions({"pelgrim", "-i", "1"}), chinese);
    refused.SetFinishHandler([](int) {});
    refused.ShowRefusal("a sample refusal", why);
    return Shown(refused.messageBox(), look, name);
}

}  // namespace

QStringList SampleTexts() {
    return {"vdc.example",
            "libxcb missing",
            QString::fromStdString(HeldPath()),
            QString::fromStdString(LockPath()),
            QString::fromStdString(SampleUserFolder()),
            kSampleHolder};
}

QStringList WindowNames() {
    return {"pelgrim-update",
            "pelgrim-update-downloaded",
            "pelgrim-update-installed",
            "pelgrim-update-failure",
            "pelgrim-install",
            "pelgrim-install-certificate",
            "pelgrim-install-complete",
            "pelgrim-install-failure",
            "pelgrim-error-3",
            "pelgrim-error-6",
            "pelgrim-start-refused",
            "pelgrim-start-refused-lock-held",
            "pelgrim-start-refused-lock-unopened",
            "pelgrim-key-sign-in",
            "pelgrim-key-sign-in-step"};
}

bool ShowEachWindow(const Look& look, bool chinese) {
    torvin::EnsureRunDir();
    QDir().mkpath(QString::fromStdString(torvin::paths::LogDir()));
    bool ok = true;
    {
        Window update({"pelgrim", "-h", "vdc.example", "-p", "443"}, chinese);
        // Shown comes before && ok, so every later window is still shown and looked at after one
        // has failed. The first picture is taken with the animation stopped at 35 of 36.
        ok = Shown(update.update->progress(), look, "pelgrim-update") && ok;
        update.Notice("wget_status", 1);
        ok = Shown(update.update->progress(), look, "pelgrim-update-downloaded") && ok;
        update.Notice("install_status", 1);
        ok = Shown(update.update->progress(), look, "pelgrim-update-installed") && ok;
    }
    {
        Window update({"pelgrim", "-h", "vdc.example", "-p", "443"}, chinese);
        update.Notice("check_space", 0);
        ok = Shown(update.update->messageBox(), look, "pelgrim-update-failure") && ok;
    }
    {
        // For installation the animation stops at 69; install_depend 1 sets 80,
        // import_browser_cert 1 sets 90, and install_status 1 sets 100 with a text chosen from
        // os-release.
        Window install({"pelgrim", "-i", "1"}, chinese);
        ok = Shown(install.update->progress(), look, "pelgrim-install") && ok;
        install.Notice("install_depend", 1);
        install.Notice("import_browser_cert", 1);
        ok = Shown(install.update->progress(), look, "pelgrim-install-certificate") && ok;
        install.Notice("install_status", 1);
        ok = Shown(install.update->progress(), look, "pelgrim-install-complete") && ok;
    }
    {
        Window install({"pelgrim", "-i", "1"}, chinese);
        install.Notice("install_depend", 0, "libxcb missing");
        ok = Shown(install.update->messageBox(), look, "pelgrim-install-failure") && ok;
    }
    // -e selects the error window whatever its code; the box holds GetErrorText of 3 or 6.
    for (const char* code : {"3", "6"}) {
        Window error({"pelgrim", "-e", code}, chinese);
        ok = Shown(error.update->messageBox(), look,
                   code[0] == '3' ? "pelgrim-error-3" : "pelgrim-error-6") &&
             ok;
    }
    {
        // A start that another user's pelgrim holds up.
        TupalUpdate refused(ParseOptions({"pelgrim", "-i", "1"}), chinese);
        refused.SetFinishHandler([](int) {});
        refused.RefuseStart(SampleHeldBy(HeldPath()));
        ok = Shown(refused.messageBox(), look, "pelgrim-start-refused") && ok;
    }
    // One whose single-instance lock cannot be taken, as another user's
    // folder stands in the place of the user's own, or as the lock file
    // cannot be opened.
    ok = ShownRefusal(look, chinese, "pelgrim-start-refused-lock-held",
                      TupalUpdate::LockRefusalText(LockPath(), SampleHeldBy(SampleUserFolder()))) &&
         ok;
    // LockRefusalText takes the held-name text when the holder's path is set, and the
    // lock-cannot-be-opened text naming LockPath otherwise.
    ok = ShownRefusal(look, chinese, "pelgrim-start-refused-lock-unopened",
                      TupalUpdate::LockRefusalText(LockPath(), torvin::HeldName())) &&
         ok;
    {
        // -i 3 is the key sign-in window: its animation ends at 89 and sets the step counter to 9,
        // so the update_step notice shows 90.
        Window key({"pelgrim", "-h", "vdc.example", "-p", "443", "-i", "3"}, chinese);
        ok = Shown(key.update->progress(), look, "pelgrim-key-sign-in") && ok;
        key.Notice("update_step", 1);
        ok = Shown(key.update->progress(), look, "pelgrim-key-sign-in-step") && ok;
    }
    return ok;
}

}  // namespace screens
}  // namespace pelgrim
