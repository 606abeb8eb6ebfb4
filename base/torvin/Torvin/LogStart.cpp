#include "Torvin/LogStart.h"

#include "Torvin/Paths.h"

namespace torvin {

ECLogHandler& StartLog(const char* fileName, int level, LogSinkSetter handTo,
                       const std::function<void()>& opened) {
    static ECLogHandler handler;
    handler.ECLogInit(paths::Log(fileName).c_str());
    if (opened) {
        opened();
    }
    handler.setLogLevel(level);
    if (handTo != nullptr) {
        handTo(LogV);
    }
    return handler;
}

}  // namespace torvin
