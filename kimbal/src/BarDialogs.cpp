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

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "BarLog.h"
#include "Torvin/Paths.h"
#include "Tupalbar.h"

namespace kimbal {

namespace {

// The bar's texts keep the context its translation file names them by.
struct BarTexts {
    Q_DECLARE_TR_FUNCTIONS(Tupalbar)
};

const char kPopAlert[] = ":/png/nvabarres/popalert.png";
const char kAlert[] = ":/png/nvabarres/alert.png";
const char kNetworkIcon[] = ":/png/nvabarres/network_icon.png";
const char kProgress[] = ":/png/nvabarres/popprocess.gif";

// The face a kind is drawn with: the waits share the notice face, the IP
// conflict notice the end-confirmation face.
int FaceKind(int kind) {
    switch (kind) {
        case kPopRestarting:
        case kPopRestoreWait:
        case kPopLoading:
            return kPopReconnecting;
        case kPopIpConflict:
            return kPopIpConflictFace;
        default:
            return kind;
    }
}

}  // namespace

int CheckUSBManagementConflict(const std::string& paramsJson) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(paramsJson.c_str(), paramsJson.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        KIMBAL_LOG(LOG_ERR, "parse json doc failed:%s\n", paramsJson.c_str());
        return -1;
    }
    auto result = doc.FindMember("result");
    if (result == doc.MemberEnd()) {
        KIMBAL_LOG(LOG_ERR, "no %s node\n", "result");
        return -1;
    }
    if (!result->value.IsArray()) {
        KIMBAL_LOG(LOG_ERR, "%s value type invalid, expect array.\n", "result");
        return -1;
    }
    bool desktop = false, windowsApp = false, serverApp = false;
    int index = 0;
    for (const rapidjson::Value& info : result->value.GetArray()) {
        const int at = index++;
        if (!info.IsObject()) {
            KIMBAL_LOG(LOG_ERR, "resInfo value type invalid, expect object.\n");
            continue;
        }
        auto type = info.FindMember("rc_type");
        if (type == info.MemberEnd()) {
            KIMBAL_LOG(LOG_ERR, "%s not found in the resInfo[%d]\n", "rc_type", at);
            continue;
        }
        if (!type->value.IsUint()) {
            KIMBAL_LOG(LOG_ERR, "%s value type invalid, expect string.\n", "rc_type");
            continue;
        }
        switch (type->value.GetUint()) {
            case 0:
                desktop = true;
                break;
            case 1:
                windowsApp = true;
                break;
            case 2:
                serverApp = true;
                break;
            default:
                KIMBAL_LOG(LOG_WARNING, "unkown rc type: %u\n", type->value.GetUint());
                break;
        }
    }
    KIMBAL_LOG(LOG_INFO, "vdi:%s, windows sbc:%s, winserver sbc:%s\n", desktop ? "yes" : "no",
               windowsApp ? "yes" : "no", serverApp ? "yes" : "no");
    if (serverApp) {
        return windowsApp && desktop ? 7 : windowsApp ? 6 : desktop ? 5 : 3;
    }
    if (desktop && windowsApp) {
        return 4;
    }
    return windowsApp ? 2 : desktop ? 1 : 0;
}

int Tupalbar::HandlerUSBManagerUsedResConflict(const MvJsonParamsObj& params) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    params.params.Accept(writer);
    int value = CheckUSBManagementConflict(std::string(text.GetString(), text.GetSize()));
    if (value < 0) {
        KIMBAL_LOG(LOG_ERR, "check usb management conflict failed, ret = %d\n", value);
        return -1;
    }
    KIMBAL_LOG(LOG_INFO, "check usb management conflit result:%d\n", value);
    showUsbManagerUISlot(value);
    return 0;
}

void Tupalbar::showUsbManagerUISlot(int result) {
    KIMBAL_LOG(LOG_INFO, "check usb management result:%d\n", result);
    if (result < 5) {
        KIMBAL_LOG(LOG_INFO, "no usb management conflict\n");
        initPopDialog(kPopUsb);
        return;
    }
    sendSocketMessage(ShowMessageDialogRequest(result), fennigSocket_);
}

int Tupalbar::SwitchRcSlot(const MvJsonParamsObj& params, std::string& reply) {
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
    reply = SwitchRcReply(params.id);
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
    freeifaddrs(list);
    return address;
}

void Tupalbar::initPopDialog(int kind) {
    closePopDialog();
    recreateTimer_->stop();
    auto* dialog = new TupalPopDialog(FaceKind(kind), screenId_, nullptr);
    popDialog_ = dialog;
    popKind_ = kind;
    TupalBarButton* ok = dialog->okButton();
    TupalBarButton* cancel = dialog->cancelButton();
    TupalBarButton* close = dialog->closeButton();
    auto wire = [this](TupalBarButton* button, void (Tupalbar::*slot)()) {
        connect(button, &QPushButton::clicked, this, slot);
    };
    // The caption comes from the server: it is shown as text, never as markup.
    const QString caption = shortCaption_.toHtmlEscaped();
    // The user cannot leave a wait when the session is kept (hide) and is no remote application.
    const bool keepWaiting = !settings_.type1 && settings_.hide;

    switch (kind) {
        case kPopReset:
        case kPopShutdown:
            dialog->setTitleText(BarTexts::tr("Confirm"));
            dialog->setIconPixmap(kPopAlert);
            wire(ok, kind == kPopReset ? &Tupalbar::resetDialogConfirmButtonSlot
                                       : &Tupalbar::shutDownDialogConfirmButtonSlot);
            wire(cancel, &Tupalbar::closePopDialog);
            wire(close, &Tupalbar::closeDialogCancelButtonSlot);
            if (kind == kPopReset) {
                dialog->setMessageText(
                    BarTexts::tr("<font size='4'>Are you sure that you want to restart the virtual "
                                 "desktop \"%1\"?</font><br><br>")
                        .arg(caption) +
                    BarTexts::tr("<font color=\"#535353\">Restart operation may result in loss of "
                                 "unsaved data. Please operate with caution. </font>"));
            } else {
                dialog->setMessageText(
                    BarTexts::tr(
                        "<font size='4'>Are you sure that you want to power off the virtual "
                        "desktop \"%1\"?</font> <br> <br>")
                        .arg(caption) +
                    BarTexts::tr(
                        "<font color=\"#535353\">Power-off operation may result in loss of "
                        "unsaved data. Please operate with caution. </font>"));
            }
            break;
        case kPopReconnecting:
        case kPopLinkDown:
            ok->hide();
            if (kind == kPopReconnecting) {
                KIMBAL_LOG(LOG_INFO, "rc_type is %d\n", settings_.type1 ? 1 : 0);
                dialog->setTitleText(BarTexts::tr("Reconnecting"));
                dialog->setMessageText(
                    access(torvin::paths::Run("ipconflict").c_str(), F_OK) == 0
                        ? BarTexts::tr("Connection is dropped due to IP address conflict. "
                                       "Reconnecting...")
                        : BarTexts::tr("Connection is dropped. Reconnecting..."));
            } else {
                dialog->setTitleText(BarTexts::tr("Network cable unplugged"));
                dialog->setMessageText(BarTexts::tr("Dropping connection..."));
            }
            dialog->setGifMovie(kProgress);
            if (keepWaiting) {
                cancel->hide();
                close->hide();
            } else {
                wire(cancel, &Tupalbar::waitDialogCancelButtonSlot);
                wire(close, &Tupalbar::waitDialogCancelButtonSlot);
            }
            break;
        case kPopRestarting:
            ok->hide();
            cancel->hide();
            dialog->setTitleText(BarTexts::tr("Confirm"));
            dialog->setGifMovie(kProgress);
            dialog->setMessageText(
                BarTexts::tr("<font size='4'>Restarting, please wait...</font><br>") +
                BarTexts::tr(
                    "<font color=\"#535353\">It is being restarted. You will be redirected "
                    "to virtual <br> desktop upon completion of reboot.</font>"));
            if (keepWaiting) {
                close->hide();
            } else {
                wire(close, &Tupalbar::waitDialogCancelButtonSlot);
            }
            break;
        case kPopPassword:
            dialog->setTitleText(BarTexts::tr("Please enter password"));
            dialog->setIconPixmap(kPopAlert);
            dialog->setMessageText(BarTexts::tr("Enter password to confirm exit"));
            dialog->initPasswdLineEdit();
            wire(ok, &Tupalbar::passwdDialogConfirmButtonSlot);
            wire(cancel, &Tupalbar::closePopDialog);
            wire(close, &Tupalbar::closeDialogCancelButtonSlot);
            break;
        case kPopIpConflict:
            ok->hide();
            cancel->setText(BarTexts::tr("OK"));
            dialog->setTitleText(BarTexts::tr("IP address conflict exists on client."));
            dialog->setIconPixmap(kPopAlert);
            dialog->setMessageText(
                BarTexts::tr("Another device on this LAN is using the thin client IP address\n(") +
                ipConflictAddress() + BarTexts::tr(")Please contact the network administrator!"));
            wire(cancel, &Tupalbar::closeDialogCancelButtonSlot);
            wire(close, &Tupalbar::closeDialogCancelButtonSlot);
            break;
        case kPopSnapshotList:
        case kPopSnapshotConfirm:
        case kPopRestoreNotice:
        case kPopRestoreWait:
        case kPopLoading:
            dialog->setTitleText(kind == kPopSnapshotList      ? BarTexts::tr("Select Backup")
                                 : kind == kPopSnapshotConfirm ? BarTexts::tr("Message")
                                 : kind == kPopLoading         ? BarTexts::tr("Loading")
                                                               : BarTexts::tr("Restore Desktop"));
            if (kind == kPopSnapshotConfirm) {
                dialog->setIconPixmap(kAlert);
            }
            if (kind == kPopRestoreWait || kind == kPopLoading) {
                ok->hide();
                cancel->hide();
                dialog->setGifMovie(kProgress);
                dialog->setMessageText(
                    kind == kPopLoading
                        ? BarTexts::tr("<font size='4'>Loading backup information, please "
                                       "wait...</font>")
                        : BarTexts::tr(
                              "<font size='4'>Please wait for restoration to complete</font> "
                              "<br><font color=\"#535353\">and then enter the virtual "
                              "desktop.</font>"));
                if (kind == kPopRestoreWait) {
                    close->hide();
                }
            }
            if (kind == kPopRestoreNotice) {
                ok->hide();
                cancel->setText(BarTexts::tr("OK"));
                wire(cancel, &Tupalbar::closeDialogCancelButtonSlot);
            }
            if (kind == kPopSnapshotConfirm) {
                wire(cancel, &Tupalbar::closePopDialog);
            }
            wireSnapshotDialog(dialog, kind);
            if (kind != kPopRestoreWait) {
                wire(close, &Tupalbar::closeDialogCancelButtonSlot);
            }
            break;
        case kPopNetStatus:
            ok->setText(BarTexts::tr("OK"));
            cancel->hide();
            dialog->setTitleText(BarTexts::tr("Status"));
            dialog->setIconPixmap(kNetworkIcon);
            wire(ok, &Tupalbar::closeDialogCancelButtonSlot);
            wire(close, &Tupalbar::closeDialogCancelButtonSlot);
            break;
        case kPopUsb:
            dialog->setTitleText(BarTexts::tr("USB Devices"));
            dialog->addTipLabel(BarTexts::tr("Check Map to redirect USB device"), 30, 58, 400, 20);
            fillUsbDialog(dialog);
            usbDialogOpen_ = true;
            wire(ok, &Tupalbar::usbMapDialogButtonSlot);
            wire(cancel, &Tupalbar::closeUsbDialogButtonSlot);
            wire(close, &Tupalbar::closeUsbDialogButtonSlot);
            break;
        case kPopNetSetting:
            dialog->setTitleText(BarTexts::tr("Network Status"));
            dialog->addTipLabel(BarTexts::tr("Network Status Display Method: "), 36, 64, 400, 30);
            dialog->initRadioGroup();
            wire(cancel, &Tupalbar::closeUsbDialogButtonSlot);
            wire(close, &Tupalbar::closeUsbDialogButtonSlot);
            break;
        case kPopSetDpi:
        case kPopVmLock:
        case kPopVdiToDesktop:
        case kPopVdiToApp:
            dialog->setTitleText(BarTexts::tr("Confirm"));
            dialog->setIconPixmap(kPopAlert);
            cancel->hide();
            close->hide();
            if (kind == kPopSetDpi) {
                dialog->setMessageText(BarTexts::tr("<font size='4'> you want</font><br>") +
                                       BarTexts::tr("<font size='4'>to set dpi.</font>"));
                wire(ok, &Tupalbar::setdpiConfirmButtonSlot);
            } else if (kind == kPopVmLock) {
                dialog->setMessageText(
                    BarTexts::tr("<font size='4'>current vm is locked</font><br>") +
                    BarTexts::tr("<font size='4'>please contact administrator to close lock "
                                 "screen.</font>"));
                wire(ok, &Tupalbar::vmlockConfirmButtonSlot);
            } else {
                dialog->setMessageText(
                    (kind == kPopVdiToDesktop
                         ? BarTexts::tr(
                               "<font size='4'>current desktop is open, if you want to open "
                               "new desktop</font><br>")
                         : BarTexts::tr(
                               "<font size='4'>current desktop is open, if you want to open "
                               "this remote app</font><br>")) +
                    BarTexts::tr("<font size='4'>please close the current desktop first</font>"));
                wire(ok, &Tupalbar::Vdi2OtherRcConfirmButtonSlot);
            }
            break;
        case kPopAppToDesktop:
        case kPopAppToApp:
            dialog->setTitleText(BarTexts::tr("Confirm"));
            dialog->setIconPixmap(kPopAlert);
            ok->setText(BarTexts::tr("Switch"));
            dialog->setMessageText(
                (kind == kPopAppToDesktop
                     ? BarTexts::tr("<font size='4'>Are you sure to close current remoteapp, and "
                                    "switch to new desktop?</font><br><br>")
                     : BarTexts::tr("<font size='4'>Are you sure to close current remoteapp, and "
                                    "switch to new remote app?</font><br><br>")) +
                BarTexts::tr("<font color=\"#535353\">please save your application data before you "
                             "switch! </font>"));
            wire(ok, &Tupalbar::Sbc2OtherRcConfirmButtonSlot);
            wire(cancel, &Tupalbar::Sbc2OtherRcCloseButtonSlot);
            wire(close, &Tupalbar::Sbc2OtherRcCloseButtonSlot);
            break;
        default:
            break;
    }
    dialog->show();
    dialogShown_ = true;
}

void Tupalbar::closePopDialog() {
    dialogShown_ = false;
    if (popDialog_) {
        TupalPopDialog* dialog = popDialog_.data();
        popDialog_.clear();
        dialog->close();
        dialog->deleteLater();
    }
}

void Tupalbar::recreatePopDialog() {
    if (!popDialog_) {
        return;
    }
    // After the screens settle, without holding up the event loop; the kind
    // the bar asked for comes back, also for the kinds that share a face.
    const int kind = popKind_;
    recreateTimer_->disconnect();
    connect(recreateTimer_, &QTimer::timeout, this, [this, kind] {
        if (popDialog_ && popKind_ == kind) {
            initPopDialog(kind);
        }
    });
    recreateTimer_->start(environment_.recreateDelayMs);
}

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
    initPopDialog(kPopRestarting);
}

void Tupalbar::shutDownDialogConfirmButtonSlot() {
    KIMBAL_LOG(LOG_INFO, "poweroff vdesktop begin, vmid:%s\n", settings_.vmid.c_str());
    sendVmidRequest(VmidRequest::kPowerOff, "poweroff_vdesktop");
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

void Tupalbar::closeUsbDialogButtonSlot() {
    closePopDialog();
    usbDialogOpen_ = false;
    KIMBAL_LOG(LOG_INFO, "isInwating= %d\n", isInwating ? 1 : 0);
}

void Tupalbar::waitDialogCancelButtonSlot() {
    closePopDialog();
    terminateSession();
}

}  // namespace kimbal
