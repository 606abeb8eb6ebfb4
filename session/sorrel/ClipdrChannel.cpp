/*
 * Carries payloads over a channel whose messages start with a head of type, mask and size, and
 * runs every handler on its own loop thread. A Send copies the payload behind an 8-byte mask and
 * size and posts it. The thread then sends it as one user-data message or, above
 * kChannelSliceSize, as slices, each later slice only after the peer acknowledges the one before.
 * The outcome reaches an async notify registered under the mask or a SendSync caller blocked on
 * its waiter. Received messages are acknowledged, reassembled and handed to the single receive
 * notify; m_mapLock guards the maps and m_recvLock the receiver.
 */
#include "ClipdrChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "ClipdrCommon/LittleEndian.h"
#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelLog.h"
#include "ClipdrOperation.h"
#include "ClipdrRecvDir.h"

namespace {

using CLIPDR::Get32;
using CLIPDR::Put32;

// Writes type, mask and size through Put32 at offsets 0, 4 and 8, so message needs room for at
// least 12 bytes.
void PutHead(uint8_t* message, uint32_t type, uint32_t mask, uint32_t size) {
    Put32(message, type);
    Put32(message + 4, mask);
    Put32(message + 8, size);
}

// Send numbers are process-wide; the first is 1 and they wrap modulo 2^32.
std::atomic<uint32_t> g_send_mask{0};

// The posted payload of MSG_SEND: mask, size, then a copy of the payload.
constexpr uint32_t kMaskDataHead = 8;
// The slice head after the message head: allSize, slice length.
constexpr uint32_t kSliceHead = 8;

// Returns null when allocation fails. The record keeps data as given, and ReleaseNotifyData later
// frees it with delete[], so data must be null or come from new[].
ChannnelNotifyData* NewNotifyData(uint32_t type, uint32_t result, void* userPtr, uint32_t size,
                                  uint8_t* data) {
    ChannnelNotifyData* record = new (std::nothrow) ChannnelNotifyData;
    if (record != nullptr) {
        *record = ChannnelNotifyData{type, result, userPtr, size, data};
    }
    return record;
}

}  // namespace

namespace CLIPDR {

CChannelDvcBase::CChannelDvcBase() : CClipdrLoop("CChannelDvcBase") {}

CChannelDvcBase::~CChannelDvcBase() {
    // The owner has stopped and joined the thread already; the handlers
    // must not outlive what they use.
    if (m_hThread.load() != 0) {
        CClipdrLoop::Stop();
        waitThread();
    }
    ClearMaps();
}

// Start returning 0 means the loop thread did not start; UnInit then clears the maps before the
// error is returned.
uint32_t CChannelDvcBase::Init() {
    if (Start() == 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "start inner thread failed");
        SORREL_LOG(SORREL_LOG_ERROR, "init failed %d now uninit", SORREL_THREAD_START_FAILED);
        UnInit();
        return SORREL_THREAD_START_FAILED;
    }
    SORREL_LOG(SORREL_LOG_INFO, "channel dvc Init success");
    return SORREL_OK;
}

uint32_t CChannelDvcBase::UnInit() {
    if (Running()) {
        Stop();
    }
    // The maps go only once nothing runs on the channel thread any more;
    // otherwise WaitThreadExit empties them after the join.
    if (m_hThread.load() == 0) {
        ClearMaps();
    }
    return SORREL_OK;
}

// The join comes first, so ClearMaps cannot race a handler still using the maps.
uint32_t CChannelDvcBase::WaitThreadExit() {
    WaitThread();
    if (!Running()) {
        ClearMaps();
    }
    return SORREL_OK;
}

// Only posts; the connection flag changes and the receiver is told later, on the loop thread.
uint32_t CChannelDvcBase::Connect() {
    return PostMessageToThread(MSG_CONNECT, 0, nullptr, nullptr);
}

uint32_t CChannelDvcBase::Disconnect() {
    return PostMessageToThread(MSG_DISCONNECT, 0, nullptr, nullptr);
}

uint32_t CChannelDvcBase::Send(uint32_t size, const void* data, IChannelNotify* notify,
                               void* userPtr) {
    // Rejects empty or missing payloads. The cap keeps kMaskDataHead + size + kChannelHeadSize
    // within 32 bits, so no later buffer length can wrap.
    if (size == 0 || data == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "illegal param size %d", size);
        return SORREL_NULL_ARGUMENT;
    }
    if (size > UINT32_MAX - kMaskDataHead - kChannelHeadSize) {
        SORREL_LOG(SORREL_LOG_ERROR, "payload of %u bytes too large", size);
        return SORREL_SEND_FAILED;
    }
    uint32_t mask = g_send_mask.fetch_add(1) + 1;
    uint8_t* maskData = new (std::nothrow) uint8_t[kMaskDataHead + size];
    if (maskData == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory for a payload of %u bytes", size);
        return SORREL_SEND_FAILED;
    }
    Put32(maskData, mask);
    Put32(maskData + 4, size);
    memcpy(maskData + kMaskDataHead, data, size);
    bool self = IsSelfExecute();
    SORREL_LOG(SORREL_LOG_TRACE, "dwMask:%u, size:%u, asyncNotify:%d, IsSelfExecute:%d", mask, size,
               notify != nullptr, self);
    // Without a notify the caller blocks in SendSync, except on the loop thread itself, where
    // blocking would stop the very thread that must store the outcome; such a send is queued under
    // a null notify and its outcome is dropped.
    if (notify == nullptr && !self) {
        return SendSync(mask, maskData);
    }
    // The registration goes in before the post, so an outcome that arrives at once finds it.
    // operator[] may throw bad_alloc, which is why the catch also releases the lock.
    try {
        m_mapLock.Lock();
        m_pAsyncNotifyMap[mask] = AsyncNotify{notify, userPtr};
        m_mapLock.Unlock();
    } catch (const std::bad_alloc&) {
        m_mapLock.Unlock();
        SORREL_LOG(SORREL_LOG_ERROR, "no memory to register send %u", mask);
        delete[] maskData;
        return SORREL_SEND_FAILED;
    }
    // A failed post takes the registration back, so no entry waits for an outcome that cannot
    // arrive.
    if (PostMessageToThread(MSG_SEND, 0, maskData, delete_fun) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "post message MSG_SEND failed");
        m_mapLock.Lock();
        m_pAsyncNotifyMap.erase(mask);
        m_mapLock.Unlock();
        delete[] maskData;
        return SORREL_SEND_FAILED;
    }
    // Means only that the send was posted; done or failure arrives later through the notify.
    return SORREL_QUEUED;
}

// Returns SORREL_NO_MESSAGE_MEMORY when the waiter cannot be allocated or registered or the post
// fails; otherwise it returns the result stored by SendNotifyCall or ClearMaps, SORREL_OK once the
// peer acknowledges.
uint32_t CChannelDvcBase::SendSync(uint32_t mask, uint8_t* maskData) {
    SyncHandle* waiter = new (std::nothrow) SyncHandle;
    bool registered = false;
    if (waiter != nullptr) {
        waiter->data = ChannnelNotifyData{0, 0, nullptr, 0, nullptr};
        waiter->stored = false;
        try {
            m_mapLock.Lock();
            m_pSyncHandleMap[mask] = waiter;
            m_mapLock.Unlock();
            registered = true;
        } catch (const std::bad_alloc&) {
            m_mapLock.Unlock();
        }
    }
    if (!registered || PostMessageToThread(MSG_SEND, 0, maskData, delete_fun) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "post message MSG_SEND failed %d", errno);
        if (registered) {
            m_mapLock.Lock();
            m_pSyncHandleMap.erase(mask);
            m_mapLock.Unlock();
        }
        delete waiter;
        delete[] maskData;
        return SORREL_NO_MESSAGE_MEMORY;
    }
    // The outcome is stored under the wait object's mutex before the wake-up,
    // so looking at it under the same mutex cannot miss it.
    waiter->handle.Lock();
    // The loop on stored makes a wake-up without an outcome go back to waiting.
    while (!waiter->stored) {
        waiter->handle.WaitLocked();
    }
    waiter->handle.Unlock();
    // Whoever stored the outcome holds the map lock until it is done with the
    // waiter; only then can the registration go.
    m_mapLock.Lock();
    m_pSyncHandleMap.erase(mask);
    m_mapLock.Unlock();
    uint32_t result = waiter->data.result;
    delete waiter;
    return result;
}

// Each caller holds m_mapLock, which keeps the waiter registered, and so alive, until this
// returns.
void CChannelDvcBase::StoreOutcome(SyncHandle* waiter, uint32_t type, uint32_t result) {
    waiter->handle.Lock();
    waiter->data.type = type;
    waiter->data.result = result;
    waiter->stored = true;
    waiter->handle.Unlock();
    waiter->handle.WakeAll();
}

// A new receiver is told the current state at once, NOTIFY_CONNECT or NOTIFY_DISCONNECT, without
// waiting for the next change. NotifyReciveState takes m_recvLock again on this thread, so the
// lock must allow re-entry.
uint32_t CChannelDvcBase::SetReciveNotify(IChannelNotify* notify, void* userPtr) {
    m_recvLock.Lock();
    SORREL_LOG(SORREL_LOG_INFO, "set recive notify %d", m_bConnect);
    m_pRecvAsyncData->notify = notify;
    m_pRecvAsyncData->userPtr = userPtr;
    if (notify == nullptr) {
        SORREL_LOG(SORREL_LOG_INFO, "clear async notify");
    } else {
        NotifyReciveState(m_bConnect != 0 ? NOTIFY_CONNECT : NOTIFY_DISCONNECT);
    }
    m_recvLock.Unlock();
    return SORREL_OK;
}

// Frees both the payload and the record; the payload must come from new[].
uint32_t CChannelDvcBase::ReleaseNotifyData(ChannnelNotifyData* data) {
    if (data == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "invalid param data null");
        return SORREL_NULL_ARGUMENT;
    }
    delete[] data->data;
    delete data;
    return SORREL_OK;
}

// Removes every async registration of notify and returns their userPtrs. SendNotifyCall calls
// notifies under the same lock, so once this returns none of them is running or will be called;
// the outcomes of those sends only reach the log.
std::vector<void*> CChannelDvcBase::WithdrawSendNotify(IChannelNotify* notify) {
    std::vector<void*> userPtrs;
    m_mapLock.Lock();
    for (auto it = m_pAsyncNotifyMap.begin(); it != m_pAsyncNotifyMap.end();) {
        if (it->second.notify == notify) {
            userPtrs.push_back(it->second.userPtr);
            it = m_pAsyncNotifyMap.erase(it);
        } else {
            ++it;
        }
    }
    m_mapLock.Unlock();
    return userPtrs;
}

// Runs on the loop thread and deletes message at the end. A MSG_SEND buffer passes to
// HandleMsgSendData, which frees or keeps it; a MSG_RECV_DATA buffer, whose length is in value, is
// freed right after handling, so handlers copy whatever they keep.
void CChannelDvcBase::HandleMessage(ChannelMsgSt* message) {
    SORREL_CHECK(IsSelfExecute());
    SORREL_LOG(SORREL_LOG_TRACE, "MsgSt->msg=%u", message->msg);
    switch (message->msg) {
        case MSG_SEND:
            HandleMsgSendData(static_cast<uint8_t*>(message->data));
            break;
        case MSG_CONNECT:
            HandleMsgConnect();
            break;
        case MSG_DISCONNECT:
            HandleMsgDisconnect();
            break;
        case MSG_RECV_DATA:
            HandleMsgDvcReciveData(message->value, static_cast<const uint8_t*>(message->data));
            delete[] static_cast<uint8_t*>(message->data);
            break;
        default:
            SORREL_LOG(SORREL_LOG_WARN, "no process msg %d", message->msg);
            if (message->Callback != nullptr && message->data != nullptr) {
                message->Callback(message->data);
            }
            break;
    }
    delete message;
}

// The base channel has no transport and fails every send; CChannelDvcClient overrides it.
uint32_t CChannelDvcBase::SendDataInner(const uint8_t*, uint32_t) {
    return SORREL_CANNOT_SEND;
}

// A payload of up to kChannelSliceSize bytes goes as one user-data message. Success is not
// reported here: NOTIFY_SEND_DONE follows when the peer's acknowledgement reaches HandleDataAck.
// Only a failed send is reported at once.
void CChannelDvcBase::HandleMsgSendData(uint8_t* maskData) {
    uint32_t mask = Get32(maskData);
    uint32_t size = Get32(maskData + 4);
    SORREL_LOG(SORREL_LOG_TRACE, "pMaskData->mask:%u, pMaskData->size:%u", mask, size);
    if (size <= kChannelSliceSize) {
        uint8_t* message = new (std::nothrow) uint8_t[kChannelHeadSize + size];
        uint32_t result = SORREL_SEND_FAILED;
        if (message == nullptr) {
            SORREL_LOG(SORREL_LOG_ERROR, "no memory to frame a payload of %u bytes", size);
        } else {
            PutHead(message, CHANNEL_USERDATA, mask, size);
            memcpy(message + kChannelHeadSize, maskData + kMaskDataHead, size);
            result = SendDataInner(message, kChannelHeadSize + size);
            delete[] message;
        }
        if (result != SORREL_OK) {
            SORREL_LOG(SORREL_LOG_ERROR, "send data inner failed %d", result);
            SendNotifyCall(mask, NOTIFY_SEND_FAILED, result);
        }
        delete[] maskData;
        return;
    }
    // The slice store keeps the posted buffer itself rather than a copy.
    try {
        m_mapLock.Lock();
        m_pSendSliceDataMap[mask] = SendSliceStore{size, 0, maskData};
        m_mapLock.Unlock();
    } catch (const std::bad_alloc&) {
        m_mapLock.Unlock();
        SORREL_LOG(SORREL_LOG_ERROR, "no memory to slice send %u", mask);
        delete[] maskData;
        SendNotifyCall(mask, NOTIFY_SEND_FAILED, SORREL_SEND_FAILED);
        return;
    }
    // Larger payloads are kept under their mask and sent by SendSliceData.
    SendSliceData(mask);
}

void CChannelDvcBase::FreeSendSlice(uint32_t mask) {
    m_mapLock.Lock();
    auto it = m_pSendSliceDataMap.find(mask);
    if (it != m_pSendSliceDataMap.end()) {
        delete[] it->second.bytes;
        m_pSendSliceDataMap.erase(it);
    }
    m_mapLock.Unlock();
}

// Sends the next slice of a stored payload; called once from HandleMsgSendData and then once per
// slice acknowledgement, with store.size counting bytes already sent. With slice size S and a
// payload of 2.5 S, three calls send S, S and 0.5 S; the fourth, after the third acknowledgement,
// finds nothing left and reports NOTIFY_SEND_DONE.
void CChannelDvcBase::SendSliceData(uint32_t mask) {
    SORREL_LOG(SORREL_LOG_TRACE, "uKey:%u", mask);
    m_mapLock.Lock();
    auto it = m_pSendSliceDataMap.find(mask);
    if (it == m_pSendSliceDataMap.end()) {
        m_mapLock.Unlock();
        SORREL_LOG(SORREL_LOG_ERROR, "can not find slice data for key %d", mask);
        // An acknowledgement for a mask with no stored payload ends here as a failed send.
        SendNotifyCall(mask, NOTIFY_SEND_FAILED, SORREL_SEND_FAILED);
        return;
    }
    SendSliceStore& store = it->second;
    uint32_t remaining = store.allSize - store.size;
    if (remaining == 0) {
        m_mapLock.Unlock();
        SendNotifyCall(mask, NOTIFY_SEND_DONE, SORREL_OK);
        FreeSendSlice(mask);
        return;
    }
    uint32_t chunk = remaining <= kChannelSliceSize ? remaining : kChannelSliceSize;
    uint8_t* message = new (std::nothrow) uint8_t[kChannelHeadSize + kSliceHead + chunk];
    uint32_t result = SORREL_SEND_FAILED;
    if (message == nullptr) {
        m_mapLock.Unlock();
        SORREL_LOG(SORREL_LOG_ERROR, "no memory for a slice of %u bytes", chunk);
    } else {
        // The head's size covers slice head and chunk; the slice head repeats the total and this
        // chunk's length, and the bytes are taken past the posted mask-and-size head at the offset
        // already sent.
        PutHead(message, CHANNEL_SLICEDATA, mask, chunk + kSliceHead);
        Put32(message + kChannelHeadSize, store.allSize);
        Put32(message + kChannelHeadSize + 4, chunk);
        memcpy(message + kChannelHeadSize + kSliceHead, store.bytes + kMaskDataHead + store.size,
               chunk);
        // The offset advances and the lock drops before the transport call, so SendDataInner never
        // runs under m_mapLock.
        store.size += chunk;
        m_mapLock.Unlock();
        result = SendDataInner(message, kChannelHeadSize + kSliceHead + chunk);
        delete[] message;
    }
    if (result != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "Send data inner ret %d", result);
        SendNotifyCall(mask, NOTIFY_SEND_FAILED, result);
        FreeSendSlice(mask);
    }
}

// An async registration is erased before its notify runs, so its outcome is delivered at most
// once, and a null notify just drops it. A sync waiter gets the outcome while the map lock keeps
// it registered. A mask in neither map, as after WithdrawSendNotify or ClearMaps, is only logged.
void CChannelDvcBase::SendNotifyCall(uint32_t mask, uint32_t type, uint32_t result) {
    SORREL_LOG(SORREL_LOG_TRACE, "mask:%u", mask);
    m_mapLock.Lock();
    auto async = m_pAsyncNotifyMap.find(mask);
    if (async != m_pAsyncNotifyMap.end()) {
        AsyncNotify target = async->second;
        m_pAsyncNotifyMap.erase(async);
        if (target.notify != nullptr) {
            ChannnelNotifyData* record = NewNotifyData(type, result, target.userPtr, 0, nullptr);
            if (record == nullptr) {
                SORREL_LOG(SORREL_LOG_ERROR, "no memory for the outcome of send %u", mask);
            } else {
                // Under the map lock, so that a sender that withdraws its
                // registrations is never called afterwards.
                target.notify->Notify(record);
            }
        }
        m_mapLock.Unlock();
        return;
    }
    auto sync = m_pSyncHandleMap.find(mask);
    if (sync != m_pSyncHandleMap.end()) {
        StoreOutcome(sync->second, type, result);
        m_mapLock.Unlock();
        return;
    }
    SORREL_LOG(SORREL_LOG_INFO, "aync map all %d", static_cast<int>(m_pAsyncNotifyMap.size()));
    for (const auto& entry : m_pAsyncNotifyMap) {
        SORREL_LOG(SORREL_LOG_INFO, "now async map exist mask %d", entry.first);
    }
    m_mapLock.Unlock();
    SORREL_LOG(SORREL_LOG_ERROR, "not find mask in sync or async map maybe error");
}

// The body repeats the acknowledged type and mask, which is where HandleDataAck on the other side
// reads them. A failed acknowledgement is only logged.
void CChannelDvcBase::ResponseAck(uint32_t type, uint32_t mask) {
    uint8_t message[kChannelHeadSize + 8];
    PutHead(message, CHANNEL_ACK, mask, 8);
    Put32(message + kChannelHeadSize, type);
    Put32(message + kChannelHeadSize + 4, mask);
    SORREL_LOG(SORREL_LOG_TRACE, "pAckData->mask:%u, pAckData->type:%u", mask, type);
    if (SendDataInner(message, sizeof(message)) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "response ack failed");
    }
}

// count is the received length. A message shorter than the head, or announcing more bytes than
// follow the head, is dropped; the first test comes first so count - kChannelHeadSize cannot wrap.
void CChannelDvcBase::HandleMsgDvcReciveData(uint32_t count, const uint8_t* bytes) {
    if (bytes == nullptr || count < kChannelHeadSize) {
        SORREL_LOG(SORREL_LOG_ERROR, "dropped a channel message of %u bytes, shorter than its head",
                   count);
        return;
    }
    uint32_t type = Get32(bytes);
    uint32_t mask = Get32(bytes + 4);
    uint32_t size = Get32(bytes + 8);
    if (size > count - kChannelHeadSize) {
        SORREL_LOG(SORREL_LOG_ERROR, "dropped a channel message announcing %u bytes with %u", size,
                   count - kChannelHeadSize);
        return;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "pChannelData->type=%u", type);
    switch (type) {
        case CHANNEL_PING:
            HandleDataPing(mask);
            break;
        case CHANNEL_ACK:
            HandleDataAck(bytes, size);
            break;
        case CHANNEL_SLICEDATA:
            HandleDataSliceData(bytes, mask, size);
            break;
        case CHANNEL_USERDATA:
            HandleDataUserData(bytes, mask, size);
            break;
        default:
            SORREL_LOG(SORREL_LOG_ERROR, "illegal type %d", type);
            break;
    }
}

void CChannelDvcBase::HandleDataPing(uint32_t mask) {
    ResponseAck(CHANNEL_PING, mask);
}

// The body must hold the acknowledged type and mask. A slice acknowledgement sends the next slice;
// a user-data one completes that send.
void CChannelDvcBase::HandleDataAck(const uint8_t* message, uint32_t size) {
    if (size < 8) {
        SORREL_LOG(SORREL_LOG_ERROR, "dropped an acknowledgement of %u bytes", size);
        return;
    }
    uint32_t type = Get32(message + kChannelHeadSize);
    uint32_t mask = Get32(message + kChannelHeadSize + 4);
    switch (type) {
        case CHANNEL_SLICEDATA:
            SendSliceData(mask);
            break;
        case CHANNEL_USERDATA:
            SendNotifyCall(mask, NOTIFY_SEND_DONE, SORREL_OK);
            break;
        case CHANNEL_PING:
            // The mask is taken as the tick at which the ping went out, and the delay is half the
            // round trip. The cast keeps the difference modulo 2^32: a mask of 0xFFFFFFF0 answered
            // at low tick bits 0x10 gives 0x20, a delay of 16.
            m_dDelay.store(static_cast<double>(static_cast<uint32_t>(GetTickMs() - mask) >> 1));
            break;
        default:
            break;
    }
}

// The acknowledgement goes out before allocation, so the peer counts the send as done even when
// the payload is dropped here. The copy is needed because HandleMessage frees the received buffer
// after this returns.
void CChannelDvcBase::HandleDataUserData(const uint8_t* message, uint32_t mask, uint32_t size) {
    ResponseAck(CHANNEL_USERDATA, mask);
    uint8_t* copy = new (std::nothrow) uint8_t[size];
    ChannnelNotifyData* record =
        copy != nullptr ? NewNotifyData(NOTIFY_RECV_DATA, 0, nullptr, size, copy) : nullptr;
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory for a received payload of %u bytes", size);
        delete[] copy;
        return;
    }
    memcpy(copy, message + kChannelHeadSize, size);
    SORREL_LOG(SORREL_LOG_TRACE, "pNotifyData->size:%u, pNotifyData->data:%p", size,
               static_cast<void*>(copy));
    DeliverToReceiver(record);
}

// The slice head holds the total size and this slice's length, which must fit in the message.
// Every kept or refused slice is acknowledged, which is what makes the sender send the next one.
void CChannelDvcBase::HandleDataSliceData(const uint8_t* message, uint32_t mask, uint32_t size) {
    if (size < kSliceHead) {
        SORREL_LOG(SORREL_LOG_ERROR, "dropped a slice message of %u bytes", size);
        return;
    }
    uint32_t allSize = Get32(message + kChannelHeadSize);
    uint32_t sliceSize = Get32(message + kChannelHeadSize + 4);
    if (sliceSize > size - kSliceHead) {
        SORREL_LOG(SORREL_LOG_ERROR, "dropped a slice of %u bytes with %u", sliceSize,
                   size - kSliceHead);
        return;
    }
    const uint8_t* slice = message + kChannelHeadSize + kSliceHead;
    m_mapLock.Lock();
    auto it = m_pRecvSliceDataMap.find(mask);
    if (it == m_pRecvSliceDataMap.end()) {
        // Slices of a refused payload are acknowledged but not kept; their lengths are counted,
        // capped at the total, until it is reached. A refused total of 100 with slices of 40
        // counts 40, 80, then min(40, 20) to 100, and the entry goes.
        auto refused = m_refusedSliceMap.find(mask);
        if (refused != m_refusedSliceMap.end()) {
            ResponseAck(CHANNEL_SLICEDATA, mask);
            refused->second.size +=
                std::min(sliceSize, refused->second.allSize - refused->second.size);
            if (refused->second.size == refused->second.allSize) {
                m_refusedSliceMap.erase(refused);
            }
            m_mapLock.Unlock();
            return;
        }
    }
    // A mask neither open nor refused starts a new reassembly from this slice.
    if (it == m_pRecvSliceDataMap.end()) {
        // A first slice: what it announces is bounded before anything is
        // held for it.
        if (allSize > kMaxReassemblySize) {
            SORREL_LOG(SORREL_LOG_ERROR, "refused a payload of %u bytes, above the cap of %u",
                       allSize, kMaxReassemblySize);
            RefusePayload(mask, allSize, slice, sliceSize);
            m_mapLock.Unlock();
            return;
        }
        // Beyond kMaxOpenReassemblies open at once, a payload is refused like an oversized one.
        if (m_pRecvSliceDataMap.size() >= kMaxOpenReassemblies) {
            SORREL_LOG(SORREL_LOG_ERROR, "refused payload %u: %u reassemblies open already", mask,
                       static_cast<unsigned>(m_pRecvSliceDataMap.size()));
            RefusePayload(mask, allSize, slice, sliceSize);
            m_mapLock.Unlock();
            return;
        }
        uint8_t* tempBuf = new (std::nothrow) uint8_t[allSize];
        if (tempBuf == nullptr) {
            m_mapLock.Unlock();
            SORREL_LOG(SORREL_LOG_ERROR, "%s: ASSERT %s failed", __func__, "tempBuf");
            return;
        }
        try {
            it = m_pRecvSliceDataMap.emplace(mask, SliceDataStore{0, 0, 0, 0, allSize, 0, tempBuf})
                     .first;
        } catch (const std::bad_alloc&) {
            m_mapLock.Unlock();
            delete[] tempBuf;
            SORREL_LOG(SORREL_LOG_ERROR, "no memory to reassemble payload %u", mask);
            return;
        }
    }
    ResponseAck(CHANNEL_SLICEDATA, mask);
    SliceDataStore& store = it->second;
    // Added in 64 bits so a large store.size plus sliceSize cannot wrap past the check; an
    // overrunning payload is dropped whole.
    if (static_cast<uint64_t>(store.size) + sliceSize > store.allSize) {
        SORREL_LOG(SORREL_LOG_ERROR, "data size unexpect %d %d", store.size + sliceSize,
                   store.allSize);
        delete[] store.bytes;
        m_pRecvSliceDataMap.erase(it);
        m_mapLock.Unlock();
        return;
    }
    // The notice hooks run before store.size advances: 0 marks the first slice, and
    // noticeClipboardSlice uses the old size to tell a middle slice from the last.
    if (store.size == 0) {
        noticeClipboardSliceStart(slice, sliceSize, &store);
    } else {
        noticeClipboardSlice(slice, sliceSize, &store);
    }
    memcpy(store.bytes + store.size, slice, sliceSize);
    store.size += sliceSize;
    if (store.size != store.allSize) {
        m_mapLock.Unlock();
        return;
    }
    // The reassembly buffer moves into the record; from here the receiver or ReleaseNotifyData
    // frees it.
    uint8_t* payload = store.bytes;
    uint32_t payloadSize = store.size;
    m_pRecvSliceDataMap.erase(it);
    m_mapLock.Unlock();
    ChannnelNotifyData* record = NewNotifyData(NOTIFY_RECV_DATA, 0, nullptr, payloadSize, payload);
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory for a received payload of %u bytes", payloadSize);
        delete[] payload;
        return;
    }
    DeliverToReceiver(record);
}

// Runs under m_mapLock for the first slice of a refused payload. The mask is remembered only when
// more slices must follow; a full table drops its first entry to make room.
void CChannelDvcBase::RefusePayload(uint32_t mask, uint32_t allSize, const uint8_t* slice,
                                    uint32_t sliceSize) {
    ResponseAck(CHANNEL_SLICEDATA, mask);
    if (sliceSize < allSize) {
        if (m_refusedSliceMap.size() >= kMaxRefusedReassemblies) {
            m_refusedSliceMap.erase(m_refusedSliceMap.begin());
        }
        m_refusedSliceMap[mask] = RefusedSlices{allSize, sliceSize};
    }
    // The answer's key sits where the record's type says; an answer nobody
    // waits for is only logged.
    const uint32_t type = sliceSize >= 4 ? Get32(slice) : 0;
    uint32_t keyAt = 0;
    if (type == OPERATION_DATA_RESPONSE || type == OPERATION_STREAM_RESPONSE) {
        keyAt = kOperationHead + 4;
    } else if (type == OPERATION_ERROR) {
        keyAt = kOperationHead + 16;
    }
    // The four bytes at keyAt are read only when they lie inside the slice; the log line follows
    // only when RefusePendingAnswer returns true.
    if (keyAt != 0 && sliceSize >= keyAt + 4 && RefusePendingAnswer(Get32(slice + keyAt))) {
        SORREL_LOG(SORREL_LOG_ERROR, "payload %u answered request %u, which fails", mask,
                   Get32(slice + keyAt));
    }
}

namespace {

// Host types whose large answers stream to the host: 4 and 7 to 16.
uint32_t checkType(uint32_t type) {
    // A result of 0 makes both notice hooks skip streaming for the payload.
    if (type == MV_CLIP_FORMAT_FILE ||
        (type >= MV_CLIP_FORMAT_RTF && type <= MV_CLIP_FORMAT_GVML)) {
        return type;
    }
    SORREL_LOG(SORREL_LOG_INFO, "unsoupport format id type = %u", type);
    return 0;
}

// A first slice shorter than this lacks part of the response head, including the key and total
// read from it.
constexpr uint32_t kResponseHead = kOperationHead + kDataResponseFixedSize;

}  // namespace

// Runs for the first slice of each reassembly. Only a data response while a type accepted by
// checkType is requested gets marked in store, which is what makes noticeClipboardSlice act on
// later slices. The key comes from offset 12 and the inner total from offset 20.
void CChannelDvcBase::noticeClipboardSliceStart(const uint8_t* slice, uint32_t sliceSize,
                                                SliceDataStore* store) {
    uint32_t type = sliceSize >= 4 ? Get32(slice) : 0;
    uint32_t size = sliceSize >= 8 ? Get32(slice + 4) : 0;
    SORREL_LOG(SORREL_LOG_INFO,
               "START pSliceData->data:%p, pSliceData->allSize:%u, pSliceData->size:%u,"
               "msg->type:%u, msg->size:%u",
               static_cast<const void*>(slice), store->allSize, sliceSize, type, size);
    uint32_t localType = mRequestType.load();
    // Only a first slice that holds the whole response head can stream.
    if (type != OPERATION_DATA_RESPONSE || sliceSize < kResponseHead || checkType(localType) == 0) {
        return;
    }
    store->type = OPERATION_DATA_RESPONSE;
    store->localType = localType;
    store->sizeAllInner = Get32(slice + 20);
    store->key = Get32(slice + 12);
    SORREL_LOG(SORREL_LOG_INFO, "pResponse->size:%u, key:%u", store->sizeAllInner, store->key);
    // The listener hears of the start only while the key is still awaited and the type is not a
    // file; file answers are marked but never streamed. What follows the response head is passed
    // on.
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr || listener->setClipboardSliceStart == nullptr ||
        !StreamKeyPending(store->key) || localType == MV_CLIP_FORMAT_FILE) {
        return;
    }
    listener->setClipboardSliceStart(localType, const_cast<uint8_t*>(slice + kResponseHead),
                                     sliceSize - kResponseHead, store->sizeAllInner);
}

// Runs for each later slice before store->size counts it. With allSize 300 and 200 bytes held, a
// slice of 60 goes to setClipboardSlice, and one of 100 reaches 300 and goes to
// setClipboardSliceEnd. setClipboardSliceEnd must exist for either call.
void CChannelDvcBase::noticeClipboardSlice(const uint8_t* slice, uint32_t sliceSize,
                                           const SliceDataStore* store) {
    if (store->type != OPERATION_DATA_RESPONSE || checkType(store->localType) == 0) {
        return;
    }
    SorrelListener* listener = g_sorrel_listener.load();
    bool needSend = listener != nullptr && listener->setClipboardSliceEnd != nullptr &&
                    StreamKeyPending(store->key);
    SORREL_LOG(SORREL_LOG_TRACE,
               "pSliceDataStore->size:%u, pSliceData->size:%u, allSize:%u, pSliceData->data:%p, "
               "needSend:%d",
               store->size, sliceSize, store->allSize, static_cast<const void*>(slice),
               needSend ? 1 : 0);
    if (!needSend || store->localType == MV_CLIP_FORMAT_FILE) {
        return;
    }
    uint8_t* piece = const_cast<uint8_t*>(slice);
    if (static_cast<uint64_t>(store->size) + sliceSize < store->allSize) {
        if (listener->setClipboardSlice != nullptr) {
            listener->setClipboardSlice(store->localType, piece, sliceSize);
        }
    } else {
        listener->setClipboardSliceEnd(store->localType, piece, sliceSize);
    }
}

// The record is freed here only when there is no receiver; on any other result it is left to the
// receiver.
void CChannelDvcBase::DeliverToReceiver(ChannnelNotifyData* data) {
    if (ReciveNotify(data) == SORREL_NO_RECEIVER) {
        SORREL_LOG(SORREL_LOG_ERROR, "no recive notify process");
        ReleaseNotifyData(data);
    }
}

// A record without userPtr gets the receiver's own. Notify runs under m_recvLock, so
// SetReciveNotify cannot replace or clear the receiver during a call.
uint32_t CChannelDvcBase::ReciveNotify(ChannnelNotifyData* data) {
    if (data == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "illegal param");
        return SORREL_NULL_ARGUMENT;
    }
    m_recvLock.Lock();
    if (m_pRecvAsyncData->notify == nullptr) {
        m_recvLock.Unlock();
        SORREL_LOG(SORREL_LOG_ERROR, "no recive notify");
        return SORREL_NO_RECEIVER;
    }
    if (data->userPtr == nullptr) {
        data->userPtr = m_pRecvAsyncData->userPtr;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "type:%u, result:%u, size:%u, userPtr:%p, data:%p", data->type,
               data->result, data->size, data->userPtr, static_cast<void*>(data->data));
    uint32_t result = m_pRecvAsyncData->notify->Notify(data);
    m_recvLock.Unlock();
    if (result != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "call recv notify failed %d", result);
    }
    return result;
}

// Holding m_recvLock across the check and the call keeps the receiver seen here the one
// ReciveNotify calls.
uint32_t CChannelDvcBase::NotifyReciveState(uint32_t type) {
    m_recvLock.Lock();
    if (m_pRecvAsyncData->notify == nullptr) {
        m_recvLock.Unlock();
        SORREL_LOG(SORREL_LOG_ERROR, "no recv notify interface");
        return SORREL_NO_RECEIVER;
    }
    SORREL_LOG(SORREL_LOG_INFO,
               type == NOTIFY_CONNECT ? "notify channel connect" : "notify channel disconnect");
    ChannnelNotifyData* record = NewNotifyData(type, 0, nullptr, 0, nullptr);
    uint32_t result = SORREL_NO_MESSAGE_MEMORY;
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory for a connection notice");
    } else {
        result = ReciveNotify(record);
        if (result == SORREL_NO_RECEIVER) {
            SORREL_LOG(SORREL_LOG_ERROR, "no recive notify process");
            ReleaseNotifyData(record);
        }
    }
    m_recvLock.Unlock();
    if (result != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "notify err %d", result);
    }
    return result;
}

// Flag and notice change under one lock, so a receiver set concurrently in SetReciveNotify learns
// the state either there or here.
void CChannelDvcBase::HandleMsgConnect() {
    m_recvLock.Lock();
    m_bConnect = 1;
    NotifyReciveState(NOTIFY_CONNECT);
    m_recvLock.Unlock();
}

void CChannelDvcBase::HandleMsgDisconnect() {
    m_recvLock.Lock();
    m_bConnect = 0;
    NotifyReciveState(NOTIFY_DISCONNECT);
    m_recvLock.Unlock();
}

// Async registrations go without notice and all send and receive buffers are freed; sync entries
// stay, since each SendSync erases its own after it wakes.
void CChannelDvcBase::ClearMaps() {
    m_mapLock.Lock();
    // A sender still waiting for an outcome is told the send failed rather
    // than left waiting for an acknowledgement that can no longer come.
    for (auto& entry : m_pSyncHandleMap) {
        StoreOutcome(entry.second, NOTIFY_SEND_FAILED, SORREL_SEND_FAILED);
    }
    m_pAsyncNotifyMap.clear();
    for (auto& entry : m_pSendSliceDataMap) {
        delete[] entry.second.bytes;
    }
    m_pSendSliceDataMap.clear();
    for (auto& entry : m_pRecvSliceDataMap) {
        delete[] entry.second.bytes;
    }
    m_pRecvSliceDataMap.clear();
    m_refusedSliceMap.clear();
    m_mapLock.Unlock();
}

// A queued received message's head is logged only when its length covers the head, and an
// acknowledgement's body only when it covers the eight body bytes too.
void CChannelDvcBase::printStatus() {
    CClipdrLoop::printStatus();
    ForEachQueued([](int index, ChannelMsgSt* message) {
        SORREL_LOG(SORREL_LOG_INFO, "ChannelMsgSt->msg[%d]=%d", index, message->msg);
        if (message->msg != MSG_RECV_DATA || message->data == nullptr ||
            message->value < kChannelHeadSize) {
            return;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(message->data);
        SORREL_LOG(SORREL_LOG_INFO, "MessageChannel type=%d, size:%u, mask:%u", Get32(bytes),
                   Get32(bytes + 8), Get32(bytes + 4));
        if (Get32(bytes) == CHANNEL_ACK && message->value >= kChannelHeadSize + 8) {
            SORREL_LOG(SORREL_LOG_INFO, "PMessageChannelACK type=%u, mask:%u",
                       Get32(bytes + kChannelHeadSize), Get32(bytes + kChannelHeadSize + 4));
        }
    });
    m_recvLock.Lock();
    SORREL_LOG(SORREL_LOG_INFO,
               "mRequestType:%u, m_PingTimerId:%p, m_dDelay:%lf, m_bConnect:%d, "
               "m_pRecvAsyncData:%p",
               mRequestType.load(), m_PingTimerId, m_dDelay.load(), m_bConnect,
               static_cast<void*>(m_pRecvAsyncData));
    SORREL_LOG(SORREL_LOG_INFO, "m_pRecvAsyncData->notify:%p, m_pRecvAsyncData->userPtr:%p",
               static_cast<void*>(m_pRecvAsyncData->notify), m_pRecvAsyncData->userPtr);
    m_recvLock.Unlock();
    m_mapLock.Lock();
    for (const auto& entry : m_pSyncHandleMap) {
        const ChannnelNotifyData* data = &entry.second->data;
        SORREL_LOG(SORREL_LOG_INFO, "m_pSyncHandleMap mask key:%u, handle:%p, data:%p", entry.first,
                   static_cast<void*>(&entry.second->handle), static_cast<const void*>(data));
        SORREL_LOG(SORREL_LOG_INFO, "ChannnelNotifyData type:%u, result:%u, userPtr:%p, size:%u",
                   data->type, data->result, data->userPtr, data->size);
    }
    for (const auto& entry : m_pAsyncNotifyMap) {
        SORREL_LOG(SORREL_LOG_INFO, "m_pAsyncNotifyMap mask key:%u, notify:%p,  userPtr:%p",
                   entry.first, static_cast<void*>(entry.second.notify), entry.second.userPtr);
    }
    for (const auto& entry : m_pSendSliceDataMap) {
        SORREL_LOG(SORREL_LOG_INFO, "m_pSendSliceDataMap mask key:%u, allSize:%u,  size:%u",
                   entry.first, entry.second.allSize, entry.second.size);
    }
    for (const auto& entry : m_pRecvSliceDataMap) {
        const SliceDataStore& store = entry.second;
        SORREL_LOG(SORREL_LOG_INFO,
                   "m_pRecvSliceDataMap mask key:%u, type:%u, localType:%u, sizeAllInner:%u, "
                   "allSize:%u, size:%u",
                   entry.first, store.type, store.localType, store.sizeAllInner, store.allSize,
                   store.size);
    }
    m_mapLock.Unlock();
}

// Runs before the base destructor stops and joins the loop thread.
CChannelDvcClient::~CChannelDvcClient() {
    SORREL_LOG(SORREL_LOG_TRACE, "CChannelDvcClient");
    RemoveRecvBaseDir();
}

// Hands the framed message to the listener's sendDvcData with its host context; a missing listener
// or callback, or a false return, fails the send.
uint32_t CChannelDvcClient::SendDataInner(const uint8_t* message, uint32_t length) {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr || listener->sendDvcData == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "get clip instance failed");
        return SORREL_SEND_FAILED;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "message of %u bytes", length);
    if (!listener->sendDvcData(listener->hostContext, const_cast<uint8_t*>(message), length)) {
        SORREL_LOG(SORREL_LOG_ERROR, "send data failed %d", length);
        return SORREL_SEND_FAILED;
    }
    return SORREL_OK;
}

}  // namespace CLIPDR
