// The UDM heartbeat: in UDM mode hastor keeps its session at the UDM server
// alive with a keep-alive request at the server's interval, and ends the
// client (through the tray) when no VDC has been signed in to for the
// server's session time-out.
#pragma once

#include <atomic>
#include <string>

#include "Torvin/ECThread.h"
#include "Torvin/WakeEvent.h"

class UDMHeartBeat : public ECThread {
public:
    static constexpr int kDefaultInterval = 60;
    static constexpr int kDefaultLogoutTimeout = 3600;

    UDMHeartBeat();
    bool Init() override;
    // Wakes the one-second pauses, so that a stop ends them at once.
    void Uninit() override;
    void Run() override;

    // Reads interval and time-out from the server: 0, or -1 on failure.
    int GetIntervalConfig();
    void SendHeartBeatToUDM();

    int GetInterval() const { return interval_.load(); }
    int GetLogoutTimeout() const { return logoutTimeout_.load(); }
    // Tests: how long one second of the pauses lasts.
    static void SetSecondMsForTesting(int ms);

    // The interval and time-out of a configuration reply: 0 when both were
    // read; -1 when the reply does not parse or lacks one (the values read
    // before the missing one are kept).
    static int ParseIntervalConfig(const std::string& xml, int& interval, int& timeout);

private:
    // One GET of a portal page with the session's cookie; false on failure (logged).
    bool Get(const char* page, std::string& out) const;
    // One second of pause; false when the thread is being stopped.
    bool PauseOneSecond();

    std::string host_;
    int port_ = 443;
    std::string sessionId_;
    std::atomic<int> interval_{kDefaultInterval};
    std::atomic<int> logoutTimeout_{kDefaultLogoutTimeout};
    int noVdcSeconds_ = 0;
    torvin::WakeEvent wake_;
};
