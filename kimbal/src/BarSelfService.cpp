// The bar's self-service window: a kind-16 dialog on the bar's screen that
// lives while the page is open and comes and goes with the bar.
#include <syslog.h>

#include "BarLog.h"
#include "Torvin/Redact.h"
#include "Tupalbar.h"

namespace kimbal {

void Tupalbar::createSelfServiceDialog() {
    // The dialog has no parent and is placed on the bar's screen. Its ok and cancel buttons are
    // hidden, so the close button is the only way the bar ends it.
    auto* dialog = new TupalPopDialog(kPopSelfService, screenId_, nullptr);
    selfServiceDialog_ = dialog;
    dialog->okButton()->hide();
    dialog->cancelButton()->hide();
    connect(dialog->closeButton(), &QPushButton::clicked, this,
            &Tupalbar::selfServiceCloseBtnClickSlot);
    // The twfid is masked in the log, but it is passed unmasked to the web view below.
    KIMBAL_LOG(LOG_INFO,
               "<selfservice> m_vdc_ip = %s, m_vdc_port = %s, m_vmid_in_vdc = %s, m_twfid = %s, "
               "m_vmid = %s\n",
               settings_.vdcIp.c_str(), settings_.vdcPort.c_str(), settings_.vmidInVdc.c_str(),
               torvin::MaskSecret(settings_.twfid).c_str(), settings_.vmid.c_str());
    dialog->initSelfServiceWebView(settings_.vdcIp, settings_.vdcPort, settings_.vmidInVdc,
                                   settings_.twfid, settings_.vmid);
    dialog->show();
    // setSelfServiceVisible acts only while this flag is set, so the dialog follows the bar only
    // after it has been created here.
    selfServiceShown_ = true;
}

void Tupalbar::selfServiceCloseBtnClickSlot() {
    // The flag is cleared first, so a later setSelfServiceVisible call does nothing even while
    // deletion is still pending.
    selfServiceShown_ = false;
    if (selfServiceDialog_) {
        selfServiceDialog_->close();
        selfServiceDialog_->deleteLater();
    }
    selfServiceDialog_.clear();
    // On a locked bar, closing the page puts the bar back at its saved position and marks it fully
    // shown.
    if (locked_) {
        move(barX_, barY_);
        barState_ = kShown;
    }
    KIMBAL_LOG(LOG_INFO, "self service system closed\n");
}

void Tupalbar::setSelfServiceVisible(bool visible) {
    if (!selfServiceDialog_ || !selfServiceShown_) {
        return;
    }
    if (visible) {
        // The dialog is raised before it is shown, so it comes back above other windows when the
        // bar reappears.
        selfServiceDialog_->raise();
        selfServiceDialog_->show();
    } else {
        selfServiceDialog_->hide();
    }
}

}  // namespace kimbal
