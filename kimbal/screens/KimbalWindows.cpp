#include "KimbalWindows.h"

#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

#include "LaunchParams.h"
#include "Morvane/SharedNames.h"
#include "Torvin/LocalSocket.h"
#include "TupalTable.h"
#include "Tupalbar.h"
#include "garvo/RpcAnswer.h"

namespace kimbal {
namespace screens {

namespace {

std::unique_ptr<Tupalbar> MakeBar(const std::vector<std::string>& args, int stdinFd) {
    std::vector<std::string> argv{"kimbal"};
    argv.insert(argv.end(), args.begin(), args.end());
    BarEnvironment env;
    env.stdinFd = stdinFd;
    // The pointer stays on the bar's body, so it does not slide away while it is looked at.
    auto holder = std::make_shared<Tupalbar*>(nullptr);
    env.cursorPos = [holder] {
        return *holder != nullptr ? (*holder)->pos() + QPoint(100, 20) : QPoint(0, 0);
    };
    auto bar = std::make_unique<Tupalbar>(ScanLaunchArguments(argv), env);
    *holder = bar.get();
    return bar;
}

// The bar's pop-ups close when their program or the X server moves on: a
// window is handed over as its opening left it, its layouts done.
void LaidOut() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

bool Shown(QWidget& window, const Look& look, const QString& name) {
    LaidOut();
    return look(window, name, QRect());
}

// The bar's open pop dialog, its face being what a user sees of it.
bool ShownDialog(Tupalbar& bar, const Look& look, const QString& name) {
    TupalPopDialog* dialog = bar.popDialog();
    if (dialog == nullptr) {
        return false;
    }
    LaidOut();
    const bool ok = look(*dialog, name, QRect(dialog->faceOrigin(), dialog->faceSize()));
    bar.closePopDialog();
    return ok;
}

// Until the window is on screen, as it is before a user can act in it: a
// modal window closed before the X server mapped it would be handed the
// focus its showing asked for after it is gone.
void OnScreen(QWidget& window) {
    QElapsedTimer timer;
    timer.start();
    while (window.windowHandle() != nullptr && !window.windowHandle()->isExposed() &&
           timer.elapsed() < 20000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The snapshot list as hastor gives it, one name as long as its column holds.
const char kSnapshots[] =
    R"({"res":1,"data":{"success":true,"data":[)"
    R"({"name":"Weekly backup","description":"","snapid":"s2","type":1,"snaptime":1615799100,"costtime":1},)"
    R"({"name":"Before the upgrade to 2.4","description":"","snapid":"s1","type":4,"snaptime":1614762300,"costtime":1},)"
    R"({"name":"Daily backup","description":"","snapid":"s3","type":1,"snaptime":1616403600,"costtime":1}]}})";

// The user whose bar holds kimbal.sock in the box of a refused start, and
// the name as an installed system has it (the walk runs under a root of its
// own, whose folder a user never sees).
const char kHolder[] = "jdoe";
std::string HeldPath() {
    using morvane::shared::kKimbalSocket;
    return morvane::shared::FolderPath("", kKimbalSocket.folder) + "/" + kKimbalSocket.With(0);
}

torvin::HeldName Holder() {
    torvin::HeldName held;
    held.path = HeldPath();
    held.uid = 1001;
    held.userName = kHolder;
    return held;
}

// Opens a pop dialog kind the way a user meets it: the kinds whose text
// comes at run time through their own flow, the others from their row.
void OpenKind(Tupalbar& bar, int kind) {
    switch (kind) {
        case kPopSnapshotConfirm: {
            // The second backup chosen in the list, then Next.
            bar.recvSnatshotList(kSnapshots);
            bar.initPopDialog(kPopSnapshotList);
            OnScreen(*bar.popDialog());
            QAbstractItemModel* rows = bar.popDialog()->snatshotTable()->model();
            rows->setData(rows->index(1, 1), Qt::Checked, Qt::CheckStateRole);
            bar.snatshopDialogNextButtonSlot();
            break;
        }
        case kPopRestoreNotice:
            // The restore order got no answer in time.
            bar.recvRecoverResult("");
            break;
        case kPopNetStatus:
            bar.showNetStatusDialog();
            break;
        case kPopNameHeld:
            bar.refuseStart(Holder());
            break;
        default:
            bar.initPopDialog(kind);
            break;
    }
}

// The pop dialog kinds the walk opens on one bar, in turn; the box of a
// refused start last, as the bar shows nothing after it.
const int kDialogKinds[] = {1,  2,  3,  4,  6,  7,  8,  9,  10, 11, 12,
                            13, 14, 15, 17, 18, 19, 20, 21, 22, 23, kPopNameHeld};

QString DialogName(int kind) {
    return QString("kimbal-dialog-%1").arg(kind, 2, 10, QChar('0'));
}

}  // namespace

QStringList WindowNames() {
    QStringList names{"kimbal-bar", "kimbal-bar-switch-windowed"};
    for (int kind : kDialogKinds) {
        names << DialogName(kind);
    }
    return names << "kimbal-menu"
                 << "kimbal-resources"
                 << "kimbal-usb-table"
                 << "kimbal-snapshot-table"
                 << "kimbal-net-status"
                 << "kimbal-bar-fair-link"
                 << "kimbal-net-status-counted";
}

QStringList SampleTexts() {
    return {
        "alice",
        "Windows 10",
        "Engineering desktop with a long name",
        "Desktop 1",
        "Desktop 2",
        "Desktop 3",
        "Desktop 4",
        "Desktop 5",
        "Desktop 6",
        "Desktop 7",
        "SanDisk Ultra",
        "Logitech Camera",
        "Card Reader",
        "Printer",
        "Weekly backup",
        "Before the upgrade to 2.4",
        "Daily backup",
        // The box of a refused start: the socket's path and its holder.
        QString::fromStdString(HeldPath()),
        kHolder,
    };
}

bool ShowEachWindow(const Look& look) {
    torvin::EnsureRunDir();
    int input[2];
    if (pipe(input) != 0) {
        return false;
    }
    bool ok = true;
    {
        auto bar =
            MakeBar({"--vmid", "17", "--vuname", "alice", "--title", "Windows%2010"}, input[0]);
        bar->show();
        ok = Shown(*bar, look, "kimbal-bar") && ok;
    }
    {
        auto bar = MakeBar({"--vmid", "17", "--vuname", "alice", "--title",
                            "Engineering%20desktop%20with%20a%20long%20name", "--rcs_length", "3",
                            "--full_screen", "1"},
                           input[0]);
        bar->show();
        ok = Shown(*bar, look, "kimbal-bar-switch-windowed") && ok;

        for (int kind : kDialogKinds) {
            OpenKind(*bar, kind);
            ok = ShownDialog(*bar, look, DialogName(kind)) && ok;
        }
    }
    {
        // The menu with both options, the switch window of seven desktops,
        // the USB dialog's table, the snapshot list and the status dialog with a fair link.
        auto bar =
            MakeBar({"--vmid", "17", "--vuname", "alice", "--title", "Windows%2010", "--rcid", "1",
                     "--rcs_length", "7", "--snapenflag", "1", "--self_service", "1"},
                    input[0]);
        bar->show();
        QApplication::processEvents();
        bar->menuButtonClickSlot();
        ok = Shown(*bar->menuList(), look, "kimbal-menu") && ok;
        bar->menuList()->hide();
        bar->createResourceWidget();
        garvo::RpcAnswer list(1);
        MvJsonRpc& desktops = list.OpenResult();
        desktops.StartArray();
        for (int id = 1; id <= 7; ++id) {
            desktops.StartObject();
            desktops.Add("id", id);
            desktops.Add("name", "Desktop " + std::to_string(id));
            desktops.EndObject();
        }
        desktops.EndArray();
        bar->parseJsonDataForRcList(list.Text());
        ok = Shown(*bar->resourceWidget(), look, "kimbal-resources") && ok;
        bar->resourceWidget()->close();
        const char* devices[] = {
            R"({"signal":"usb_device_info","name":"SanDisk Ultra","vid":"0781","pid":"5581","bus_port":"1-1","state":0})",
            R"({"signal":"usb_device_info","name":"Logitech Camera","vid":"046d","pid":"0825","bus_port":"1-2","state":4})",
            R"({"signal":"usb_device_info","name":"Card Reader","vid":"0bda","pid":"0129","bus_port":"1-3","state":2})",
            R"({"signal":"usb_device_info","name":"Printer","vid":"04b8","pid":"0005","bus_port":"2-1","state":5})"};
        for (const char* device : devices) {
            bar->receivStdinData(device);
        }
        bar->showUsbManagerUISlot(0);
        ok = ShownDialog(*bar, look, "kimbal-usb-table") && ok;
        // The snapshot list as hastor gives it, with the second backup ticked.
        bar->recvSnatshotList(kSnapshots);
        bar->initPopDialog(kPopSnapshotList);
        QAbstractItemModel* rows = bar->popDialog()->snatshotTable()->model();
        rows->setData(rows->index(1, 1), Qt::Checked, Qt::CheckStateRole);
        ok = ShownDialog(*bar, look, "kimbal-snapshot-table") && ok;
        bar->receivStdinData(R"({"signal":"net_network_state","distance":35,"link_proto":0})");
        bar->pingTimerSlot();
        bar->showNetStatusDialog();
        bar->pingTimerSlot();
        TupalPopDialog* status = bar->popDialog();
        ok = status != nullptr &&
             look(*status, "kimbal-net-status", QRect(status->faceOrigin(), status->faceSize())) &&
             ok;
        ok = Shown(*bar, look, "kimbal-bar-fair-link") && ok;
        bar->closePopDialog();
        // The status dialog after ten minutes of heartbeats, on a link gone poor.
        bar->showNetStatusDialog();
        for (int beat = 0; beat < 600; ++beat) {
            bar->receivStdinData(R"({"signal":"net_detect_sended"})");
            bar->receivStdinData(
                R"({"signal":"net_network_state","distance":1500,"link_proto":0})");
        }
        bar->pingTimerSlot();
        ok = ShownDialog(*bar, look, "kimbal-net-status-counted") && ok;
    }
    close(input[1]);
    close(input[0]);
    return ok;
}

}  // namespace screens
}  // namespace kimbal
