/*
 * Bridges a channel and a process operation. The channel's notifications are posted from the
 * channel's thread onto this object's own loop thread, where received records are checked and
 * handed to the operation. The operation's records go out through the channel with a SendUserData
 * attached to each send. Init starts the loop before it registers for notifications, and UnInit
 * unregisters and withdraws unanswered sends before it stops the loop. A SendUserData belongs to
 * the channel once Send returns SORREL_QUEUED and comes back in a send-done or send-failed
 * notification, where it is freed; on every other path it is freed where that path ends.
 */
#include "ClipdrManager.h"

#include <new>

#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelLog.h"

namespace CLIPDR {

namespace {

// Bytes of a record that come before its body: the channel is given size plus these, and a
// received buffer must hold at least this many.
constexpr uint32_t kRecordHead = 8;

// Only send-done and send-failed notifications carry a SendUserData in userPtr; the release paths
// use this test to decide whether to free it.
bool IsSendOutcome(const ChannnelNotifyData* data) {
    return data->type == NOTIFY_SEND_DONE || data->type == NOTIFY_SEND_FAILED;
}

}  // namespace

CClipdrManager::CClipdrManager() : CClipdrLoop("CClipdrManager") {}

CClipdrManager::~CClipdrManager() {
    // The loop is stopped and joined only while its thread handle is set, so an object whose loop
    // never started skips both.
    if (m_hThread.load() != 0) {
        CClipdrLoop::Stop();
        waitThread();
    }
}

uint32_t CClipdrManager::Init(IChannel* channel) {
    if (channel == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "pchannel is null");
        return SORREL_NULL_ARGUMENT;
    }
    // Start returning 0 means failure. The loop is running before notifications are registered, so
    // the first Notify already has a thread to post to.
    if (Start() == 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "start inner thread failed");
        SORREL_LOG(SORREL_LOG_ERROR, "init failed %d now uninit", SORREL_THREAD_START_FAILED);
        UnInit();
        return SORREL_THREAD_START_FAILED;
    }
    SORREL_LOG(SORREL_LOG_DEBUG, "start inner thread suc");
    m_pClipdrChannel = channel;
    channel->SetReciveNotify(this, nullptr);
    SORREL_LOG(SORREL_LOG_INFO, "set recive notify suc");
    return SORREL_OK;
}

uint32_t CClipdrManager::UnInit() {
    if (m_pClipdrChannel != nullptr) {
        // Unregistering first means no new notification is posted while the withdrawn sends are
        // freed and the loop is stopped.
        m_pClipdrChannel->SetReciveNotify(nullptr, nullptr);
        // Outcomes of sends still unanswered would reach a manager that is
        // going away; they are withdrawn, and their user data freed here.
        for (void* userPtr : m_pClipdrChannel->WithdrawSendNotify(this)) {
            delete static_cast<SendUserData*>(userPtr);
        }
    }
    Stop();
    return SORREL_OK;
}

uint32_t CClipdrManager::WaitThreadExit() {
    WaitThread();
    return SORREL_OK;
}

uint32_t CClipdrManager::GetSendOperation(ISendOperation** out) {
    if (out == nullptr) {
        return SORREL_NULL_ARGUMENT;
    }
    *out = this;
    return SORREL_OK;
}

uint32_t CClipdrManager::SetProcessOperation(IProcessOperation* operation, void* userPtr) {
    if (operation == nullptr) {
        return SORREL_NULL_ARGUMENT;
    }
    // This is the lock HandleRecvData holds while it calls the operation, so a change of operation
    // never lands in the middle of a delivery.
    std::lock_guard<std::mutex> lock(m_operationLock);
    m_pProcessOperation = operation;
    m_pProcessOperationUserPtr = userPtr;
    return SORREL_OK;
}

uint32_t CClipdrManager::SendOperation(Message* record) {
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "null pointer");
        return SORREL_NULL_ARGUMENT;
    }
    if (m_pClipdrChannel == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "not set channel for manager");
        return SORREL_NO_CHANNEL;
    }
    // Keeps size plus kRecordHead from wrapping: a size of UINT32_MAX - 7 is refused, and
    // UINT32_MAX - 8 gives exactly UINT32_MAX.
    if (record->size > UINT32_MAX - kRecordHead) {
        SORREL_LOG(SORREL_LOG_ERROR, "record of type %u too large: %u", record->type, record->size);
        return SORREL_SEND_FAILED;
    }
    SendUserData* userData =
        new (std::nothrow) SendUserData{GetTickMs(), record->type, record->type};
    if (userData == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory to send a record of type %u", record->type);
        return SORREL_SEND_FAILED;
    }
    uint32_t result = m_pClipdrChannel->Send(record->size + kRecordHead, record, this, userData);
    // Only SORREL_QUEUED hands userData to the channel, which returns it later in a send outcome;
    // after any other result no outcome will carry it, so it is freed here.
    if (result != SORREL_QUEUED) {
        delete userData;
    }
    return result;
}

uint32_t CClipdrManager::ReleaseMessageOperation(Message* record) {
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "invalid param pmsg null");
        return SORREL_NULL_ARGUMENT;
    }
    // Records are byte arrays, header and body, allocated with new[], so they are freed that way
    // whatever their type.
    delete[] reinterpret_cast<uint8_t*>(record);
    return SORREL_OK;
}

void CClipdrManager::ReleaseQueuedNotify(void* data) {
    // Discard callback for a queued MSG_NOTIFY that is never handled: frees the send's user data,
    // the payload array and the notification object itself.
    ChannnelNotifyData* notification = static_cast<ChannnelNotifyData*>(data);
    if (IsSendOutcome(notification)) {
        delete static_cast<SendUserData*>(notification->userPtr);
    }
    delete[] notification->data;
    delete notification;
}

uint32_t CClipdrManager::Notify(ChannnelNotifyData* data) {
    if (data == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "invalid param data null");
        return SORREL_NULL_ARGUMENT;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "type:%u, result:%u, size:%u, userPtr:%p, data:%p", data->type,
               data->result, data->size, data->userPtr, static_cast<void*>(data->data));
    // Runs on the channel thread and only queues, with ReleaseQueuedNotify as the callback that
    // frees the notification if the loop drops it.
    if (PostMessageToThread(MSG_NOTIFY, 0, data, &CClipdrManager::ReleaseQueuedNotify) !=
        SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "post msg to self thread failed");
        // After a failed post no other code sees this notification, so its user data is freed here
        // and the notification is returned to the channel.
        if (IsSendOutcome(data)) {
            delete static_cast<SendUserData*>(data->userPtr);
        }
        m_pClipdrChannel->ReleaseNotifyData(data);
        return SORREL_POST_SELF_FAILED;
    }
    return SORREL_OK;
}

void CClipdrManager::HandleMessage(ChannelMsgSt* message) {
    SORREL_LOG(SORREL_LOG_TRACE, "MsgSt->msg:%u", message->msg);
    if (message->msg == MSG_NOTIFY) {
        HandleNotifyData(static_cast<ChannnelNotifyData*>(message->data));
    } else {
        SORREL_LOG(SORREL_LOG_WARN, "unknow MsgSt->msg:%u", message->msg);
        // Unknown messages are not handled, but their data is freed through the callback they were
        // posted with; the message itself is deleted below in every case.
        if (message->Callback != nullptr && message->data != nullptr) {
            message->Callback(message->data);
        }
    }
    delete message;
}

void CClipdrManager::HandleNotifyData(ChannnelNotifyData* data) {
    SORREL_LOG(SORREL_LOG_TRACE, "type:%u, result:%u, size:%u, userPtr:%p, data:%p", data->type,
               data->result, data->size, data->userPtr, static_cast<void*>(data->data));
    SendUserData* userData = static_cast<SendUserData*>(data->userPtr);
    switch (data->type) {
        case NOTIFY_SEND_FAILED:
            // A failed send may carry no user data; when it does, the data is logged and freed.
            if (userData != nullptr) {
                SORREL_LOG(SORREL_LOG_ERROR, "send message failed %d %d", userData->type,
                           userData->typeAgain);
                delete userData;
            }
            break;
        case NOTIFY_RECV_ERROR:
            SORREL_LOG(SORREL_LOG_ERROR, "channel recv err");
            break;
        case NOTIFY_SEND_DONE:
            delete userData;
            break;
        case NOTIFY_RECV_DATA: {
            uint8_t* payload = data->data;
            // The payload is taken out of the notification before ReleaseNotifyData, so that call
            // does not free it; HandleRecvData owns it from here.
            data->data = nullptr;
            HandleRecvData(payload, data->size);
            break;
        }
        default:
            break;
    }
    // Every notification goes back to the channel here, whatever its type.
    m_pClipdrChannel->ReleaseNotifyData(data);
}

uint32_t CClipdrManager::HandleRecvData(uint8_t* payload, uint32_t length) {
    Message* record = reinterpret_cast<Message*>(payload);
    // The header is read only after length is known to cover it, and the body must fit in what
    // arrived: for a length of 20, a size of 12 passes and a size of 13 is dropped.
    if (payload == nullptr || length < kRecordHead || record->size > length - kRecordHead) {
        SORREL_LOG(SORREL_LOG_ERROR, "dropped a record of %u bytes that does not hold its body",
                   length);
        delete[] payload;
        return SORREL_NULL_ARGUMENT;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "pManagerData->type:%u", record->type);
    // Type 0 records are the manager's own and are freed after handling, type 1 records are freed
    // unread, and any other type goes to the operation.
    if (record->type == 0) {
        HandleManagerRecord(record);
        ReleaseMessageOperation(record);
        return SORREL_OK;
    }
    if (record->type == 1) {
        ReleaseMessageOperation(record);
        return SORREL_OK;
    }
    // Called under the lock, so that once the operation has withdrawn no
    // call is still on its way to it; ProcessOperation only queues or wakes.
    std::lock_guard<std::mutex> lock(m_operationLock);
    if (m_pProcessOperation == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "%s: ASSERT %s failed", __func__, "m_pProcessOperation");
        // With no operation set, nothing else will free the record, so it is freed here.
        ReleaseMessageOperation(record);
        return SORREL_NULL_ARGUMENT;
    }
    // The operation owns the record from here on.
    return m_pProcessOperation->ProcessOperation(record, m_pProcessOperationUserPtr);
}

void CClipdrManager::WithdrawProcessOperation() {
    std::lock_guard<std::mutex> lock(m_operationLock);
    m_pProcessOperation = nullptr;
    m_pProcessOperationUserPtr = nullptr;
}

uint32_t CClipdrManager::HandleManagerRecord(Message*) {
    return SORREL_OK;
}

void CClipdrManager::printStatus() {
    CClipdrLoop::printStatus();
    // Lists each queued message, and for received data whose buffer holds a full header, also that
    // record's type and size.
    ForEachQueued([](int index, ChannelMsgSt* message) {
        SORREL_LOG(SORREL_LOG_INFO, "ChannelMsgSt->msg[%d]=%d", index, message->msg);
        if (message->msg != MSG_NOTIFY || message->data == nullptr) {
            return;
        }
        const ChannnelNotifyData* data = static_cast<const ChannnelNotifyData*>(message->data);
        SORREL_LOG(SORREL_LOG_INFO, "ChannnelNotifyData type=%d, size:%u, result:%u", data->type,
                   data->size, data->result);
        if (data->type == NOTIFY_RECV_DATA && data->data != nullptr && data->size >= kRecordHead) {
            const Message* record = reinterpret_cast<const Message*>(data->data);
            SORREL_LOG(SORREL_LOG_INFO, "MessageManager type=%d, size:%u", record->type,
                       record->size);
        }
    });
    // Taken so the two operation fields are read as a pair, never halfway through
    // SetProcessOperation or WithdrawProcessOperation.
    std::lock_guard<std::mutex> lock(m_operationLock);
    SORREL_LOG(SORREL_LOG_INFO,
               "m_pClipdrChannel:%p, m_pProcessOperation:%p, m_pProcessOperationUserPtr:%p",
               static_cast<void*>(m_pClipdrChannel), static_cast<void*>(m_pProcessOperation),
               m_pProcessOperationUserPtr);
}

CClipdrManagerClient::~CClipdrManagerClient() = default;

}  // namespace CLIPDR
