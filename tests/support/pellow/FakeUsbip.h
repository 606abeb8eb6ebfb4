// A stand-in for the kernel's USB/IP: devices are entries of a table, and
// every call is recorded in order so that tests can check what was undone.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Usbip.h"

namespace pellowtest {

// Every call except req_data is appended to calls as "verb argument", even when it fails. The fail
// flags make bind, attach and unbind return negative values.
class FakeUsbip : public pellow::usbip::Backend {
public:
    // One req_data payload together with its descriptor, copied byte for byte, including zero
    // bytes.
    struct Piece {
        int fd;
        std::string data;
    };
    void AddDevice(const std::string& busid, const usbip_device_info& info) {
        std::lock_guard<std::mutex> lock(mutex);
        devices[busid] = info;
    }
    // Returns -1 for a busid that was never added, and the lookup is still recorded.
    int get_device_info(const char* busid, usbip_device_info* info) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::string("info ") + busid);
        auto it = devices.find(busid);
        if (it == devices.end()) {
            return -1;
        }
        *info = it->second;
        return 0;
    }
    int bind_device(const char* busid) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::string("bind ") + busid);
        return fail_bind ? -19 : 0;
    }
    int attach_device(const char* busid) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::string("attach ") + busid);
        // Success returns next_fd as the descriptor. It never advances, so every attach gets the
        // same number unless a test changes it.
        return fail_attach ? -5 : next_fd;
    }
    // Payloads go to pieces, not to calls, so Calls() lists only control operations.
    int req_data(int fd, const uint8_t* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex);
        pieces.push_back(
            {fd, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))});
        return 0;
    }
    int detach_device(int fd) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("detach " + std::to_string(fd));
        return 0;
    }
    int unbind_device(const char* busid) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::string("unbind ") + busid);
        return fail_unbind ? -16 : 0;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    // The fields are public so tests can set devices and flags directly. The mutex lets the
    // backend's calls come from several threads.
    std::mutex mutex;
    std::map<std::string, usbip_device_info> devices;
    std::vector<std::string> calls;
    std::vector<Piece> pieces;
    int next_fd = 5;
    bool fail_bind = false;
    bool fail_attach = false;
    bool fail_unbind = false;
};

}  // namespace pellowtest
