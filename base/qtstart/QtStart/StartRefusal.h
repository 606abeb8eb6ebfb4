// Why a program of the suite cannot start, told to the person who started it
// in the interface language: the words every program shares for a name or a
// single-instance lock that another user holds, and a plain box that shows
// them until it is closed. Each program gives its own lead line ("The login
// client cannot start now:") and may show the text in a box of its own face.
//
// The texts are in the "StartRefusal" context: each program that uses them
// carries them in its own translation (scripts/translations.sh extracts this
// folder with the program's sources).
#pragma once

#include <QString>

#include <memory>
#include <string>

class QMessageBox;
namespace torvin {
struct HeldName;
}  // namespace torvin

namespace qtstart {

// held in the interface language: only the path and the holder's name stay
// as the system gives them.
QString HeldNameText(const torvin::HeldName& held);
// Why the single-instance lock at path could not be taken (holder: whose
// folder or file stands in its place, torvin::FileLock::holder()): holder as
// HeldNameText tells it, or that the lock file cannot be opened. The
// system's own reason is for the log.
QString LockRefusalText(const std::string& path, const torvin::HeldName& holder);
// What a refusal box says: the program's lead line, why below it.
QString StartRefusalText(const QString& lead, const QString& why);

// The plain refusal box: StartRefusalText as plain text, one OK, above other
// windows.
std::unique_ptr<QMessageBox> StartRefusalBox(const QString& lead, const QString& why);
// Shows that box and runs the event loop until the person closes it (or
// until something else ends the loop, a stop signal say); the loop's exit
// code.
int ShowStartRefusal(const QString& lead, const QString& why);

}  // namespace qtstart
