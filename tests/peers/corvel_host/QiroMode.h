// The corvel test host's qiro mode: libqiro's five entry points bound by
// their C++ names as corvel binds them, the 664-byte configuration record
// laid out from its published table, and the host callbacks, each written to
// the event file. Every entry point is called from the control socket's
// commands, never from inside a callback.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace corvel {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using EventSink = std::function<void(const char* event, const std::function<void(Writer&)>& more)>;
using Command = std::function<void(const rapidjson::Value&, Writer&)>;

class QiroMode {
public:
    virtual ~QiroMode() = default;
    // Binds the entry points of the loaded library; null when one is missing.
    static std::unique_ptr<QiroMode> Create(void* library, EventSink events);
    virtual void Register(std::map<std::string, Command>& table) = 0;
    virtual void Shutdown() = 0;
};

}  // namespace corvel
