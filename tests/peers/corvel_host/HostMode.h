// What the corvel test host's library modes share: the event file's writer,
// the sink a mode writes its events to, the control commands it registers,
// and binding a library's export by name (a missing one is an event).
#pragma once

#include <dlfcn.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <type_traits>

namespace corvel {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using EventSink = std::function<void(const char* event, const std::function<void(Writer&)>& more)>;
using Command = std::function<void(const rapidjson::Value&, Writer&)>;

template <typename T>
bool BindExport(void* library, const char* name, T& function, const EventSink& events) {
    function = reinterpret_cast<std::remove_reference_t<T>>(dlsym(library, name));
    if (function == nullptr) {
        events("missing", [&](Writer& w) {
            w.Key("symbol");
            w.String(name);
        });
    }
    return function != nullptr;
}

}  // namespace corvel
