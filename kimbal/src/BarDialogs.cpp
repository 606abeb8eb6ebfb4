// The bar's pop dialogs, one at a time, and the session actions they confirm:
// restart, power-off, lock and DPI notices, switching, the link waits, and
// the check of the resources in use before the USB dialog opens.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstring>
#include <iterator>

#include "BarLog.h"
#include "BarTexts.h"
#include "QtStart/StartRefusal.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"
#include "Tupalbar.h"

namespace kimbal {

namespace {

// Qt resource paths for the dialog faces. kProgress is the animation shown by every row whose
// progress flag is set.
const char kPopAlert[] = ":/png/nvabarres/popalert.png";
const char kAlert[] = ":/png/nvabarres/alert.png";
const char kNetworkIcon[] = ":/png/nvabarres/network_icon.png";
const char kProgress[] = ":/png/nvabarres/popprocess.gif";

// Texts more than one kind shows.
const char kTextConfirm[] = QT_TRANSLATE_NOOP("Tupalbar", "Confirm");
// Button labels shared by several rows. A row's button without a text keeps the label its face
// gives it.
const char kTextOk[] = QT_TRANSLATE_NOOP("Tupalbar", "OK");
const char kTextSwitch[] = QT_TRANSLATE_NOOP("Tupalbar", "Switch");
const char kTextRestoreDesktop[] = QT_TRANSLATE_NOOP("Tupalbar", "Restore Desktop");
const char kTextCloseDesktopFirst[] =
    QT_TRANSLATE_NOOP("Tupalbar", "<font size='4'>please close the current desktop first</font>");
const char kTextSaveBeforeSwitch[] = QT_TRANSLATE_NOOP(
    "Tupalbar",
    "<font color=\"#535353\">please save your application data before you switch! </font>");

}  // namespace

// One pop dialog kind: the face it is drawn with, its texts and what its
// buttons do.
struct PopKindRow {
    // Shown (with its text and slot where the row gives them), hidden, or the
    // way out of a wait, which a kept session that is no remote application
    // does not offer.
    enum Use { kShown, kHidden, kLeavesWait };
    // The text and slot are used only when the button is shown. A kLeavesWait button ignores both
    // and always goes to waitDialogCancelButtonSlot.
    struct Button {
        Use use;
        const char* text;
        void (Tupalbar::*slot)();
    };
    // How the message's two texts make one: side by side, the caption in the
    // first, the client's address between them, the second instead of the
    // first while the IP conflict flag is up, or the holder of kimbal.sock
    // below the first, in the words the suite's programs share
    // (QtStart/StartRefusal.h).
    enum Join { kSideBySide, kCaption, kAddress, kConflictFlag, kHolder };
    // What the kind adds below its message.
    enum Fill { kNothing, kPassword, kUsbDevices, kNetSetting, kSnapshot };

    // The key FindPopKind matches. It is also what popKind_ remembers, so a kind survives a
    // recreate even when its face is shared.
    int kind;
    int face;  // the waits share the notice face, the IP conflict notice the end-confirmation face
    const char* title;
    const char* icon;
    bool progress;
    Join join;
    const char* first;
    const char* second;
    // Each button row is dressed in turn: ok, then cancel, then close.
    Button ok, cancel, close;
    Fill fill;
};

namespace {

using Row = PopKindRow;
// Hides the button outright, whatever the session settings.
constexpr Row::Button kHiddenButton{Row::kHidden, nullptr, nullptr};
// Hidden while the session is kept and is no remote application; otherwise it leaves the wait and
// ends the session.
constexpr Row::Button kWaitExitButton{Row::kLeavesWait, nullptr, nullptr};
// Shown with the face's own label and no connection here. Some other step has to wire it, as the
// snapshot kinds get their wiring from wireSnapshotDialog.
constexpr Row::Button kUnwiredButton{Row::kShown, nullptr, nullptr};

// With no text given, the button keeps the face's own label. The slot is connected to clicked when
// the dialog is dressed.
constexpr Row::Button Shown(void (Tupalbar::*slot)(), const char* text = nullptr) {
    return {Row::kShown, text, slot};
}

}  // namespace

// Rows are found by a linear search on kind, and the first match wins, so a repeated kind would
// make its later row unreachable. The face column lets kinds share a layout: the restarting,
// restore-wait and loading waits use the reconnecting face, and the name-held box uses the IP
// conflict face.
const PopKindRow Tupalbar::kPopKinds[] = {
    {kPopReset, kPopReset, kTextConfirm, kPopAlert, false, Row::kCaption,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>Are you sure that you want to restart the virtual "
                       "desktop \"%1\"?</font><br><br>"),
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font color=\"#535353\">Restart operation may result in loss of "
                       "unsaved data. Please operate with caution. </font>"),
     Shown(&Tupalbar::resetDialogConfirmButtonSlot), Shown(&Tupalbar::closePopDialog),
     Shown(&Tupalbar::closeDialogCancelButtonSlot), Row::kNothing},
    {kPopShutdown, kPopShutdown, kTextConfirm, kPopAlert, false, Row::kCaption,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>Are you sure that you want to power off the virtual "
                       "desktop \"%1\"?</font> <br> <br>"),
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font color=\"#535353\">Power-off operation may result in loss of "
                       "unsaved data. Please operate with caution. </font>"),
     Shown(&Tupalbar::shutDownDialogConfirmButtonSlot), Shown(&Tupalbar::closePopDialog),
     Shown(&Tupalbar::closeDialogCancelButtonSlot), Row::kNothing},
    {kPopReconnecting, kPopReconnecting, QT_TRANSLATE_NOOP("Tupalbar", "Reconnecting"), nullptr,
     true, Row::kConflictFlag,
     QT_TRANSLATE_NOOP("Tupalbar", "Connection is dropped. Reconnecting..."),
     QT_TRANSLATE_NOOP("Tupalbar",
                       "Connection is dropped due to IP address conflict. Reconnecting..."),
     kHiddenButton, kWaitExitButton, kWaitExitButton, Row::kNothing},
    {kPopLinkDown, kPopLinkDown, QT_TRANSLATE_NOOP("Tupalbar", "Network cable unplugged"), nullptr,
     true, Row::kSideBySide, QT_TRANSLATE_NOOP("Tupalbar", "Dropping connection..."), nullptr,
     kHiddenButton, kWaitExitButton, kWaitExitButton, Row::kNothing},
    {kPopRestarting, kPopReconnecting, kTextConfirm, nullptr, true, Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar", "<font size='4'>Restarting, please wait...</font><br>"),
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font color=\"#535353\">It is being restarted. You will be redirected "
                       "to virtual <br> desktop upon completion of reboot.</font>"),
     kHiddenButton, kHiddenButton, kWaitExitButton, Row::kNothing},
    {kPopPassword, kPopPassword, QT_TRANSLATE_NOOP("Tupalbar", "Please enter password"), kPopAlert,
     false, Row::kSideBySide, QT_TRANSLATE_NOOP("Tupalbar", "Enter password to confirm exit"),
     nullptr, Shown(&Tupalbar::passwdDialogConfirmButtonSlot), Shown(&Tupalbar::closePopDialog),
     Shown(&Tupalbar::closeDialogCancelButtonSlot), Row::kPassword},
    {kPopIpConflict, kPopIpConflictFace,
     QT_TRANSLATE_NOOP("Tupalbar", "IP address conflict exists on client."), kPopAlert, false,
     Row::kAddress,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "Another device on this LAN is using the thin client IP address\n(%1) "
                       "Please contact the network administrator!"),
     nullptr, kHiddenButton, Shown(&Tupalbar::closeDialogCancelButtonSlot, kTextOk),
     Shown(&Tupalbar::closeDialogCancelButtonSlot), Row::kNothing},
    // The snapshot kinds get their message and the rest of their wiring
    // from the restore.
    {kPopSnapshotList, kPopSnapshotList, QT_TRANSLATE_NOOP("Tupalbar", "Select Backup"), nullptr,
     false, Row::kSideBySide, nullptr, nullptr, kUnwiredButton, kUnwiredButton,
     Shown(&Tupalbar::closeDialogCancelButtonSlot), Row::kSnapshot},
    {kPopSnapshotConfirm, kPopSnapshotConfirm, QT_TRANSLATE_NOOP("Tupalbar", "Message"), kAlert,
     false, Row::kSideBySide, nullptr, nullptr, kUnwiredButton, Shown(&Tupalbar::closePopDialog),
     Shown(&Tupalbar::closeDialogCancelButtonSlot), Row::kSnapshot},
    {kPopRestoreNotice, kPopRestoreNotice, kTextRestoreDesktop, nullptr, false, Row::kSideBySide,
     nullptr, nullptr, kHiddenButton, Shown(&Tupalbar::closeDialogCancelButtonSlot, kTextOk),
     Shown(&Tupalbar::closeDialogCancelButtonSlot), Row::kSnapshot},
    {kPopRestoreWait, kPopReconnecting, kTextRestoreDesktop, nullptr, true, Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>Please wait for restoration to complete</font> "
                       "<br><font color=\"#535353\">and then enter the virtual "
                       "desktop.</font>"),
     nullptr, kHiddenButton, kHiddenButton, kHiddenButton, Row::kSnapshot},
    {kPopLoading, kPopReconnecting, QT_TRANSLATE_NOOP("Tupalbar", "Loading"), nullptr, true,
     Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>Loading backup information, please "
                       "wait...</font>"),
     nullptr, kHiddenButton, kHiddenButton, Shown(&Tupalbar::closeDialogCancelButtonSlot),
     Row::kSnapshot},
    {kPopNetStatus, kPopNetStatus, QT_TRANSLATE_NOOP("Tupalbar", "Status"), kNetworkIcon, false,
     Row::kSideBySide, nullptr, nullptr, Shown(&Tupalbar::closeDialogCancelButtonSlot, kTextOk),
     kHiddenButton, Shown(&Tupalbar::closeDialogCancelButtonSlot), Row::kNothing},
    {kPopUsb, kPopUsb, QT_TRANSLATE_NOOP("Tupalbar", "USB Devices"), nullptr, false,
     Row::kSideBySide, nullptr, nullptr, Shown(&Tupalbar::usbMapDialogButtonSlot),
     Shown(&Tupalbar::closeUsbDialogButtonSlot), Shown(&Tupalbar::closeUsbDialogButtonSlot),
     Row::kUsbDevices},
    {kPopNetSetting, kPopNetSetting, QT_TRANSLATE_NOOP("Tupalbar", "Network Status"), nullptr,
     false, Row::kSideBySide, nullptr, nullptr, kUnwiredButton,
     Shown(&Tupalbar::closeUsbDialogButtonSlot), Shown(&Tupalbar::closeUsbDialogButtonSlot),
     Row::kNetSetting},
    {kPopSetDpi, kPopSetDpi, kTextConfirm, kPopAlert, false, Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar", "<font size='4'> you want</font><br>"),
     QT_TRANSLATE_NOOP("Tupalbar", "<font size='4'>to set dpi.</font>"),
     Shown(&Tupalbar::setdpiConfirmButtonSlot), kHiddenButton, kHiddenButton, Row::kNothing},
    {kPopVmLock, kPopVmLock, kTextConfirm, kPopAlert, false, Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar", "<font size='4'>current vm is locked</font><br>"),
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>please contact administrator to close lock "
                       "screen.</font>"),
     Shown(&Tupalbar::vmlockConfirmButtonSlot), kHiddenButton, kHiddenButton, Row::kNothing},
    {kPopVdiToDesktop, kPopVdiToDesktop, kTextConfirm, kPopAlert, false, Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>current desktop is open, if you want to open "
                       "new desktop</font><br>"),
     kTextCloseDesktopFirst, Shown(&Tupalbar::Vdi2OtherRcConfirmButtonSlot), kHiddenButton,
     kHiddenButton, Row::kNothing},
    {kPopVdiToApp, kPopVdiToApp, kTextConfirm, kPopAlert, false, Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>current desktop is open, if you want to open "
                       "this remote app</font><br>"),
     kTextCloseDesktopFirst, Shown(&Tupalbar::Vdi2OtherRcConfirmButtonSlot), kHiddenButton,
     kHiddenButton, Row::kNothing},
    {kPopAppToDesktop, kPopAppToDesktop, kTextConfirm, kPopAlert, false, Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>Are you sure to close current remoteapp, and "
                       "switch to new desktop?</font><br><br>"),
     kTextSaveBeforeSwitch, Shown(&Tupalbar::Sbc2OtherRcConfirmButtonSlot, kTextSwitch),
     Shown(&Tupalbar::Sbc2OtherRcCloseButtonSlot), Shown(&Tupalbar::Sbc2OtherRcCloseButtonSlot),
     Row::kNothing},
    {kPopAppToApp, kPopAppToApp, kTextConfirm, kPopAlert, false, Row::kSideBySide,
     QT_TRANSLATE_NOOP("Tupalbar",
                       "<font size='4'>Are you sure to close current remoteapp, and "
                       "switch to new remote app?</font><br><br>"),
     kTextSaveBeforeSwitch, Shown(&Tupalbar::Sbc2OtherRcConfirmButtonSlot, kTextSwitch),
     Shown(&Tupalbar::Sbc2OtherRcCloseButtonSlot), Shown(&Tupalbar::Sbc2OtherRcCloseButtonSlot),
     Row::kNothing},
    {kPopNameHeld, kPopIpConflictFace, QT_TRANSLATE_NOOP("Tupalbar", "Message"), kPopAlert, false,
     Row::kHolder, QT_TRANSLATE_NOOP("Tupalbar", "The session bar cannot start now:"), nullptr,
     kHiddenButton, Shown(&Tupalbar::endRefusedStart, kTextOk), Shown(&Tupalbar::endRefusedStart),
     Row::kNothing},
};

namespace {

// The row of a kind; null for a kind without one (the self-service window
// has its own dialog), which shows a bare face.
const PopKindRow* FindPopKind(const PopKindRow* rows, size_t count, int kind) {
    // Scans every row in order; count comes from std::size of the table, so a new row is found
    // without further changes.
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].kind == kind) {
            return &rows[i];
        }
    }
    return nullptr;
}

}  // namespace

// Maps the check's three record levels to syslog priorities. Any level other than error or warning
// is logged as LOG_INFO.
void LogConflictRecord(pellow::ConflictRecord level, const std::string& text) {
    const int priority = level == pellow::ConflictRecord::kError     ? LOG_ERR
                         : level == pellow::ConflictRecord::kWarning ? LOG_WARNING
                                                                     : LOG_INFO;
    KIMBAL_LOG(priority, "%s\n", text.c_str());
}

// A negative result from the check returns -1 and opens nothing. Any other value goes to
// showUsbManagerUISlot, which decides between the USB dialog and a message.
int Tupalbar::HandlerUSBManagerUsedResConflict(const MvJsonParamsObj& params) {
    int value = pellow::CheckUSBManagementConflict(params.params, LogConflictRecord);
    if (value < 0) {
        KIMBAL_LOG(LOG_ERR, "check usb management conflict failed, ret = %d\n", value);
        return -1;
    }
    KIMBAL_LOG(LOG_INFO, "check usb management conflit result:%d\n", value);
    showUsbManagerUISlot(value);
    return 0;
}

// Results below 5 open the USB dialog here. For example, 4 opens it, while 5 or more sends a
// message dialog request on the fennig socket and opens no dialog in the bar.
void Tupalbar::showUsbManagerUISlot(int result) {
    KIMBAL_LOG(LOG_INFO, "check usb management result:%d\n", result);
    if (result < 5) {
        KIMBAL_LOG(LOG_INFO, "no usb management conflict\n");
        initPopDialog(kPopUsb);
        return;
    }
    sendSocketMessage(ShowMessageDialogRequest(result), fennigSocket_);
}

// Returns 0 on every path. A bad params object or member only logs and leaves the answer unset.
int Tupalbar::SwitchRcSlot(const MvJsonParamsObj& params, garvo::RpcAnswer& answer) {
    KIMBAL_LOG(LOG_INFO, "SwitchRcSlot \n");
    if (!params.params.IsObject()) {
        KIMBAL_LOG(LOG_ERR, "local message params type is not object\n");
        return 0;
    }
    auto type = params.params.FindMember("switch_rc_type");
    if (type == params.params.MemberEnd() || !type->value.IsInt()) {
        KIMBAL_LOG(LOG_ERR, "local message member is error\n");
        return 0;
    }
    const int t = type->value.GetInt();
    KIMBAL_LOG(LOG_INFO, "switch rctype is %d\n", t);
    // The answer says success once the member is a valid int, even when the type turns out to be
    // out of range below.
    answer.ResultMember("status", "success");
    // Types 0 to 3 pick kinds counted from kPopVdiToDesktop, so t = 2 opens kPopVdiToDesktop + 2.
    // The four switch kinds must therefore keep consecutive values.
    if (t >= 0 && t <= 3) {
        initPopDialog(kPopVdiToDesktop + t);
    } else {
        KIMBAL_LOG(LOG_ERR, "unknow switch rc type %d\n", t);
    }
    return 0;
}

void Tupalbar::resetButtonClickSlot() {
    initPopDialog(kPopReset);
}
void Tupalbar::shutdownButtonClickSlot() {
    initPopDialog(kPopShutdown);
}
void Tupalbar::setdpiSlot() {
    initPopDialog(kPopSetDpi);
}
void Tupalbar::vmlockscreenSlot() {
    initPopDialog(kPopVmLock);
}

// Returns the first IPv4 address on an interface whose name begins with eth0. Because only four
// characters are compared, a name such as eth0:1 also matches. When getifaddrs fails or no such
// address exists, the result is 0.0.0.0.
QString Tupalbar::ipConflictAddress() const {
    QString address = "0.0.0.0";
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return address;
    }
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            strncmp(i->ifa_name, "eth0", 4) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            address = text;
            break;
        }
    }
    // The list is freed on the found path and on the not-found path alike; only a failed
    // getifaddrs returns before it.
    freeifaddrs(list);
    return address;
}

// Only one pop dialog exists at a time: the open one is closed first, and a pending recreate is
// stopped so it cannot bring back an older kind.
void Tupalbar::initPopDialog(int kind) {
    closePopDialog();
    recreateTimer_->stop();
    const PopKindRow* row = FindPopKind(kPopKinds, std::size(kPopKinds), kind);
    // A kind with no row gets a face numbered like the kind itself and is shown bare, with no
    // texts, buttons or fill set.
    auto* dialog = new TupalPopDialog(row ? row->face : kind, screenId_, nullptr);
    popDialog_ = dialog;
    popKind_ = kind;
    if (row) {
        dressPopDialog(dialog, *row);
    }
    dialog->show();
    dialogShown_ = true;
}

// Texts and icon first, then the buttons, then the fill. The fill for the USB kind also sets
// usbDialogOpen_.
void Tupalbar::dressPopDialog(TupalPopDialog* dialog, const PopKindRow& row) {
    dialog->setTitleText(Tr(row.title));
    if (row.icon) {
        dialog->setIconPixmap(row.icon);
    }
    if (row.progress) {
        dialog->setGifMovie(kProgress);
    }
    if (row.first) {
        dialog->setMessageText(popMessage(row));
    }
    // The user cannot leave a wait when the session is kept (hide) and is no remote application.
    const bool keepWaiting = !settings_.type1 && settings_.hide;
    auto dress = [&](TupalBarButton* button, const PopKindRow::Button& use) {
        // A hidden button gets no text and no connection, so a kLeavesWait button hidden while
        // waiting stays inert.
        if (use.use == PopKindRow::kHidden || (use.use == PopKindRow::kLeavesWait && keepWaiting)) {
            button->hide();
            return;
        }
        if (use.text) {
            button->setText(Tr(use.text));
        }
        // A kLeavesWait button always goes to waitDialogCancelButtonSlot, whatever slot its row
        // holds.
        auto slot =
            use.use == PopKindRow::kLeavesWait ? &Tupalbar::waitDialogCancelButtonSlot : use.slot;
        if (slot) {
            // Every dress works on a newly created dialog, so each button is connected at most
            // once.
            connect(button, &QPushButton::clicked, this, slot);
        }
    };
    dress(dialog->okButton(), row.ok);
    dress(dialog->cancelButton(), row.cancel);
    dress(dialog->closeButton(), row.close);
    fillPopDialog(dialog, row);
}

// Builds the message from the row's first text, and its second where the join uses it. For
// kSideBySide a missing second adds nothing, so the DPI row reads "you want" followed by "to set
// dpi.".
QString Tupalbar::popMessage(const PopKindRow& row) const {
    const QString first = Tr(row.first);
    const QString second = row.second ? Tr(row.second) : QString();
    switch (row.join) {
        case PopKindRow::kCaption:
            // The caption comes from the server: it is shown as text, never as markup.
            return first.arg(caption_.toHtmlEscaped()) + second;
        case PopKindRow::kAddress:
            // The address fills %1 of the first text, and the second text is not used.
            return first.arg(ipConflictAddress());
        case PopKindRow::kConflictFlag:
            KIMBAL_LOG(LOG_INFO, "rc_type is %d\n", settings_.type1 ? 1 : 0);
            // Another program's mark, counted only as a file of the user's or root's.
            return torvin::ReadSessionMark(torvin::paths::Shared(morvane::shared::kIpConflict), 0,
                                           nullptr)
                       ? second
                       : first;
        case PopKindRow::kHolder:
            // The refusal sentence with the holder of kimbal.sock from holder_, which refuseStart
            // is expected to have set before the dialog opens.
            return qtstart::StartRefusalText(first, qtstart::HeldNameText(holder_));
        case PopKindRow::kSideBySide:
            break;
    }
    return first + second;
}

// Adds what the kind shows below its message. The tip labels are placed at fixed pixel positions
// inside the face.
void Tupalbar::fillPopDialog(TupalPopDialog* dialog, const PopKindRow& row) {
    switch (row.fill) {
        case PopKindRow::kPassword:
            dialog->initPasswdLineEdit();
            return;
        case PopKindRow::kUsbDevices:
            dialog->addTipLabel(BarTexts::tr("Check Map to redirect USB device"), 30, 58, 400, 20);
            fillUsbDialog(dialog);
            // Stays set until closeUsbDialogButtonSlot clears it. Closing the dialog through
            // closePopDialog alone leaves it set.
            usbDialogOpen_ = true;
            return;
        case PopKindRow::kNetSetting:
            dialog->addTipLabel(BarTexts::tr("Network Status Display Method: "), 36, 64, 400, 30);
            dialog->initRadioGroup();
            return;
        case PopKindRow::kSnapshot:
            wireSnapshotDialog(dialog, row.kind);
            return;
        case PopKindRow::kNothing:
            return;
    }
}

// The pointer is cleared before close() so that anything reached from the close sees no open
// dialog. Deletion is deferred because this is often called from a slot connected to the dialog's
// own button.
void Tupalbar::closePopDialog() {
    dialogShown_ = false;
    if (popDialog_) {
        TupalPopDialog* dialog = popDialog_.data();
        popDialog_.clear();
        dialog->close();
        dialog->deleteLater();
    }
}

// Does nothing when no dialog is open. Otherwise the dialog is rebuilt after recreateDelayMs
// rather than at once.
void Tupalbar::recreatePopDialog() {
    if (!popDialog_) {
        return;
    }
    // After the screens settle, without holding up the event loop; the kind
    // the bar asked for comes back, also for the kinds that share a face.
    const int kind = popKind_;
    // Dropping earlier connections makes only the latest request fire. The lambda then rebuilds
    // only if a dialog is still open and is still of the same kind, so a dialog closed or replaced
    // in the meantime is left alone.
    recreateTimer_->disconnect();
    connect(recreateTimer_, &QTimer::timeout, this, [this, kind] {
        if (popDialog_ && popKind_ == kind) {
            initPopDialog(kind);
        }
    });
    recreateTimer_->start(environment_.recreateDelayMs);
}

// Nothing is sent when BuildVmidRequest rejects the vmid. The log names the method that was
// dropped.
void Tupalbar::sendVmidRequest(VmidRequest kind, const char* method) {
    std::string text;
    if (BuildVmidRequest(kind, settings_.vmid, &text)) {
        sendSocketMessage(text, hastorSocket_);
    } else {
        KIMBAL_LOG(LOG_ERR, "vmid is not a number, %s not sent\n", method);
    }
}

void Tupalbar::resetDialogConfirmButtonSlot() {
    KIMBAL_LOG(LOG_INFO, "reset vdesktop begin, vmid:%s\n", settings_.vmid.c_str());
    sendVmidRequest(VmidRequest::kReset, "reset_vdesktop");
    // The restarting wait replaces the confirmation, because initPopDialog closes the open dialog
    // first.
    initPopDialog(kPopRestarting);
}

void Tupalbar::shutDownDialogConfirmButtonSlot() {
    KIMBAL_LOG(LOG_INFO, "poweroff vdesktop begin, vmid:%s\n", settings_.vmid.c_str());
    sendVmidRequest(VmidRequest::kPowerOff, "poweroff_vdesktop");
    // Power-off closes the dialog and shows no wait afterwards.
    closePopDialog();
}

void Tupalbar::vmlockConfirmButtonSlot() {
    sendSocketMessage(ClearSpicecRequest(), hastorSocket_);
    KIMBAL_LOG(LOG_INFO, "vm lock confirm, close session\n");
    closePopDialog();
}

void Tupalbar::setdpiConfirmButtonSlot() {
    sendSocketMessageToSpice(BuildCorvelMessage(CorvelMessage::kLogoff));
    closePopDialog();
}

void Tupalbar::Sbc2OtherRcConfirmButtonSlot() {
    sendSocketMessage(SwitchRcRequest(), hastorSocket_);
    KIMBAL_LOG(LOG_INFO, "sbc to other rc confirm, switch rc\n");
    closePopDialog();
}

void Tupalbar::Vdi2OtherRcConfirmButtonSlot() {
    KIMBAL_LOG(LOG_INFO, "vdi2other switch rc confirm\n");
    // Only closes the dialog and logs; nothing is sent for this confirmation.
    closePopDialog();
}

void Tupalbar::Sbc2OtherRcCloseButtonSlot() {
    KIMBAL_LOG(LOG_INFO, "vdi2other switch rc cancel\n");
    closePopDialog();
}

void Tupalbar::closeDialogCancelButtonSlot() {
    closePopDialog();
    KIMBAL_LOG(LOG_INFO, "isInwating= %d\n", isInwating ? 1 : 0);
}

// The one close path that also clears usbDialogOpen_, set when the USB dialog was filled.
void Tupalbar::closeUsbDialogButtonSlot() {
    closePopDialog();
    usbDialogOpen_ = false;
    KIMBAL_LOG(LOG_INFO, "isInwating= %d\n", isInwating ? 1 : 0);
}

// The way out of a wait: the dialog is closed before the session is ended.
void Tupalbar::waitDialogCancelButtonSlot() {
    closePopDialog();
    terminateSession();
}

}  // namespace kimbal
