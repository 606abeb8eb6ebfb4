/*
 * Runs the clipboard exchange with the remote side on top of a send operation. Incoming records
 * arrive through ProcessOperation: answers to this side's requests are matched by key to a
 * requester waiting in the request map, and everything else is posted to the object's own loop
 * thread. Requests for data go out from the loop thread through FormatRequest and block in
 * AwaitAnswer until an answer, a refusal, cancellation or the step limit. Requests from the remote
 * are served by asking the host listener to fill the shared hand-over area, which setShareClipData
 * writes and getShareClipboardData polls and then reads under the global lock. Init must succeed
 * first, and UnInit wakes every waiter and unpublishes the instance that the free functions reach.
 */
#include "ClipdrOperation.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ClipdrChannel.h"
#include "ClipdrCommon/LittleEndian.h"
#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelLog.h"
#include "ClipdrConvert.h"

namespace CLIPDR {

namespace {

// Error classes and codes carried in error bodies; FormatRequest reads the class from the body's
// second word and the code from its third.
constexpr uint32_t kErrorClassRefused = 0;
constexpr uint32_t kErrorClassCode = 2;
constexpr uint32_t kErrorClassNotice = 3;
constexpr uint32_t kRefusedNotServed = 2;
constexpr uint32_t kRefusedByHost = 23;
constexpr uint32_t kNoListener = 5;
constexpr uint32_t kNotUsable = 9;
constexpr uint32_t kLocalChanged = 26;
constexpr uint32_t kHostTimeout = 28;
constexpr uint32_t kLimitNoticeCode = 1;
constexpr uint32_t kTextLimitCode = 2;
// The size notice names the limit the hand-over area really has.
constexpr char kSizeNotice[] = "50.0MB";

// The hand-over area between the host's answer and the engine. Every field
// but dataReady is touched under the global lock.
struct ShareClipData {
    uint32_t type;
    // Set to 1 only by setShareClipData, after every other field, and polled without the lock by
    // getShareClipboardData; storing 0 opens the area for a new answer.
    std::atomic<uint32_t> dataReady;
    // The host serial number at the time of the request, compared with the current one when the
    // answer arrives and again when it is read out.
    uint64_t serialNum;
    // Nonzero when the serial changed before the answer arrived, the answer was larger than the
    // area, or it came with no data.
    uint32_t invalid;
    // Number of valid bytes in data, never more than MAX_GLOBAL_SIZE.
    uint32_t size;
    // Also reused for the converted text or DIB, and handed out as the response buffer itself
    // rather than as a copy.
    uint8_t data[MAX_GLOBAL_SIZE];
};
// A single area serves all requests; each getShareClipboardData resets it before it asks the host.
ShareClipData gShareClipData;

std::mutex g_stream_operation_lock;
// The instance the free functions below reach; set at the end of a successful Init and cleared by
// UnInit, both under g_stream_operation_lock.
CClipdrOperation* g_stream_operation = nullptr;

// Gives 0 when there is no listener or it has no serial callback.
uint32_t HostSerialNum(const SorrelListener* listener) {
    return listener != nullptr && listener->getClipSerialNum != nullptr
               ? listener->getClipSerialNum()
               : 0;
}

// Allocated once and never destroyed, so NextRequestKey can lock it at any point, even during
// static destruction.
std::mutex& RequestKeyMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// NextRequestKey pre-increments it, so the first key is 1; after 2^32 keys it wraps around through
// 0.
uint32_t g_request_key = 0;

size_t RecordLength(const Message* record) {
    return kOperationHead + static_cast<size_t>(record->size);
}

// The Send results that count as accepted: 0 and 1.
bool IsSent(uint32_t result) {
    return result == 0 || result == 1;
}

}  // namespace

bool StreamKeyPending(uint32_t key) {
    // The global lock is held across the call, so UnInit cannot unpublish the instance while it is
    // in use.
    std::lock_guard<std::mutex> lock(g_stream_operation_lock);
    return g_stream_operation != nullptr && g_stream_operation->HasRequestInfo(key);
}

bool RefusePendingAnswer(uint32_t key) {
    std::lock_guard<std::mutex> lock(g_stream_operation_lock);
    // Marks a pending request refused and wakes its waiter; returns false when there is no
    // instance, no entry for the key, or an answer already came.
    return g_stream_operation != nullptr && g_stream_operation->RefuseAnswer(key);
}

uint32_t NextRequestKey() {
    std::lock_guard<std::mutex> lock(RequestKeyMutex());
    return ++g_request_key;
}

CClipdrOperation::CClipdrOperation() : CClipdrLoop("CClipdrOperation") {}

// The loop thread is stopped first, so nothing is still handling the queued format lists or
// responses when they are freed below.
CClipdrOperation::~CClipdrOperation() {
    if (m_hThread.load() != 0) {
        CClipdrLoop::Stop();
        waitThread();
    }
    EndStreamRequest();
    for (Message* record : m_FormatListQueue) {
        ReleaseRecord(record);
    }
    std::lock_guard<std::mutex> lock(mRequestInfoLock);
    for (auto& entry : mRequestInfoMap) {
        ReleaseRecord(entry.second.pResponse);
    }
}

// Records are byte arrays allocated with new[]; a null record is a no-op.
void CClipdrOperation::ReleaseRecord(Message* record) {
    delete[] reinterpret_cast<uint8_t*>(record);
}

// getShareClipboardData sleeps stepMs between checks, at most polls times: 10 ms and 300 polls
// bound the wait at about 3 s.
void CClipdrOperation::SetShareWait(uint32_t stepMs, uint32_t polls) {
    m_shareStepMs.store(stepMs);
    m_sharePolls.store(polls);
}

// AwaitAnswer waits at most steps times for stepNs each, then times out at the next check; with 0
// steps it gives up without waiting.
void CClipdrOperation::SetResponseWait(uint64_t stepNs, uint32_t steps) {
    m_responseStepNs.store(stepNs);
    m_responseSteps.store(steps);
}

uint32_t CClipdrOperation::Init(ISendOperation* send, IOperationStrategy* strategy) {
    if (send == nullptr || strategy == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "null manager pointer");
        return SORREL_NULL_ARGUMENT;
    }
    // The operation registers as the receiver before its thread starts; every failure, including a
    // failed Start (which returns 0), goes through UnInit.
    uint32_t result = send->SetProcessOperation(this, nullptr);
    if (result == SORREL_OK) {
        if (Start() == 0) {
            SORREL_LOG(SORREL_LOG_ERROR, "start inner thread failed");
            result = SORREL_THREAD_START_FAILED;
        } else {
            m_pStrategy.store(strategy);
            m_pSendOperation.store(send);
            std::lock_guard<std::mutex> lock(g_stream_operation_lock);
            // Published only after the thread runs and both pointers are stored, so the free
            // functions never reach a half-initialised instance.
            g_stream_operation = this;
        }
    }
    if (result != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "init failed %d now uninit", result);
        UnInit();
    }
    return result;
}

uint32_t CClipdrOperation::UnInit() {
    SORREL_LOG_ENTRY();
    // Set first so that a getShareClipboardData poll in progress stops early instead of waiting
    // out its full count.
    m_stopping.store(true);
    {
        std::lock_guard<std::mutex> lock(g_stream_operation_lock);
        if (g_stream_operation == this) {
            g_stream_operation = nullptr;
        }
    }
    if (Running() && CClipdrLoop::Stop() == 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "stop inner thread failed");
        // Returns 20 when the running loop refuses to stop; the request map and pointers are then
        // left as they were.
        return 20;
    }
    // Wakes every waiter before the send side is dropped; each waiter then finds its entry gone
    // and returns REQUEST_GONE.
    ClearRequestInfo();
    m_pSendOperation.store(nullptr);
    m_pStrategy.store(nullptr);
    return SORREL_OK;
}

uint32_t CClipdrOperation::WaitThreadExit() {
    SORREL_LOG_ENTRY();
    WaitThread();
    return SORREL_OK;
}

uint32_t CClipdrOperation::Send(Message* record) {
    ISendOperation* send = m_pSendOperation.load();
    if (send == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "isendoperation not init");
        // 6 means no send side is set, either before Init or after UnInit.
        return 6;
    }
    return send->SendOperation(record);
}

// ---- routing -------------------------------------------------------------

uint32_t CClipdrOperation::ProcessOperation(Message* record, void*) {
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "invalid param");
        return SORREL_NULL_ARGUMENT;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "pMsg->type:%u", record->type);
    // errorType is the first body word of an error record, read only when OperationBody yields a
    // body; for other records it is 0.
    const uint8_t* body = OperationBody(record, RecordLength(record), 4);
    uint32_t errorType = record->type == OPERATION_ERROR && body != nullptr ? Get32(body) : 0;
    // Answers, and errors that answer this side's requests, are handled here on the caller's
    // thread rather than queued: the loop thread may itself be blocked in FormatRequest waiting
    // for exactly this answer.
    if (record->type == OPERATION_DATA_RESPONSE || errorType == OPERATION_DATA_REQUEST) {
        return HandleOperationResponse(record);
    }
    if (record->type == OPERATION_STREAM_RESPONSE || errorType == OPERATION_STREAM_REQUEST) {
        return HandleOperationStreamResponse(record);
    }
    // delete_fun frees the record if the loop drops it; on a failed post it is freed here, so the
    // record is always taken over.
    uint32_t result = PostMessageToThread(MSG_PROCESS_OPERATION, 0, record, delete_fun);
    if (result != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "post operation type %u failed %u", record->type, result);
        ReleaseRecord(record);
        return result;
    }
    return SORREL_OK;
}

void CClipdrOperation::HandleMessage(ChannelMsgSt* message) {
    if (message == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "!msg");
        return;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "Msg->msg:%u", message->msg);
    switch (message->msg) {
        case MSG_PROCESS_OPERATION: {
            Message* record = static_cast<Message*>(message->data);
            // While m_bInitFormatList is set, a format list is queued unhandled and is reposted
            // when HandleOperationFormatlist ends.
            if (record->type == OPERATION_FORMATLIST && m_bInitFormatList != 0) {
                m_FormatListQueue.push_back(record);
                SORREL_LOG(SORREL_LOG_DEBUG, "operation type %d binit %d", record->type,
                           m_bInitFormatList);
                break;
            }
            HandleMsgOperation(record);
            // Handlers do not keep the record, so it is freed right after handling.
            ReleaseRecord(record);
            break;
        }
        case MSG_SEND_FORMATLIST:
            SendFormatList(static_cast<HostFormatList*>(message->data));
            break;
        case MSG_CLEAR_CLIPBOARD:
            SendClearClipboard();
            break;
        case MSG_GET_FORMATLIST:
            getFormatList();
            break;
        case MSG_REQUEST_CLIP_DATA:
            HandleRequestClipData(message->value);
            break;
        case MSG_SAVE_FILE_DATA:
            SaveFileData(static_cast<SaveFileItem*>(message->data));
            break;
        case MSG_DROP_FILE:
            DropReceivedFile(static_cast<SaveFileItem*>(message->data));
            break;
        case MSG_SET_FILES_TO_CLIPBOARD: {
            // Only the copy that is current may publish what it received.
            if (message->data != static_cast<void*>(mStreamReq)) {
                SORREL_LOG(SORREL_LOG_WARN, "files of an ended copy are not published");
                break;
            }
            SorrelListener* listener = g_sorrel_listener.load();
            if (listener != nullptr && listener->setCopyProgress != nullptr) {
                listener->setCopyProgress(10000, 0, "", 0);
            }
            SetTmpDirFilesToClipBoard();
            break;
        }
        case MSG_CANCEL_COPY_FILE:
            HandleCancelCopyFile();
            break;
        default:
            SORREL_LOG(SORREL_LOG_ERROR, "loop message %u is not known", message->msg);
            // Unknown messages have their data freed through the callback they were posted with.
            if (message->Callback != nullptr && message->data != nullptr) {
                message->Callback(message->data);
            }
            break;
    }
    delete message;
}

uint32_t CClipdrOperation::HandleMsgOperation(Message* record) {
    switch (record->type) {
        case OPERATION_ERROR:
            SORREL_LOG(SORREL_LOG_DEBUG, "process err");
            return HandleOperationErr(record);
        case OPERATION_FORMATLIST:
            return HandleOperationFormatlist(record);
        case OPERATION_DATA_REQUEST:
            return HandleOperationRequest(record);
        case OPERATION_STREAM_REQUEST:
            return HandleOperationStreamContentRequest(record);
        case OPERATION_FREE_RESOURCE:
            return HandleOperationFreeResource(record);
        case OPERATION_CLEAR_CLIPBOARD:
            return HandleOperationClearClipboard(record);
        default:
            SORREL_LOG(SORREL_LOG_ERROR, "illegal type %d", record->type);
            return SORREL_NULL_ARGUMENT;
    }
}

// ---- errors and clears ---------------------------------------------------

uint32_t CClipdrOperation::HandleOperationErr(Message* record) {
    OperationErrorBody body;
    // The error body must be fully present; a short record is only logged.
    if (record == nullptr || !ReadErrorBody(record, RecordLength(record), &body)) {
        SORREL_LOG(SORREL_LOG_ERROR, "error record too short");
        return SORREL_NULL_ARGUMENT;
    }
    SORREL_LOG(SORREL_LOG_ERROR, "remote err occurred  %u %u %u", body.type, body.errClass,
               body.errCode);
    SorrelListener* listener = g_sorrel_listener.load();
    // Every error is logged, but only the notice class is passed on to the listener, and only for
    // codes 0 to 2.
    if (body.errClass != kErrorClassNotice || listener == nullptr ||
        listener->noticeClipError == nullptr) {
        return SORREL_OK;
    }
    switch (body.errCode) {
        case 0:
            listener->noticeClipError(4, 4, std::to_string(body.detail[0]).c_str());
            break;
        case 1:
            listener->noticeClipError(5, 1, ErrorDetailText(body).c_str());
            break;
        case 2: {
            // Code 2 carries two words: the length the text had and the length allowed, shown as
            // for example "3000/2000".
            uint32_t had = Get32(body.detail);
            uint32_t allowed = Get32(body.detail + 4);
            SORREL_LOG(SORREL_LOG_INFO, "recv text too long data:%u %u.", had, allowed);
            std::string text = std::to_string(had) + "/" + std::to_string(allowed);
            listener->noticeClipError(6, 1, text.c_str());
            break;
        }
        default:
            break;
    }
    return SORREL_OK;
}

uint32_t CClipdrOperation::SendOperationErr(const OperationErrorBody* errorBody) {
    // The record is allocated before errorBody is checked; ReleaseRecord frees it on either path.
    Message* record = NewRecord(OPERATION_ERROR, kErrorBodySize);
    if (record == nullptr || errorBody == nullptr) {
        ReleaseRecord(record);
        return SORREL_NULL_ARGUMENT;
    }
    // The body struct is copied byte for byte, so its memory layout is the layout that is sent.
    memcpy(BodyOf(record), errorBody, kErrorBodySize);
    uint32_t result = Send(record);
    if (!IsSent(result)) {
        SORREL_LOG(SORREL_LOG_ERROR, "send opereaiotn err data failed %d", result);
    }
    // Freed right after Send returns, whatever the result.
    ReleaseRecord(record);
    return result;
}

uint32_t CClipdrOperation::RefuseRequest(uint32_t type, uint32_t serialNum, uint32_t key,
                                         uint32_t errCode) {
    // A refusal is an error body of the refused class with errCode as its code, echoing the
    // request's serial and key so the remote can match it.
    OperationErrorBody body = ErrorBody(type, kErrorClassRefused, errCode, serialNum, key);
    return SendOperationErr(&body);
}

uint32_t CClipdrOperation::SendClearClipboard() {
    SORREL_LOG(SORREL_LOG_INFO, "SendClearClipboard");
    // A clear is a record with an empty body.
    Message* record = NewRecord(OPERATION_CLEAR_CLIPBOARD, 0);
    if (record == nullptr) {
        return SORREL_NO_MESSAGE_MEMORY;
    }
    uint32_t result = Send(record);
    if (!IsSent(result)) {
        SORREL_LOG(SORREL_LOG_ERROR, "send opereaiotn err data failed %d", result);
    }
    ReleaseRecord(record);
    return result;
}

uint32_t CClipdrOperation::HandleOperationClearClipboard(Message*) {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener != nullptr && listener->clipboardRelease != nullptr) {
        SORREL_LOG(SORREL_LOG_INFO, "clipboardRelease");
        listener->clipboardRelease();
        return SORREL_OK;
    }
    SORREL_LOG(SORREL_LOG_WARN, "set 's function is nul");
    return SORREL_NULL_ARGUMENT;
}

// ---- reads the remote starts ----------------------------------------------

uint32_t CClipdrOperation::CheckRule(uint32_t) {
    // Returns 1 here, so every type passes this check.
    return 1;
}

uint32_t CClipdrOperation::AllowFewStr(uint32_t*) {
    // Returns 0 here, which HandleOperationRequest treats as no word limit for text.
    return 0;
}

bool CClipdrOperation::RemoteReadAllowed(uint32_t formatId) {
    uint32_t hostType = HostTypeOfOwnFormat(formatId);
    // An id this side never offers is refused by the handler as not served.
    return hostType == MV_CLIP_FORMAT_COUNT || CheckRule(hostType) != 0;
}

// ---- pending requests ------------------------------------------------------

void CClipdrOperation::AddRequestInfo(uint64_t key, const RequestInfo* info) {
    if (info == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "illegal param");
        return;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "uKey:%u", static_cast<uint32_t>(key));
    std::lock_guard<std::mutex> lock(mRequestInfoLock);
    auto found = mRequestInfoMap.find(key);
    // A duplicate key, possible only after the key counter wraps, replaces the old entry and frees
    // any response it held.
    if (found != mRequestInfoMap.end()) {
        ReleaseRecord(found->second.pResponse);
    }
    mRequestInfoMap[key] = *info;
}

bool CClipdrOperation::FindRequestInfo(uint64_t key, RequestInfo* out) {
    if (out == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "illegal param");
        return false;
    }
    std::lock_guard<std::mutex> lock(mRequestInfoLock);
    auto found = mRequestInfoMap.find(key);
    if (found == mRequestInfoMap.end()) {
        SORREL_LOG(SORREL_LOG_ERROR, "can not find key %d requestinfo", static_cast<int>(key));
        return false;
    }
    *out = found->second;
    return true;
}

void CClipdrOperation::RemoveRequestInfo(uint64_t key) {
    std::lock_guard<std::mutex> lock(mRequestInfoLock);
    auto found = mRequestInfoMap.find(key);
    if (found == mRequestInfoMap.end()) {
        SORREL_LOG(SORREL_LOG_ERROR, "can not find key %d requestinfo", static_cast<int>(key));
        return;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "uKey:%u", static_cast<uint32_t>(key));
    // Frees a response that arrived but was never collected.
    ReleaseRecord(found->second.pResponse);
    mRequestInfoMap.erase(found);
}

void CClipdrOperation::ClearRequestInfo() {
    std::lock_guard<std::mutex> lock(mRequestInfoLock);
    for (auto& entry : mRequestInfoMap) {
        // hSync points at a requester's own wait object, which is still alive because that
        // requester is blocked on it.
        entry.second.hSync->WakeAll();
        ReleaseRecord(entry.second.pResponse);
    }
    mRequestInfoMap.clear();
}

bool CClipdrOperation::HasRequestInfo(uint64_t key) {
    std::lock_guard<std::mutex> lock(mRequestInfoLock);
    return mRequestInfoMap.count(key) != 0;
}

bool CClipdrOperation::RefuseAnswer(uint64_t key) {
    std::lock_guard<std::mutex> lock(mRequestInfoLock);
    auto found = mRequestInfoMap.find(key);
    // An entry whose answer already arrived keeps that answer, and refusing it fails.
    if (found == mRequestInfoMap.end() || found->second.pResponse != nullptr) {
        return false;
    }
    found->second.refused = true;
    found->second.hSync->WakeAll();
    return true;
}

uint32_t CClipdrOperation::HandleOperationResponse(Message* record) {
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "invalid param");
        return SORREL_NULL_ARGUMENT;
    }
    uint32_t key = 0;
    // Without a key the answer cannot be matched, so it is dropped.
    if (record->size == 0 || !ResponseKey(record, RecordLength(record), &key)) {
        SORREL_LOG(SORREL_LOG_ERROR, "invalid param");
        ReleaseRecord(record);
        return SORREL_NULL_ARGUMENT;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "pOperation->type:%u", record->type);
    const uint8_t* body = BodyOf(record);
    if (record->type == OPERATION_DATA_RESPONSE) {
        // The format id is read only when the body is at least 12 bytes long.
        uint32_t formatId = record->size >= 12 ? Get32(body + 8) : 0;
        SORREL_LOG(SORREL_LOG_DEBUG, "recv response format %x seq %u", formatId, Get32(body));
    } else if (record->type == OPERATION_STREAM_RESPONSE) {
        SORREL_LOG(SORREL_LOG_TRACE, "recv stream response seq %u", Get32(body));
    } else {
        SORREL_LOG(SORREL_LOG_DEBUG, "recv response err seq %u type %u %u %u", Get32(body + 12),
                   Get32(body), Get32(body + 4), Get32(body + 8));
    }
    // The requester looks at its entry under this lock and holds its wait
    // object's mutex before it lets go of it: the wake below cannot fall
    // between its look and its wait.
    std::lock_guard<std::mutex> lock(mRequestInfoLock);
    auto found = mRequestInfoMap.find(key);
    // An answer that comes after its entry was erased (timeout, cancellation, refusal) or a second
    // answer to the same key is freed and ignored.
    if (found == mRequestInfoMap.end() || found->second.pResponse != nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "pResponse timeOut");
        ReleaseRecord(record);
        return SORREL_OK;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "clipRequestKey:%u", key);
    // The entry now owns the record; AwaitAnswer takes it out and erases the entry.
    found->second.pResponse = record;
    found->second.hSync->WakeAll();
    return SORREL_OK;
}

Message* CClipdrOperation::AwaitAnswer(uint32_t key, CWaitCondition* sync,
                                       const std::atomic<bool>* cancelled, uint32_t* outcome) {
    const uint64_t stepNs = m_responseStepNs.load();
    const uint32_t maxSteps = m_responseSteps.load();
    // Every outcome erases the entry under this lock, so a late answer never finds it again.
    std::unique_lock<std::mutex> lock(mRequestInfoLock);
    for (uint32_t step = 0;; ++step) {
        auto found = mRequestInfoMap.find(key);
        if (found == mRequestInfoMap.end()) {
            lock.unlock();
            SORREL_LOG(SORREL_LOG_WARN, "find request info respond failed.");
            *outcome = REQUEST_GONE;
            return nullptr;
        }
        if (found->second.pResponse != nullptr) {
            Message* response = found->second.pResponse;
            mRequestInfoMap.erase(found);
            // Returns with the lock still held; the unique_lock releases it on return, and the
            // caller now owns the response.
            return response;
        }
        if (found->second.refused) {
            mRequestInfoMap.erase(found);
            lock.unlock();
            SORREL_LOG(SORREL_LOG_ERROR, "the answer to request %u was refused by the channel",
                       key);
            *outcome = REQUEST_UNEXPECTED_ANSWER;
            return nullptr;
        }
        // With maxSteps 3, the waits happen at steps 0, 1 and 2 and step 3 times out. A
        // cancellation is seen only at this check, after a wake or a full step.
        if (step == maxSteps || (cancelled != nullptr && cancelled->load())) {
            mRequestInfoMap.erase(found);
            lock.unlock();
            SORREL_LOG(SORREL_LOG_ERROR, "recv request timeout");
            *outcome = REQUEST_TIMEOUT;
            return nullptr;
        }
        sync->Lock();
        lock.unlock();
        int woken = sync->timeWaitLocked(stepNs);
        sync->Unlock();
        // A wake may be early or spurious; the loop looks at the entry again before deciding
        // anything.
        SORREL_LOG(SORREL_LOG_TRACE, "request %u step %u woken %d", key, step + 1, woken);
        lock.lock();
    }
}

uint32_t CClipdrOperation::FormatRequest(const FormatEtcRequest* descriptor,
                                         FormatRequestResult** result,
                                         const std::atomic<bool>* cancelled) {
    CWaitCondition sync;
    if (descriptor == nullptr || result == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "illegal param");
        return SORREL_NULL_ARGUMENT;
    }
    if (m_pSendOperation.load() == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "isendoperation not init");
        return 6;
    }
    // Body layout: provider serial at 0, key at 4, format id at 8.
    Message* request = NewRecord(OPERATION_DATA_REQUEST, kDataRequestBodySize);
    if (request == nullptr) {
        return SORREL_NO_MESSAGE_MEMORY;
    }
    uint32_t key = NextRequestKey();
    uint8_t* body = BodyOf(request);
    Put32(body, descriptor->uProviderClipSerialNum);
    Put32(body + 4, key);
    Put32(body + 8, descriptor->uProviderFormatId);
    SORREL_LOG(SORREL_LOG_DEBUG, "send request formatprovider 0x%x seq 0x%x ",
               descriptor->uProviderFormatId, descriptor->uProviderClipSerialNum);
    RequestInfo pending{&sync, nullptr};
    // Registered before Send, so an answer that arrives before Send returns still finds its entry.
    AddRequestInfo(key, &pending);
    uint32_t sent = Send(request);
    ReleaseRecord(request);
    // A rejected send removes the entry itself, since no answer will come.
    if (!IsSent(sent)) {
        SORREL_LOG(SORREL_LOG_ERROR, "send request failed %d", sent);
        RemoveRequestInfo(key);
        return sent;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "pRequest->key:%u", key);

    uint32_t waited = SORREL_OK;
    Message* response = AwaitAnswer(key, &sync, cancelled, &waited);
    if (response == nullptr) {
        return waited;
    }

    uint32_t outcome = REQUEST_UNEXPECTED_ANSWER;
    const uint8_t* answer = BodyOf(response);
    if (response->type == OPERATION_DATA_RESPONSE && response->size >= kDataResponseFixedSize) {
        // A size that promises more than arrived is cut to what arrived.
        uint32_t size = Get32(answer + 12);
        // Example: a body of kDataResponseFixedSize + 100 bytes that claims 120 gives 100.
        uint32_t arrived = response->size - kDataResponseFixedSize;
        if (size > arrived) {
            size = arrived;
        }
        SORREL_LOG(SORREL_LOG_DEBUG, "format id %x seq %d ret data size %d",
                   descriptor->uProviderFormatId, descriptor->uProviderClipSerialNum, size);
        // At least one byte is allocated, so a zero-length answer still has a non-null data
        // pointer, which HandleRequestClipData requires.
        uint8_t* data = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
        FormatRequestResult* out = new (std::nothrow) FormatRequestResult{0, size, data};
        if (data == nullptr || out == nullptr) {
            delete[] data;
            delete out;
            outcome = SORREL_NO_MESSAGE_MEMORY;
        } else {
            memcpy(data, answer + kDataResponseFixedSize, size);
            *result = out;
            outcome = SORREL_OK;
        }
    } else if (response->type == OPERATION_ERROR && response->size >= kErrorBodySize) {
        // Reports a notice to the listener; the result then carries the code only for the code
        // class, and 4 otherwise.
        HandleOperationErr(response);
        uint32_t errClass = Get32(answer + 4);
        uint32_t errCode = Get32(answer + 8);
        *result = new (std::nothrow)
            FormatRequestResult{errClass == kErrorClassCode ? errCode : 4u, 0, nullptr};
        outcome = errClass == kErrorClassNotice    ? REQUEST_LIMIT_NOTICE
                  : errClass == kErrorClassRefused ? REQUEST_REFUSED_BY_CODE
                                                   : REQUEST_REFUSED;
    } else {
        SORREL_LOG(SORREL_LOG_ERROR, "recv request failed %d", REQUEST_UNEXPECTED_ANSWER);
    }
    ReleaseRecord(response);
    return outcome;
}

// ---- format lists ------------------------------------------------------------

void CClipdrOperation::getFormatNameById(uint32_t formatId, char* buffer, size_t length) {
    // For an unknown id the buffer is left as it was.
    const char* name = FixedFormatName(formatId);
    if (name == nullptr) {
        SORREL_LOG(SORREL_LOG_INFO, "unknow formatId:%u", formatId);
        return;
    }
    strncpy(buffer, name, length);
}

void CClipdrOperation::getFormatArray(HostFormatList* hostList, std::vector<FORMATETC>& formats) {
    const uint32_t* types = HostFormatTypes(hostList);
    // A host type may yield several FORMATETCs: the list TEXT, FILE gives CF_UNICODETEXT,
    // CF_FILEGROUPDESCRIPTORW, CF_FILECONTENTS with tymed 4 and CF_PREFERREDDROPEFFECT, four
    // entries in all.
    for (uint32_t i = 0; i < hostList->count; ++i) {
        uint32_t type = types[i];
        if (CheckRule(type) == 0) {
            SORREL_LOG(SORREL_LOG_INFO, "run not allow copy to guest list[%d]-type:%u",
                       static_cast<int>(i), type);
            continue;
        }
        SORREL_LOG(SORREL_LOG_INFO, "i=%d formatlist[%u], serialNum=%d", static_cast<int>(i), type,
                   static_cast<int>(hostList->serialNum));
        auto add = [&](uint32_t formatId, uint32_t tymed) {
            formats.push_back(FORMATETC{static_cast<uint16_t>(formatId), nullptr, 1, 0, tymed});
        };
        if (type == MV_CLIP_FORMAT_NONE) {
            // NONE yields cfFormat 0, which SendFormatList turns into a clear rather than a list
            // item.
            add(0, 1);
        } else if (type == MV_CLIP_FORMAT_TEXT) {
            add(CF_UNICODETEXT, 1);
        } else if (type == MV_CLIP_FORMAT_DIB) {
            add(CF_DIB, 1);
        } else if (type == MV_CLIP_FORMAT_BITMAP) {
            add(CF_BITMAP, 1);
        } else if (type == MV_CLIP_FORMAT_FILE) {
            add(CF_FILEGROUPDESCRIPTORW, 1);
            add(CF_FILECONTENTS, 4);
            add(CF_PREFERREDDROPEFFECT, 1);
        } else if (type >= MV_CLIP_FORMAT_FILECONTENTS && type <= MV_CLIP_FORMAT_GVML) {
            // Host types in this range go out as CF_HOST_TYPE_BASE plus the type;
            // HandleOperationRequest subtracts the base again.
            add(CF_HOST_TYPE_BASE + type, 1);
        } else {
            SORREL_LOG(SORREL_LOG_WARN, "unsupport foramt id:%d", static_cast<int>(type));
        }
    }
}

uint32_t CClipdrOperation::SendFormatList(HostFormatList* hostList) {
    if (hostList == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "SendFormatList list is null");
        return SORREL_NULL_ARGUMENT;
    }
    // hostList is owned here and freed with free on every path but the null one.
    if (hostList->count == 0) {
        free(hostList);
        SORREL_LOG(SORREL_LOG_ERROR, "SendFormatList list's count is null");
        return SORREL_NULL_ARGUMENT;
    }
    std::vector<FORMATETC> formats;
    getFormatArray(hostList, formats);
    if (formats.empty()) {
        SORREL_LOG(SORREL_LOG_ERROR, "SendFormatList list convert err");
        free(hostList);
        return SORREL_NULL_ARGUMENT;
    }
    const uint32_t n = static_cast<uint32_t>(formats.size());
    // Room is made for every entry, including cfFormat 0 ones that are skipped; the count word at
    // offset 4 holds only the items actually filled.
    Message* record = NewRecord(OPERATION_FORMATLIST, kFormatListFixedSize + kFormatItemSize * n);
    bool success = false;
    if (record != nullptr) {
        uint8_t* body = BodyOf(record);
        Put32(body, static_cast<uint32_t>(hostList->serialNum));
        uint32_t filled = 0;
        for (const FORMATETC& format : formats) {
            if (format.cfFormat == 0) {
                SendClearClipboard();
                continue;
            }
            // Item layout: format id, tymed, aspect, then the name at offset 12.
            uint8_t* item = body + kFormatListFixedSize + kFormatItemSize * filled;
            Put32(item, format.cfFormat);
            Put32(item + 4, format.tymed);
            Put32(item + 8, format.dwAspect);
            getFormatNameById(format.cfFormat, reinterpret_cast<char*>(item + 12), kFormatNameSize);
            ++filled;
        }
        Put32(body + 4, filled);
        // A list of only NONE entries has sent its clear already, so with nothing filled there is
        // nothing else to send and it counts as success.
        if (filled == 0) {
            success = true;
        } else {
            uint32_t result = Send(record);
            success = IsSent(result);
            if (!success) {
                SORREL_LOG(SORREL_LOG_ERROR, "send operation failed result %d", result);
            }
        }
    }
    // When the list cannot be built or sent, the remote is told to clear instead.
    if (!success) {
        SORREL_LOG(SORREL_LOG_INFO, "now send clipclipboard empty request to maped");
        SendClearClipboard();
    }
    ReleaseRecord(record);
    free(hostList);
    return success ? 1 : 0;
}

uint32_t CClipdrOperation::HandleOperationFormatlist(Message* record) {
    FormatList list;
    // A short list is only logged and leaves the held state as it was.
    if (!ReadFormatList(record, RecordLength(record), &list)) {
        // Too short for its fixed fields: the list held so far stays.
        SORREL_LOG(SORREL_LOG_ERROR, "format list too short");
        return SORREL_NULL_ARGUMENT;
    }
    // While the list is being rebuilt the serial is 0, so HandleRequestClipData finds nothing to
    // copy.
    mRecvClipDataSerialNum = 0;
    SORREL_LOG(SORREL_LOG_DEBUG, "format init true");
    m_bInitFormatList = 1;
    mModuleTypeCnt = 0;
    memset(mModuleType, 0, sizeof(mModuleType));
    mRecvFormatLists.clear();

    bool hasFiles = false;
    for (size_t i = 0; i < list.items.size(); ++i) {
        const FormatListItem& item = list.items[i];
        SORREL_LOG(SORREL_LOG_INFO, "rcv i[%d] format :0x%x formatName=%s", static_cast<int>(i),
                   item.formatId, item.formatName.c_str());
        uint32_t type = HostTypeOfFormat(item.formatId, item.formatName);
        if (type == MV_CLIP_FORMAT_COUNT) {
            SORREL_LOG(SORREL_LOG_INFO, "unsupport format id:%d,%s",
                       static_cast<int>(item.formatId), item.formatName.c_str());
            continue;
        }
        mRecvFormatLists[type] = item;
        // Each supported item appends its type, up to kMaxModuleTypes; mRecvFormatLists keeps the
        // last item seen for each type.
        if (mModuleTypeCnt < kMaxModuleTypes) {
            mModuleType[mModuleTypeCnt++] = type;
        }
        if (type == MV_CLIP_FORMAT_FILE) {
            hasFiles = true;
            SORREL_LOG(SORREL_LOG_INFO, "has file type delay map!");
        }
    }
    mRecvClipDataSerialNum = list.serialNum;
    SORREL_LOG(SORREL_LOG_INFO, "mRecvClipDataSerialNum:%d, type_count:%d, pFormats->itemCount:%d",
               static_cast<int>(mRecvClipDataSerialNum), static_cast<int>(mModuleTypeCnt),
               static_cast<int>(list.itemCount));
    SorrelListener* listener = g_sorrel_listener.load();
    // A list with files is not announced here, and mModuleTypeCnt stays for getFormatList; any
    // other list is announced now and its count cleared.
    if (!hasFiles && listener != nullptr && listener->setClipFormatList != nullptr) {
        listener->setClipFormatList(mModuleType, mModuleTypeCnt);
        mModuleTypeCnt = 0;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "format init ret queue all %d",
               static_cast<int>(m_FormatListQueue.size()));
    m_bInitFormatList = 0;
    std::vector<Message*> queued;
    // Swapped out first, so lists that arrive while these are reposted go to an empty queue.
    queued.swap(m_FormatListQueue);
    for (Message* held : queued) {
        if (PostMessageToThread(MSG_PROCESS_OPERATION, 0, held, delete_fun) != SORREL_OK) {
            ReleaseRecord(held);
        }
    }
    return SORREL_OK;
}

uint32_t CClipdrOperation::getFormatList() {
    SorrelListener* listener = g_sorrel_listener.load();
    // Does nothing unless types are pending, which means a list with files.
    if (listener == nullptr || listener->setClipFormatList == nullptr || mModuleTypeCnt == 0) {
        SORREL_LOG(SORREL_LOG_TRACE, "g_sorrel_listener:%p, mModuleTypeCnt:%u",
                   static_cast<void*>(listener), mModuleTypeCnt);
        return 0;
    }
    const uint32_t count = mModuleTypeCnt;
    SORREL_LOG(SORREL_LOG_INFO, "type cnt:%d", static_cast<int>(count));
    if (listener->bPreloadFiles != 0) {
        // The list is announced once the files are in.
        HandleRequestClipData(MV_CLIP_FORMAT_FILE);
        // The count is kept in mPreloadTypeCnt so the list can be announced after the files
        // arrive.
        mPreloadTypeCnt = count;
        mModuleTypeCnt = 0;
    } else {
        // Announced, the list is no longer pending: cleared first, so that
        // whoever the announcement wakes finds nothing left to announce.
        mModuleTypeCnt = 0;
        listener->setClipFormatList(mModuleType, count);
    }
    return 1;
}

// ---- status ------------------------------------------------------------------

void CClipdrOperation::printStatus() {
    CClipdrLoop::printStatus();
    ForEachQueued([](int index, ChannelMsgSt* message) {
        SORREL_LOG(SORREL_LOG_INFO, "ChannelMsgSt->msg[%d]=%d", index, message->msg);
        if (message->msg == MSG_PROCESS_OPERATION && message->data != nullptr) {
            const Message* record = static_cast<const Message*>(message->data);
            SORREL_LOG(SORREL_LOG_INFO, "MessageOperation type=%d, size:%u, data:%p", record->type,
                       record->size, message->data);
        } else if (message->msg == MSG_REQUEST_CLIP_DATA) {
            SORREL_LOG(SORREL_LOG_INFO, "MessageOperation type=%u", message->value);
        }
    });
    SORREL_LOG(SORREL_LOG_INFO,
               "mRecvClipDataSerialNum:%u, mModuleTypeCnt:%d, m_pStrategy:%p, m_pSendOperation:%p",
               mRecvClipDataSerialNum, static_cast<int>(mModuleTypeCnt),
               static_cast<void*>(m_pStrategy.load()), static_cast<void*>(m_pSendOperation.load()));
    for (uint32_t i = 0; i < mModuleTypeCnt; ++i) {
        SORREL_LOG(SORREL_LOG_INFO, "mModuleType[%d]:%u", static_cast<int>(i), mModuleType[i]);
    }
    for (const auto& entry : mRecvFormatLists) {
        SORREL_LOG(SORREL_LOG_INFO, "type:%u, formatId:%u, tymed:%u, dwAspect:%u, formatName:%s",
                   entry.first, entry.second.formatId, entry.second.tymed, entry.second.dwAspect,
                   entry.second.formatName.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(mRequestInfoLock);
        for (const auto& entry : mRequestInfoMap) {
            SORREL_LOG(SORREL_LOG_INFO, "key:%lu, hSync:%p,  pResponse:%p",
                       static_cast<unsigned long>(entry.first),
                       static_cast<void*>(entry.second.hSync),
                       static_cast<void*>(entry.second.pResponse));
            if (entry.second.pResponse != nullptr) {
                SORREL_LOG(SORREL_LOG_INFO, "pResponse type:%u, size:%u",
                           entry.second.pResponse->type, entry.second.pResponse->size);
            }
        }
    }
    SORREL_LOG(SORREL_LOG_INFO, "m_bInitFormatList:%d, m_FormatListQueue size:%u",
               static_cast<int>(m_bInitFormatList),
               static_cast<unsigned>(m_FormatListQueue.size()));
}

}  // namespace CLIPDR

namespace CLIPDR {

// ---- data transfer -----------------------------------------------------------

void CClipdrOperation::HandleRequestClipData(uint32_t type) {
    // A serial of 0 means no complete format list has been received.
    if (mRecvClipDataSerialNum == 0) {
        SORREL_LOG(SORREL_LOG_WARN, "non data need to been copy");
        return;
    }
    SORREL_LOG(SORREL_LOG_INFO, "type = %u", type);
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener != nullptr && listener->hClipChannel != nullptr) {
        // Only a channel of type CChannelDvcBase is told which type is being requested.
        CChannelDvcBase* channel = dynamic_cast<CChannelDvcBase*>(listener->hClipChannel);
        if (channel != nullptr) {
            channel->SetRequestType(type);
        }
    }
    auto found = mRecvFormatLists.find(type);
    if (found == mRecvFormatLists.end()) {
        SORREL_LOG(SORREL_LOG_WARN, "no type:%u in mRecvFormatLists", type);
        return;
    }
    // Files go through HandleRequestFile rather than a single data request.
    if (type == MV_CLIP_FORMAT_FILE) {
        HandleRequestFile(type);
        return;
    }
    FormatEtcRequest request;
    memset(&request, 0, sizeof(request));
    request.uProviderClipSerialNum = mRecvClipDataSerialNum;
    request.uProviderFormatId = found->second.formatId;
    FormatRequestResult* result = nullptr;
    // Runs on the loop thread and blocks there until the answer arrives or the wait ends, without
    // cancellation.
    uint32_t outcome = FormatRequest(&request, &result);
    if (outcome == SORREL_OK && result != nullptr && result->data != nullptr) {
        setClipboardData(result, type);
    } else {
        SORREL_LOG(SORREL_LOG_INFO, "FormatRequestRet:%u", outcome);
        listener = g_sorrel_listener.load();
        // A limit notice was already shown by HandleOperationErr inside FormatRequest, so it is
        // not reported again.
        if (listener != nullptr && listener->noticeClipError != nullptr &&
            outcome != REQUEST_LIMIT_NOTICE) {
            listener->noticeClipError(outcome == REQUEST_REFUSED_BY_CODE ? 19 : 11, type, nullptr);
        }
    }
    // The result is freed here on both paths, together with its data.
    if (result != nullptr) {
        delete[] result->data;
        delete result;
    }
}

void CClipdrOperation::setClipboardData(const FormatRequestResult* result, uint32_t type) {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr || listener->setClipboardData == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR,
                   "g_sorrel_listener:%p or g_sorrel_listener->setClipboardData is NULL",
                   static_cast<void*>(listener));
        return;
    }
    if (type == MV_CLIP_FORMAT_NONE || result == nullptr) {
        return;
    }
    if (type == MV_CLIP_FORMAT_TEXT) {
        uint32_t length = 0;
        // The returned text is freed with free after the listener gets it.
        uint8_t* text = UnitsToText(result->data, result->size, &length);
        if (text == nullptr) {
            return;
        }
        SORREL_LOG(SORREL_LOG_TRACE, "after strlen=%u, data->size:%u", length, result->size);
        listener->setClipboardData(MV_CLIP_FORMAT_TEXT, text, length);
        free(text);
    } else if (type == MV_CLIP_FORMAT_DIB) {
        uint32_t length = 0;
        uint8_t* bmp = convertFromDibImage(result->data, result->size, &length);
        SORREL_LOG(SORREL_LOG_INFO, " outlen %u, data->size:%u", bmp != nullptr ? length : 0,
                   result->size);
        // A failed DIB conversion still calls the listener, with a null pointer and length 0.
        listener->setClipboardData(MV_CLIP_FORMAT_DIB, bmp, bmp != nullptr ? length : 0);
        free(bmp);
    } else if (type == MV_CLIP_FORMAT_FILE) {
        HandOverFileList(result);
    } else {
        listener->setClipboardData(type, result->data, result->size);
    }
}

uint32_t CClipdrOperation::HandleOperationRequest(Message* record) {
    DataRequestBody request;
    if (!ReadDataRequest(record, RecordLength(record), &request)) {
        SORREL_LOG(SORREL_LOG_ERROR, "data request too short");
        return SORREL_NULL_ARGUMENT;
    }
    SorrelListener* listener = g_sorrel_listener.load();
    // Every refusal below answers the request with its serial and key, so the remote waiter does
    // not wait out its time.
    if (listener == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "interface set is null");
        RefuseRequest(OPERATION_DATA_REQUEST, request.serialNum, request.key, kLocalChanged);
        return kNoListener;
    }
    if (!RemoteReadAllowed(request.formatId)) {
        SORREL_LOG(SORREL_LOG_WARN, "copy policy refuses format 0x%x to the desktop",
                   request.formatId);
        return RefuseRequest(OPERATION_DATA_REQUEST, request.serialNum, request.key,
                             kRefusedByHost);
    }
    uint32_t localSerial = HostSerialNum(listener);
    // A serial that changed since the remote saw the list means the data asked for is gone.
    if (listener->getClipSerialNum == nullptr || localSerial != request.serialNum) {
        SORREL_LOG(SORREL_LOG_WARN, "local clipboard updated request failed localseq%u requstseq%u",
                   localSerial, request.serialNum);
        return RefuseRequest(OPERATION_DATA_REQUEST, request.serialNum, request.key, kLocalChanged);
    }
    SORREL_LOG(SORREL_LOG_DEBUG, "Handle request id 0x%x", request.formatId);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t result = kRefusedNotServed;
    if (request.formatId == CF_BITMAP) {
        result = getShareClipboardData(MV_CLIP_FORMAT_BITMAP, &data, &length);
    } else if (request.formatId == CF_DIB) {
        result = getShareClipboardData(MV_CLIP_FORMAT_DIB, &data, &length);
    } else if (request.formatId == CF_UNICODETEXT) {
        result = getShareClipboardData(MV_CLIP_FORMAT_TEXT, &data, &length);
        uint32_t words = 0;
        if (result == SORREL_OK && AllowFewStr(&words) == 1) {
            SORREL_LOG(SORREL_LOG_INFO, "Size:%u allow copy %u words.", length, words);
            // Two bytes per unit plus a two-byte terminator: for 100 words the limit is 202 bytes;
            // 402 bytes gives had = 200, and the text is cut to 202 with its last two bytes
            // zeroed.
            uint64_t limit = (static_cast<uint64_t>(words) + 1) * 2;
            if (length > limit) {
                uint32_t had = length / 2 - 1;
                SORREL_LOG(SORREL_LOG_INFO, "format id %x size %u large than %u", request.formatId,
                           had, words);
                OperationErrorBody notice =
                    ErrorBody(OPERATION_ERROR, kErrorClassNotice, kTextLimitCode, request.serialNum,
                              request.key);
                Put32(notice.detail, had);
                Put32(notice.detail + 4, words);
                SendOperationErr(&notice);
                length = static_cast<uint32_t>(limit);
                data[length - 2] = 0;
                data[length - 1] = 0;
            }
        }
    } else if (request.formatId == CF_FILEGROUPDESCRIPTORW) {
        uint8_t* block = nullptr;
        result = getFileDiscriptorw(&block, &length, request);
        // A block of null with SORREL_OK means the request was already refused with a notice.
        if (result == SORREL_OK && block == nullptr) {
            return SORREL_OK;  // refused with a notice already
        }
        if (result == SORREL_OK) {
            result =
                ResponseRequest(request.formatId, request.serialNum, request.key, length, block);
            free(block);
            if (result == SORREL_OK) {
                return SORREL_OK;
            }
        }
    } else if (request.formatId > CF_HOST_TYPE_BASE &&
               request.formatId <= CF_HOST_TYPE_BASE + MV_CLIP_FORMAT_GVML) {
        result = getShareClipboardData(request.formatId - CF_HOST_TYPE_BASE, &data, &length);
    }
    if (result == SORREL_OK) {
        result = ResponseRequest(request.formatId, request.serialNum, request.key, length, data);
    }
    if (result != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "ResponseRequest data for id %u failed 0x%u", request.formatId,
                   result);
        // An unusable answer sends a size notice and a clear instead of a refusal; any other
        // failure is sent as the refusal's code.
        if (result == kNotUsable) {
            OperationErrorBody notice = ErrorBody(OPERATION_DATA_REQUEST, kErrorClassNotice,
                                                  kLimitNoticeCode, request.serialNum, request.key);
            memcpy(notice.detail, kSizeNotice, sizeof(kSizeNotice));
            SendOperationErr(&notice);
            SendClearClipboard();
        } else {
            result = RefuseRequest(OPERATION_DATA_REQUEST, request.serialNum, request.key, result);
        }
    }
    return result;
}

uint32_t CClipdrOperation::getShareClipboardData(uint32_t type, uint8_t** data, uint32_t* length) {
    SorrelListener* listener = g_sorrel_listener.load();
    GlobalLock();
    gShareClipData.type = type;
    // The reset happens under the global lock and stores 0 in dataReady, which opens the area for
    // setShareClipData; the current serial is recorded for the checks below.
    gShareClipData.dataReady.store(0);
    gShareClipData.serialNum = HostSerialNum(listener);
    gShareClipData.invalid = 0;
    gShareClipData.size = 0;
    memset(gShareClipData.data, 0, sizeof(gShareClipData.data));
    GlobalUnlock();

    if (listener == nullptr || listener->requestClipboardData == nullptr ||
        !listener->requestClipboardData(type)) {
        SORREL_LOG(SORREL_LOG_WARN, "the host did not take the request for type %u", type);
        return kRefusedByHost;
    }
    const uint32_t stepMs = m_shareStepMs.load();
    const uint32_t polls = m_sharePolls.load();
    uint32_t count = 0;
    // Polled without the lock, every stepMs, until an answer, the poll limit or UnInit.
    while (gShareClipData.dataReady.load() == 0 && count < polls && !m_stopping.load()) {
        // The step is split into seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns.
        timespec pause{static_cast<time_t>(stepMs / 1000),
                       static_cast<long>(stepMs % 1000) * 1000000};
        nanosleep(&pause, nullptr);
        ++count;
    }

    GlobalLock();
    SORREL_LOG(SORREL_LOG_INFO, "cnt=%u, type:%u, size:%u, invalid:%u", count, gShareClipData.type,
               gShareClipData.size, gShareClipData.invalid);
    uint32_t result = SORREL_OK;
    if (gShareClipData.dataReady.load() == 0) {
        SORREL_LOG(SORREL_LOG_WARN, "get clipboard data time out:%u", count * stepMs);
        result = kHostTimeout;
    } else if (gShareClipData.type != type) {
        SORREL_LOG(SORREL_LOG_WARN, "gShareClipData.type[%u] != type[%u]", gShareClipData.type,
                   type);
        result = kRefusedByHost;
    } else if (gShareClipData.serialNum != HostSerialNum(listener)) {
        SORREL_LOG(SORREL_LOG_WARN, "serialNum:%lu, get_clipSerialNum:%u",
                   static_cast<unsigned long>(gShareClipData.serialNum), HostSerialNum(listener));
        result = kLocalChanged;
    } else if (gShareClipData.invalid != 0 && type != MV_CLIP_FORMAT_TEXT) {
        SORREL_LOG(SORREL_LOG_WARN, "get clipboard data invalid, size:%u, type:%u",
                   gShareClipData.size, type);
        result = kNotUsable;
    } else if (type == MV_CLIP_FORMAT_TEXT) {
        // Text is converted through a buffer of its own, bounded by the area.
        uint8_t* text = static_cast<uint8_t*>(malloc(gShareClipData.size + 1));
        if (text == nullptr) {
            result = kNotUsable;
        } else {
            memcpy(text, gShareClipData.data, gShareClipData.size);
            result = TextToUnits(text, gShareClipData.size, gShareClipData.data, MAX_GLOBAL_SIZE,
                                 length);
            free(text);
        }
    } else if (type == MV_CLIP_FORMAT_DIB) {
        uint8_t* dib = nullptr;
        uint32_t dibLength = 0;
        if (convertToDibImage(gShareClipData.data, gShareClipData.size, &dib, &dibLength) != 0 ||
            dibLength > MAX_GLOBAL_SIZE) {
            result = kNotUsable;
        } else {
            memcpy(gShareClipData.data, dib, dibLength);
            *length = dibLength;
        }
        free(dib);
    } else {
        *length = gShareClipData.size;
    }
    if (result == SORREL_OK) {
        *data = gShareClipData.data;
    }
    GlobalUnlock();
    return result;
}

uint32_t CClipdrOperation::ResponseRequest(uint32_t formatId, uint32_t serialNum, uint32_t key,
                                           uint32_t size, const uint8_t* data) {
    // Empty, null or oversized data gives kNoListener.
    if (size == 0 || data == nullptr || size > MAX_GLOBAL_SIZE) {
        SORREL_LOG(SORREL_LOG_ERROR, "iilegal param");
        return kNoListener;
    }
    Message* record = NewRecord(OPERATION_DATA_RESPONSE, kDataResponseFixedSize + size);
    if (record == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory for a response of %u bytes", size);
        return SORREL_NO_MESSAGE_MEMORY;
    }
    uint8_t* body = BodyOf(record);
    // Layout read back by FormatRequest: serial, key, format id and data size, then the data at
    // kDataResponseFixedSize.
    Put32(body, serialNum);
    Put32(body + 4, key);
    Put32(body + 8, formatId);
    Put32(body + 12, size);
    memcpy(body + kDataResponseFixedSize, data, size);
    uint32_t result = Send(record);
    ReleaseRecord(record);
    if (!IsSent(result)) {
        SORREL_LOG(SORREL_LOG_ERROR, "send operation failed %u", result);
        return result;
    }
    return SORREL_OK;
}

// The host's answer to requestClipboardData. Only the first answer after a reset is kept;
// dataReady is stored last, so a poller that sees it also sees the fields written before it.
void setShareClipData(uint32_t type, const void* data, uint32_t size) {
    SorrelListener* listener = g_sorrel_listener.load();
    if (gShareClipData.dataReady.load() != 0) {
        // An answer is held and may be being read out: this one is dropped.
        SORREL_LOG(SORREL_LOG_WARN, "type:%u, dataReady:%u, serialNum:%lu, invalid:%u, size:%u",
                   gShareClipData.type, gShareClipData.dataReady.load(),
                   static_cast<unsigned long>(gShareClipData.serialNum), gShareClipData.invalid,
                   gShareClipData.size);
        return;
    }
    gShareClipData.type = type;
    gShareClipData.invalid = 0;
    uint32_t current = HostSerialNum(listener);
    // An answer for a clipboard that changed since the request is kept but marked invalid.
    if (gShareClipData.serialNum != current) {
        gShareClipData.invalid = 1;
        SORREL_LOG(SORREL_LOG_WARN, "type:%u, serialNum[%lu] != getClipSerialNum[%u]", type,
                   static_cast<unsigned long>(gShareClipData.serialNum), current);
    }
    if (size > MAX_GLOBAL_SIZE) {
        gShareClipData.invalid = 1;
        SORREL_LOG(SORREL_LOG_WARN, "type:%u, size[%u] > MAX_GLOBAL_SIZE[%u]", type, size,
                   MAX_GLOBAL_SIZE);
        // An oversized answer is cut to the area's size and marked invalid.
        size = MAX_GLOBAL_SIZE;
    }
    if (data == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "data=%p, size:%u, type:%u", data, size, type);
        gShareClipData.invalid = 1;
        // No data gives an empty answer that is marked invalid.
        size = 0;
    } else {
        memcpy(gShareClipData.data, data, size);
    }
    gShareClipData.size = size;
    gShareClipData.dataReady.store(1);
}

}  // namespace CLIPDR
