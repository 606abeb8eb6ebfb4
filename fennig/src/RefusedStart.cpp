/*
 * Handles a tray start whose single-instance lock was refused. It logs the lock's failure and
 * reports it through the start report, then shows a blocking box with the tray's lead line and the
 * lock holder, and returns exit status 1.
 */
#include "RefusedStart.h"

#include <QCoreApplication>

#include "QtStart/StartRefusal.h"
#include "Torvin/FileLock.h"
#include "Torvin/LogFile.h"
#include "Torvin/StartReport.h"

namespace fennig {

QString StartRefusalLead() {
    return QCoreApplication::translate("SystemTray", "The tray agent cannot start now:");
}

int RefuseStart(const std::string& lockPath, const torvin::FileLock& lock) {
    MV_LOGE("%s: fennig ends", lock.failure().c_str());
    // Reported before the box: however fennig ends then, hastor learns why.
    torvin::ReportStartFailure(lock.failure());
    MV_LOGI("start refused: the box waits to be closed");
    qtstart::ShowStartRefusal(StartRefusalLead(),
                              qtstart::LockRefusalText(lockPath, lock.holder()));
    return 1;
}

}  // namespace fennig
