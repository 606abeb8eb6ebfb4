// pellowd run in the test process on a scripted bus, and helpers that speak
// to it through PeerClient.
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <memory>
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
    return testsupport::ReadFile(root.path() + "/var/log/morvane/root/pellowd.log");
}
inline void MakeFolders(const testsupport::TempRoot& root) {
    root.MakeDir("/run/morvane/hastor");
    root.MakeDir("/var/log/morvane/hastor");
    root.MakeDir("/etc/morvane/hastor");
}

// A connection made by the user uid (its groups dropped), handed back to the
// test; null when it could not be made. The daemon knows it by that uid.
inline std::unique_ptr<PeerClient> ConnectAsUser(uid_t uid, const std::string& path) {
    // One byte with room for one descriptor, the form of both ends of the
    // hand-over.
    struct FdMessage {
        char byte = 0;
        iovec io{&byte, 1};
        char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        FdMessage() {
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
        }
    };
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return nullptr;
    }
    pid_t child = fork();
    if (child < 0) {
        close(pair[0]);
        close(pair[1]);
        return nullptr;
    }
    if (child == 0) {
        close(pair[0]);
        if (!testsupport::BecomeUser(uid)) {
            _exit(1);
        }
        PeerClient peer;
        if (!peer.Connect(path)) {
            _exit(2);
        }
        FdMessage out;
        cmsghdr* cm = CMSG_FIRSTHDR(&out.msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        int fd = peer.fd();
        memcpy(CMSG_DATA(cm), &fd, sizeof(int));
        _exit(sendmsg(pair[1], &out.msg, 0) == 1 ? 0 : 3);
    }
    close(pair[1]);
    FdMessage in;
    ssize_t n = recvmsg(pair[0], &in.msg, MSG_CMSG_CLOEXEC);
    close(pair[0]);
    waitpid(child, nullptr, 0);
    cmsghdr* cm = CMSG_FIRSTHDR(&in.msg);
    if (n != 1 || cm == nullptr) {
        return nullptr;
    }
    int fd = -1;
    memcpy(&fd, CMSG_DATA(cm), sizeof(int));
    return std::unique_ptr<PeerClient>(new PeerClient(fd));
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
