// The tray icon's menu and its actions.
#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCursor>
#include <QDate>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

#include "PeerRequests.h"
#include "SystemTray.h"
#include "SystemTrayShared.h"
#include "WindowPlace.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "garvo/MvJsonRpc.h"

namespace fennig {

namespace {

QFont NameDialogFont() {
    QFont font("Microsoft YaHei");
    font.setPointSize(10);
    font.setWeight(QFont::Normal);
    return font;
}

}  // namespace

// Looks the item up with find, so an item that was never added (such as kPrivatePath when no
// private path is configured) yields nullptr and, unlike mActions[item], adds no empty entry to
// the map.
QAction* SystemTray::menuAction(MenuItem item) const {
    auto found = mActions.find(item);
    return found == mActions.end() ? nullptr : found->second;
}

// Both page addresses are built from the same host, port and session id, so this must run before
// any menu action that opens them. An empty host is only logged, and the addresses are still
// stored.
void SystemTray::InitURL() {
    mResourceUrl = ResourceUrl(mHost, mPort, mSessionId);
    mUserSettingUrl = UserSettingUrl(mHost, mPort, mSessionId);
    if (mHost.empty()) {
        MV_LOGD("url is empty.");
    }
}

// The add helper connects each action to its slot and records it in mActions under its MenuItem,
// which is what lets later code toggle visibility through mActions[...]. The order of the add
// calls is the order on screen. Reset-shortcut goes into the main menu, not the System Settings
// submenu.
void SystemTray::InitMenu() {
    mMenu = new QMenu(this);
    auto add = [this](MenuItem item, const char* text, void (SystemTray::*slot)(), QMenu* menu) {
        QAction* action = menu->addAction(Tr(text));
        connect(action, &QAction::triggered, this, slot);
        mActions[item] = action;
        return action;
    };
    mMenu->addSeparator();
    add(MenuItem::kMessages, QT_TRANSLATE_NOOP("SystemTray", "Messages"), &SystemTray::ShowHisMsg,
        mMenu);
    mMenu->addSeparator();
    add(MenuItem::kPersonalSettings, QT_TRANSLATE_NOOP("SystemTray", "Personal Settings"),
        &SystemTray::ShowPerSet, mMenu);
    mSystemSettingsMenu = mMenu->addMenu(TrayTexts::tr("System Settings"));
    add(MenuItem::kCreateShortcut, QT_TRANSLATE_NOOP("SystemTray", "Create Shortcut on Desktop"),
        &SystemTray::ShowShortCut, mSystemSettingsMenu);
    add(MenuItem::kClientName, QT_TRANSLATE_NOOP("SystemTray", "Client Name"),
        &SystemTray::ShowNameDlog, mSystemSettingsMenu);
    add(MenuItem::kResetShortcut,
        QT_TRANSLATE_NOOP("SystemTray", "Reset Remote App Shortcut on Desktop"),
        &SystemTray::ResetShortCuts, mMenu);
    mMenu->addSeparator();
    add(MenuItem::kUsbManage, QT_TRANSLATE_NOOP("SystemTray", "USB Device Manage"),
        &SystemTray::UsbManager, mMenu);
    add(MenuItem::kReboot, QT_TRANSLATE_NOOP("SystemTray", "Reboot"), &SystemTray::Reboot, mMenu);
    add(MenuItem::kDisplayResources, QT_TRANSLATE_NOOP("SystemTray", "Display Resources"),
        &SystemTray::ShowWindow, mMenu);
    add(MenuItem::kExportLogs, QT_TRANSLATE_NOOP("SystemTray", "Export Logs"),
        &SystemTray::ExportLog, mMenu);
    // The Private Path entry exists only when a private path was reported, so
    // menuAction(kPrivatePath) can return nullptr.
    if (mPathInfo.privatePath.present) {
        add(MenuItem::kPrivatePath, QT_TRANSLATE_NOOP("SystemTray", "Private Path"),
            &SystemTray::OpenPrivatePath, mMenu);
    }
    // Public path actions are not recorded in mActions. Each lambda captures its own action, so
    // OpenPublicPath can match the action's text back to a path by name. With no public paths,
    // neither the submenu nor mPublicPathMenu is created.
    if (!mPathInfo.publicPaths.empty()) {
        mPublicPathMenu = mMenu->addMenu(TrayTexts::tr("Public Path"));
        for (const RemoteAppPath& path : mPathInfo.publicPaths) {
            // The path names are shown as they are; never as markup or mnemonics.
            QString name = QString::fromStdString(path.name);
            QAction* action = mPublicPathMenu->addAction(name);
            connect(action, &QAction::triggered, this, [this, action] { OpenPublicPath(action); });
        }
    }
    mMenu->addSeparator();
    add(MenuItem::kLogOut, QT_TRANSLATE_NOOP("SystemTray", "Log Out"), &SystemTray::QuitWithConfirm,
        mMenu);
    mTrayIcon->setContextMenu(mMenu);
    // These three must have been added above, since operator[] on a missing item would hand back a
    // null pointer. They stay hidden until ProgressDlgStartTimerSlot reveals USB and reboot
    // according to rc_type. Reset-shortcut is never shown by the code here.
    mActions[MenuItem::kResetShortcut]->setVisible(false);
    mActions[MenuItem::kUsbManage]->setVisible(false);
    mActions[MenuItem::kReboot]->setVisible(false);
}

// A right-click opens the menu through ShowMenu and a double-click opens the resource page. Every
// other activation reason, such as a single click, is ignored.
void SystemTray::ActiveTray(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Context) {
        ShowMenu();
    } else if (reason == QSystemTrayIcon::DoubleClick) {
        ShowWindow();
    }
}

// The position is computed from the menu's size hint, the cursor and the primary screen's
// available size. Without a primary screen, an empty QSize is passed on. The menu is moved only
// when NeedsMenuPlacement accepts this host's cpuinfo and os-release; otherwise show() places it
// as usual.
void SystemTray::ShowMenu() {
    QSize size = mMenu->sizeHint();
    QPoint cursor = QCursor::pos();
    QScreen* screen = QGuiApplication::primaryScreen();
    QSize available = screen != nullptr ? screen->availableGeometry().size() : QSize();
    MV_LOGD("menu %dx%d cursor %d,%d available %dx%d", size.width(), size.height(), cursor.x(),
            cursor.y(), available.width(), available.height());
    QPoint position = MenuPosition(size, cursor, available);
    std::string cpuinfo;
    torvin::FileReadOptions keep;
    keep.truncate = true;
    // At most 1024 * 1024 bytes of /proc/cpuinfo are read.
    torvin::ReadFileBounded(torvin::paths::System("/proc/cpuinfo"), 1024 * 1024, cpuinfo, keep);
    if (NeedsMenuPlacement(cpuinfo, torvin::ReadOsRelease())) {
        MV_LOGI("adjust Kirin 9006C Kylin OS tray menu pos:(%d,%d)", position.x(), position.y());
        mMenu->move(position);
    }
    mMenu->show();
}

// pidof exits 0 only when a process with that name exists, so "running" needs both a started
// command and exit code 0. The three log branches separate a command that never started, an
// abnormal end (exitCode < 0) and a plain "not found".
bool SystemTray::CheckQuorinStatus() {
    torvin::CommandResult result = torvin::Runner().Run({"pidof", "quorin"}, true);
    bool running = result.started && result.exitCode == 0;
    if (!result.started) {
        MV_LOGE("[SYSTEM] cmd(%s) status(-1) errorno(%s)", "pidof quorin", "not started");
    } else if (result.exitCode < 0) {
        MV_LOGE("[SYSTEM] cmd(%s) status(%d) WIFEXITED false", "pidof quorin", result.waitStatus);
    } else if (result.exitCode != 0) {
        MV_LOGE("[SYSTEM] cmd(%s) status(%d) WEXITSTATUS false", "pidof quorin", result.waitStatus);
    }
    MV_LOGI("sysret is %d", running ? 0 : -1);
    return running;
}

// Only the logged copy has the session id masked; the browser gets the real URL. After each
// replacement, at is moved to the mask's last character, so the next find starts right after the
// mask and never matches inside it. For example, a 5-character mask put at 10 leaves at at 14, and
// the search resumes at 15.
void SystemTray::OpenURL(const std::string& url) {
    std::string shown = url;
    if (!mSessionId.empty()) {
        for (size_t at = shown.find(mSessionId); at != std::string::npos;
             at = shown.find(mSessionId, at + 1)) {
            std::string mask = torvin::MaskSecret(mSessionId);
            shown.replace(at, mSessionId.size(), mask);
            at += mask.size() - 1;
        }
    }
    // The browser must pass IsAllowedBrowser; otherwise nothing is spawned and only the masked
    // address is logged.
    if (!IsAllowedBrowser(mBrowser)) {
        MV_LOGE("browser [%s] is not one fennig starts, url not opened: [ %s ]", mBrowser.c_str(),
                shown.c_str());
        return;
    }
    // The address is one argument of the browser, never shell text.
    pid_t child = torvin::Runner().Spawn({mBrowser, url}, torvin::SpawnOptions());
    // The spawned child is not waited for here; a negative pid is logged as -1.
    MV_LOGI("open(%d) url: [ %s ]", child < 0 ? -1 : 0, shown.c_str());
}

// The local client is used only when quorin is running and mStartType contains "client". Otherwise
// the page opens in the browser. Each call runs pidof again.
void SystemTray::ShowPage(const char* quorinMethod, const std::string& url, const char* what) {
    if (CheckQuorinStatus() && mStartType.find("client") != std::string::npos) {
        SendSocketMessage(JsonRpcRequestText(quorinMethod, kMvJsonNoId, nullptr),
                          morvane::shared::kQuorinSocket);
        MV_LOGI("show %s with local client!", what);
    } else {
        OpenURL(url);
        MV_LOGI("show %s with browser!", what);
    }
}

void SystemTray::ShowWindow() {
    ShowPage("SHOW_RESOURCE", mResourceUrl, "resource");
}

void SystemTray::ShowPerSet() {
    ShowPage("show_personal_setting", mUserSettingUrl, "personal setting");
}

// Nothing is sent without a host and a browser.
void SystemTray::ShowShortCut() {
    if (mHost.empty() || mBrowser.empty()) {
        MV_LOGE("host or browser is empty !");
        MV_LOGE("Create shortcuts failed ! !");
        return;
    }
    long long port = 0;
    // A port that is not a whole decimal in 0..UINT32_MAX is sent as 0. For example, "8443" gives
    // 8443, while "84a3" or "-1" gives 0.
    if (!torvin::ParseWholeDecimal(mPort, 0, UINT32_MAX, port)) {
        port = 0;
    }
    std::string text = JsonRpcRequestText("shortcuts", kMvJsonNoId, [&](MvJsonRpc& b) {
        b.Add("vdc", mHost);
        b.Add("port", static_cast<uint32_t>(port));
        b.Add("browser", mBrowser);
    });
    MV_LOGI("send %s", text.c_str());
    SendSocketMessage(text, morvane::shared::kWardeckSocket);
}

// Must run before ShowNameDlog, which dereferences mNameDlg and mNameEdit. The 48-character limit
// matches the wording of the warning in UpdateClientName. Save does not close the dialog by
// itself; UpdateClientName closes it only for an accepted name.
void SystemTray::InitNameDialog() {
    mNameDlg = new QDialog(this);
    mNameDlg->setFixedSize(400, 200);
    mNameDlg->setWindowTitle(TrayTexts::tr("Basics"));
    mNameDlg->setWindowIcon(QIcon(QString::fromStdString(mIconPath)));
    mNameDlg->setFont(NameDialogFont());
    auto* label = new QLabel(TrayTexts::tr("Client Name:"), mNameDlg);
    label->setGeometry(20, 80, 100, 30);
    mNameEdit = new QLineEdit(mNameDlg);
    mNameEdit->setGeometry(115, 80, 250, 30);
    mNameEdit->setMaxLength(48);
    mNameEdit->setFont(NameDialogFont());
    auto* save = new QPushButton(TrayTexts::tr("save"), mNameDlg);
    save->setGeometry(260, 150, 60, 40);
    auto* cancel = new QPushButton(TrayTexts::tr("cancel"), mNameDlg);
    cancel->setGeometry(330, 150, 60, 40);
    connect(save, &QPushButton::clicked, this, &SystemTray::UpdateClientName);
    connect(cancel, &QPushButton::clicked, this, &SystemTray::CloseNameDlog);
}

void SystemTray::ShowNameDlog() {
    // The edit is refilled from the stored name each time, so text left unsaved from a previous
    // opening is discarded.
    mNameEdit->setText(QString::fromStdString(GetClientName()));
    CentreOnScreen(mNameDlg);
    mNameDlg->show();
}

void SystemTray::CloseNameDlog() {
    mNameDlg->close();
}

// An accepted name is stored, hastor is notified and the dialog closes. A rejected name leaves the
// dialog open for correction, with a modal warning above it.
void SystemTray::UpdateClientName() {
    QString name = mNameEdit->text();
    MV_LOGI("UpdateClientName");
    MV_LOGI("%s", name.toUtf8().constData());
    if (CheckName(name)) {
        SetClientName(name.toUtf8().toStdString());
        SendNotify("update_client_name", morvane::shared::kHastorSocket);
        CloseNameDlog();
        return;
    }
    // The previous warning is deleted before a new one is built, so repeated rejections keep a
    // single box. On the first rejection this deletes a null pointer, which does nothing.
    delete mNameWarning;
    mNameWarning = new QMessageBox(
        QMessageBox::Warning, TrayTexts::tr("Message box"),
        TrayTexts::tr(
            "Name is required and cannot exceed 48 characters. It can only contain letters, "
            "digits, Chinese characters, hyphens (-), and underscores (_)."),
        QMessageBox::Ok, mNameDlg);
    mNameWarning->button(QMessageBox::Ok)->setText(TrayTexts::tr("OK"));
    RunModal(mNameWarning);
}

void SystemTray::ResetShortCuts() {
    SendNotify("reset_shortcuts", morvane::shared::kHastorSocket);
}

void SystemTray::UsbManager() {
    // Unlike the other requests here, this one carries id 0 and passes the shared path of fennig's
    // own socket as file_path.
    std::string text = JsonRpcRequestText("get_used_reses_info", 0, [](MvJsonRpc& b) {
        b.Add("file_path", torvin::paths::Shared(morvane::shared::kFennigSocket));
    });
    MV_LOGI("send %s", text.c_str());
    SendSocketMessage(text, morvane::shared::kHastorSocket);
}

void SystemTray::Reboot() {
    SendNotify("reboot", morvane::shared::kKimbalSocket);
}

void SystemTray::ExportLog() {
    MV_LOGI("ExportLog");
    // The proposed name is "MorvaneLog_" followed by today's date as yyyy-MM-dd.
    QString proposed = "MorvaneLog_" + QDate::currentDate().toString("yyyy-MM-dd");
    // When set, mOptions.askSaveFile replaces the file dialog. An empty answer, as from Cancel,
    // ends the export.
    QString chosen = mOptions.askSaveFile ? mOptions.askSaveFile(proposed)
                                          : QFileDialog::getSaveFileName(
                                                this, TrayTexts::tr("Save Log"), proposed, "*.zip");
    if (chosen.isEmpty()) {
        return;
    }
    // Only a name without any suffix gets ".zip": "logs" becomes "logs.zip", while "logs.tar" is
    // kept as it is.
    if (QFileInfo(chosen).suffix().isEmpty()) {
        chosen += ".zip";
    }
    std::string path = chosen.toStdString();
    MV_LOGI("save log to path [ %s ]", path.c_str());
    // The collector runs as this user with the path as one argument: no
    // shell reads it and nothing is written with root's rights.
    pid_t child =
        torvin::Runner().Spawn({torvin::paths::Bin("brastel.sh"), path}, torvin::SpawnOptions());
    // The collector is not waited for, so only a failure to start it is reported.
    if (child < 0) {
        MV_LOGE("log export not started");
        return;
    }
    MV_LOGI("log export started, pid %d", child);
}

void SystemTray::OpenPathById(int32_t id) {
    // Negative ids are rejected; 0 and above build the storage address with the current UI
    // language.
    if (id < 0) {
        MV_LOGE("Invalid ID");
        return;
    }
    OpenURL(StoragePathUrl(mHost, mPort, id, mSessionId, UiLanguage()));
}

void SystemTray::OpenPrivatePath() {
    OpenPathById(mPathInfo.privatePath.storageId);
}

// Matches on the action's displayed text, and the first path with that name wins. A storageId of
// -1 stops the search and ends in the "Invalid ID!" log. Other negative ids pass here and are
// rejected by OpenPathById.
void SystemTray::OpenPublicPath(QAction* item) {
    if (item == nullptr) {
        MV_LOGE("Invalid action!");
        return;
    }
    std::string name = item->text().toStdString();
    for (const RemoteAppPath& path : mPathInfo.publicPaths) {
        if (path.name == name) {
            if (path.storageId == -1) {
                break;
            }
            OpenPathById(path.storageId);
            return;
        }
    }
    MV_LOGE("Invalid ID!");
}

void SystemTray::QuitWithConfirm() {
    MV_LOGI("QuitWithConfirm");
    // Without SBC configuration there is nothing to warn about, so the flag is written and the
    // program quits at once.
    if (!mSbcConfigured) {
        MV_LOGI("no sbc or shared desktop resources, close now.");
        CreateLogoutFlag();
        Quit();
        return;
    }
    // The previous box is deleted, so repeated Log Out clicks keep one box. The box is non-modal:
    // only OK writes the flag and quits, while Cancel just closes it.
    delete mQuitBox;
    mQuitBox =
        new QMessageBox(QMessageBox::Warning, TrayTexts::tr("Prompt"),
                        TrayTexts::tr("If there are open remote applications or shared desktop "
                                      "resources, please save the data before logging off the user "
                                      "to avoid losing data!"),
                        QMessageBox::NoButton, this);
    QPushButton* ok = mQuitBox->addButton(TrayTexts::tr("OK"), QMessageBox::AcceptRole);
    mQuitBox->addButton(TrayTexts::tr("Cancel"), QMessageBox::RejectRole);
    connect(ok, &QPushButton::clicked, this, [this] {
        CreateLogoutFlag();
        Quit();
    });
    CentreOnScreen(mQuitBox);
    mQuitBox->setModal(false);
    mQuitBox->show();
}

// The folder is the part of the path before its last '/'. The flag is an empty file written
// atomically with mode 0600; its existence is what matters.
void SystemTray::CreateLogoutFlag() {
    std::string path = LogoutFlagPath();
    std::string folder = path.substr(0, path.rfind('/'));
    if (!torvin::MakePrivateFolders(folder) || !torvin::WriteFileAtomic(path, "", 0600)) {
        MV_LOGE("fopen active logout flag file [%s] failed, errno:%d", path.c_str(), errno);
        return;
    }
    MV_LOGI("create active logout flag success");
}

}  // namespace fennig
