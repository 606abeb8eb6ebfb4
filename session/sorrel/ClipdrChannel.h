// The clipboard channel: frames payloads for the host's virtual channel,
// slices large ones (stop-and-wait), acknowledges and reassembles what
// arrives, answers pings, and reports outcomes and received payloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "ClipdrCommon/ClipdrInterface.h"
#include "ClipdrCommon/ClipdrLocks.h"
#include "ClipdrCommon/ClipdrLoop.h"

// Channel message types.
enum ChannelMessageType : uint32_t {
    CHANNEL_PING = 0,
    CHANNEL_ACK = 1,
    CHANNEL_SLICEDATA = 2,
    CHANNEL_USERDATA = 3,
};

// The head of every channel message: type, mask, size of what follows.
constexpr uint32_t kChannelHeadSize = 12;
// A payload up to this size travels whole; a longer one in slices of it.
constexpr uint32_t kChannelSliceSize = 263168;
// Bounds on what the remote side may make this side hold: the length of one
// reassembled payload, and how many reassemblies are open at once.
constexpr uint32_t kMaxReassemblySize = 64u * 1024 * 1024;
constexpr size_t kMaxOpenReassemblies = 8;
// Refused payloads whose remaining slices are still expected (acknowledged
// and dropped as they come).
constexpr size_t kMaxRefusedReassemblies = 64;

namespace CLIPDR {

class CChannelDvcBase : public IChannel, public CClipdrLoop {
public:
    CChannelDvcBase();
    ~CChannelDvcBase() override;

    uint32_t Init() override;
    uint32_t UnInit() override;
    uint32_t WaitThreadExit() override;
    uint32_t Connect() override;
    uint32_t Disconnect() override;
    uint32_t Send(uint32_t size, const void* data, IChannelNotify* notify, void* userPtr) override;
    uint32_t SetReciveNotify(IChannelNotify* notify, void* userPtr) override;
    uint32_t ReleaseNotifyData(ChannnelNotifyData* data) override;
    std::vector<void*> WithdrawSendNotify(IChannelNotify* notify) override;

    void printStatus() override;
    // The host type of the data request in progress, written by the operation.
    void SetRequestType(uint32_t type) { mRequestType.store(type); }

    // One message received on the virtual channel (its bytes are freed by the
    // caller). Runs on the channel thread.
    void HandleMsgDvcReciveData(uint32_t count, const uint8_t* bytes);

protected:
    void HandleMessage(ChannelMsgSt* message) override;
    // Hands one framed message to the host; 0 when sent.
    virtual uint32_t SendDataInner(const uint8_t* message, uint32_t length);

private:
    // A synchronous sender's wait: owned by the sender, registered by
    // pointer; stored is set under the wait object's mutex.
    struct SyncHandle {
        CWaitCondition handle;
        ChannnelNotifyData data;
        bool stored;
    };
    struct AsyncNotify {
        IChannelNotify* notify;
        void* userPtr;
    };
    struct SendSliceStore {
        uint32_t allSize;
        uint32_t size;
        uint8_t* bytes;  // the posted message: mask, size, then the payload
    };
    struct SliceDataStore {
        uint32_t type;
        uint32_t localType;
        uint32_t sizeAllInner;
        uint32_t key;
        uint32_t allSize;
        uint32_t size;
        uint8_t* bytes;
    };
    // A refused payload: its later slices are acknowledged and dropped.
    struct RefusedSlices {
        uint32_t allSize;
        uint32_t size;
    };

    uint32_t SendSync(uint32_t mask, uint8_t* maskData);
    static void StoreOutcome(SyncHandle* waiter, uint32_t type, uint32_t result);
    void SendSliceData(uint32_t mask);
    void ResponseAck(uint32_t type, uint32_t mask);
    void HandleMsgSendData(uint8_t* maskData);
    void HandleMsgConnect();
    void HandleMsgDisconnect();
    void HandleDataPing(uint32_t mask);
    void HandleDataAck(const uint8_t* message, uint32_t size);
    void HandleDataSliceData(const uint8_t* message, uint32_t mask, uint32_t size);
    // The first slice of a payload this side will not take in: the remote
    // side still gets its acknowledgements, so its send ends, and a request
    // waiting for that answer ends now with a failure the host is told of.
    void RefusePayload(uint32_t mask, uint32_t allSize, const uint8_t* slice, uint32_t sliceSize);
    // A large data answer goes to the host piece by piece as it arrives.
    void noticeClipboardSliceStart(const uint8_t* slice, uint32_t sliceSize, SliceDataStore* store);
    void noticeClipboardSlice(const uint8_t* slice, uint32_t sliceSize,
                              const SliceDataStore* store);
    void HandleDataUserData(const uint8_t* message, uint32_t mask, uint32_t size);
    void SendNotifyCall(uint32_t mask, uint32_t type, uint32_t result);
    uint32_t ReciveNotify(ChannnelNotifyData* data);
    uint32_t NotifyReciveState(uint32_t type);
    void DeliverToReceiver(ChannnelNotifyData* data);
    void ClearMaps();
    void FreeSendSlice(uint32_t mask);

    std::atomic<uint32_t> mRequestType{0};
    std::map<uint32_t, SyncHandle*> m_pSyncHandleMap;
    std::map<uint32_t, AsyncNotify> m_pAsyncNotifyMap;
    std::map<uint32_t, SendSliceStore> m_pSendSliceDataMap;
    std::map<uint32_t, SliceDataStore> m_pRecvSliceDataMap;
    std::map<uint32_t, RefusedSlices> m_refusedSliceMap;
    AsyncNotify m_recvAsyncStore{nullptr, nullptr};
    AsyncNotify* const m_pRecvAsyncData = &m_recvAsyncStore;
    std::atomic<double> m_dDelay{0};
    void* m_PingTimerId = nullptr;
    int m_bConnect = 0;
    CRecursiveMutex m_recvLock;
    CRecursiveMutex m_mapLock;
};

// The channel of the client side: its messages leave through the host's
// sendDvcData callback.
class CChannelDvcClient : public CChannelDvcBase {
public:
    CChannelDvcClient() = default;
    ~CChannelDvcClient() override;

protected:
    uint32_t SendDataInner(const uint8_t* message, uint32_t length) override;
};

}  // namespace CLIPDR
