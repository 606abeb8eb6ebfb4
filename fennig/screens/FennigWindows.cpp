#include "FennigWindows.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressDialog>
#include <QSet>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Morvane/SharedNames.h"
#include "ProgressHints.h"
#include "QtStart/StartRefusal.h"
#include "RefusedStart.h"
#include "RefusedStartSample.h"
#include "SystemTray.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "UsbDeviceManager.h"
#include "garvo/MvJsonRpc.h"

namespace fennig {
namespace screens {

namespace {

// What the USB daemon reports: two devices on the bus, both allowed in the
// one remote-application session.
const char kMapping[] =
    R"({"sessions":[{"id":"lomacy-1"}],"devices":[)"
    R"({"id":258,"vid":4660,"pid":1,"map_status":0,"name":"USB Disk","map_allowed_session_ids":["lomacy-1"]},)"
    R"({"id":259,"vid":1921,"pid":21863,"map_status":0,"name":"Security Key","map_allowed_session_ids":["lomacy-1"]}]})";

// The user whose remote-application session holds a lomacy socket in the
// box of a refused start: one every Debian machine names ("nobody"), as the
// tray asks the system for the name. The socket is named as an installed
// system has it (the walk runs under a root of its own, whose folder a user
// never sees).
constexpr uint32_t kHolderUid = 65534;
std::string HeldPath() {
    using morvane::shared::kLomacySocket;
    return morvane::shared::FolderPath("", kLomacySocket.folder) + "/" + kLomacySocket.With(1);
}

// The tray's single-instance lock as an installed system names it for the
// sample's user.
std::string LockPath() {
    return walksample::SampleLockPath(torvin::paths::UserRun("fennig_running.lock"));
}

QSet<QWidget*> ShownWindows() {
    QSet<QWidget*> shown;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            shown.insert(window);
        }
    }
    return shown;
}

class Walk {
public:
    explicit Walk(const Look& look) : look_(look) {}

    // A box run modally is looked at while it runs, as the step's window.
    void LookAtModal(QMessageBox* box) {
        box->show();
        QApplication::processEvents();
        ok_ = look_(*box, name_, QRect()) && ok_;
        looked_ = true;
        box->hide();
    }

    // Runs open, waits for the windows it shows (and, when given, for
    // settled to hold), hands each to the look and hides them again.
    void Step(const char* name, const std::function<void()>& open,
              const std::function<bool()>& settled = nullptr) {
        name_ = QString::fromLatin1(name);
        looked_ = false;
        const QSet<QWidget*> before = ShownWindows();
        open();
        QSet<QWidget*> opened;
        QElapsedTimer timer;
        timer.start();
        // Some windows come with a timer of the tray (the progress and
        // file-transfer dialogs every 50 ms).
        while (!looked_ && timer.elapsed() < 20000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            opened = ShownWindows() - before;
            if (!opened.isEmpty() && (!settled || settled())) {
                break;
            }
        }
        if (!looked_ && (opened.isEmpty() || (settled && !settled()))) {
            ok_ = false;
            return;
        }
        for (QWidget* window : opened) {
            QRect area;
            if (SystemTray::Instance() != nullptr &&
                window == SystemTray::Instance()->usbManager()->backdrop()) {
                area = SystemTray::Instance()->usbManager()->mainWidget()->geometry();
            }
            ok_ = look_(*window, name_, area) && ok_;
        }
        for (QWidget* window : opened) {
            window->hide();
        }
    }

    bool ok() const { return ok_; }

private:
    const Look& look_;
    QString name_;
    bool looked_ = false;
    bool ok_ = true;
};

}  // namespace

QStringList SampleTexts() {
    return {"The desktops restart at 22:00 for maintenance.",
            "Please save your work.",
            "USB Disk",
            "Security Key",
            "Office",
            "Word",
            QString::fromStdString(HeldPath()),
            QString::fromStdString(torvin::UserName(kHolderUid)),
            QString::fromStdString(LockPath()),
            QString::fromStdString(walksample::SampleUserFolder()),
            walksample::kSampleHolder};
}

QStringList WindowNames() {
    return {"fennig-progress",
            "fennig-stop-box",
            "fennig-start-refused",
            "fennig-start-refused-lock-held",
            "fennig-start-refused-lock-unopened",
            "fennig-expired-error",
            "fennig-broadcast",
            "fennig-phone-hint",
            "fennig-message-history",
            "fennig-framed-dialog",
            "fennig-update-prompt",
            "fennig-file-transfer",
            "fennig-file-transfer-filled",
            "fennig-tray-menu",
            "fennig-client-name",
            "fennig-usb-manager"};
}

bool ShowEachWindow(const Look& look) {
    torvin::EnsureRunDir();
    QDir().mkpath(QString::fromStdString(torvin::paths::LogDir()));
    Walk walk(look);
    TrayOptions options;
    options.queryConfig = false;
    options.notifyHastor = false;
    options.mapControl = false;
    options.showBalloon = [](const QString&, const QString&) {};
    options.runModal = [&walk](QMessageBox* box) { walk.LookAtModal(box); };
    SystemTray tray(options);
    tray.SetCommandLine("vdc.example", "443", "client", "");
    tray.ShowTrayIcon();
    auto send = [&tray](const std::string& request) { tray.HandleRequest(request); };
    auto notice = [&send](const std::string& method,
                          const std::function<void(MvJsonRpc&)>& params = nullptr) {
        send(JsonRpcRequestText(method, kMvJsonNoId, params));
    };

    walk.Step("fennig-progress", [&] {
        send(JsonRpcRequestText("start_progress", 1, [](MvJsonRpc& p) { p.Add("rc_type", 0); }));
    });
    walk.Step("fennig-stop-box", [&] {
        send(JsonRpcRequestText("update_vm_state", 2, [](MvJsonRpc& p) {
            p.Add("ret", 0);
            p.Add("res_state", 5);
            p.Add("res_error", 0);
            p.Add("show_server_msg", 0);
            p.Add("error_msg", std::string());
        }));
    });
    // A remote application whose session socket another user's session
    // serves: lomacy tells the tray who holds the name, and ends.
    walk.Step("fennig-start-refused", [&] {
        send(JsonRpcRequestText("rapp_winserversbc_report", 3, [](MvJsonRpc& p) {
            p.Add("err_code", kReportNameHeld);
            p.Add("message", HeldPath());
            p.Add("holder_uid", kHolderUid);
        }));
    });
    // The tray's own start that cannot go on (in a real start, before the
    // tray exists): its single-instance lock cannot be taken, as another
    // user's folder stands in the place of the user's own, or as the lock
    // file cannot be opened.
    std::unique_ptr<QMessageBox> refusal;
    auto refuse = [&refusal](const torvin::HeldName& holder) {
        refusal = qtstart::StartRefusalBox(StartRefusalLead(),
                                           qtstart::LockRefusalText(LockPath(), holder));
        refusal->show();
    };
    walk.Step("fennig-start-refused-lock-held",
              [&] { refuse(walksample::SampleHeldBy(walksample::SampleUserFolder())); });
    walk.Step("fennig-start-refused-lock-unopened", [&] { refuse(torvin::HeldName()); });
    refusal.reset();
    walk.Step("fennig-expired-error", [&] {
        notice("corvel_expired", [](MvJsonRpc& p) { p.Add("error_msg_type", 256); });
    });
    walk.Step("fennig-broadcast", [&] {
        notice("display_broadcast_msg", [](MvJsonRpc& p) {
            p.Add("broadcast", std::string("The desktops restart at 22:00 for maintenance.\n"
                                           "Please save your work."));
        });
    });
    walk.Step("fennig-phone-hint", [&] { notice("show_set_phone"); });
    walk.Step("fennig-message-history",
              [&] { send(R"({"method":"autotest","autotest_method":"open_history_message"})"); });
    walk.Step("fennig-framed-dialog", [&] { notice("show_tupal_message_dialog"); });
    walk.Step("fennig-update-prompt", [&] {
        notice("vdi_need_update", [](MvJsonRpc& p) {
            p.Add("vdc_ip", std::string("192.0.2.7"));
            p.Add("event_id", 1);
            p.Add("rcid", 3);
        });
    });
    walk.Step("fennig-file-transfer", [&] {
        notice("start_file_transport", [](MvJsonRpc& p) { p.Add("vmid", 1); });
        notice("update_file_transport", [](MvJsonRpc& p) {
            p.Add("percentage", 4200);
            p.Add("remaincnt", 73400320);
        });
    });
    notice("end_file_transport");
    // A second later the notice tells the time and data left: the first
    // 0.03 % in that second, most of an hour to go.
    QString unfilled;
    walk.Step(
        "fennig-file-transfer-filled",
        [&] {
            notice("start_file_transport", [](MvJsonRpc& p) { p.Add("vmid", 1); });
            unfilled = tray.fileTransferDialog()->labelText();
            notice("update_file_transport", [](MvJsonRpc& p) {
                p.Add("percentage", 3);
                p.Add("remaincnt", 1288490188);
            });
        },
        [&] { return tray.fileTransferDialog()->labelText() != unfilled; });
    notice("end_file_transport");
    walk.Step("fennig-tray-menu", [&] { tray.menu()->popup(QPoint(40, 40)); });
    walk.Step("fennig-client-name", [&] { tray.menuAction(MenuItem::kClientName)->trigger(); });
    walk.Step("fennig-usb-manager", [&] {
        // The application's icon where hastor files it.
        const QString icon = QString::fromStdString(torvin::paths::ResIconFile("word.png"));
        QDir().mkpath(QFileInfo(icon).path());
        QIcon(":/Resources/Hastor.ico").pixmap(32, 32).save(icon, "PNG");
        SystemTray::usb_mapping_info_cb(&tray, kMapping, sizeof kMapping - 1);
        // The daemon's view reaches the GUI thread as a queued signal.
        QApplication::processEvents();
        notice("vdi_ukey_app_add", [](MvJsonRpc& p) {
            p.Add("uks_id", std::string("lomacy-1"));
            p.Add("uks_name", std::string("Office"));
            p.Add("app_name", std::string("Word"));
            p.Add("app_icon", std::string("word.png"));
        });
        notice("usb_manage_used_res_info", [](MvJsonRpc& p) {
            p.AddKey("result");
            p.StartArray();
            p.StartObject();
            p.Add("rc_type", 2);
            p.EndObject();
            p.EndArray();
        });
    });
    return walk.ok();
}

}  // namespace screens
}  // namespace fennig
