// A stand-in of corvel, the desktop-session program, for the tests of the
// libraries it loads. It loads them in corvel's order (what a library binds
// from its host first, globally where names resolve across libraries), takes
// one JSON command a line per exported function on a control socket of its
// own, and writes every load, log record and callback it sees as one JSON
// line to an event file that the tests wait on.
//
// Usage: corvel_host --control SOCKET --events FILE --vorn LIB [--qiro LIB]
//                    [--crypto SONAME] [--sorrel LIB --sorrel-channel SOCKET]
// libvistrel is not loaded yet: its mode waits for the camera device exports.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "HostRecords.h"
#include "SorrelMode.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The event file: one JSON object a line, flushed at once.
class EventFile {
public:
    bool Open(const std::string& path) {
        file_ = fopen(path.c_str(), "ae");
        return file_ != nullptr;
    }
    void Write(const std::function<void(Writer&)>& fill) {
        rapidjson::StringBuffer buffer;
        Writer writer(buffer);
        writer.StartObject();
        fill(writer);
        writer.EndObject();
        std::lock_guard<std::mutex> lock(mutex_);
        fprintf(file_, "%s\n", buffer.GetString());
        fflush(file_);
    }

private:
    std::mutex mutex_;
    FILE* file_ = nullptr;
};

EventFile g_events;

void Event(const char* event, const std::function<void(Writer&)>& more = nullptr) {
    g_events.Write([&](Writer& w) {
        w.Key("event");
        w.String(event);
        if (more) {
            more(w);
        }
    });
}

void VornLog(int32_t level, const char* format, va_list args) {
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    Event("log", [&](Writer& w) {
        w.Key("library");
        w.String("vorn");
        w.Key("level");
        w.Int(level);
        w.Key("text");
        w.String(text);
    });
}

void* Load(const char* library, const std::string& path, int flags) {
    void* handle = dlopen(path.c_str(), flags);
    const char* error = handle == nullptr ? dlerror() : nullptr;
    Event("loaded", [&](Writer& w) {
        w.Key("library");
        w.String(library);
        w.Key("ok");
        w.Bool(handle != nullptr);
        w.Key("global");
        w.Bool((flags & RTLD_GLOBAL) != 0);
        if (error != nullptr) {
            w.Key("error");
            w.String(error);
        }
    });
    return handle;
}

template <typename T>
bool Bind(void* library, const char* name, T& function) {
    function = reinterpret_cast<T>(dlsym(library, name));
    if (function == nullptr) {
        Event("missing", [&](Writer& w) {
            w.Key("symbol");
            w.String(name);
        });
    }
    return function != nullptr;
}

bool BindVorn(void* lib, corvel::VornApi& api) {
    bool ok = true;
    ok &= Bind(lib, "vorn_transport_init", api.transport_init);
    ok &= Bind(lib, "vorn_transport_connect", api.transport_connect);
    ok &= Bind(lib, "vorn_transport_connect_pre", api.transport_connect_pre);
    ok &= Bind(lib, "vorn_transport_check_recvable", api.transport_check_recvable);
    ok &= Bind(lib, "vorn_transport_send", api.transport_send);
    ok &= Bind(lib, "vorn_transport_recv", api.transport_recv);
    ok &= Bind(lib, "vorn_transport_get_data_len", api.transport_get_data_len);
    ok &= Bind(lib, "vorn_transport_get_fd", api.transport_get_fd);
    ok &= Bind(lib, "vorn_transport_get_current_mode", api.transport_get_current_mode);
    ok &= Bind(lib, "vorn_transport_get_current_protocol_type",
               api.transport_get_current_protocol_type);
    ok &= Bind(lib, "vorn_transport_get_local_port", api.transport_get_local_port);
    ok &= Bind(lib, "vorn_transport_disconnect", api.transport_disconnect);
    ok &= Bind(lib, "vorn_transport_deinit", api.transport_deinit);
    ok &= Bind(lib, "vorn_transport_set_no_delay", api.transport_set_no_delay);
    ok &= Bind(lib, "vorn_transport_set_blocking", api.transport_set_blocking);
    ok &= Bind(lib, "vorn_transport_select", api.transport_select);
    ok &= Bind(lib, "vorn_transport_sock_connect", api.transport_sock_connect);
    ok &= Bind(lib, "vorn_transport_sock_send", api.transport_sock_send);
    ok &= Bind(lib, "vorn_transport_sock_recv", api.transport_sock_recv);
    ok &= Bind(lib, "vorn_transport_log_set", api.transport_log_set);
    ok &= Bind(lib, "vorn_crypto_new", api.crypto_new);
    ok &= Bind(lib, "vorn_crypto_init", api.crypto_init);
    ok &= Bind(lib, "vorn_crypto_write", api.crypto_write);
    ok &= Bind(lib, "vorn_crypto_writev", api.crypto_writev);
    ok &= Bind(lib, "vorn_crypto_read", api.crypto_read);
    ok &= Bind(lib, "vorn_crypto_destroy", api.crypto_destroy);
    ok &= Bind(lib, "get_algorithm_name", api.algorithm_name);
    return ok;
}

// Where a record layer's bytes come from and go to.
struct Channel {
    corvel::VornApi* api = nullptr;
    void* transport = nullptr;  // live: a connected transport handle
    std::string recorded;       // recorded: the bytes of a file, in pieces
    size_t piece = 0;
    bool gap = false;  // a "nothing now" answer between two pieces
    std::string sent;  // recorded: what the layer sent

    static int32_t Send(void* opaque, const void* data, uint32_t len, int32_t) {
        auto* self = static_cast<Channel*>(opaque);
        if (self->transport != nullptr) {
            return self->api->transport_send(self->transport, data, len, 0);
        }
        self->sent.append(static_cast<const char*>(data), len);
        return static_cast<int32_t>(len);
    }
    static int32_t Recv(void* opaque, void* buff, uint32_t len, int32_t) {
        auto* self = static_cast<Channel*>(opaque);
        if (self->transport != nullptr) {
            return self->api->transport_recv(self->transport, buff, len, 10);
        }
        if (self->recorded.empty()) {
            return -1;
        }
        if (self->gap) {
            self->gap = false;
            return 0;
        }
        size_t n = std::min<size_t>({len, self->piece, self->recorded.size()});
        memcpy(buff, self->recorded.data(), n);
        self->recorded.erase(0, n);
        self->gap = true;
        return static_cast<int32_t>(n);
    }
};

struct Records {
    void* instance = nullptr;
    std::unique_ptr<Channel> channel;
};

class Host {
public:
    explicit Host(corvel::VornApi& vorn) : vorn_(vorn) { BuildTable(); }

    // Answers one command; the reply is one JSON object.
    std::string Handle(const std::string& text, bool* quit) {
        rapidjson::Document request;
        rapidjson::StringBuffer buffer;
        Writer reply(buffer);
        reply.StartObject();
        if (request.Parse(text.c_str()).HasParseError() || !request.IsObject() ||
            !request.HasMember("call") || !request["call"].IsString()) {
            reply.Key("error");
            reply.String("bad command");
        } else {
            std::string call = request["call"].GetString();
            Event("call", [&](Writer& w) {
                w.Key("call");
                w.String(call.c_str());
            });
            auto it = table_.find(call);
            if (call == "quit") {
                *quit = true;
                reply.Key("result");
                reply.Int(0);
            } else if (it == table_.end()) {
                reply.Key("error");
                reply.String("unknown call");
            } else {
                it->second(request, reply);
            }
        }
        reply.EndObject();
        return buffer.GetString();
    }

    std::map<std::string, corvel::Command>& Table() { return table_; }

    void Shutdown() {
        for (auto& entry : records_) {
            vorn_.crypto_destroy(entry.second.instance);
        }
        for (auto& entry : transports_) {
            vorn_.transport_deinit(entry.second);
        }
    }

private:
    using Command = std::function<void(const rapidjson::Value&, Writer&)>;

    static int64_t Int(const rapidjson::Value& v, const char* key, int64_t fallback = 0) {
        return v.HasMember(key) && v[key].IsInt64() ? v[key].GetInt64() : fallback;
    }
    static std::string Str(const rapidjson::Value& v, const char* key) {
        return v.HasMember(key) && v[key].IsString() ? v[key].GetString() : "";
    }
    static void Result(Writer& w, int64_t result) {
        w.Key("result");
        w.Int64(result);
    }
    void* Transport(const rapidjson::Value& v) {
        auto it = transports_.find(static_cast<int>(Int(v, "handle", -1)));
        return it != transports_.end() ? it->second : nullptr;
    }
    Records* RecordLayer(const rapidjson::Value& v) {
        auto it = records_.find(static_cast<int>(Int(v, "handle", -1)));
        return it != records_.end() ? &it->second : nullptr;
    }

    static corvel::LinkCfg LinkFrom(const rapidjson::Value& v) {
        corvel::LinkCfg cfg{};
        cfg.protocol_type = static_cast<uint32_t>(Int(v, "protocol_type"));
        cfg.sdt_opt_flag = static_cast<uint8_t>(Int(v, "sdt_opt_flag"));
        cfg.sdt_v2_enable = static_cast<uint8_t>(Int(v, "sdt_v2_enable"));
        cfg.sdt_mss = static_cast<int32_t>(Int(v, "sdt_mss"));
        cfg.link_mode = static_cast<uint32_t>(Int(v, "link_mode"));
        cfg.connect_timeout = static_cast<uint32_t>(Int(v, "connect_timeout"));
        cfg.direct_sdt_enable = static_cast<uint8_t>(Int(v, "direct_sdt_enable"));
        cfg.ad_sdt_enable = static_cast<uint8_t>(Int(v, "ad_sdt_enable"));
        return cfg;
    }

    void BuildTable() {
        table_["vorn_transport_log_set"] = [this](const rapidjson::Value& v, Writer& w) {
            vorn_.transport_log_set(
                static_cast<int32_t>(Int(v, "level", 1)),
                v.HasMember("callback") && v["callback"].IsFalse() ? nullptr : VornLog);
            Result(w, 0);
        };
        table_["vorn_transport_init"] = [this](const rapidjson::Value& v, Writer& w) {
            corvel::AdProxyCfg ad{};
            bool withAd = v.HasMember("ad") && v["ad"].IsObject();
            if (withAd) {
                snprintf(ad.host, sizeof(ad.host), "%s", Str(v["ad"], "host").c_str());
                ad.port = static_cast<uint32_t>(Int(v["ad"], "port"));
                snprintf(ad.host_v6, sizeof(ad.host_v6), "%s", Str(v["ad"], "host_v6").c_str());
                ad.port_v6 = static_cast<uint32_t>(Int(v["ad"], "port_v6"));
            }
            corvel::VdcProxyCfg vdc{};
            bool withVdc = v.HasMember("vdc") && v["vdc"].IsObject();
            if (withVdc) {
                snprintf(vdc.proxy_host, sizeof(vdc.proxy_host), "%s",
                         Str(v["vdc"], "proxy_host").c_str());
                vdc.proxy_port = static_cast<uint32_t>(Int(v["vdc"], "proxy_port"));
            }
            void* handle = vorn_.transport_init(withVdc ? &vdc : nullptr, withAd ? &ad : nullptr);
            int id = handle != nullptr ? ++next_ : -1;
            if (handle != nullptr) {
                transports_[id] = handle;
            }
            Result(w, id);
        };
        table_["vorn_transport_connect_pre"] = [this](const rapidjson::Value& v, Writer& w) {
            corvel::LinkCfg cfg = LinkFrom(v);
            uint32_t types[7];
            uint32_t count = vorn_.transport_connect_pre(&cfg, types, 7);
            Result(w, count);
            w.Key("types");
            w.StartArray();
            for (uint32_t i = 0; i < count; ++i) {
                w.Uint(types[i]);
            }
            w.EndArray();
        };
        table_["vorn_transport_connect"] = [this](const rapidjson::Value& v, Writer& w) {
            corvel::LinkCfg cfg = LinkFrom(v);
            std::string host = Str(v, "host");
            Result(w, vorn_.transport_connect(Transport(v), &cfg, host.c_str(),
                                              static_cast<uint32_t>(Int(v, "port"))));
        };
        auto getter = [this](auto function) {
            return [this, function](const rapidjson::Value& v, Writer& w) {
                Result(w, static_cast<int64_t>((vorn_.*function)(Transport(v))));
            };
        };
        table_["vorn_transport_get_fd"] = getter(&corvel::VornApi::transport_get_fd);
        table_["vorn_transport_get_current_mode"] =
            getter(&corvel::VornApi::transport_get_current_mode);
        table_["vorn_transport_get_current_protocol_type"] =
            getter(&corvel::VornApi::transport_get_current_protocol_type);
        table_["vorn_transport_get_local_port"] =
            getter(&corvel::VornApi::transport_get_local_port);
        table_["vorn_transport_get_data_len"] = getter(&corvel::VornApi::transport_get_data_len);
        table_["vorn_transport_check_recvable"] = [this](const rapidjson::Value& v, Writer& w) {
            Result(w, vorn_.transport_check_recvable(Transport(v),
                                                     static_cast<uint32_t>(Int(v, "timeout"))));
        };
        table_["vorn_transport_send"] = [this](const rapidjson::Value& v, Writer& w) {
            std::string data = testsupport::BytesOfHex(Str(v, "data_hex"));
            Result(w, vorn_.transport_send(Transport(v), data.data(), data.size(),
                                           static_cast<uint32_t>(Int(v, "timeout"))));
        };
        table_["vorn_transport_recv"] = [this](const rapidjson::Value& v, Writer& w) {
            std::string buffer(static_cast<size_t>(Int(v, "length", 1)), '\0');
            int32_t got = vorn_.transport_recv(Transport(v), &buffer[0], buffer.size(),
                                               static_cast<uint32_t>(Int(v, "timeout")));
            Result(w, got);
            w.Key("data_hex");
            w.String(testsupport::HexText(buffer.substr(0, got > 0 ? got : 0)).c_str());
        };
        table_["vorn_transport_set_blocking"] = [this](const rapidjson::Value& v, Writer& w) {
            Result(w, vorn_.transport_set_blocking(static_cast<int32_t>(Int(v, "fd", -1)),
                                                   static_cast<int32_t>(Int(v, "flag"))));
        };
        table_["vorn_transport_set_no_delay"] = [this](const rapidjson::Value& v, Writer& w) {
            Result(w, vorn_.transport_set_no_delay(static_cast<int32_t>(Int(v, "fd", -1)),
                                                   static_cast<int32_t>(Int(v, "flag"))));
        };
        table_["vorn_transport_disconnect"] = [this](const rapidjson::Value& v, Writer& w) {
            vorn_.transport_disconnect(Transport(v));
            Result(w, 0);
        };
        table_["vorn_transport_deinit"] = [this](const rapidjson::Value& v, Writer& w) {
            void* transport = Transport(v);
            transports_.erase(static_cast<int>(Int(v, "handle", -1)));
            vorn_.transport_deinit(transport);
            Result(w, 0);
        };
        table_["vorn_transport_sock_connect"] = [this](const rapidjson::Value& v, Writer& w) {
            std::string host = Str(v, "host");
            int32_t fd = vorn_.transport_sock_connect(v.HasMember("host") ? host.c_str() : nullptr,
                                                      static_cast<uint32_t>(Int(v, "port")),
                                                      static_cast<uint32_t>(Int(v, "timeout")));
            if (fd >= 0) {
                close(fd);
            }
            Result(w, fd >= 0 ? 0 : -1);
        };
        table_["get_algorithm_name"] = [this](const rapidjson::Value& v, Writer& w) {
            Result(w, 0);
            w.Key("name");
            w.String(vorn_.algorithm_name(static_cast<uint32_t>(Int(v, "method"))));
        };
        table_["vorn_crypto_new"] = [this](const rapidjson::Value& v, Writer& w) {
            corvel::SettingInfo settings{};
            settings.enc_method = static_cast<uint32_t>(Int(v, "method"));
            std::string a = testsupport::BytesOfHex(Str(v, "key_a"));
            std::string b = testsupport::BytesOfHex(Str(v, "key_b"));
            memcpy(settings.key_material_a, a.data(), std::min(a.size(), size_t{32}));
            memcpy(settings.key_material_b, b.data(), std::min(b.size(), size_t{32}));
            Records records;
            records.channel = std::make_unique<Channel>();
            records.channel->api = &vorn_;
            if (v.HasMember("transport")) {
                auto it = transports_.find(static_cast<int>(Int(v, "transport", -1)));
                records.channel->transport = it != transports_.end() ? it->second : nullptr;
            } else {
                std::ifstream in(Str(v, "file"), std::ios::binary);
                std::stringstream all;
                all << in.rdbuf();
                records.channel->recorded = all.str();
                records.channel->piece = static_cast<size_t>(Int(v, "piece", 1 << 20));
            }
            corvel::SockBase base{records.channel.get(), Channel::Send, Channel::Recv, nullptr};
            records.instance = vorn_.crypto_new(&settings, &base);
            if (records.instance == nullptr || vorn_.crypto_init(records.instance) != 0) {
                vorn_.crypto_destroy(records.instance);
                Result(w, -1);
                return;
            }
            int id = ++next_;
            records_[id] = std::move(records);
            Result(w, id);
        };
        table_["vorn_crypto_write"] = [this](const rapidjson::Value& v, Writer& w) {
            Records* records = RecordLayer(v);
            std::string data = testsupport::BytesOfHex(Str(v, "data_hex"));
            Result(w, records != nullptr
                          ? vorn_.crypto_write(records->instance, data.data(), data.size())
                          : -1);
        };
        // Reads one record's bytes: repeats the read while it answers 0 and
        // the data waits, up to wait_ms, as corvel's stream thread does.
        table_["vorn_crypto_read"] = [this](const rapidjson::Value& v, Writer& w) {
            Records* records = RecordLayer(v);
            std::string buffer(static_cast<size_t>(Int(v, "length", 65536)), '\0');
            int32_t got = -1;
            auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(Int(v, "wait_ms", 10000));
            while (records != nullptr) {
                got = vorn_.crypto_read(records->instance, &buffer[0], buffer.size());
                if (got != 0 || std::chrono::steady_clock::now() > deadline) {
                    break;
                }
                if (records->channel->transport != nullptr) {
                    vorn_.transport_check_recvable(records->channel->transport, 100);
                }
            }
            Result(w, got);
            w.Key("data_hex");
            w.String(testsupport::HexText(buffer.substr(0, got > 0 ? got : 0)).c_str());
        };
        table_["vorn_crypto_destroy"] = [this](const rapidjson::Value& v, Writer& w) {
            Records* records = RecordLayer(v);
            if (records != nullptr) {
                vorn_.crypto_destroy(records->instance);
                records_.erase(static_cast<int>(Int(v, "handle", -1)));
            }
            Result(w, 0);
        };
    }

    corvel::VornApi& vorn_;
    std::map<std::string, Command> table_;
    std::map<int, void*> transports_;
    std::map<int, Records> records_;
    int next_ = 0;
};

std::string Option(int argc, char** argv, const std::string& name, const char* fallback = "") {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) {
            return argv[i + 1];
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string control = Option(argc, argv, "--control");
    const std::string events = Option(argc, argv, "--events");
    const std::string vornPath = Option(argc, argv, "--vorn");
    const std::string qiroPath = Option(argc, argv, "--qiro");
    if (control.empty() || events.empty() || vornPath.empty() || !g_events.Open(events)) {
        fprintf(stderr, "usage: corvel_host --control SOCKET --events FILE --vorn LIB\n");
        return 2;
    }
    // corvel's order: what libvorn binds from its host first, then libvorn
    // globally (libqiro takes its transport functions from the process), then
    // the plug-in.
    if (Load("crypto", Option(argc, argv, "--crypto", "libcrypto.so.3"), RTLD_NOW | RTLD_GLOBAL) ==
        nullptr) {
        return 1;
    }
    void* vornLib = Load("vorn", vornPath, RTLD_NOW | RTLD_GLOBAL);
    corvel::VornApi vorn{};
    if (vornLib == nullptr || !BindVorn(vornLib, vorn)) {
        return 1;
    }
    if (!qiroPath.empty() && Load("qiro", qiroPath, RTLD_NOW | RTLD_LOCAL) == nullptr) {
        return 1;
    }
    vorn.transport_log_set(0, VornLog);
    // libsorrel comes after libtorvin, which this host links, as in corvel.
    std::unique_ptr<corvel::SorrelMode> sorrel;
    const std::string sorrelPath = Option(argc, argv, "--sorrel");
    if (!sorrelPath.empty()) {
        void* sorrelLib = Load("sorrel", sorrelPath, RTLD_NOW | RTLD_LOCAL);
        if (sorrelLib == nullptr) {
            return 1;
        }
        sorrel = corvel::SorrelMode::Create(
            sorrelLib, Option(argc, argv, "--sorrel-channel"),
            [](const char* event, const auto& more) { Event(event, more); });
        if (!sorrel) {
            return 1;
        }
    }

    torvin::LocalListener listener;
    if (!listener.Listen(control)) {
        return 1;
    }
    Event("ready");
    Host host(vorn);
    if (sorrel) {
        sorrel->Register(host.Table());
    }
    bool quit = false;
    while (!quit) {
        torvin::LocalConnection connection;
        if (listener.Accept(connection, 1000) != torvin::SocketStatus::kOk) {
            continue;
        }
        std::string message;
        while (!quit && connection.ReadJson(message) == torvin::SocketStatus::kOk) {
            if (!connection.SendAll(host.Handle(message, &quit) + "\n")) {
                break;
            }
        }
    }
    if (sorrel) {
        sorrel->Shutdown();
    }
    host.Shutdown();
    listener.Close();
    unlink(control.c_str());
    Event("stopped");
    return 0;
}
