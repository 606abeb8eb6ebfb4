// The corvel test host's qiro mode: libqiro's five entry points bound by
// their C++ names as corvel binds them, the 664-byte configuration record
// laid out from its published table, and the host callbacks, each written to
// the event file. Every entry point is called from the control socket's
// commands, never from inside a callback.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "HostMode.h"

namespace corvel {

class QiroMode {
public:
    virtual ~QiroMode() = default;
    // Binds the entry points of the loaded library; null when one is missing.
    static std::unique_ptr<QiroMode> Create(void* library, EventSink events);
    virtual void Register(std::map<std::string, Command>& table) = 0;
    virtual void Shutdown() = 0;
};

}  // namespace corvel
