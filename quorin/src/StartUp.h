// quorin's entry sequence, in pieces a test can drive one by one.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

class ECLogHandler;
class MorvaneMessageDialog;
class QTranslator;
namespace torvin {
class SignalWatcher;
}  // namespace torvin

namespace quorin {

// The start address: the argument after the last "-u" that has one.
std::string ParseStartAddress(const std::vector<std::string>& args);

// Reads "Language/lang" from lang_config.ini; loads the Chinese translation
// into translator for "zh_CN", else sets isChineseLanguage to false.
void InitLanguage(QTranslator& translator);

void InitLog();
// The GTK+ style, the interface font and UTF-8 for 8-bit texts.
void InitLook();
// SIGTERM, SIGINT and SIGHUP end the process at once, as by their default
// action, after the socket files quorin serves are removed (on the watcher's
// thread, which starts first in QuorinMain).
bool SetupUnixSignalHandlers(torvin::SignalWatcher& watcher);

// The lock file that keeps a second quorin from starting.
std::string SingleInstanceLockFile();
std::string QuorinSocketPath();
// Asks the running instance to show its window: 0 when sent, else -1.
int NotifyRunningInstance();

// The box of a start that cannot go on: why, in the interface language (a
// name or lock another user holds as QtStart/StartRefusal.h words it), under
// a line that says so.
std::unique_ptr<MorvaneMessageDialog> StartRefusalBox(const QString& why);
// Shows that box and waits until the person closes it; the program's exit
// status then, -1.
int ShowStartRefusal(const QString& why);

// The whole entry sequence; the program's exit status.
int QuorinMain(int argc, char** argv);

}  // namespace quorin
