/*
 * The bar's main object: it records the parent at start, serves kimbal.sock, reads standard input,
 * relays stop signals and sends one-way messages to its peers. Standard input lines are read on a
 * reader thread, queued onto the GUI thread and dispatched through the kStdinHandlers table.
 * Requests on kimbal.sock go to the handlers registered in InitHandlerMap, and a stop signal
 * arrives as one byte on a socket pair. Every exit path funnels into quitBar, which runs once
 * thanks to quitting_. The local server is set up before anything else, because a name held by
 * another user stops construction right after the signal pair is built.
 */
#include "Tupalbar.h"

#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include "BarLog.h"
#include "StdinSignals.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"

namespace kimbal {

namespace {

// Adapts the server's log callback to KIMBAL_LOG; the text goes through "%s", so a percent sign in
// it is printed and never read as a format directive.
void ServerLog(int level, const std::string& text) {
    KIMBAL_LOG(level, "%s", text.c_str());
}

// Maps the parsers' error flag to a syslog level: true gives LOG_ERR, false gives LOG_INFO.
void SignalRecord(bool error, const std::string& text) {
    KIMBAL_LOG(error ? LOG_ERR : LOG_INFO, "%s", text.c_str());
}

// The bar neither waits for nor reads an answer to these: a peer that does not
// listen loses the message.
const torvin::LocalTimeouts kSendTimeouts{1000, 2000, 0};
// A caller of kimbal.sock has this long to write its whole request, and the
// bar as long to write its reply.
const torvin::LocalTimeouts kServeTimeouts{1000, 2000, 2000};

}  // namespace

// The limits are set before listening: a request may be at most kMaxBarRequest, its time to arrive
// is the receive timeout of kServeTimeouts, and the reply gets its send timeout.
bool ListenBarSocket(garvo::RpcQtServer& server, const std::string& path) {
    garvo::RpcQtLimits limits;
    limits.maxRequest = kMaxBarRequest;
    limits.requestTimeoutMs = kServeTimeouts.receiveMs;
    limits.sendMs = kServeTimeouts.sendMs;
    server.SetLimits(limits);
    return server.Listen(path, torvin::PeerPolicy::kSameUser);
}

// The members are initialised in declaration order, and settings_ is declared before
// corvelSocket_, so the corvel path can read settings_.vmid here. pid_ is taken once, here;
// signalParent later compares it with the live parent.
Tupalbar::Tupalbar(const barLaunchParams& params, const BarEnvironment& environment)
    : QWidget(nullptr),
      settings_(SettingsFromLaunch(params)),
      environment_(environment),
      pid_(environment.parentPid ? environment.parentPid() : getppid()),
      hastorSocket_(torvin::paths::Shared(morvane::shared::kHastorSocket)),
      fennigSocket_(torvin::paths::Shared(morvane::shared::kFennigSocket)),
      barSocket_(torvin::paths::Shared(morvane::shared::kKimbalSocket)),
      corvelSocket_(CorvelSocketPath(settings_.vmid)),
      server_(BarRpcLog(ServerLog)) {
    hideMode_ = settings_.hide;
    initBarFrame();
    initWidget();
    // The cursor poll drives the auto-hide and watches the parent in the same round.
    pollTimer_ = new QTimer(this);
    connect(pollTimer_, &QTimer::timeout, this, &Tupalbar::globalMousePosSlot);
    // With the default parentPollMs of 40, the cursor poll runs every 40 ms.
    pollTimer_->start(environment_.parentPollMs);

    // When the name is held by another user, refuseStart sets nameHeld_, and only the signal pair
    // is built after it.
    initLocalServer();
    if (nameHeld_) {
        // Only the box, which a stop signal still ends.
        initSignalSocketPair();
        return;
    }
    InitHandlerMap();
    initNetworkDisplay();

    pipeThread_.reset(new StdinReader(
        environment_.stdinFd,
        [this](const std::string& line) {
            // The reader thread never touches the bar: it queues a call onto the bar's thread, and
            // the QPointer drops a line that arrives after the bar is gone.
            QPointer<Tupalbar> self(this);
            QMetaObject::invokeMethod(
                this,
                [self, line] {
                    if (self) {
                        self->receivStdinData(line);
                    }
                },
                Qt::QueuedConnection);
        },
        [] { KIMBAL_LOG(LOG_INFO, "stdin closed, reader stopped\n"); }));
    pipeThread_->Start();

    // The signal pair is built after the reader; if it fails, ok_ is false and the first USB and
    // snapshot requests are skipped.
    initSignalSocketPair();
    if (!ok_) {
        return;
    }
    sendGetAllUsbDevicesMsg();
    initSnapshots();
}

// The snapshot thread is stopped first, before the dialogs and windows it could reach are torn
// down. Deleting through QPointer::data() does nothing for a window that is already gone.
Tupalbar::~Tupalbar() {
    snatshotThread_.reset();
    closePopDialog();
    if (ethWatch_) {
        ethWatch_->stop();
    }
    // The windows under the bar have no parent.
    delete selfServiceDialog_.data();
    delete menuList_.data();
    delete resourceWidget_.data();
    if (pipeThread_) {
        pipeThread_->Stop();
    }
    server_.Close();
    // Each descriptor is reset to -1, so a later requestTermination sees termPair_[0] < 0 and does
    // not write to a closed descriptor.
    for (int& fd : termPair_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void Tupalbar::initLocalServer() {
    if (ListenBarSocket(server_, barSocket_)) {
        return;
    }
    // An empty holder text means no other user holds the name; the failure is then only logged.
    const torvin::HeldName held = torvin::HolderOfName(barSocket_);
    if (!held.text.empty()) {
        // Another user's bar serves the name: hastor and fennig would reach
        // that one, never this (the client's quit would not end it), so the
        // bar says who keeps it and ends, as the session's other programs do.
        refuseStart(held);
        return;
    }
    // The bar runs on without its server.
    KIMBAL_LOG(LOG_ERR, "listen on %s failed\n", barSocket_.c_str());
}

void Tupalbar::refuseStart(const torvin::HeldName& held) {
    nameHeld_ = true;
    holder_ = held;
    KIMBAL_LOG(LOG_ERR, "%s is held by %s: the bar ends\n", held.path.c_str(),
               torvin::OwnerText(held.uid).c_str());
    initPopDialog(kPopNameHeld);
}

// quitting_ is set here, so a later quitBar returns at once and the exit status stays 1.
void Tupalbar::endRefusedStart() {
    closePopDialog();
    quitting_ = true;
    pollTimer_->stop();
    QCoreApplication::exit(1);
}

// Each handler answers 0, except the conflict handler, which returns what
// HandlerUSBManagerUsedResConflict gives.
void Tupalbar::InitHandlerMap() {
    AddBarHandler(server_.methods(), "deal_client_quit",
                  [this](const MvJsonParamsObj&, garvo::RpcAnswer&) {
                      KIMBAL_LOG(LOG_INFO, "HandClientkill\n");
                      // The client is quitting: corvel is asked to end and the bar goes at
                      // once, without waiting to force corvel out.
                      terminateSession();
                      quitBar();
                      return 0;
                  });
    AddBarHandler(server_.methods(), "vdi_switch_rc",
                  [this](const MvJsonParamsObj& p, garvo::RpcAnswer& answer) {
                      KIMBAL_LOG(LOG_INFO, "HandlerSwitchRcFromClient\n");
                      SwitchRcSlot(p, answer);
                      return 0;
                  });
    AddBarHandler(server_.methods(), "usb_manage",
                  [this](const MvJsonParamsObj&, garvo::RpcAnswer&) {
                      KIMBAL_LOG(LOG_INFO, "HandlerUSBManageFromTray\n");
                      usbDeviceButtonClickSlot();
                      return 0;
                  });
    AddBarHandler(server_.methods(), "reboot", [this](const MvJsonParamsObj&, garvo::RpcAnswer&) {
        KIMBAL_LOG(LOG_INFO, "HandlerRebootFromTray\n");
        resetButtonClickSlot();
        return 0;
    });
    AddBarHandler(server_.methods(), "set_dpi", [this](const MvJsonParamsObj&, garvo::RpcAnswer&) {
        KIMBAL_LOG(LOG_INFO, "HandlerSetDpiFromSpice\n");
        setdpiSlot();
        return 0;
    });
    AddBarHandler(server_.methods(), "vm_lock_screen",
                  [this](const MvJsonParamsObj&, garvo::RpcAnswer&) {
                      KIMBAL_LOG(LOG_INFO, "HandlerVMLockFromSpice\n");
                      vmlockscreenSlot();
                      return 0;
                  });
    AddBarHandler(server_.methods(), "usb_manage_used_res_info",
                  [this](const MvJsonParamsObj& p, garvo::RpcAnswer&) {
                      return HandlerUSBManagerUsedResConflict(p);
                  });
}

void Tupalbar::initSignalSocketPair() {
    // Write end [0] may be used from any thread; read end [1] is watched on the GUI thread, so
    // quitBar always runs there.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, termPair_) != 0) {
        KIMBAL_LOG(LOG_ERR, "Couldn't create TERM socketpair\n");
        ok_ = false;
        return;
    }
    termNotifier_ = new QSocketNotifier(termPair_[1], QSocketNotifier::Read, this);
    connect(termNotifier_, &QSocketNotifier::activated, this, [this] {
        // The notifier is switched off on its first wake-up, so further bytes do not fire it
        // again.
        termNotifier_->setEnabled(false);
        char byte;
        if (read(termPair_[1], &byte, 1) != 1) {
            KIMBAL_LOG(LOG_ERR, "read sigterm signal failed!\n");
        }
        KIMBAL_LOG(LOG_INFO, "receive sigterm signal.\n");
        quitBar();
    });
}

void Tupalbar::requestTermination() {
    const char byte = 't';
    if (termPair_[0] < 0 || ::write(termPair_[0], &byte, 1) != 1) {
        KIMBAL_LOG(LOG_ERR, "write sigterm signal failed!\n");
    }
}

pid_t Tupalbar::currentParent() const {
    return environment_.parentPid ? environment_.parentPid() : getppid();
}

// For example, if pid_ is 1234 and the process has since been re-parented so that currentParent()
// returns 1, nothing is signalled and the result is false.
bool Tupalbar::signalParent(int signal) {
    // Only our own parent: once it has gone, the recorded pid may be anyone's.
    if (!torvin::IsSignallablePid(pid_) || currentParent() != pid_) {
        return false;
    }
    // The parent recorded at start while it still is ours; a watched process
    // that is not our parent only when this process started it.
    return getppid() == pid_ ? torvin::SignalParent(pid_, signal)
                             : torvin::SignalChild(pid_, signal);
}

void Tupalbar::terminateSession() {
    hideBarWindows();
    setSelfServiceVisible(false);
    // When the parent cannot be signalled, there is nothing to wait for, so the bar ends at once.
    if (!signalParent(SIGTERM)) {
        quitBar();
        return;
    }
    // The timer is created once and restarted on each call; with the default forceKillDelayMs of
    // 3000, the forced kill comes 3 s after SIGTERM.
    if (killTimer_ == nullptr) {
        killTimer_ = new QTimer(this);
        killTimer_->setSingleShot(true);
        connect(killTimer_, &QTimer::timeout, this, [this] { sendKillSigToSpicec(); });
    }
    killTimer_->start(environment_.forceKillDelayMs);
}

void Tupalbar::sendKillSigToSpicec() {
    KIMBAL_LOG(LOG_INFO, "Force exit ...\n");
    signalParent(SIGKILL);
    quitBar();
}

// Safe to call more than once. Stopping the poll and kill timers keeps a pending forced kill or
// poll from running after the exit was asked for. exit(0) only asks the event loop to end.
void Tupalbar::quitBar() {
    if (quitting_) {
        return;
    }
    quitting_ = true;
    pollTimer_->stop();
    if (ethWatch_) {
        ethWatch_->stop();
    }
    if (killTimer_ != nullptr) {
        killTimer_->stop();
    }
    // Cooperative: the reader wakes from its wait and is joined.
    if (pipeThread_) {
        pipeThread_->Stop();
    }
    QCoreApplication::exit(0);
}

// One line signal and what the bar does with it; a signal without a row
// (the bar lock) does nothing.
struct StdinHandler {
    StdinLine line;
    // A plain function pointer: each row's lambda captures nothing and reaches the bar through the
    // reference. As the initializer of a static member of Tupalbar, it may read private members
    // such as settings_.
    void (*handle)(Tupalbar& bar, const std::string& line);
};

// Rows are matched in order and the first match wins; receivStdinData ignores a signal that has no
// row.
const StdinHandler Tupalbar::kStdinHandlers[] = {
    {StdinLine::kQuit,
     [](Tupalbar& bar, const std::string&) {
         KIMBAL_LOG(LOG_INFO, "Normaly exit ...\n");
         bar.quitBar();
     }},
    {StdinLine::kLinkBreak,
     [](Tupalbar& bar, const std::string&) { bar.openLinkWait(kPopReconnecting); }},
    {StdinLine::kLinkRebooting,
     [](Tupalbar& bar, const std::string&) { bar.openLinkWait(kPopRestarting); }},
    {StdinLine::kLinkRestore, [](Tupalbar& bar, const std::string&) { bar.closeLinkWait(); }},
    {StdinLine::kIpConflict,
     [](Tupalbar& bar, const std::string&) { bar.initPopDialog(kPopIpConflict); }},
    {StdinLine::kShortcutOut, [](Tupalbar& bar, const std::string&) { bar.forceExitRequest(); }},
    {StdinLine::kRecover,
     [](Tupalbar&, const std::string& line) {
         KIMBAL_LOG(LOG_INFO, "get msg = %s\n", line.c_str());
     }},
    {StdinLine::kShowSnapshotList,
     [](Tupalbar& bar, const std::string&) {
         // The user's request shows the list only when snapshots are enabled and no link wait is
         // up; the autotest request below ignores both conditions.
         if (bar.settings_.snapshot && !bar.isInwating) {
             bar.recoverButtonClickSlot();
         }
     }},
    {StdinLine::kGetSnapshotList,
     [](Tupalbar& bar, const std::string&) {
         KIMBAL_LOG(LOG_INFO, "autotest get snatlist\n");
         bar.recoverButtonClickSlot();
     }},
    {StdinLine::kRecoverSnapshot,
     [](Tupalbar& bar, const std::string& line) {
         KIMBAL_LOG(LOG_INFO, "autotest recover snatshot\n");
         std::string id;
         // On a parse failure the record goes to the log through SignalRecord, and the line does
         // nothing more.
         if (!ParseSnapshotRestore(line, &id, SignalRecord)) {
             return;
         }
         // The id is stored before toRecoverSnatshot, which is called with no delay, and the
         // restore wait dialog replaces the confirm dialog afterwards.
         bar.m_choosedSnatshotId = id;
         KIMBAL_LOG(LOG_INFO, "print m_choosedSnatshotId = %s\n", id.c_str());
         // Without the typed confirmation.
         bar.initPopDialog(kPopSnapshotConfirm);
         bar.toRecoverSnatshot(0);
         bar.initPopDialog(kPopRestoreWait);
     }},
    {StdinLine::kAllUsbDevices,
     [](Tupalbar& bar, const std::string&) {
         KIMBAL_LOG(LOG_INFO, "autotest get usbdevice\n");
         bar.usbDeviceButtonClickSlot();
         // The request to hastor goes out without waiting for an answer, so the file gets the
         // device list the bar already holds.
         printUSBListToFile(torvin::paths::Shared(morvane::shared::kBarUsbList),
                            bar.usbList_.devices());
     }},
    {StdinLine::kLinkStatusNo,
     [](Tupalbar& bar, const std::string& line) {
         KIMBAL_LOG(LOG_INFO, "initPopDialog msg = %s\n", line.c_str());
         // Taken even while another wait is up.
         bar.initPopDialog(kPopLinkDown);
         // isInwating is set even when a wait was already up, so openLinkWait opens nothing more
         // until closeLinkWait runs.
         bar.isInwating = true;
     }},
    {StdinLine::kLinkStatusOk,
     [](Tupalbar& bar, const std::string& line) {
         KIMBAL_LOG(LOG_INFO, "closePopDialog msg = %s\n", line.c_str());
         bar.closeLinkWait();
     }},
    {StdinLine::kStartPing,
     [](Tupalbar&, const std::string& line) {
         KIMBAL_LOG(LOG_INFO, "start ping msg = %s\n", line.c_str());
     }},
    {StdinLine::kStopPing,
     [](Tupalbar&, const std::string& line) {
         KIMBAL_LOG(LOG_INFO, "stop ping msg = %s\n", line.c_str());
     }},
    {StdinLine::kFullScreen,
     [](Tupalbar& bar, const std::string&) {
         // The maximize request goes to corvel only when the bar is not already full screen.
         if (!bar.settings_.fullScreen) {
             bar.sendSocketMessageToSpice(BuildCorvelMessage(CorvelMessage::kMaximize));
             bar.updateWindowModeButton();
         }
     }},
    {StdinLine::kShowBar,
     [](Tupalbar& bar, const std::string& line) {
         KIMBAL_LOG(LOG_INFO, "show tupalbar, msg = %s\n", line.c_str());
         bar.raise();
         bar.show();
         bar.setSelfServiceVisible(true);
     }},
    {StdinLine::kMinimize,
     [](Tupalbar& bar, const std::string& line) {
         KIMBAL_LOG(LOG_INFO, "minimize tupalbar, msg = %s\n", line.c_str());
         bar.hideBarWindows();
         bar.setSelfServiceVisible(false);
     }},
    {StdinLine::kPrintNetworkStatus,
     [](Tupalbar& bar, const std::string&) {
         NetworkStatus status;
         status.level = bar.m_netState;
         status.currentDelay = static_cast<uint64_t>(bar.m_currentDelay);
         status.user = bar.settings_.vuname;
         printNetworkStatusToFile(torvin::paths::Shared(morvane::shared::kBarNetworkStatus),
                                  status);
     }},
    {StdinLine::kDataSignal,
     [](Tupalbar& bar, const std::string& line) { bar.parseJsonData(line); }},
};

void Tupalbar::receivStdinData(const std::string& line) {
    // Lines queued before the exit request can still be delivered afterwards; they are dropped
    // here.
    if (quitting_) {
        return;
    }
    KIMBAL_LOG(LOG_DEBUG, "data:%s\n", line.c_str());
    const StdinLine signal = ClassifyStdinLine(line);
    for (const StdinHandler& handler : kStdinHandlers) {
        if (handler.line == signal) {
            handler.handle(*this, line);
            return;
        }
    }
}

void Tupalbar::openLinkWait(int kind) {
    if (!isInwating) {
        initPopDialog(kind);
        isInwating = true;
    }
}

void Tupalbar::closeLinkWait() {
    closePopDialog();
    isInwating = false;
}

void Tupalbar::parseJsonData(const std::string& line) {
    DataSignal signal;
    int result = ParseDataSignal(line, &signal, SignalRecord);
    // The location and USB signals receive the parse result even when it is nonzero. Every other
    // kind needs a clean parse.
    if (signal.kind == DataSignalKind::kBarLocation) {
        // The keys read before a missing one take effect.
        applyBarLocation(signal, result);
        return;
    }
    if (signal.kind == DataSignalKind::kUsbDeviceInfo) {
        receiveUsbDevice(signal, result);
        return;
    }
    if (result != 0) {
        return;
    }
    switch (signal.kind) {
        case DataSignalKind::kNetworkState:
            // The received count is capped at the sent count: with 3 sent and 3 received, a late
            // sample leaves the received count at 3.
            if (m_detectRecvPack < m_detectSentPack) {
                ++m_detectRecvPack;
            }
            // A distance of zero or less is stored as 1, so the current delay is never zero after
            // a sample.
            m_currentDelay = signal.distance > 0 ? signal.distance : 1;
            // Only the low byte is kept: 0x1a05 becomes 5.
            linkProto_ = static_cast<int>(signal.linkProto & 0xff);
            return;
        case DataSignalKind::kDetectSent:
            ++m_detectSentPack;
            return;
        default:
            return;
    }
}

void Tupalbar::sendSocketMessage(const std::string& message, const std::string& path) {
    // A null reply target: the message is sent and no answer is read.
    torvin::SendLocalRequest(path, message, kSendTimeouts, nullptr);
}

void Tupalbar::sendSocketMessageToSpice(const std::string& message) {
    torvin::SendLocalRequest(corvelSocket_, message, kSendTimeouts, nullptr);
}

void Tupalbar::usbDeviceButtonClickSlot() {
    // The request carries the bar's own socket path, and it goes to hastor.
    std::string text = GetUsedResesInfoRequest(barSocket_);
    KIMBAL_LOG(LOG_ERR, "sendString:%s\n", text.c_str());
    sendSocketMessage(text, hastorSocket_);
}

void Tupalbar::sendGetAllUsbDevicesMsg() {
    sendSocketMessageToSpice(BuildCorvelMessage(CorvelMessage::kGetAllUsbDevices));
}

void Tupalbar::sendScreenIdToTray(int screenId) {
    KIMBAL_LOG(LOG_INFO, "send screenid msg to tray screenid = %d\n", screenId);
    sendSocketMessage(SendScreenidRequest(screenId), fennigSocket_);
}

void Tupalbar::sendStartVdesktopMsg() {
    sendVmidRequest(VmidRequest::kStart, "start_vdesktop");
}

}  // namespace kimbal
