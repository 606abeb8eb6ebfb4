// The corvel test host's sorrel mode: libsorrel loaded after libtorvin, its
// listener record filled by the host, the clipboard peer's channel bytes
// handed to it, and a local clipboard that is either scripted (contents and
// a serial number set by commands) or the X CLIPBOARD selection of a display,
// which the host then owns and reads as a desktop program would.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "HostMode.h"

namespace corvel {

class SorrelMode {
public:
    virtual ~SorrelMode() = default;
    // Binds the exports of the loaded library; null when one is missing.
    // channelPath is the clipboard peer's unix socket.
    static std::unique_ptr<SorrelMode> Create(void* library, const std::string& channelPath,
                                              EventSink events);
    virtual void Register(std::map<std::string, Command>& table) = 0;
    virtual void Shutdown() = 0;
};

}  // namespace corvel
