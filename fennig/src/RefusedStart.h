// A start of the tray that cannot go on: its single-instance lock cannot be
// taken, as another user's folder or file stands in its place or the lock
// file cannot be opened. Told as the suite's other programs tell it
// (QtStart/StartRefusal.h), under the tray's own lead line.
#pragma once

#include <QString>

#include <string>

namespace torvin {
class FileLock;
}  // namespace torvin

namespace fennig {

// The lead line of the tray's refusal box, in the interface language.
QString StartRefusalLead();
// The lock at lockPath was refused (lock.failure() is not empty): why goes
// to the log and to the program that started fennig (its start report) at
// once, then a box says it in the interface language until the person closes
// it or a stop signal ends the event loop. The exit status, 1.
int RefuseStart(const std::string& lockPath, const torvin::FileLock& lock);

}  // namespace fennig
