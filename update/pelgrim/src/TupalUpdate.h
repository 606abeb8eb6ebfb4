// pelgrim's window object: it is never shown itself, but owns the progress
// window and the message boxes, serves pelgrim.sock while it lives and moves
// its window on with the notices that arrive there.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PelgrimOptions.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "UpdaterSocket.h"

class QMessageBox;
class QProgressDialog;
class QSocketNotifier;
class QTimer;

namespace pelgrim {

// The waits of the windows; tests shorten them.
struct WindowTiming {
    int animateStepMs = 30;     // the update and installation windows' animation
    int keyAuthStepMs = 3;      // the key sign-in window's animation
    int restartPauseMs = 1000;  // between the completion and the restart of quorin
    // A wardeck that stays silent this long between two steps (or cannot
    // be reached at all) ends the update window with a failure.
    int wardeckSilenceMs = 10 * 60 * 1000;
    int receiveMs = 5000;  // for the one message of a connection
};

class TupalUpdate : public QWidget {
    Q_OBJECT

public:
    typedef WindowTiming Timing;

    TupalUpdate(const Options& options, bool chinese, const Timing& timing = Timing());
    ~TupalUpdate() override;

    // The one window object of the process, null when there is none.
    static TupalUpdate* Instance();

    // Opens the window of the window type and begins its work; when a name
    // this window needs is another user's (heldName), the refusal box in
    // its place.
    void StartUpdate();
    // In place of the window: a box that tells why pelgrim cannot start, the
    // single-instance lock at lockPath could not be taken (lock's failure()
    // goes to the log, its holder() is told); closing it ends pelgrim with 1.
    void RefuseStart(const std::string& lockPath, const torvin::FileLock& lock);
    // The same box for a name another user's program holds, told in the
    // interface language (HeldNameText).
    void RefuseStart(const torvin::HeldName& held);
    // The refusal box both take: why in the log, shown under a line in the
    // interface language.
    void ShowRefusal(const std::string& why, const QString& shown);
    // Why this start cannot serve pelgrim.sock: another user's program holds
    // the name (all empty when pelgrim.sock is served, or when it is not for
    // a reason of our own user).
    const torvin::HeldName& heldName() const { return heldName_; }
    // held in the interface language: only the path and the holder's name
    // stay as the system gives them.
    static QString HeldNameText(const torvin::HeldName& held);
    // Why the lock at path could not be taken, in the interface language:
    // holder as HeldNameText tells it, or that the file cannot be opened.
    static QString LockRefusalText(const std::string& path, const torvin::HeldName& holder);
    // A stop signal: pelgrim ends in order, with 128 + signo.
    void EndOnSignal(int signo);

    // How every ending of the process is carried out; by default the event
    // loop ends with the status. Called once.
    void SetFinishHandler(std::function<void(int status)> handler);
    bool finished() const { return finished_; }
    int exitStatus() const { return exitStatus_; }

    // A font size scaled down on displays above 96 dpi.
    static int adjustFontSize(int size);
    // The error window's text of the code; empty outside 0 to 7.
    static QString GetErrorText(int code);

    QProgressDialog* progress() const { return progress_; }
    QMessageBox* messageBox() const { return messageBox_; }
    int stepCounter() const { return stepCounter_; }
    // The progress value is still being stepped on.
    bool animating() const { return animating_; }
    bool listening() const;

    // One notice that passed the socket's checks (the slots of the methods).
    void HandleNotice(const Notice& notice);

private slots:
    void ReadMessages();

private:
    void InitProgress();
    QMessageBox* InitMessageBox(int type, const QString& text);
    QFont WindowFont() const;
    // Steps the progress value from 1 to last at stepMs a step; messages are
    // read only when it is over.
    void AnimateProgress(int last, int stepMs, std::function<void()> then);
    void NotifyDoUpdate();
    void NotifyDownloadError();
    void WardeckStep();
    void Fail(const QString& text);
    void Complete();
    void RemoveUpdateMarker();
    void StartLoginClient();
    void Finish(int status);

    Options options_;
    bool chinese_;
    Timing timing_;
    UpdaterSocket socket_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* animation_ = nullptr;
    QTimer* wardeckSilence_ = nullptr;
    bool animating_ = false;
    QProgressDialog* progress_ = nullptr;
    QMessageBox* messageBox_ = nullptr;
    std::vector<std::unique_ptr<QMessageBox>> boxes_;
    int stepCounter_ = 4;
    int screenWidth_ = 0;
    int screenHeight_ = 0;
    torvin::HeldName heldName_;
    bool finished_ = false;
    int exitStatus_ = 0;
    std::function<void(int)> finish_;
};

}  // namespace pelgrim
