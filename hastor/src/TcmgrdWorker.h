// The terminal manager's long connection, as far as hastor.sock reads it: the
// settings of the server's hello reply (network detection with its six
// thresholds, whether exception reports are wanted), the connected flag and
// the request to send the client name again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class CLongConnTcmgrdWorker {
public:
    // Latency and jitter of the vorn, hedc and 3d links, in this order.
    static constexpr size_t kThresholdCount = 6;
    static constexpr uint16_t kDefaultThresholds[kThresholdCount] = {40, 40, 70, 30, 50, 40};
    // The hello reply carries at most this many bytes after its 16-byte head.
    static constexpr size_t kHelloReplyMaxBody = 46;

    CLongConnTcmgrdWorker();

    // Takes the settings of a hello reply (head and body, length bytes): the
    // two flags, and with network detection the thresholds that lie in their
    // ranges (the defaults for the others). False, settings back at their
    // defaults, when the reply is too short or too long for a hello reply.
    bool ReadHelloReply(const uint8_t* reply, size_t length);

    bool IsSupportNetdet() const { return supportNetdet_.load(); }
    bool IsNeedToReportException() const { return needReportException_.load(); }
    uint16_t GetThreshold(size_t index) const;
    bool IsVdcConnected() const { return vdcConnected_.load(); }

    // Makes the link send the client name again in its next turn.
    void SetChangeClientName();
    // Takes (and clears) that request.
    bool TakeChangeClientName() { return needUpdateClientName_.exchange(false); }

private:
    void ResetSettings();

    std::atomic<bool> supportNetdet_{false};
    std::atomic<bool> needReportException_{false};
    std::atomic<bool> needUpdateClientName_{false};
    std::atomic<bool> vdcConnected_{false};
    std::atomic<uint16_t> thresholds_[kThresholdCount];
};
