// hastor's end of the binary link to the local agent (ostrel.sock): frames
// queued by any thread, one I/O step at a time on the link's own thread.
#pragma once

#include <cstdint>
#include <memory>

#include "Torvin/AgentProtocol.h"
#include "Torvin/ECLock.h"
#include "Torvin/ECLoopBuffer.h"
#include "Torvin/ECSocketClient.h"

class CSAgentClientSocket : public ECSocketClient {
public:
    // Called once per whole frame received, in arrival order, on the thread of
    // the I/O step; the payload is valid only during the call.
    typedef void (*Handler)(void* context, uint16_t type, const void* payload, uint32_t length);

    explicit CSAgentClientSocket(long connectTimeoutMs);
    ~CSAgentClientSocket() override;

    // Connects to ostrel.sock once the socket file is known to belong to our
    // own user or root.
    bool Connect() override;

    // Frames one message and queues it; callable from any thread.
    bool SendMsgData(uint16_t type, const void* payload, uint32_t length);
    // One I/O step: waits up to 2 s, sends what is queued and hands every
    // whole received frame to the handler. False when the link failed.
    bool RecvAndSend(void* context, Handler handler);
    // Sends what the socket takes now of the queue, without reading.
    bool SendFromBuffer();

    bool IsInited() const { return inited_; }

private:
    bool RecvToBuffer(void* context, Handler handler);

    bool inited_ = false;
    std::unique_ptr<ECLoopBuffer> mSendBuff;
    ECLock mSendLock;                  // guards mSendBuff
    torvin::AgentFrameReader mReader;  // bytes received, cut into frames
};
