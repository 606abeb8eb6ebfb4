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
#include "pellow/PellowPeer.h"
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
                // A break made before the loop has started would be lost: a
                // zero-time event waits for the loop and breaks it there.
                const timeval now{0, 0};
                event_base_once(
                    base_, -1, EV_TIMEOUT,
                    [](evutil_socket_t, short, void* base) {
                        event_base_loopbreak(static_cast<event_base*>(base));
                    },
                    base_.load(), &now);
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

}  // namespace pellowtest
