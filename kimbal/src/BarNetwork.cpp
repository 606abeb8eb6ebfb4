// The bar's network display: the once-a-second level, the indicator on the
// bar, the status dialog's rows, the display-mode dialog and the link watch.
#include <syslog.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include "BarLog.h"
#include "BarTexts.h"
#include "Torvin/Paths.h"
#include "Tupalbar.h"

namespace kimbal {

namespace {

// One resource image name per network level, disconnected first. The level taken from m_netState
// indexes this array directly in both status-dialog functions.
const char* const kLevelImages[kNetLevels] = {"disconnected", "very_poor", "poor",
                                              "fair",         "good",      "excellent"};

// The file holding the saved display mode; initNetworkDisplay reads it and netStateSetClickSlot
// rewrites it.
std::string NetStateConf() {
    return torvin::paths::Etc("netStateSet.conf");
}

// Splits whole days off and formats the rest as hh:mm:ss. For example, 90061 seconds gives days 1
// and rest 3661, so the result is "1 day(s) 01:01:01". Under a day there is no prefix, so 59 gives
// "00:00:59".
QString DurationText(uint32_t seconds) {
    const uint32_t days = seconds / 86400;
    const uint32_t rest = seconds % 86400;
    QString prefix = days >= 1 ? QString::number(days) + BarTexts::tr(" day(s) ") : QString();
    return prefix + QString::asprintf("%02u:%02u:%02u", rest / 3600, rest / 60 % 60, rest % 60);
}

}  // namespace

// Loads the level thresholds before the first tick and restores the saved display mode. It then
// starts the one-second timer that drives pingTimerSlot for the life of the bar.
void Tupalbar::initNetworkDisplay() {
    levelTable_.TupalbarSyncNetDetectParms(torvin::paths::Etc("NetDetectThresholds.conf"));
    const int mode = readConf(NetStateConf().c_str());
    // A -1 from readConf falls back to mode 0, the mode that netStateSetClickSlot treats as
    // showing the bar.
    displayMode_ = mode == -1 ? 0 : mode;
    pingTimer_ = new QTimer(this);
    connect(pingTimer_, &QTimer::timeout, this, &Tupalbar::pingTimerSlot);
    pingTimer_->start(1000);
}

// Each tick adds one second to the connection duration shown in the dialog. It then computes the
// level from the link protocol, the current delay and the isInwating flag, which recvLinkStatus
// sets while the link-down dialog is up. The level is computed before both displays are refreshed,
// so the indicator and the dialog show the same level.
void Tupalbar::pingTimerSlot() {
    ++elapsedSeconds_;
    m_netState = levelTable_.caculateLevel(static_cast<uint32_t>(linkProto_),
                                           static_cast<uint64_t>(m_currentDelay), isInwating);
    setNetDelaysButtonShow();
    updateNetDelaysDialogShow();
}

// Repaints the signal icon and the latency text for the current level, pops the bar up on a weak
// level in mode 1, and sets the level tip on the tab. Each widget is updated only if it exists.
void Tupalbar::setNetDelaysButtonShow() {
    const int level = m_netState;
    const uint64_t delay = static_cast<uint64_t>(m_currentDelay);
    if (signal_ != nullptr) {
        signal_->setNormalStyle(QString("background:transparent;background-image:url(:/png/"
                                        "nvabarres/network_signal_%1.png);")
                                    .arg(level));
    }
    KIMBAL_LOG(LOG_DEBUG, "m_netState=%d,m_currentDelay=%u\n", level, static_cast<unsigned>(delay));
    const QString latency = QString::fromStdString(LatencyText(level, delay));
    if (latencyText_ != nullptr) {
        latencyText_->setNormalStyle(QString("background:transparent;color : %1;font-size: 10px;")
                                         .arg(NetLevelColour(level)));
        latencyText_->setText(latency);
    }
    // Levels below 3 are disconnected, very_poor and poor. In mode 1, and only when not locked,
    // every such tick restarts the 6-second autoPopTimer, so the timer keeps being pushed back
    // while the level stays low. A hidden bar is moved to kPeek, and it is shown only when the
    // hide setting is off.
    if (level < 3 && displayMode_ == 1 && !locked_) {
        autoPopTimer_->start(6000);
        if (barState_ == kHidden) {
            barState_ = kPeek;
            if (!settings_.hide) {
                startShowBar();
            }
        }
    }
    // Level 0 gets the fixed disconnected text. Any other level gets the level name followed by
    // the same latency text shown on the bar.
    const QString tip = level == 0
                            ? BarTexts::tr("The network has been disconnected.")
                            : BarTexts::tr(" The network connection is ") +
                                  Tr(NetLevelText(level)) + BarTexts::tr(", Latency: ") + latency;
    if (tabFront_ != nullptr) {
        tabFront_->setLevelTipText(tip, 0, 35, level);
    }
    // The averageTime field is always logged as 0.
    KIMBAL_LOG(
        LOG_DEBUG, "SentPack[%lu], RecvPack[%lu], averageTime[%u], delayTime[%u], m_netState[%d]\n",
        static_cast<unsigned long>(m_detectSentPack), static_cast<unsigned long>(m_detectRecvPack),
        0u, static_cast<unsigned>(delay), level);
}

// Refreshes the open status dialog on every tick using the row numbers that showNetStatusDialog
// fills. While no status dialog is open, both packet counters are set back to zero on each tick,
// so the counts the dialog shows begin from about the time it was opened.
void Tupalbar::updateNetDelaysDialogShow() {
    KIMBAL_LOG(LOG_DEBUG,
               "m_detectSentPack[%lu], m_detectRecvPack[%lu], m_currentDelay[%u], m_netState[%d]\n",
               static_cast<unsigned long>(m_detectSentPack),
               static_cast<unsigned long>(m_detectRecvPack), static_cast<unsigned>(m_currentDelay),
               m_netState);
    TupalPopDialog* dialog = popDialog_.data();
    if (dialog == nullptr || dialog->getDialogType() != kPopNetStatus) {
        m_detectSentPack = 0;
        m_detectRecvPack = 0;
        return;
    }
    const int level = m_netState;
    // Row 5 holds the latency. The third argument is true for every level except 4 and 5 (good and
    // excellent).
    dialog->setDescibeNet(
        QString::fromStdString(LatencyText(level, static_cast<uint64_t>(m_currentDelay))), 5,
        level != 4 && level != 5);
    dialog->setDescibeNet(Tr(NetLevelText(level)), 3, false);
    dialog->setLevelPixmap(QString(":/png/nvabarres/%1.png").arg(kLevelImages[level]));
    dialog->setDescibeNet(BarTexts::tr("Duration"), 10, false);
    dialog->setDescibeNet(DurationText(elapsedSeconds_), 11, false);
    // Received packets go in row 18 and sent packets in row 17, matching the Sent and Rcvd labels
    // in showNetStatusDialog.
    dialog->setDescibeNet(QString::number(m_detectRecvPack), 18, false);
    dialog->setDescibeNet(QString::number(m_detectSentPack), 17, false);
}

void Tupalbar::NetDelaysButtonClickSlot() {
    KIMBAL_LOG(LOG_INFO, "NetDelaysButtonClickSlot\n");
    // Clicks on the indicator do nothing unless the bar is fully shown, so a peeking or hidden bar
    // never opens the dialog.
    if (barState_ != kShown) {
        return;
    }
    showNetStatusDialog();
}

// Builds the status dialog and writes its labels and first values. The pairs of row numbers here
// must stay in step with updateNetDelaysDialogShow, which rewrites rows 3, 5, 10, 11, 17 and 18 on
// every tick. The counter rows start at "0" until the next tick fills them.
void Tupalbar::showNetStatusDialog() {
    initPopDialog(kPopNetStatus);
    TupalPopDialog* dialog = popDialog_.data();
    if (dialog == nullptr) {
        return;
    }
    const int level = m_netState;
    const struct {
        int row;
        QString text;
    } rows[] = {
        {0, BarTexts::tr("Connection")},
        {2, BarTexts::tr("Connection Quality:")},
        {3, Tr(NetLevelText(level))},
        {4, BarTexts::tr("Latency: ")},
        {8, BarTexts::tr("User:")},
        {9, QString::fromStdString(settings_.vuname)},
        {10, BarTexts::tr("Duration")},
        {11, DurationText(elapsedSeconds_)},
        {12, BarTexts::tr("Activity")},
        {14, BarTexts::tr("Sent")},
        {15, BarTexts::tr("Rcvd")},
        {16, BarTexts::tr("Heartbeat Packet:")},
        {17, "0"},
        {18, "0"},
    };
    for (const auto& r : rows) {
        dialog->setDescibeNet(r.text, r.row, false);
    }
    dialog->setDescibeNet(
        QString::fromStdString(LatencyText(level, static_cast<uint64_t>(m_currentDelay))), 5,
        level != 4 && level != 5);
    dialog->setLevelPixmap(QString(":/png/nvabarres/%1.png").arg(kLevelImages[level]));
}

void Tupalbar::settingButtonClickSlot() {
    KIMBAL_LOG(LOG_INFO, "settingButtonClickSlot\n");
    initPopDialog(kPopNetSetting);
    TupalPopDialog* dialog = popDialog_.data();
    if (dialog == nullptr || dialog->radioGroup() == nullptr) {
        return;
    }
    // The radio button whose id equals the saved mode is checked. If no button has that id, none
    // starts checked.
    if (QAbstractButton* choice = dialog->radioGroup()->button(displayMode_)) {
        choice->setChecked(true);
    }
    // The OK button is connected on each opening of the settings dialog, so it is tied to
    // netStateSetClickSlot.
    connect(dialog->okButton(), &QPushButton::clicked, this, &Tupalbar::netStateSetClickSlot);
}

void Tupalbar::netStateSetClickSlot() {
    TupalPopDialog* dialog = popDialog_.data();
    if (dialog == nullptr || dialog->radioGroup() == nullptr) {
        return;
    }
    // checkedId is -1 when no button is checked. In that case nothing is stored or written, but
    // the dialog is still closed.
    const int mode = dialog->radioGroup()->checkedId();
    if (mode >= 0) {
        displayMode_ = mode;
        writeConf(NetStateConf().c_str(), mode);
        // When not locked, mode 0 brings the bar to kPeek (shown unless the hide setting is on)
        // and mode 2 hides it at once. Mode 1 leaves the bar as it is until a weak level arrives
        // in setNetDelaysButtonShow.
        if (!locked_) {
            if (mode == 0) {
                barState_ = kPeek;
                if (!settings_.hide) {
                    startShowBar();
                }
            } else if (mode == 2) {
                startHideBar();
            }
        }
    }
    closePopDialog();
}

bool Tupalbar::startEthWatch(std::unique_ptr<LinkSource> source, int periodMs) {
    // Stops a running watch before replacing it, so only one watcher reports at a time.
    if (ethWatch_) {
        ethWatch_->stop();
    }
    // The queued call targets qApp rather than the bar, so it still runs after the bar is deleted;
    // the QPointer check at the call site is what drops it then.
    QPointer<Tupalbar> self(this);
    ethWatch_ = std::make_unique<EthWatchThread>(
        std::move(source),
        [self](int status) {
            // Handed to the GUI thread; dropped once the bar is gone.
            QMetaObject::invokeMethod(
                qApp,
                [self, status] {
                    if (self) {
                        self->recvLinkStatus(status);
                    }
                },
                Qt::QueuedConnection);
        },
        periodMs);
    // The result is whatever start reports for the new watcher.
    return ethWatch_->start();
}

// Status 1 opens the link-down dialog and sets isInwating, unless a dialog is already shown.
// Status 2 stops the watch. Status 0 closes the dialog and clears isInwating, but only when the
// dialog on screen is the link-down one. Any other value is ignored.
void Tupalbar::recvLinkStatus(int status) {
    switch (status) {
        case 1:
            // isInwating is set only when the dialog is actually opened. A link report arriving
            // while another dialog is up therefore leaves the level calculation unchanged.
            if (!dialogShown_ || !popDialog_) {
                initPopDialog(kPopLinkDown);
                isInwating = true;
            }
            break;
        case 2:
            if (ethWatch_) {
                ethWatch_->stop();
            }
            break;
        case 0:
            if (popDialog_ && popDialog_->getDialogType() == kPopLinkDown) {
                closePopDialog();
                isInwating = false;
            }
            break;
        default:
            break;
    }
}

}  // namespace kimbal
