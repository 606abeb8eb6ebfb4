/*
 * Turns each outgoing message into a frame and queues it in a growable loop buffer guarded by
 * mSendLock, so any thread may call SendMsgData. The link thread's RecvAndSend waits for the
 * socket to be ready. It drains that queue through SendFromBuffer and reads through RecvToBuffer.
 * Received bytes build up in mReader, and each whole frame goes to the caller's handler. Nothing
 * is sent or received unless the constructor finished every step and set inited_.
 */
#include "AgentClientSocket.h"

#include <algorithm>
#include <new>
#include <vector>

#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

namespace {

// Both the starting capacity of the send queue and the size of the stack chunk each read takes.
constexpr long kBufferSize = 65536;
// How long one I/O step waits for readiness before it returns with nothing done.
constexpr long kWaitMs = 2000;

// Holds an ECLock for a scope.
class LockGuard {
public:
    // Every return path in the send methods releases mSendLock through the destructor.
    explicit LockGuard(ECLock& lock) : lock_(lock) { lock_.Lock(); }
    ~LockGuard() { lock_.Unlock(); }

private:
    ECLock& lock_;
};

}  // namespace

CSAgentClientSocket::CSAgentClientSocket(long connectTimeoutMs)
    : ECSocketClient(torvin::paths::Shared(morvane::shared::kOstrelSocket), false,
                     connectTimeoutMs),
      mReader(torvin::AgentHead::kAgent) {
    // With nothrow new, a failed allocation leaves mSendBuff null and inited_ false, so the send
    // and step methods refuse to run instead of dereferencing it.
    mSendBuff.reset(new (std::nothrow) ECLoopBuffer(kBufferSize));
    if (!mSendBuff) {
        MV_LOGE("sendBuff new failed.");
        return;
    }
    if (!mSendLock.IsInited()) {
        MV_LOGE("sendLock new failed.");
        return;
    }
    if (!mSendBuff->Init()) {
        MV_LOGE("CSAgentClientSocket sendBuff init failed.");
        return;
    }
    inited_ = true;
}

CSAgentClientSocket::~CSAgentClientSocket() {}

bool CSAgentClientSocket::Connect() {
    if (!ECSocketClient::Connect()) {
        return false;
    }
    // The link carries the session id: only an agent of our own user or root
    // is told anything.
    if (!torvin::CheckServerOwner(GetSocket(), mAddress)) {
        // A server of the wrong owner leaves no open socket behind, and the caller sees the same
        // false as for a failed connect.
        Close();
        return false;
    }
    return true;
}

bool CSAgentClientSocket::SendMsgData(uint16_t type, const void* payload, uint32_t length) {
    if (!inited_) {
        MV_LOGE("sock client inited failed");
        return false;
    }
    std::vector<uint8_t> frame;
    if (!torvin::BuildAgentFrame(torvin::AgentHead::kClient, type, payload, length, frame)) {
        MV_LOGE("CSAgentClientSocket sendData invalide param.");
        return false;
    }
    long size = static_cast<long>(frame.size());
    LockGuard lock(mSendLock);
    if (mSendBuff->FreeSize() < size) {
        // New capacity is the old size plus the larger of the frame and the old size, so free
        // space grows by at least the frame. With 65536 bytes and a 100000-byte frame this is
        // 165536; with a 1000-byte frame it is 131072.
        long capacity = mSendBuff->Size() + std::max(size, mSendBuff->Size());
        if (!mSendBuff->Resize(capacity)) {
            MV_LOGE("CSAgentClientSocket mSendBuff resize to size:%ld failed.", capacity);
            return false;
        }
        MV_LOGI("CSAgentClientSocket mSendBuff is full resize to:%ld.", capacity);
    }
    long put = mSendBuff->Put(frame.data(), size);
    if (put != size) {
        MV_LOGE("CSAgentClientSocket mSendBuff Put data error Put in %ld, return %ld.", size, put);
        return false;
    }
    return true;
}

bool CSAgentClientSocket::SendFromBuffer() {
    if (!inited_) {
        return false;
    }
    LockGuard lock(mSendLock);
    // Each pass sends the one span that GetRPtr reports, so a queue that spans more than one
    // region takes several passes.
    while (mSendBuff->DataSize() > 0) {
        long span = 0;
        char* data = mSendBuff->GetRPtr(span);
        if (data == nullptr || span <= 0) {
            break;
        }
        ssize_t sent =
            SendData(reinterpret_cast<unsigned char*>(data), static_cast<size_t>(span), 30000);
        if (sent < 0) {
            MV_LOGE("CSAgentClientSocket send data failed.");
            return false;
        }
        // Only the bytes actually sent leave the queue, so after a partial send the remainder
        // stays first, in order.
        mSendBuff->Erase(sent);
        if (sent < span) {
            break;  // the socket takes no more now: the rest waits for the next step
        }
    }
    return true;
}

bool CSAgentClientSocket::RecvToBuffer(void* context, Handler handler) {
    // 64 KiB on the stack each call, which is one read at most.
    unsigned char chunk[kBufferSize];
    ssize_t got = RecvData(chunk, sizeof(chunk), 30000);
    if (got < 0) {
        MV_LOGE("CSAgentClientSocket recv data failed.");
        return false;
    }
    // Bytes of a frame not yet complete stay in mReader until later reads finish it.
    mReader.Feed(chunk, static_cast<size_t>(got));
    torvin::AgentFrame frame;
    for (;;) {
        torvin::AgentFrameReader::Result result = mReader.Next(frame);
        // Whatever is left over stays buffered, and the step counts as a success.
        if (result == torvin::AgentFrameReader::Result::kNeedMore) {
            return true;
        }
        if (result == torvin::AgentFrameReader::Result::kBadFrame) {
            MV_LOGE("CSAgentClientSocket sock client invalid header.");
            return false;
        }
        // With no handler, frames are still taken out of the reader and dropped.
        if (handler != nullptr) {
            handler(context, frame.type, frame.payload.data(),
                    static_cast<uint32_t>(frame.payload.size()));
        }
    }
}

bool CSAgentClientSocket::RecvAndSend(void* context, Handler handler) {
    if (!inited_) {
        MV_LOGE("sock client inited failed");
        return false;
    }
    bool queued;
    {
        // Read under the lock because other threads may be queuing at the same moment.
        LockGuard lock(mSendLock);
        queued = mSendBuff->DataSize() > 0;
    }
    // Writability is asked for only when something is queued; an always-writable socket would
    // otherwise end every wait at once.
    int mode = queued ? kCheckBoth : kCheckRead;
    int ready = CheckRWable(mode, kWaitMs);
    if (ready == kError) {
        MV_LOGE("sock client select failed, iRet:%d state:%u.", ready, mode);
        return false;
    }
    if (ready == kNotReady) {
        return true;
    }
    // Sending comes before receiving within one step.
    if (ready == kWritable || ready == kReadWritable) {
        if (!SendFromBuffer()) {
            MV_LOGE("sock client send failed");
            return false;
        }
    }
    if (ready == kReadable || ready == kReadWritable) {
        if (!RecvToBuffer(context, handler)) {
            MV_LOGE("sock client recv failed");
            return false;
        }
    }
    return true;
}
