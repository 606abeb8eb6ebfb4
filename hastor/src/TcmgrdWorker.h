// The terminal manager's long connection: one encrypted TCP link to the VDC
// (connect type 1), over which hastor says hello, logs on, sends its client
// name, keeps heartbeats, hands over queued exception reports and answers the
// server's requests for its packed logs or the network-status history. The
// link state goes to corvel as one-line notices; hastor.sock reads the
// settings of the server's hello reply.
#pragma once

#include <netdb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TcmgrdProtocol.h"
#include "Torvin/ECThread.h"
#include "Torvin/VDIConn.h"
#include "Torvin/WakeEvent.h"

class CLongConnTcmgrdWorker : public ECThread {
public:
    // Latency and jitter of the vorn, hedc and 3d links, in this order.
    static constexpr size_t kThresholdCount = 6;
    static constexpr uint16_t kDefaultThresholds[kThresholdCount] = {40, 40, 70, 30, 50, 40};
    // The hello reply carries at most this many bytes after its 16-byte head.
    static constexpr size_t kHelloReplyMaxBody = tccm::kHelloReplyMaxBody;

    // How long the link waits; tests shorten them.
    struct Timing {
        int heartbeatMs = 5000;  // between heartbeats
        int reconnectMs = 500;   // after a failed reconnection
        int headWaitMs = 2000;   // for the next message head in a turn
        int ioSeconds = 2;       // each send, each receive, each handshake step
        int maxMissedTurns = 6;  // heartbeat turns without a reply before the link drops
    };

    CLongConnTcmgrdWorker();
    ~CLongConnTcmgrdWorker() override;

    bool Init() override;
    // Wakes the thread's waits, so that a stop ends the current turn early.
    void Uninit() override;
    void Run() override;

    // Takes the settings of a hello reply (head and body, length bytes): the
    // two flags, and with network detection the thresholds that lie in their
    // ranges (the defaults for the others). False, settings back at their
    // defaults, when the reply is too short or too long for a hello reply.
    bool ReadHelloReply(const uint8_t* reply, size_t length);

    bool IsSupportNetdet() const { return supportNetdet_.load(); }
    bool IsNeedToReportException() const { return needReportException_.load(); }
    uint16_t GetThreshold(size_t index) const;
    bool IsVdcConnected() const { return vdcConnected_.load(); }
    // Stores the link state and tells corvel of a change.
    void SetVdcConnected(bool connected);

    // Makes the link send the client name again in its next turn.
    void SetChangeClientName();
    // Takes (and clears) that request.
    bool TakeChangeClientName() { return needUpdateClientName_.exchange(false); }

    // The time-query link runs while this link is up: started after each
    // connection, stopped before each reconnection. The time-query service
    // sets these; without them the time query is left alone.
    void SetTimeQueryHooks(std::function<bool()> start, std::function<void()> stop);
    void SetTimingForTesting(const Timing& timing);
    // The next hello is again the first after hastor's start.
    static void ResetFirstHelloForTesting();

    // The client name: the value in clientname.conf, or the serial number
    // (then written there).
    static std::string GetClientName(const std::string& serial);
    static bool SetClientName(const std::string& name);

private:
    int ConnectServer();
    int OpenLink();
    void DealWork();
    void CloseLink();
    void ResetHeartbeat();
    // The length when all was sent, 0 when not, -5 without a socket.
    int SendRequest(const std::vector<uint8_t>& message);
    // length, -12 on time-out, -11 on another failure, -5 without a socket.
    int RecvAnswer(uint8_t* buffer, size_t length);
    // A head within the turn's wait: 1 read, 0 nothing came, -1 failure.
    int RecvHead(uint8_t head[tccm::kHeadLength]);
    bool WaitReadable(int timeoutMs);
    bool Pause(int ms);
    // After the stop message: our side ended, the server's answers read until it
    // closes, at most kDrainMs.
    void DrainBeforeClose();
    static constexpr int kDrainMs = 500;
    bool IsTimerToHeartBeatTime();
    bool SendHeartBeat();
    void RecvHeartBeat(const tccm::Head& head);
    // 1 a batch went out, 0 nothing was waiting, -1 the send failed.
    int SendExceptionLog();
    bool SendClientNameReq(uint16_t kind);
    void RecvClientNameReply(const tccm::Head& head, const std::vector<uint8_t>& body);
    void RecvGetLogsCompression(const tccm::Head& head, const std::vector<uint8_t>& body);
    // The file made for a request in a private folder; empty on failure.
    std::string GenLogsCompression(const tccm::FileRequest& request, const std::string& folder);
    bool SendLogsCompression(uint32_t msgid, uint16_t index, const std::string& path);
    bool StartTimeQuery();
    void StopTimeQuery();

    VDSOCK_CONTEXT ctx_;
    struct addrinfo* addresses_ = nullptr;
    std::atomic<bool> supportNetdet_{false};
    std::atomic<bool> needReportException_{false};
    std::atomic<bool> needUpdateClientName_{false};
    std::atomic<bool> vdcConnected_{false};
    std::atomic<uint16_t> thresholds_[kThresholdCount];
    int64_t lastHeartbeatMs_ = 0;
    uint32_t sendHeartBeatId_ = 0;
    uint32_t recvHeartBeatId_ = 0;
    int missedTurns_ = 0;
    std::string serial_;

    std::mutex hooksMutex_;
    std::function<bool()> startTimeQuery_;
    std::function<void()> stopTimeQuery_;
    std::mutex timingMutex_;
    Timing timing_;
    torvin::WakeEvent wake_;

    void ResetSettings();
    Timing GetTiming();
};
