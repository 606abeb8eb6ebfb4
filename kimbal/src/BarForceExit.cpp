// The exit shortcut corvel reports: the session ends at once, or only after
// the password that policy.conf prescribes when the bar keeps the session.
#include <syslog.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "BarLog.h"
#include "BarTexts.h"
#include "Torvin/Paths.h"
#include "Tupalbar.h"

namespace kimbal {

void Tupalbar::forceExitRequest() {
    if (!settings_.hide) {
        terminateSession();
        return;
    }
    // Read afresh each time, so a changed rule takes effect at the next request.
    const std::string path = torvin::paths::Etc("policy.conf");
    if (ReadForceExitPolicy(path, getuid(), &exitPolicy_) != PolicyRead::kRead ||
        !exitPolicy_.requirePassword) {
        terminateSession();
        return;
    }
    initPopDialog(kPopPassword);
}

void Tupalbar::passwdDialogConfirmButtonSlot() {
    TupalPopDialog* dialog = popDialog_.data();
    if (dialog == nullptr || dialog->lineEdit() == nullptr) {
        return;
    }
    const std::string typed = dialog->lineEdit()->text().toUtf8().toStdString();
    if (ForceExitPasswordMatches(exitPolicy_.digest, typed)) {
        passwordFailures_ = 0;
        closePopDialog();
        terminateSession();
        return;
    }
    ++passwordFailures_;
    KIMBAL_LOG(LOG_WARNING, "wrong exit password, %d in a row\n", passwordFailures_);
    dialog->setMessageText(BarTexts::tr("The password is incorrect."));
    // Guessing gets slower with every miss; the failures count across dialogs.
    QPointer<TupalBarButton> ok = dialog->okButton();
    ok->setEnabled(false);
    QTimer::singleShot(ForceExitRetryDelayMs(passwordFailures_, environment_.passwordRetryDelayMs),
                       this, [ok] {
                           if (ok) {
                               ok->setEnabled(true);
                           }
                       });
}

}  // namespace kimbal
