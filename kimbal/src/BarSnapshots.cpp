// Restoring the desktop to a snapshot: the list from hastor, the choice and
// its typed confirmation, the order, the status polls, and the session end
// that makes the user reconnect to the restored machine.
#include <syslog.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>

#include "BarLog.h"
#include "BarTexts.h"
#include "BarMenu.h"
#include "Torvin/Paths.h"
#include "Tupalbar.h"

namespace kimbal {

void Tupalbar::initSnapshots() {
    // m_delay is set even when snapshots are off. Returning early leaves no worker, so every later
    // queued work item is silently dropped.
    m_delay = environment_.restorePollDelaySec;
    if (!settings_.snapshot) {
        return;
    }
    snatshotThread_.reset(new SnatshotThread(
        hastorSocket_,
        [this](SNATSHOT_WORK_TYPE kind, const std::string& reply) {
            // The worker calls this from its own thread; the reply is moved to the GUI thread
            // before any bar state is touched.
            QPointer<Tupalbar> self(this);
            QMetaObject::invokeMethod(
                this,
                [self, kind, reply] {
                    // Replies that arrive after the bar is gone or while it is quitting are
                    // dropped.
                    if (!self || self->quitting_) {
                        return;
                    }
                    // Any kind other than kGetList and kRecover is treated as a status reply.
                    if (kind == kGetList) {
                        self->recvSnatshotList(reply);
                    } else if (kind == kRecover) {
                        self->recvRecoverResult(reply);
                    } else {
                        self->recvRecoverStatus(reply);
                    }
                },
                Qt::QueuedConnection);
        },
        environment_.snapshotReplyWaitMs));
    // A restore ordered before this bar started may still be running.
    queueRecoverStatusWork(0);
}

void Tupalbar::queueSnapshotListWork(int delaySec) {
    queueSnapshotWork(kGetList, delaySec);
}

void Tupalbar::queueRecoverStatusWork(int delaySec) {
    queueSnapshotWork(kQueryStatus, delaySec);
}

void Tupalbar::queueSnapshotWork(int kind, int delaySec) {
    // Without snapshots no worker runs and nothing is ever asked.
    if (snatshotThread_) {
        SnatshotWork work;
        work.kind = static_cast<SNATSHOT_WORK_TYPE>(kind);
        work.delaySec = delaySec;
        snatshotThread_->addSnatshotWork(work);
    }
}

// The flag is stored even when there is no menu. Entries are found by object name, and a missing
// one is skipped.
void Tupalbar::setRestoreEntriesEnabled(bool enabled) {
    restoreEntriesEnabled_ = enabled;
    if (!menuList_) {
        return;
    }
    for (const char* name : {"Restore", "Power Off", "Reset"}) {
        if (auto* entry = menuList_->findChild<TupalBarButton*>(name)) {
            entry->setEnabled(enabled);
        }
    }
}

void Tupalbar::recoverButtonClickSlot() {
    KIMBAL_LOG(LOG_INFO, "recoverButtonClickSlot\n");
    // The flag records that the user asked for the list, so the reply opens the list dialog; the
    // loading dialog covers the wait.
    m_isShowSnatshot = true;
    initPopDialog(kPopLoading);
    queueSnapshotListWork(0);
}

void Tupalbar::recvSnatshotList(const std::string& reply) {
    std::string message;
    // The list is parsed even when nobody asked to see it, so snapshots_ and the saved copy stay
    // current.
    int result = initSnatshotList(reply, &snapshots_, &m_choosedSnatshotId, &message);
    snapMessage_ = QString::fromStdString(message);
    if (result == 0) {
        printSnatShotListToFile(reply, torvin::paths::Shared(morvane::shared::kBarSnapshotList));
    }
    KIMBAL_LOG(LOG_INFO, "init ret = %d, m_isShowSnatshot = %d\n", result, m_isShowSnatshot);
    if (!m_isShowSnatshot) {
        return;
    }
    m_isShowSnatshot = false;
    if (result == 0) {
        initPopDialog(kPopSnapshotList);
        return;
    }
    // -7 gets the parsing-timeout text. Any other failure gets the loading-timeout text.
    snapMessage_ =
        result == -7
            ? BarTexts::tr("Data parsing timed out. Please contact the network administrator.")
            : BarTexts::tr("Data loading timeout. Please contact the network administrator.");
    initPopDialog(kPopRestoreNotice);
}

void Tupalbar::snatshopDialogNextButtonSlot() {
    KIMBAL_LOG(LOG_INFO, "snatshopDialogNextButtonSlot\n");
    TupalPopDialog* dialog = popDialog_.data();
    m_choosedSnatshotId = dialog != nullptr ? dialog->getChoosedSnatshotId() : std::string();
    // With no row chosen, Next simply closes the dialog.
    if (m_choosedSnatshotId.empty()) {
        closePopDialog();
        return;
    }
    KIMBAL_LOG(LOG_INFO, "m_choosedSnatshotId = %s\n", m_choosedSnatshotId.c_str());
    initPopDialog(kPopSnapshotConfirm);
}

void Tupalbar::snatshopDialogCancelButtonSlot() {
    m_choosedSnatshotId.clear();
    closePopDialog();
}

void Tupalbar::snatshopDialogCheckTextSlot() {
    TupalPopDialog* dialog = popDialog_.data();
    if (dialog == nullptr || dialog->lineEdit() == nullptr) {
        return;
    }
    // The text is compared in lower case, so "OK", "Ok" and "ok" all enable the button. The edit
    // accepts only two characters.
    dialog->okButton()->setEnabled(dialog->lineEdit()->text().toLower() == "ok");
}

void Tupalbar::snatshopDialogConfirmButtonSlot() {
    toRecoverSnatshot(0);
    initPopDialog(kPopRestoreWait);
}

void Tupalbar::toRecoverSnatshot(int delaySec) {
    SnatshotWork work;
    work.kind = kRecover;
    work.delaySec = delaySec;
    bool found = false;
    // The chosen id is looked up in the last list received; on a match, the node's fields go out
    // with the order.
    for (const auto& node : snapshots_) {
        if (node.snapid == m_choosedSnatshotId) {
            work.node = node;
            found = true;
            break;
        }
    }
    if (!found) {
        // An id the current list does not hold (the test hook, or a changed list): the
        // snapshot's name and type are unknown, so it is ordered by its id with cmd "1".
        work.node.snapid = m_choosedSnatshotId;
    }
    // Without a worker nothing is marked, so no flag file or disabled entry can be left behind.
    if (!snatshotThread_) {
        return;
    }
    // The flag file, the recovering state and the disabled entries are set up before the order is
    // queued. orderPending_ must be true before the order goes out so that earlier status replies
    // are ignored until the result arrives.
    createRecoverFlagFile(recoverFlagPath());
    m_isRecoving = true;
    setRestoreEntriesEnabled(false);
    orderPending_ = true;
    snatshotThread_->addSnatshotWork(work);
}

void Tupalbar::recvRecoverResult(const std::string& reply) {
    std::string message;
    // The order's result has arrived, so status replies count from now on.
    orderPending_ = false;
    KIMBAL_LOG(LOG_INFO, "[%s]is recover =%d \n", "recvRecoverResult", m_isRecoving);
    int result = parseRecoverResult(reply, &message);
    snapMessage_.clear();
    if (result == 0) {
        // A successful order allows 3 status replies, the first asked at once and the rest m_delay
        // seconds apart, and ends the session if the restore is still running after them.
        pollCount_ = 3;
        m_isNeedExit = true;
        m_delay = environment_.restorePollDelaySec;
        queueRecoverStatusWork(0);
        return;
    }
    // -9 adds hastor's own message to the text. -8 means a timeout, and any other failure is
    // reported as a connection error.
    if (result == -9) {
        snapMessage_ = BarTexts::tr(
                           "The restoration operation has not been performed. Please "
                           "contact the network administrator.") +
                       QString::fromStdString(message);
    } else if (result == -8) {
        snapMessage_ = BarTexts::tr(
            "Restoration operation cannot be performed due to connection "
            "timeout. Please contact the network administrator.");
    } else {
        snapMessage_ = BarTexts::tr(
            "The restoration operation is not performed due to network "
            "connection error. Please contact the network administrator.");
    }
    // Failure undoes everything toRecoverSnatshot set up and shows the notice dialog with the
    // chosen text.
    destroyRecoverFlagFile(recoverFlagPath());
    m_isRecoving = false;
    isInwating = false;
    setRestoreEntriesEnabled(true);
    initPopDialog(kPopRestoreNotice);
}

void Tupalbar::recvRecoverStatus(const std::string& reply) {
    if (orderPending_) {
        // Asked before the order (the start-up query, or polls of an earlier
        // restore): taken as this restore's outcome it would end the session
        // or give the menu entries back while the order is still on its way.
        KIMBAL_LOG(LOG_INFO, "status reply of a query sent before the restore order; ignored\n");
        return;
    }
    std::string message;
    int status = parseRecoverStatus(reply, &message);
    if (!message.empty()) {
        snapMessage_ = QString::fromStdString(message);
    }
    // For example, after a successful order pollCount_ is 3. The first running reply leaves 2 and
    // polls again, the second leaves 1, and the third reaches 0 and, with m_isNeedExit set, ends
    // the session.
    if (status == 0) {
        --pollCount_;
        KIMBAL_LOG(LOG_INFO, "recovering! left count = %d , m_isNeedExit = %d\n", pollCount_,
                   m_isNeedExit);
        if (pollCount_ > 0) {
            queueRecoverStatusWork(m_delay);
        } else if (m_isNeedExit) {
            // Still running after the last poll: the flag file stays for the next session.
            terminateSession();
            closePopDialog();
        } else {
            isInwating = false;
            setRestoreEntriesEnabled(true);
        }
        return;
    }
    KIMBAL_LOG(LOG_INFO, "status =  %d , m_isRecoving = %d\n", status, m_isRecoving);
    // Any status other than 0 ends the wait: the flag file is removed and the entries come back
    // before the status is examined further.
    destroyRecoverFlagFile(recoverFlagPath());
    isInwating = false;
    setRestoreEntriesEnabled(true);
    // 5 gets the timeout text and 4 the connection-error text. 2 gets the not-performed text
    // followed by hastor's message.
    if (status == 5 || status == 4 || status == 2) {
        snapMessage_ =
            status == 5 ? BarTexts::tr(
                              "Failed to get restoration status due to network connection "
                              "timeout. Please contact the network administrator.")
            : status == 4 ? BarTexts::tr(
                                "Failed to get restoration status due to network connection error. "
                                "Please contact the network administrator.")
                          : BarTexts::tr(
                                "The restoration operation has not been performed. Please contact "
                                "the network administrator.") +
                                QString::fromStdString(message);
        initPopDialog(kPopRestoreNotice);
        return;
    }
    // m_isRecoving is set only by an order from this bar. Otherwise, for example on the start-up
    // query, a finished restore only clears the flag file. After a restore of its own, the bar
    // asks for the desktop to start and ends the session so the user reconnects.
    if (m_isRecoving) {
        m_isRecoving = false;
        sendStartVdesktopMsg();
        terminateSession();
        closePopDialog();
    }
}

}  // namespace kimbal

namespace kimbal {

void Tupalbar::wireSnapshotDialog(TupalPopDialog* dialog, int kind) {
    // The list dialog fills its table from snapshots_, which holds the last list received.
    if (kind == kPopSnapshotList) {
        dialog->initSnatshotTable(snapshots_, 40, 80, 494, 196);
        connect(dialog->okButton(), &QPushButton::clicked, this,
                &Tupalbar::snatshopDialogNextButtonSlot);
        connect(dialog->cancelButton(), &QPushButton::clicked, this,
                &Tupalbar::snatshopDialogCancelButtonSlot);
    } else if (kind == kPopSnapshotConfirm) {
        QString when;
        // The time shown is that of the chosen snapshot; if the id is not in the list, the date
        // stays empty.
        for (const auto& node : snapshots_) {
            if (node.snapid == m_choosedSnatshotId) {
                when = QDateTime::fromSecsSinceEpoch(node.snaptime).toString("yyyy-MM-dd hh:mm:ss");
            }
        }
        dialog->setMessageText(
            BarTexts::tr("<font size='4'>Are you sure that you want to restore the system to the "
                         "state at the time point <br> (%1)?</font><br><br>"
                         "<font color=\"#535353\">After restoration operation, all the changes to "
                         "local drive (C:) made after that time point will get lost.</font>"
                         "<br><br><font size='4'>Enter \"<font color = red>OK</font>\" to confirm "
                         "operation</font><br>")
                .arg(when));
        // OK starts disabled and is enabled only by snatshopDialogCheckTextSlot when the
        // two-letter confirmation is typed.
        dialog->initNormalLineEdit();
        dialog->lineEdit()->setMaxLength(2);
        dialog->okButton()->setEnabled(false);
        connect(dialog->lineEdit(), &QLineEdit::textChanged, this,
                &Tupalbar::snatshopDialogCheckTextSlot);
        connect(dialog->okButton(), &QPushButton::clicked, this,
                &Tupalbar::snatshopDialogConfirmButtonSlot);
    } else if (kind == kPopRestoreNotice) {
        // The notice is escaped as HTML, so text from hastor is shown as it stands rather than
        // read as markup.
        dialog->setMessageText(snapMessage_.toHtmlEscaped());
    }
}

}  // namespace kimbal
