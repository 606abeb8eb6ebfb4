// The time-query link: a plain TCP connection to the VDC's HTTPS port, opened
// with the link's record exchange in a fixed form, over which the client
// reports every cycle that its session is alive and the VDC answers with the
// session's state and pushes broadcasts, logouts, new session ids and its
// clock. One thread; it reconnects after every failed exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Torvin/ECThread.h"
#include "Torvin/WakeEvent.h"
#include "TimeQryProtocol.h"

class TimeQry : public ECThread {
public:
    TimeQry();
    ~TimeQry() override;

    // Raises the update flag when a session is active; true.
    bool Init() override;
    // Ends every wait of the thread at once.
    void Uninit() override;
    void Run() override;

    void SetUpdateFlag(bool on) { update_ = on; }
    bool IsServerLogout() const { return serverLogout_.load(); }
    int32_t GetStatus() const { return status_.load(); }
    uint64_t GetFluxUp() const { return fluxUp_.load(); }
    uint64_t GetFluxDown() const { return fluxDown_.load(); }

    // Tests: the pause between cycles (500 ms), before a reconnect (1000 ms)
    // and of the VDC-time delivery retries (1000 ms), and every transfer's
    // deadline in seconds (10).
    void SetTimingForTesting(int cycleMs, int reconnectMs, int retryMs, int ioSeconds);

private:
    bool ConnectServer();
    bool HandShakeServer();
    bool SendAndRecvMsg(uint32_t type);
    bool ProcessServerMsg(const AckqHead& head, const std::string& payload);
    void Process();
    void ProcessShutDown();
    bool ProcessNewSession(const std::string& newId);
    void LogoutOldSession(const std::string& oldId, const std::string& newId);
    void CloseSocket();
    // Waits ms, or until Uninit; false when the thread is being stopped.
    bool Pause(int ms);

    std::string host_;
    int port_ = -1;
    std::string sessionId_;
    int fd_ = -1;
    std::atomic<int32_t> cancel_{0};
    torvin::WakeEvent stopWake_;  // signalled by Uninit
    std::atomic<bool> update_{false};
    std::atomic<bool> serverLogout_{false};
    std::atomic<int32_t> status_{0};
    std::atomic<uint64_t> fluxUp_{0};
    std::atomic<uint64_t> fluxDown_{0};
    std::atomic<int> cycleMs_{500};
    std::atomic<int> reconnectMs_{1000};
    std::atomic<int> retryMs_{1000};
    std::atomic<int> ioSeconds_{10};
};
