// A small RDP client for the tests, on the stock FreeRDP client library: it
// joins the private static channels, reassembles what arrives on them from
// chunks, draws into a software surface and runs its event loop on a thread.
#pragma once

#include <freerdp/freerdp.h>
#include <freerdp/svc.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace lomacytest {

class RdpTestClient {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;
        int width = 320;
        int height = 200;
        bool clipboard = true;
        std::vector<std::string> channels = {"MvS2Cvc", "MvC2Svc", "MvPrS2C", "MvDUSB"};
        std::string username = "tester";
        std::string password = "secret";
        // Called on the settings before the connection.
        std::function<void(rdpSettings*)> tune;
        // Loads channel plug-ins of the client under test before the test's own.
        std::function<bool(rdpContext*)> loadChannels;
    };

    RdpTestClient() = default;
    ~RdpTestClient() { Disconnect(); }
    RdpTestClient(const RdpTestClient&) = delete;
    RdpTestClient& operator=(const RdpTestClient&) = delete;

    // Connects and starts the event thread; false when the connection failed.
    bool Connect(const Options& options);
    void Disconnect();
    // The connection's end was seen by the event thread.
    bool Ended() const { return ended_; }
    UINT32 LastError() const { return lastError_; }

    // Whole messages received on a channel, and how many chunks carried them.
    std::vector<std::string> Messages(const std::string& channel) const;
    int Chunks(const std::string& channel) const;
    // Writes one message on a channel (the library cuts it into chunks).
    bool Send(const std::string& channel, const std::string& bytes);
    // The drawn pixel as 0xAARRGGBB; 0 outside the surface.
    uint32_t Pixel(int x, int y) const;
    rdpContext* context() const { return context_; }

    // Channel plumbing, public for the C callbacks.
    struct Channel {
        RdpTestClient* owner = nullptr;
        std::string name;
        void* initHandle = nullptr;
        DWORD openHandle = 0;
        bool open = false;
        std::string partial;
        CHANNEL_ENTRY_POINTS_FREERDP_EX entryPoints{};
    };
    void OnChunk(Channel* channel, const void* data, UINT32 size, UINT32 total, UINT32 flags);
    std::vector<Channel*> channels_;
    Options options_;
    mutable std::mutex mutex_;

private:
    void Loop();

    rdpContext* context_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<UINT32> lastError_{0};
    std::map<std::string, std::vector<std::string>> messages_;
    std::map<std::string, int> chunks_;
};

// Certificate and RSA key of the RDP test server, made once per test run:
// their PEM texts, which each server started gets in its own folder.
const testsupport::PemPair& MadeServerKeys();

// The RDP test server as a child process on a free loopback port.
class RdpPeerProcess {
public:
    RdpPeerProcess() = default;
    ~RdpPeerProcess() { Stop(); }
    // Starts with a script text (may be empty) in the folder dir; waits until
    // it listens.
    bool Start(const std::string& dir, const std::string& script);
    void Stop();
    int port() const { return port_; }
    // The record's lines so far, and a wait until `count` lines contain every text of `texts`.
    std::vector<std::string> Record() const;
    std::vector<std::string> Lines(const std::string& text) const;
    bool WaitFor(const std::string& text, size_t count = 1, int timeoutMs = 30000) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string record_;
};

}  // namespace lomacytest
