/*
 * Drives pelgrim's one window object: it listens on its socket, shows a progress dialog or a
 * message box according to the window type, moves the dialog on as notices arrive and ends once.
 * Notices take the path notifier, ReadMessages, socket_.ServePending, then HandleNotice, the
 * callback given to socket_ at construction. Reading is held off while a progress animation runs
 * and resumed when it ends. HandleNotice changes labels and values, or calls Fail, Complete or
 * Finish. Every ending goes through Finish, which calls the finish handler once; by default that
 * ends the event loop with the status.
 */
#include "TupalUpdate.h"

#include <unistd.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QFont>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Torvin/AgentProtocol.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/MvJsonRpc.h"

namespace pelgrim {

namespace {

// The windows' texts keep the context their translation file names them by.
struct UpdateTexts {
    // tr() here uses the context "TupalUpdate", the one the QT_TRANSLATE_NOOP entries in
    // GetErrorText are marked with, so both kinds of text find their translations.
    Q_DECLARE_TR_FUNCTIONS(TupalUpdate)
};

// Set by each constructor and cleared only by the destructor of the object it points to, so a
// later construction replaces it.
TupalUpdate* sInstance = nullptr;

std::string UpdateMarker() {
    return torvin::paths::Shared(morvane::shared::kUpdatingFlag);
}

// The value of a KEY=value line of os-release, quotes taken off; empty when
// the key is missing.
std::string OsReleaseValue(const std::string& key) {
    std::ifstream file(torvin::paths::System("/etc/os-release"));
    std::string line;
    while (std::getline(file, line)) {
        // Comparing "KEY=" rather than KEY keeps "ID" from matching a "VERSION_ID=" line; a
        // missing or unreadable file ends the loop and gives an empty string.
        if (line.compare(0, key.size() + 1, key + "=") != 0) {
            continue;
        }
        std::string value = line.substr(key.size() + 1);
        // Quotes are dropped only as a matching pair: "\"22.04\"" gives 22.04, while a lone
        // leading quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::string();
}

}  // namespace

TupalUpdate::TupalUpdate(const Options& options, bool chinese, const Timing& timing)
    : QWidget(nullptr, Qt::WindowStaysOnTopHint | Qt::WindowMinimizeButtonHint),
      options_(options),
      chinese_(chinese),
      timing_(timing),
      socket_([this](const Notice& notice) { HandleNotice(notice); }) {
    MV_LOGI("TupalUpdate construct");
    sInstance = this;
    finish_ = [](int status) { QCoreApplication::exit(status); };
    animation_ = new QTimer(this);
    wardeckSilence_ = new QTimer(this);
    wardeckSilence_->setSingleShot(true);
    connect(wardeckSilence_, &QTimer::timeout, this, [this] {
        MV_LOGE("wardeck reported no update step within %d ms", timing_.wardeckSilenceMs);
        Fail(UpdateTexts::tr("Failed to install client components. Please contact administrator."));
    });
    // When Listen fails, notifier_ stays null so listening() is false, and heldName_ records who
    // holds the socket name; StartUpdate refuses when its text is set.
    if (socket_.Listen()) {
        notifier_ = new QSocketNotifier(socket_.fd(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &TupalUpdate::ReadMessages);
    } else {
        MV_LOGE("listen on pelgrim.sock failed");
        // Another user's pelgrim: no notice of this start would arrive.
        heldName_ = torvin::HolderOfName(torvin::paths::Shared(morvane::shared::kPelgrimSocket));
    }
    const QRect desktop = QGuiApplication::primaryScreen() != nullptr
                              ? QGuiApplication::primaryScreen()->geometry()
                              : QRect();
    // right minus left plus 1 is the width: without a primary screen the empty QRect has left 0
    // and right -1, so width and height are 0.
    screenWidth_ = desktop.right() - desktop.left() + 1;
    screenHeight_ = desktop.bottom() - desktop.top() + 1;
    MV_LOGI("screen width %d height %d", screenWidth_, screenHeight_);
}

TupalUpdate::~TupalUpdate() {
    MV_LOGI("TupalUpdate destruct");
    // The progress dialog has no parent and is deleted here; message boxes are owned by boxes_ and
    // go with it.
    delete progress_;
    boxes_.clear();
    if (sInstance == this) {
        sInstance = nullptr;
    }
}

TupalUpdate* TupalUpdate::Instance() {
    return sInstance;
}

bool TupalUpdate::listening() const {
    return notifier_ != nullptr;
}

void TupalUpdate::SetFinishHandler(std::function<void(int)> handler) {
    finish_ = std::move(handler);
}

// Guarded by finished_ so the handler runs once whatever ends first; stopping both timers and the
// notifier keeps any later tick, timeout or notice from acting.
void TupalUpdate::Finish(int status) {
    if (finished_) {
        return;
    }
    finished_ = true;
    exitStatus_ = status;
    animation_->stop();
    wardeckSilence_->stop();
    if (notifier_ != nullptr) {
        notifier_->setEnabled(false);
    }
    MV_LOGI("pelgrim ends with %d", status);
    finish_(status);
}

// Divides by the DPI's ratio to 96: at 96 dpi 10 stays 10, at 144 dpi 10 / 1.5 = 6.67 truncates to
// 6; a non-positive DPI counts as 96.
int TupalUpdate::adjustFontSize(int size) {
    const double dpi =
        QApplication::desktop() != nullptr ? QApplication::desktop()->logicalDpiX() : 96.0;
    const double scale = dpi > 0 ? dpi / 96.0 : 1.0;
    MV_LOGD("font scale %f", scale);
    return static_cast<int>(size / scale);
}

QFont TupalUpdate::WindowFont() const {
    // The weight, 50, goes through the same scaling as the point size.
    return QFont("Microsoft YaHei", adjustFontSize(10), adjustFontSize(50), false);
}

QString TupalUpdate::GetErrorText(int code) {
    // In the interface language, as every other text: the Chinese ones come
    // from the translation.
    static const char* const kTexts[] = {
        QT_TRANSLATE_NOOP(
            "TupalUpdate",
            "The client remain sapce is less then 500M,please expand the disk capacity "
            "first !"),
        QT_TRANSLATE_NOOP("TupalUpdate",
                          "The client is in use.Please cloes the client before installing or "
                          "uninstalling."),
        QT_TRANSLATE_NOOP("TupalUpdate",
                          "There is a running client installer in the system.Please wait for the "
                          "installer to finish running before installing or uninstalling."),
        QT_TRANSLATE_NOOP("TupalUpdate", "You cannot open unauthorized applications !"),
        QT_TRANSLATE_NOOP(
            "TupalUpdate",
            "The file is not in the user directory of the current system, and you cannot "
            "open it through a remote application !"),
        QT_TRANSLATE_NOOP("TupalUpdate",
                          "Failed to pull up the system default browser, please try to start the "
                          "browser manually to access the Hastor."),
        QT_TRANSLATE_NOOP(
            "TupalUpdate",
            "The current version client does not support automatic downgrade to a lower "
            "version client. To downgrade, please install the client manually."),
        QT_TRANSLATE_NOOP("TupalUpdate",
                          "The policy has been updated, Please log in to the Hastor again to take "
                          "effect!"),
    };
    // Codes outside the table's eight entries give an empty text, shown as an empty box.
    if (code < 0 || code >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0]))) {
        return QString();
    }
    // The entries are only marked for extraction; tr translates them now, in the interface
    // language.
    return UpdateTexts::tr(kTexts[code]);
}

QString TupalUpdate::HeldNameText(const torvin::HeldName& held) {
    const QString path = QString::fromStdString(held.path);
    const QString uid = QString::number(held.uid);
    // Without a user name the text shows only the path and the numeric ID.
    if (held.userName.empty()) {
        return UpdateTexts::tr("%1 is in use by another user (user ID %2).").arg(path, uid);
    }
    return UpdateTexts::tr("%1 is in use by another user, %2 (user ID %3).")
        .arg(path, QString::fromStdString(held.userName), uid);
}

QString TupalUpdate::LockRefusalText(const std::string& path, const torvin::HeldName& holder) {
    // A set holder path picks the held-name text; an empty one picks the text saying the lock file
    // at path cannot be opened.
    if (!holder.path.empty()) {
        return HeldNameText(holder);
    }
    return UpdateTexts::tr("The lock file %1 cannot be opened.").arg(QString::fromStdString(path));
}

void TupalUpdate::RefuseStart(const std::string& lockPath, const torvin::FileLock& lock) {
    ShowRefusal(lock.failure(), LockRefusalText(lockPath, lock.holder()));
}

void TupalUpdate::RefuseStart(const torvin::HeldName& held) {
    ShowRefusal(held.text, HeldNameText(held));
}

// The notifier is turned off before the box opens, and closing the box ends pelgrim with status 1;
// why goes only to the log, shown only into the box.
void TupalUpdate::ShowRefusal(const std::string& why, const QString& shown) {
    MV_LOGE("%s: pelgrim ends", why.c_str());
    // No window follows that a notice could move on.
    if (notifier_ != nullptr) {
        notifier_->setEnabled(false);
    }
    QMessageBox* box =
        InitMessageBox(1, UpdateTexts::tr("The updater cannot start now:") + "\n" + shown);
    connect(box, &QMessageBox::finished, this, [this] { Finish(1); });
    box->open();
}

void TupalUpdate::EndOnSignal(int signo) {
    MV_LOGI("signal %d (%s): pelgrim ends", signo, strsignal(signo));
    // 128 + signo follows the shell's way of reporting a death by signal: SIGTERM (15) gives 143.
    Finish(128 + signo);
}

void TupalUpdate::StartUpdate() {
    MV_LOGI("start update, window type %d", options_.windowType);
    // The error window needs no notice, and shows its error whoever holds
    // pelgrim.sock.
    if (!heldName_.text.empty() && options_.windowType != kErrorWindow) {
        RefuseStart(heldName_);
        return;
    }
    if (options_.windowType == kErrorWindow) {
        MV_LOGI("show error window, code %d", options_.errorCode);
        QMessageBox* box = InitMessageBox(1, GetErrorText(options_.errorCode));
        connect(box, &QMessageBox::finished, this, [this] { Finish(1); });
        box->open();
        return;
    }
    InitProgress();
    // Animation targets: 36 for update, 70 for install, 90 for key sign-in; any other type gets
    // the dialog without animation.
    switch (options_.windowType) {
        case kUpdateWindow:
            MV_LOGI("linux client begin update");
            NotifyDoUpdate();
            AnimateProgress(36, timing_.animateStepMs, nullptr);
            break;
        case kInstallWindow:
            MV_LOGI("linux client begin install");
            AnimateProgress(70, timing_.animateStepMs, nullptr);
            break;
        case kKeySignInWindow:
            MV_LOGI("update step[3]: begin key auth");
            // At its end the step counter becomes 9, so the first update_step notice sets 90.
            AnimateProgress(90, timing_.keyAuthStepMs, [this] { stepCounter_ = 9; });
            break;
        default:
            break;
    }
}

void TupalUpdate::InitProgress() {
    MV_LOGI("init progress, window type %d", options_.windowType);
    progress_ = new QProgressDialog();
    progress_->setMinimumDuration(1);
    progress_->setWindowIcon(QIcon(":/Resources/Hastor.ico"));
    progress_->setCancelButton(nullptr);
    progress_->setFixedSize(350, 80);
    progress_->setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint |
                              Qt::WindowMinimizeButtonHint);
    const QList<QScreen*> screens = QGuiApplication::screens();
    const int number = ScreenNumber(options_);
    // A negative or too large -s number falls back to the primary screen; an unparsable one reads
    // as 0 and takes the first screen.
    QScreen* screen =
        number >= 0 && number < screens.size() ? screens[number] : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        const QRect area = screen->geometry();
        // Places the dialog's left edge 100 px left of the screen's horizontal centre and its top
        // at the vertical centre.
        progress_->move(area.left() + area.width() / 2 - 100, area.top() + area.height() / 2);
    }
    if (!chinese_) {
        // Outside Chinese the dialog is 620 px wide instead of 350.
        progress_->setFixedSize(620, 80);
    }
    progress_->setWindowTitle(UpdateTexts::tr("Update client components.."));
    if (options_.windowType == kInstallWindow) {
        progress_->setLabelText(
            UpdateTexts::tr("Installing necessary VDI components,Do not power off"));
        progress_->setAutoReset(false);
    } else if (options_.windowType == kKeySignInWindow) {
        progress_->setWindowTitle(UpdateTexts::tr("Credentials remain authenticated"));
        progress_->setLabelText(UpdateTexts::tr("Signing in, please wait..."));
    } else {
        progress_->setLabelText(
            UpdateTexts::tr("Downloading and updating necessary VDI components"));
    }
    if (options_.windowType != kInstallWindow) {
        progress_->setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    }
    // Closing the window by hand is the one ending the event loop gives.
    connect(progress_, &QProgressDialog::canceled, this, [this] { Finish(0); });
    progress_->setRange(0, 100);
    progress_->show();
    progress_->setFont(WindowFont());
    progress_->show();
}

QMessageBox* TupalUpdate::InitMessageBox(int type, const QString& text) {
    // The box is owned by boxes_ until this object goes; messageBox_ is replaced by each new box,
    // so it always names the latest.
    auto box = std::make_unique<QMessageBox>();
    QRect desktop;
    if (QGuiApplication::primaryScreen() != nullptr) {
        desktop = QGuiApplication::primaryScreen()->geometry();
    }
    const int x = (desktop.width() - box->width()) / 2;
    const int y = (desktop.height() - box->height()) / 2;
    static const QMessageBox::Icon kIcons[] = {QMessageBox::Information, QMessageBox::Warning,
                                               QMessageBox::Question};
    // Types 0, 1 and 2 map to information, warning and question icons, anything else to no icon;
    // each caller here passes 1.
    box->setIcon(type >= 0 && type <= 2 ? kIcons[type] : QMessageBox::NoIcon);
    box->setWindowTitle(UpdateTexts::tr("Prompt"));
    // The texts come from other programs too: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->addButton(UpdateTexts::tr("OK"), QMessageBox::AcceptRole);
    box->setWindowFlags(windowFlags() & ~Qt::WindowMinimizeButtonHint);
    box->move(x, y);
    box->setFont(WindowFont());
    MV_LOGI("desktop %dx%d, message box %dx%d", desktop.width(), desktop.height(), box->width(),
            box->height());
    messageBox_ = box.get();
    boxes_.push_back(std::move(box));
    return messageBox_;
}

// A last below 2 runs then at once, with no animation and animating_ left as it was. Otherwise
// each tick adds 1: for last = 36 the value goes 1 to 35, stopping at last - 1, never at last
// itself.
void TupalUpdate::AnimateProgress(int last, int stepMs, std::function<void()> then) {
    if (last < 2) {
        if (then) {
            then();
        }
        return;
    }
    animating_ = true;
    // disconnect drops the previous animation's slot, and a fresh shared counter makes each call
    // count from 0.
    animation_->disconnect();
    animation_->setInterval(stepMs);
    auto value = std::make_shared<int>(0);
    connect(animation_, &QTimer::timeout, this, [this, value, last, then] {
        ++*value;
        if (progress_ != nullptr) {
            progress_->setValue(*value);
        }
        if (*value < last - 1) {
            return;
        }
        animation_->stop();
        animating_ = false;
        if (then) {
            then();
        }
        // What arrived meanwhile is read now.
        ReadMessages();
    });
    animation_->start();
}

void TupalUpdate::ReadMessages() {
    // Nothing is read after ending or while an animation runs; the animation's end calls this
    // again to catch up.
    if (finished_) {
        return;
    }
    if (animating_) {
        return;
    }
    socket_.ServePending(timing_.receiveMs, options_.windowType == kKeySignInWindow);
}

void TupalUpdate::NotifyDoUpdate() {
    // A JSON-RPC notification, with no id, named do_update and carrying vdc and port.
    const std::string text =
        JsonRpcRequestText("do_update", kMvJsonNoId, [this](MvJsonRpc& params) {
            params.Add("vdc", options_.server);
            params.Add("port", options_.port);
        });
    const std::string path = torvin::paths::Shared(morvane::shared::kWardeckSocket);
    MV_LOGD("send to %s", path.c_str());
    torvin::LocalTimeouts timeouts;
    timeouts.sendMs = 5000;
    // Only the send time is set, to 5 s; the other timeouts keep LocalTimeouts' own values.
    const torvin::LocalRequestStatus status =
        torvin::SendLocalRequest(path, text, timeouts, nullptr);
    if (status != torvin::LocalRequestStatus::kOk) {
        MV_LOGE("send notify to update failed: wardeck.sock not reached");
        // Nothing will report a step: the failure is shown once the
        // animation is over.
        wardeckSilence_->start(timing_.animateStepMs * 36);
        return;
    }
    MV_LOGI("send notify to update success!");
    // Each step notice restarts this wait while it runs; its timeout shows the install failure.
    wardeckSilence_->start(timing_.wardeckSilenceMs);
}

void TupalUpdate::WardeckStep() {
    // Only a running wait is restarted, so once install_status or Fail has stopped it, later steps
    // leave it off.
    if (wardeckSilence_->isActive()) {
        wardeckSilence_->start(timing_.wardeckSilenceMs);
    }
}

void TupalUpdate::NotifyDownloadError() {
    // Only a start of type "pendra" reports the failure; the header alone, with length 0, goes to
    // the kOstrelSocket path, and the outcome is only logged.
    if (options_.startType != "pendra") {
        return;
    }
    torvin::PAGENT_REQ_HEADER head;
    std::memcpy(head.magic, torvin::kAgentMagic, sizeof(head.magic));
    head.version = torvin::kAgentVersion;
    head.reserved = 0;
    head.type = torvin::AGT_MSG_DOWNLOAD_ERROR;
    head.length = 0;
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = timeouts.sendMs = timeouts.receiveMs = 5000;
    const int result =
        torvin::SendLocalRequest(torvin::paths::Shared(morvane::shared::kOstrelSocket),
                                 std::string(reinterpret_cast<const char*>(&head), sizeof(head)),
                                 timeouts, nullptr) == torvin::LocalRequestStatus::kOk
            ? 0
            : -1;
    MV_LOGI("send notify download error result is %d!", result);
}

void TupalUpdate::Fail(const QString& text) {
    // Stopping the silence wait keeps its timeout from adding a second box; closing this box ends
    // with status 1.
    wardeckSilence_->stop();
    QMessageBox* box = InitMessageBox(1, text);
    connect(box, &QMessageBox::finished, this, [this] { Finish(1); });
    box->open();
}

void TupalUpdate::HandleNotice(const Notice& notice) {
    if (finished_) {
        return;
    }
    const std::string& method = notice.method;
    // Status 0 is a failure for every method below that checks it; install_status also treats 2 as
    // a busy system, and any other value as success.
    const bool failed = notice.status == 0;
    // The check and download steps restart wardeck's silence wait before anything else, failure
    // included.
    if (method == "client_inuse" || method == "check_space") {
        WardeckStep();
        if (failed) {
            Fail(method == "client_inuse"
                     ? UpdateTexts::tr(
                           "Failed to update VDI components because the hastor is inuse.")
                     : UpdateTexts::tr(
                           "Failed to update VDI components because the remaining disk space of "
                           "root partition is less than 200MB."));
            return;
        }
        MV_LOGI("update step[%d]: %s passed", method == "client_inuse" ? 0 : 1, method.c_str());
    } else if (method == "wget_status") {
        WardeckStep();
        if (failed) {
            NotifyDownloadError();
            Fail(UpdateTexts::tr(
                "Failed to download client components. Please check network connection and "
                "contact the administrator."));
            return;
        }
        if (progress_ != nullptr) {
            progress_->setLabelText(
                UpdateTexts::tr("Automatic download completed. Updating client components..."));
        }
        MV_LOGI("update step[2]: download finished");
    } else if (method == "install_status") {
        wardeckSilence_->stop();
        if (failed) {
            Fail(UpdateTexts::tr(
                "Failed to install client components. Please contact administrator."));
        } else if (notice.status == 2) {
            Fail(UpdateTexts::tr("System busy with other package tasks. Please try again later."));
        } else {
            Complete();
        }
    } else if (method == "update_step") {
        // The value is the counter times ten before it is raised: with the key sign-in window's 9,
        // the first notice sets 90 and the next 100.
        const int value = stepCounter_ * 10;
        if (progress_ != nullptr) {
            progress_->setValue(value);
        }
        MV_LOGI("set progress value:%d", value);
        ++stepCounter_;
    } else if (method == "install_depend" || method == "import_browser_cert") {
        const bool depend = method == "install_depend";
        if (failed) {
            // The notice's reason is appended straight to the text, as given.
            Fail((depend ? UpdateTexts::tr(
                               "Failed to install the dependencies required by the VDI,please "
                               "cotanct the administrator to install ")
                         : UpdateTexts::tr(
                               "Failed to import client browser certificate required by the "
                               "VDI,please cotanct the administrator to install")) +
                 QString::fromStdString(notice.reason));
            return;
        }
        if (progress_ != nullptr) {
            progress_->setLabelText(
                depend ? UpdateTexts::tr("Installation of client system dependencies "
                                         "complete. Updating client components")
                       : UpdateTexts::tr("Import browser certificate complete. Updating "
                                         "client components"));
            progress_->setValue(depend ? 80 : 90);
        }
        MV_LOGI("%s", depend ? "install step[1]: install dependencies sucess! "
                             : "install step[2]: import browser cert sucess! ");
    } else if (method == "install_dpkg_lock") {
        // Fails whatever the status.
        Fail(UpdateTexts::tr("The installation program is occupied, please reinstall it."));
    } else if (method == "auth_finish") {
        // A failed sign-in also ends with status 0, keeps the update marker and changes only the
        // label.
        if (failed) {
            if (progress_ != nullptr) {
                progress_->setLabelText(UpdateTexts::tr("Failed to login."));
            }
            MV_LOGE("TupalUpdate::FinishKeyAuthSlot login failed!");
            Finish(0);
            return;
        }
        if (progress_ != nullptr) {
            progress_->setLabelText(UpdateTexts::tr("Key auth success."));
            progress_->setValue(99);
        }
        MV_LOGI("key auth success");
        // The update marker goes only on a successful sign-in.
        RemoveUpdateMarker();
        if (progress_ != nullptr) {
            progress_->setValue(100);
        }
        MV_LOGI("update step[3]: end key auth");
        Finish(0);
    }
}

void TupalUpdate::Complete() {
    // The update window stops at 99 and ends after restartPauseMs; the other types go to 100 and
    // stay open until the person closes the dialog.
    if (options_.windowType == kUpdateWindow) {
        if (progress_ != nullptr) {
            progress_->setLabelText(UpdateTexts::tr(
                "Installation is completed. Please log in again upon page redirection."));
            progress_->setValue(99);
        }
    } else if (progress_ != nullptr) {
        const bool ubuntu2204 = OsReleaseValue("ID").find("ubuntu") != std::string::npos &&
                                OsReleaseValue("VERSION_ID").find("22.04") != std::string::npos;
        progress_->setLabelText(
            ubuntu2204
                ? UpdateTexts::tr("The client installation is completed and takes effect after "
                                  "restarting the system")
                : UpdateTexts::tr(
                      "Installation is completed. It is recommended to restart the system "
                      "to complete the update."));
        progress_->setValue(100);
    }
    if (progress_ != nullptr) {
        // repaint draws the new label and value at once instead of on a later event pass.
        progress_->repaint();
    }
    RemoveUpdateMarker();
    if (options_.windowType != kUpdateWindow) {
        return;
    }
    // Once the pause ends the login client is started, except for a "pendra" start, and the update
    // window ends with status 1.
    QTimer::singleShot(timing_.restartPauseMs, this, [this] {
        if (progress_ != nullptr) {
            progress_->setValue(100);
        }
        MV_LOGI("update step[3]: end client install");
        if (options_.startType != "pendra") {
            StartLoginClient();
        }
        Finish(1);
    });
}

void TupalUpdate::RemoveUpdateMarker() {
    const std::string marker = UpdateMarker();
    // A missing marker is passed over without a log line; a failed unlink is logged with errno's
    // text.
    if (access(marker.c_str(), F_OK) != 0) {
        return;
    }
    if (unlink(marker.c_str()) == 0) {
        MV_LOGI("rm -rf %s success.", marker.c_str());
    } else {
        MV_LOGE("rm -rf %s failed: %s", marker.c_str(), std::strerror(errno));
    }
}

void TupalUpdate::StartLoginClient() {
    const std::string quorin = torvin::paths::Bin("quorin");
    // quorin outlives pelgrim, which ends right after.
    const pid_t pid = torvin::Runner().Spawn({quorin}, torvin::SpawnOptions());
    MV_LOGI("start  %s ret is %d.", quorin.c_str(), pid > 0 ? 0 : -1);
}

}  // namespace pelgrim
