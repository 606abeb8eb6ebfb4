// The corvel test host's sorrel mode: libsorrel loaded after libtorvin, its
// listener record filled by the host, the clipboard peer's channel bytes
// handed to it, and a local clipboard that is either scripted (contents and
// a serial number set by commands) or the X CLIPBOARD selection of a display,
// which the host then owns and reads as a desktop program would.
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
