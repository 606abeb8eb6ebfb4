// pellowd run in the test process on a scripted bus, and helpers that speak
// to it through PeerClient.
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeUsbSource.h"
#include "PellowPeer.h"
#include "PellowdMain.h"
#include "TestSupport.h"

namespace pellowtest {

inline std::string SocketPath(const testsupport::TempRoot& root) {
    return root.path() + "/run/morvane/hastor/vdi_pellowd.sock";
}
inline std::string DaemonLog(const testsupport::TempRoot& root) {
    return testsupport::ReadFile(root.path() + "/var/log/morvane/hastor/pellowd.log");
}
inline void MakeFolders(const testsupport::TempRoot& root) {
    root.MakeDir("/run/morvane/hastor");
    root.MakeDir("/var/log/morvane/hastor");
    root.MakeDir("/etc/morvane/hastor");
}

class RunningDaemon {
public:
    RunningDaemon(pellow::UsbSource& source, pellow::DaemonOptions options = {}) {
        std::promise<void> ready;
        auto started = ready.get_future();
        options.started = [this, &ready](event_base* base, pellow::Server*) {
            base_ = base;
            ready.set_value();
        };
        thread_ = std::thread([this, &source, options] {
            result_ = pellow::pellowd_main(source, options);
            if (base_ == nullptr) {
                failed_ = true;
            }
        });
        while (started.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (failed_) {
                break;
            }
        }
    }
    ~RunningDaemon() { Stop(); }
    int Stop() {
        if (thread_.joinable()) {
            if (base_ != nullptr) {
                event_base_loopbreak(base_);
            }
            thread_.join();
        }
        return result_;
    }
    bool started() const { return base_ != nullptr; }

private:
    std::thread thread_;
    std::atomic<event_base*> base_{nullptr};
    std::atomic<bool> failed_{false};
    std::atomic<int> result_{-2};
};

struct ChannelSpec {
    uint64_t id;
    uint64_t speeds;
    bool has_mapped = false;
    uint64_t mapped = 0;
};

inline std::string RedirConnectBody(const std::string& id, const std::vector<ChannelSpec>& channels,
                                    const std::vector<std::pair<unsigned, unsigned>>& white) {
    std::string body = "{\"id\":\"" + id + "\",\"type\":0,\"channels\":[";
    for (size_t i = 0; i < channels.size(); ++i) {
        body += (i ? "," : "") + std::string("{\"id\":") + std::to_string(channels[i].id) +
                ",\"redir_protocol_type\":1,\"usb_speed_support\":" +
                std::to_string(channels[i].speeds);
        if (channels[i].has_mapped) {
            body += ",\"mapped_device_id\":" + std::to_string(channels[i].mapped);
        }
        body += "}";
    }
    body += "],\"policies\":{\"white_list\":[";
    for (size_t i = 0; i < white.size(); ++i) {
        body += (i ? "," : "") + std::string("{\"vid\":") + std::to_string(white[i].first) +
                ",\"pid\":" + std::to_string(white[i].second) + ",\"desc\":\"d\"}";
    }
    return body + "],\"black_list\":[]}}";
}

inline std::string MapControlBody(uint64_t device, const std::string& session, bool map) {
    return "{\"device_id\":" + std::to_string(device) + ",\"session_id\":\"" + session +
           "\",\"map\":" + (map ? "true" : "false") + "}";
}

inline std::string RedirResultBody(uint64_t device, int status) {
    return "{\"device_id\":" + std::to_string(device) + ",\"status\":" + std::to_string(status) +
           "}";
}

// Connects and declares a session; true when the daemon answered status 0.
inline bool Declare(PeerClient& peer, const std::string& path, const std::string& body) {
    if (!peer.Connect(path) || !peer.Send(0, body)) {
        return false;
    }
    Frame frame;
    return peer.Receive(frame) && frame.opcode == 1 && frame.body == "{\"status\":0}";
}

inline std::string MapInfo(PeerClient& map) {
    Frame frame;
    if (!map.Send(500, "{}")) {
        return "";
    }
    while (map.Receive(frame)) {
        if (frame.opcode == 501) {
            return frame.body;
        }
    }
    return "";
}

// The device's map status in the daemon's map information, -1 when absent.
inline int MapStatus(PeerClient& map, uint64_t device) {
    rapidjson::Document document;
    document.Parse(MapInfo(map).c_str());
    if (!document.IsObject() || !document.HasMember("devices")) {
        return -2;
    }
    for (auto& entry : document["devices"].GetArray()) {
        if (entry["id"].GetUint64() == device) {
            return entry["map_status"].GetInt();
        }
    }
    return -1;
}

inline std::string RedirControl(uint64_t device, uint64_t channel, bool redir) {
    return "{\"device_id\":" + std::to_string(device) +
           ",\"channel_id\":" + std::to_string(channel) +
           ",\"redir\":" + (redir ? "true" : "false") + "}";
}

}  // namespace pellowtest
