// pelgrim's key sign-in window, seen from the agent: started while a key
// sign-in runs, and told its outcome ("auth_finish") over pelgrim.sock.
#pragma once

#include <atomic>
#include <string>

#include "Torvin/LocalSocket.h"

class AuthProgressClient {
public:
    static constexpr int kConnectTries = 100;
    static constexpr int kConnectIntervalMs = 600;
    static constexpr size_t kMaxMessage = 1024;  // a message this long is refused

    AuthProgressClient() = default;
    AuthProgressClient(const AuthProgressClient&) = delete;
    AuthProgressClient& operator=(const AuthProgressClient&) = delete;

    // Starts pelgrim with its key sign-in window (no wait).
    void ShowUpdate(const std::string& address, const std::string& port);
    // Connects to pelgrim.sock, trying again while pelgrim is still starting.
    bool ConnectPelgrim();
    // Writes one message as it stands, connecting first when needed.
    bool SendMessage(const std::string& text);
    // One JSON-RPC notification whose params hold the integer "status".
    void NotifyUpdateProcess(const std::string& method, int status);
    // "auth_finish" with status 1 or 0, then disconnects.
    void DismissProgress(bool passed);

    bool IsConnected() const { return connection_.IsOpen(); }
    // The connection tries and the pause after each (tests shorten them).
    void SetConnectTries(int tries, int intervalMs);
    // Ends the connection tries early (the agent stops).
    void Cancel() { cancelled_ = true; }

private:
    torvin::LocalConnection connection_;
    int tries_ = kConnectTries;
    int intervalMs_ = kConnectIntervalMs;
    std::atomic<bool> cancelled_{false};
};
