// Saves a picture of the session bar and of each of its pop dialog kinds into
// the folder named on the command line, so that a person can look at what
// users see. scripts/screens.sh runs it on a private X session under a
// private MORVANE_ROOT.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QThread>
#include <QTranslator>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BarLanguage.h"
#include "LaunchParams.h"
#include "Torvin/Paths.h"
#include "TupalTable.h"
#include "Tupalbar.h"
#include "garvo/RpcAnswer.h"

namespace {

void Settle() {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

bool Save(const QPixmap& picture, const QString& folder, const QString& name) {
    const QString path = folder + "/" + name + ".png";
    const bool ok = picture.save(path, "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

std::unique_ptr<kimbal::Tupalbar> MakeBar(const std::vector<std::string>& args, int stdinFd) {
    std::vector<std::string> argv{"kimbal"};
    argv.insert(argv.end(), args.begin(), args.end());
    kimbal::BarEnvironment env;
    env.stdinFd = stdinFd;
    // The pointer stays on the bar's body, so it does not slide away while it is taken.
    auto holder = std::make_shared<kimbal::Tupalbar*>(nullptr);
    env.cursorPos = [holder] {
        return *holder != nullptr ? (*holder)->pos() + QPoint(100, 20) : QPoint(0, 0);
    };
    auto bar = std::make_unique<kimbal::Tupalbar>(kimbal::ScanLaunchArguments(argv), env);
    *holder = bar.get();
    return bar;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The language of the root's lang_config.ini, as the bar reads it.
    QTranslator translator;
    kimbal::LoadInterfaceLanguage(translator);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kimbal_screens <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    torvin::EnsureRunDir();
    int input[2];
    if (pipe(input) != 0) {
        return 1;
    }
    bool ok = true;
    {
        auto bar =
            MakeBar({"--vmid", "17", "--vuname", "alice", "--title", "Windows%2010"}, input[0]);
        bar->show();
        Settle();
        ok = Save(bar->grab(), folder, "kimbal-bar") && ok;
    }
    {
        auto bar = MakeBar({"--vmid", "17", "--vuname", "alice", "--title",
                            "Engineering%20desktop%20with%20a%20long%20name", "--rcs_length", "3",
                            "--full_screen", "1"},
                           input[0]);
        bar->show();
        Settle();
        ok = Save(bar->grab(), folder, "kimbal-bar-switch-windowed") && ok;

        const int kinds[] = {1,  2,  3,  4,  6,  7,  8,  9,  10, 11, 12,
                             13, 14, 15, 17, 18, 19, 20, 21, 22, 23};
        for (int kind : kinds) {
            bar->initPopDialog(kind);
            kimbal::TupalPopDialog* dialog = bar->popDialog();
            Settle();
            ok = Save(dialog->grab(QRect(dialog->faceOrigin(), dialog->faceSize())), folder,
                      QString("kimbal-dialog-%1").arg(kind, 2, 10, QChar('0'))) &&
                 ok;
            bar->closePopDialog();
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
        Settle();
        bar->menuButtonClickSlot();
        Settle();
        ok = Save(bar->menuList()->grab(), folder, "kimbal-menu") && ok;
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
        Settle();
        ok = Save(bar->resourceWidget()->grab(), folder, "kimbal-resources") && ok;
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
        Settle();
        kimbal::TupalPopDialog* dialog = bar->popDialog();
        ok = Save(dialog->grab(QRect(dialog->faceOrigin(), dialog->faceSize())), folder,
                  "kimbal-usb-table") &&
             ok;
        bar->closePopDialog();
        // The snapshot list as hastor gives it, with the second backup ticked.
        bar->recvSnatshotList(
            R"({"res":1,"data":{"success":true,"data":[)"
            R"({"name":"Weekly backup","description":"","snapid":"s2","type":1,"snaptime":1615799100,"costtime":1},)"
            R"({"name":"Before upgrade","description":"","snapid":"s1","type":4,"snaptime":1614762300,"costtime":1},)"
            R"({"name":"Daily backup","description":"","snapid":"s3","type":1,"snaptime":1616403600,"costtime":1}]}})");
        bar->initPopDialog(kimbal::kPopSnapshotList);
        dialog = bar->popDialog();
        QAbstractItemModel* rows = dialog->snatshotTable()->model();
        rows->setData(rows->index(1, 1), Qt::Checked, Qt::CheckStateRole);
        Settle();
        ok = Save(dialog->grab(QRect(dialog->faceOrigin(), dialog->faceSize())), folder,
                  "kimbal-snapshot-table") &&
             ok;
        bar->closePopDialog();
        bar->receivStdinData(R"({"signal":"net_network_state","distance":35,"link_proto":0})");
        bar->initPopDialog(kimbal::kPopNetStatus);
        bar->pingTimerSlot();
        Settle();
        dialog = bar->popDialog();
        ok = Save(dialog->grab(QRect(dialog->faceOrigin(), dialog->faceSize())), folder,
                  "kimbal-net-status") &&
             ok;
        ok = Save(bar->grab(), folder, "kimbal-bar-fair-link") && ok;
        bar->closePopDialog();
    }
    close(input[1]);
    close(input[0]);
    return ok ? 0 : 1;
}
