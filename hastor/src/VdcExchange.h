// One connection to the VDC as hastor's requests use it (the VDC link, the
// SSL VPN connection): every send and receive waits in rounds of 400 ms within
// the VDC I/O time-out and stops when the cancel flag is raised; a step that
// does not complete is logged in the same words by every request:
// "write timeout, <step>" / "recv timeout, <step>", the step's cancel text,
// or "write fail, <step>" / "recv fail, <step>", each with the result and errno.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Torvin/VDIConn.h"

struct VdcStep {
    const char* name;
    const char* cancelText;
    const char* timeoutText = nullptr;  // in place of "recv timeout, <name>"
};

// The opening of a connection.
constexpr VdcStep kVdcClientHello{"chello", "send data cancel, quit"};
constexpr VdcStep kVdcServerHello{"shello", "recv data cancel, quit"};
constexpr VdcStep kVdcClientAck{"cack", "send data cancel, quit"};
// The requests and their replies.
constexpr VdcStep kVdcRequest{"msg", "send data was cancel, quit"};
constexpr VdcStep kVdcReplyHead{"sh", "recv head cancel, quit", "recv fail, sh,timeout"};
constexpr VdcStep kVdcReplyBody{"pdata", "recv data was cancel, quit"};
constexpr VdcStep kVdcAppReply{"recvbuf", "recv data cancel, quit"};

// Connects to the VDC at host and port: cancellable (a cancel flag given)
// with the non-blocking helpers, else with the blocking ones. The socket, or
// -1, -2 (time-out) or -3 (cancelled), logged.
int VdcConnect(const std::string& host, int port, int timeout, const std::atomic<int32_t>* cancel);

class VdcExchange : public VdRecordIo {
public:
    // A null cancel flag is never raised.
    VdcExchange(int fd, int timeout, const std::atomic<int32_t>* cancel)
        : fd_(fd), timeout_(timeout), cancel_(cancel) {}

    // 0 when all length bytes were sent; else -1, -2 (time-out) or -3
    // (cancelled), logged.
    int Send(const VdcStep& step, const void* data, int length);
    // 0 when all length bytes arrived; else -1, -2 or -3, logged. With
    // received, a peer that closed early is no failure: *received holds the
    // count that arrived.
    int Receive(const VdcStep& step, void* buffer, int length, int* received = nullptr);

    // The opening (vdRunOpening) with the steps above.
    int Send(Step step, const unsigned char* data, size_t length) override;
    int Receive(Step step, unsigned char* buffer, size_t length) override;

private:
    int Result(const VdcStep& step, bool sending, int ret, int length);

    int fd_;
    int timeout_;
    const std::atomic<int32_t>* cancel_;
};
