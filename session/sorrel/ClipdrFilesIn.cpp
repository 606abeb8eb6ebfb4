/*
 * Receives the files the remote side offers. CClipdrOperation::HandleRequestFile starts a
 * CClipStreamRequest worker, which on its own thread fetches the file list and checks free space.
 * It then asks the remote for each file slice by slice through StreamRequest, which blocks until
 * the answer arrives. Each slice is copied and posted to the operation's thread, where
 * SaveFileData writes it under the temporary folder. A finished copy posts
 * MSG_SET_FILES_TO_CLIPBOARD, so SetTmpDirFilesToClipBoard hands the folder's list to the host and
 * deletes the worker.
 */
#include "ClipdrFilesIn.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "ClipdrCommon/LittleEndian.h"
#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelLog.h"
#include "ClipdrNetPath.h"
#include "Morvane/WriteAll.h"

namespace CLIPDR {

namespace {

// The error answer's class field: class 2 carries a status code, and class 3 is a limit notice.
constexpr uint32_t kErrorClassCode = 2;
constexpr uint32_t kErrorClassNotice = 3;
constexpr uint32_t kNoticeCopyRunning = 7;
constexpr uint32_t kNoticeListTooLong = 4;
constexpr uint32_t kNoticeFileSkipped = 17;
// The least gap between two keep-alive slices, in milliseconds.
constexpr uint32_t kKeepAliveMs = 1000;
constexpr char kFileGroupName[] = "FileGroupDescriptorW";
// The first slice sent to the host when a copy begins, sent without its terminator.
constexpr char kSliceStart[] = "copy\nfile:///";
constexpr uint32_t kSliceStartTotal = 16384;

// The send results SORREL_OK and SORREL_QUEUED both mean the record went out.
bool IsSentResult(uint32_t result) {
    return result == 0 || result == 1;
}

// Reports a code to the host, always against the file format; a null text is passed on as is.
void Notice(uint32_t code, const char* text = nullptr) {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener != nullptr && listener->noticeClipError != nullptr) {
        listener->noticeClipError(code, MV_CLIP_FORMAT_FILE, text);
    }
}

// A one-byte slice that only tells the host the copy is still running.
void KeepAliveSlice() {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener != nullptr && listener->setClipboardSlice != nullptr) {
        char slash[] = "/";
        listener->setClipboardSlice(MV_CLIP_FORMAT_FILE, slash, 1);
    }
}

void FreeSaveItem(void* data) {
    SaveFileItem* item = static_cast<SaveFileItem*>(data);
    delete[] item->data;
    delete item;
}

}  // namespace

// ---- the worker --------------------------------------------------------------

CClipStreamRequest::CClipStreamRequest() : CClipdrLoop("CClipStreamRequest") {}

// Cancels a copy still running and waits for the thread before the worker goes away.
CClipStreamRequest::~CClipStreamRequest() {
    stopThread();
    SORREL_LOG(SORREL_LOG_INFO, "%s", "");
}

// Only a copy in progress is marked cancelled; StreamRequest and the copy loops check the flag and
// stop.
void CClipStreamRequest::stopThread() {
    if (Copying()) {
        mIsConcelled.store(true);
        mErrCode.store(COPY_CANCELLED);
    }
    SORREL_LOG(SORREL_LOG_INFO, "mIsConcelled=%d, mErrCode:%d", mIsConcelled.load() ? 1 : 0,
               mErrCode.load());
    unInit();
}

void CClipStreamRequest::unInit() {
    if (Stop() == 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "stop inner thread failed");
    }
    WaitThread();
}

// Returns COPY_OK once the thread runs with the copy message queued; the copy itself happens in
// RunCopy. On a failure after Start, the thread is stopped and waited for again.
int32_t CClipStreamRequest::init(const FormatEtcRequest* descriptor, uint32_t serialNum,
                                 CClipdrOperation* operation) {
    mErrCode.store(COPY_OK);
    mFileArray.clear();
    mDir.createTmpDir();
    // A zero serial number means there is nothing to fetch, so the thread is not started.
    if (serialNum == 0) {
        SORREL_LOG(SORREL_LOG_INFO, "serialNum is 0,maybe has no file need been copy");
        return COPY_NO_FOLDER;
    }
    mSerialNum = serialNum;
    auto contents = operation->mRecvFormatLists.find(MV_CLIP_FORMAT_FILECONTENTS);
    mFileContentId = contents != operation->mRecvFormatLists.end() ? contents->second.formatId : 0;
    mOperation = operation;
    mFormatEtc = *descriptor;
    SORREL_LOG(SORREL_LOG_INFO, "mSerialNum:%u, mFileContentId:%u, uProviderFormatId:%u",
               mSerialNum, mFileContentId, mFormatEtc.uProviderFormatId);
    // The slice buffer: StreamRequest never copies more than the kFileSliceSize it asks for.
    mFileData.resize(kFileSliceSize);
    // Set before Start and reset on failure, so the flag is up while the thread may run.
    mStarted = true;
    if (Start() == 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "start inner thread failed");
        mStarted = false;
        return COPY_NO_THREAD;
    }
    // Message 0 is the one that makes HandleMessage run the copy.
    if (PostMessageToThread(0, 0, nullptr, nullptr) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "PostMessageToThread memory out, failed err code %u",
                   SORREL_NO_MESSAGE_MEMORY);
        unInit();
        mStarted = false;
        return COPY_NO_THREAD;
    }
    mDir.clearTmpDir();
    return COPY_OK;
}

// Runs the copy for message 0 only. In every case it then calls the message's release function on
// its data and deletes the message.
void CClipStreamRequest::HandleMessage(ChannelMsgSt* message) {
    if (message == nullptr || message->msg != 0) {
        SORREL_LOG(SORREL_LOG_WARN, "!MsgSt");
    } else {
        RunCopy();
    }
    if (message != nullptr && message->Callback != nullptr && message->data != nullptr) {
        message->Callback(message->data);
    }
    delete message;
}

// One whole copy, on the worker's thread. It opens a slice sequence with the host, fetches and
// checks the list, and copies the entries. It then frees the remote's resource and either reports
// the final error or posts the clipboard hand-over. mDone is set last.
void CClipStreamRequest::RunCopy() {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener != nullptr && listener->setClipboardSliceStart != nullptr) {
        char start[sizeof(kSliceStart)];
        memcpy(start, kSliceStart, sizeof(kSliceStart));
        listener->setClipboardSliceStart(MV_CLIP_FORMAT_FILE, start, sizeof(kSliceStart) - 1,
                                         kSliceStartTotal);
    }
    // Stays COPY_NO_LIST when the request succeeds without data.
    int32_t code = COPY_NO_LIST;
    FormatRequestResult* list = nullptr;
    uint32_t result = mOperation->FormatRequest(&mFormatEtc, &list, &mIsConcelled);
    if (result != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_WARN, "FormatRequest falied MV_CLIP_FORMAT_FILE FormatRequestRet:%u",
                   result);
        if (result == REQUEST_LIMIT_NOTICE) {
            code = COPY_LIST_REFUSED;
        }
    } else if (list != nullptr && list->data != nullptr) {
        // The result may be a FileListResult or a copy code; FILE_LIST_EMPTY passes through as it
        // is and is reported below.
        code = static_cast<int32_t>(processFileLists(list));
        SORREL_LOG(SORREL_LOG_INFO, "copy file count:%d", static_cast<int>(mFileArray.size()));
        // A list that is too long is reported at once with its own notice, and then again below as
        // COPY_LIST_REFUSED.
        if (code == FILE_LIST_TOO_LONG) {
            Notice(kNoticeListTooLong);
            code = COPY_LIST_REFUSED;
        } else if (code == COPY_OK) {
            KeepAliveSlice();
        }
    }
    if (list != nullptr) {
        delete[] list->data;
        delete list;
    }
    mErrCode.store(code);
    if (code == COPY_OK) {
        CopyEntries();
    }
    // Cancellation overrides whatever the copy ended with.
    if (mIsConcelled.load()) {
        mErrCode.store(COPY_CANCELLED);
    }
    // The last slices reach their files on the engine's thread meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(mOperation->CopySettleMs()));
    // A cancelled copy does not free the remote resource here.
    if (mErrCode.load() != COPY_CANCELLED) {
        mOperation->ReleaseStreamRes(mSerialNum);
    }
    if (mErrCode.load() != COPY_OK) {
        Notice(static_cast<uint32_t>(mErrCode.load()));
        SORREL_LOG(SORREL_LOG_WARN, "mErrCode %d", mErrCode.load());
    } else if (mOperation->PostMessageToThread(MSG_SET_FILES_TO_CLIPBOARD, 0, this, nullptr) !=
               SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "PostSaveFileMsg memory out, failed err code %u",
                   SORREL_NO_MESSAGE_MEMORY);
    }
    // Stops the worker's loop once the copy ends.
    Stop();
    mFileArray.clear();
    mFileSizeCount = 0;
    mFileSizeCopy = 0;
    mDone.store(true);
}

// Goes through the list in order while the loop runs and no cancel has come. A directory that
// cannot be made stops everything. A file whose slice fails is dropped, notified and skipped,
// while any other failure stops the copy. Example: of three files, the second's slices fail, so it
// is skipped, the others are copied and the result becomes COPY_OK. If no file completes, the
// result stays COPY_SLICE_FAILED; a list of directories only keeps COPY_OK.
void CClipStreamRequest::CopyEntries() {
    const std::string& root = mDir.mTmpDir;
    bool anyComplete = false;
    for (size_t i = 0; i < mFileArray.size() && Running() && !mIsConcelled.load(); ++i) {
        const ClipFileInfo& entry = mFileArray[i];
        if (entry.isDir != 0) {
            if (CreateRecvEntry(root, entry.fileName, true) != 0) {
                SORREL_LOG(SORREL_LOG_WARN, "mkdir %s failed,%s", entry.fileName.c_str(),
                           strerror(errno));
                mErrCode.store(COPY_CANNOT_CREATE);
                break;
            }
            continue;
        }
        int got = 0;
        // Asks for slice after slice until the file is whole (1), a failure comes (-1) or the loop
        // stops.
        do {
            got = readFileData(i);
        } while (got == 0 && Running() && !mIsConcelled.load());
        if (got == 1) {
            anyComplete = true;
            continue;
        }
        // What arrived of a file that is not whole never reaches the list.
        if (entry.offset > 0) {
            mOperation->PostDropFileMsg(root, entry.fileName);
        }
        // Only a slice failure lets the next file be tried.
        if (mErrCode.load() != COPY_SLICE_FAILED || mIsConcelled.load()) {
            break;
        }
        Notice(kNoticeFileSkipped);
    }
    if (mErrCode.load() == COPY_SLICE_FAILED && anyComplete) {
        mErrCode.store(COPY_OK);
    }
}

// Reads the list into mFileArray. It accepts the list only when the total size is below a third of
// the free space on the temporary folder's file system.
uint32_t CClipStreamRequest::processFileLists(const FormatRequestResult* list) {
    mFileSizeCount = 0;
    mFileSizeCopy = 0;
    if (mDir.mTmpDir.empty()) {
        SORREL_LOG(SORREL_LOG_WARN, "tmp dir is nul");
        return COPY_NO_FOLDER;
    }
    uint32_t read = ReadRemoteFileList(list->data, list->size, &mFileArray, &mFileSizeCount);
    if (read != FILE_LIST_OK) {
        return read;
    }
    struct statfs fs;
    if (statfs(mDir.mTmpDir.c_str(), &fs) != 0) {
        SORREL_LOG(SORREL_LOG_WARN, "statfs failed: %s", strerror(errno));
        return COPY_NO_STATFS;
    }
    const uint64_t free = static_cast<uint64_t>(fs.f_bsize) * fs.f_bavail;
    // Example: 30,000 MB available allows a list of just under 10,000 MB; a list of exactly a
    // third is refused.
    if (mFileSizeCount >= free / 3) {
        SORREL_LOG(SORREL_LOG_WARN,
                   "space not enough mFileSizeCount:%llu, remainder:%llu, can has space:%llu",
                   static_cast<unsigned long long>(mFileSizeCount),
                   static_cast<unsigned long long>(free),
                   static_cast<unsigned long long>(free / 3));
        return COPY_NO_SPACE;
    }
    return COPY_OK;
}

// Fetches one slice of the entry at its current offset and posts it for writing. Returns 1 when
// the file is whole, 0 when more is needed, and -1 on failure with mErrCode set. A zero-length
// file posts an empty save, which creates the file, and returns 1 at once.
int CClipStreamRequest::readFileData(size_t index) {
    ClipFileInfo& entry = mFileArray[index];
    StreamRequestInfo request;
    request.serialNum = mSerialNum;
    request.formatId = mFileContentId;
    request.index = static_cast<uint32_t>(index);
    request.offset = entry.offset;
    request.requested = kFileSliceSize;
    request.buffer = mFileData.data();
    request.cancelled = &mIsConcelled;
    uint32_t result = mOperation->StreamRequest(&request);
    if (result != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "stream request failed, err code %u", result);
        // A timeout stops the whole worker; other failures leave the next file a chance.
        if (result == REQUEST_TIMEOUT) {
            mErrCode.store(COPY_TIMEOUT);
            Stop();
        } else {
            mErrCode.store(COPY_SLICE_FAILED);
        }
        return -1;
    }
    if (request.received == 0 && entry.offset < entry.fileSize) {
        // A peer that keeps answering nothing would be asked without end.
        SORREL_LOG(SORREL_LOG_ERROR, "no bytes for %s at %llu of %llu", entry.fileName.c_str(),
                   static_cast<unsigned long long>(entry.offset),
                   static_cast<unsigned long long>(entry.fileSize));
        mErrCode.store(COPY_SLICE_FAILED);
        return -1;
    }
    // The slice is copied into the message, so mFileData can be reused at once.
    if (mOperation->PostSaveFileMsg(mDir.mTmpDir, entry.fileName, mFileData.data(), entry.offset,
                                    request.received) != 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "PostSaveFileMsg memory out, failed err code %u",
                   SORREL_NO_MESSAGE_MEMORY);
        mErrCode.store(COPY_CANNOT_CREATE);
        Stop();
        return -1;
    }
    entry.offset += request.received;
    mFileSizeCopy += request.received;

    // Progress in ten-thousandths, clamped to the range 1 to 9999 so it never reads as finished or
    // as not started. Examples: 2,500 of 10,000 bytes gives 2500, 1 of 1,000,000 gives 1, and an
    // empty total gives 9999.
    uint32_t per = 9999;
    if (mFileSizeCount != 0) {
        uint64_t copied = mFileSizeCopy < mFileSizeCount ? mFileSizeCopy : mFileSizeCount;
        per = static_cast<uint32_t>(copied * 10000 / mFileSizeCount);
        per = per == 0 ? 1 : per >= 10000 ? 9999 : per;
    }
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener != nullptr && listener->setCopyProgress != nullptr) {
        // Bytes left saturate at 0 when more arrived than the list announced.
        uint64_t left = mFileSizeCount > mFileSizeCopy ? mFileSizeCount - mFileSizeCopy : 0;
        listener->setCopyProgress(per, left, entry.fileName.c_str(), mId);
    }
    KeepAlive();
    return entry.offset >= entry.fileSize ? 1 : 0;
}

// Shares mLastProgressTick with the operation, which resets it when a copy starts. The unsigned
// difference stays right across the 32-bit wrap of GetTickMs.
void CClipStreamRequest::KeepAlive() {
    uint32_t now = GetTickMs();
    if (now - mOperation->mLastProgressTick.load() >= kKeepAliveMs) {
        KeepAliveSlice();
        mOperation->mLastProgressTick.store(now);
    }
}

// Logs the loop's state, this copy's state and every entry of the list.
void CClipStreamRequest::printStatus() {
    CClipdrLoop::printStatus();
    SORREL_LOG(SORREL_LOG_INFO,
               "mTmpDir:%s, mOldTmpDir:%s, mSerialNum:%u, mFileContentId:%u, "
               "mFileSizeCount:%llu, mFileSizeCopy:%llu, mIsConcelled:%d, mErrCode:%d",
               mDir.mTmpDir.c_str(), mDir.mOldTmpDir.c_str(), mSerialNum, mFileContentId,
               static_cast<unsigned long long>(mFileSizeCount),
               static_cast<unsigned long long>(mFileSizeCopy), mIsConcelled.load() ? 1 : 0,
               mErrCode.load());
    for (const ClipFileInfo& entry : mFileArray) {
        SORREL_LOG(SORREL_LOG_INFO, "fileName:%s, isDir:%d, fileSize:%llu, offset:%llu",
                   entry.fileName.c_str(), static_cast<int>(entry.isDir),
                   static_cast<unsigned long long>(entry.fileSize),
                   static_cast<unsigned long long>(entry.offset));
    }
}

// ---- the engine's side -------------------------------------------------------

uint32_t CClipdrOperation::StreamRequest(StreamRequestInfo* request) {
    // Sends one stream request and blocks until its answer, a cancel or a wait failure. The answer
    // is matched by a fresh key registered before sending. The slice data is copied into
    // request->buffer, and request->received is set only on success.
    if (request == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "illegal param");
        return SORREL_NULL_ARGUMENT;
    }
    if (m_pSendOperation.load() == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "isendoperation not init");
        return 6;
    }
    Message* record = NewRecord(OPERATION_STREAM_REQUEST, kStreamRequestBody);
    if (record == nullptr) {
        return SORREL_NO_MESSAGE_MEMORY;
    }
    const uint32_t key = NextRequestKey();
    uint8_t* body = BodyOf(record);
    // The body holds the serial number, key, format id, index and requested length, then the
    // 64-bit offset as its low and high halves.
    Put32(body, request->serialNum);
    Put32(body + 4, key);
    Put32(body + 8, request->formatId);
    Put32(body + 12, request->index);
    Put32(body + 16, request->requested);
    Put32(body + 20, static_cast<uint32_t>(request->offset));
    Put32(body + 24, static_cast<uint32_t>(request->offset >> 32));
    CWaitCondition sync;
    RequestInfo pending{&sync, nullptr};
    AddRequestInfo(key, &pending);
    uint32_t sent = Send(record);
    ReleaseRecord(record);
    // A failed send takes the key back out, as no answer will come for it.
    if (!IsSentResult(sent)) {
        SORREL_LOG(SORREL_LOG_ERROR, "send request failed %d", sent);
        RemoveRequestInfo(key);
        return sent;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "pStreamRequest->key:%u", key);
    uint32_t outcome = SORREL_OK;
    // Null means there was no answer; outcome then carries the reason.
    Message* answer = AwaitAnswer(key, &sync, request->cancelled, &outcome);
    if (answer == nullptr) {
        return outcome;
    }
    const uint8_t* data = BodyOf(answer);
    if (answer->type == OPERATION_ERROR && answer->size >= kErrorBodySize) {
        HandleOperationErr(answer);
        uint32_t errClass = Get32(data + 4);
        // A class-2 error gives its own status; any other class gives status 4.
        request->status = errClass == kErrorClassCode ? Get32(data + 8) : 4;
        outcome = errClass == kErrorClassNotice ? REQUEST_LIMIT_NOTICE : REQUEST_REFUSED;
    } else if (answer->type == OPERATION_STREAM_RESPONSE && answer->size >= kStreamResponseHead) {
        uint32_t n = Get32(data + 16);
        // The announced length must fit both the caller's buffer and the bytes the answer holds.
        if (n > request->requested || n > answer->size - kStreamResponseHead) {
            SORREL_LOG(SORREL_LOG_ERROR, "unexpect err");
            outcome = REQUEST_UNEXPECTED_ANSWER;
        } else {
            memcpy(request->buffer, data + kStreamResponseHead, n);
            request->status = 0;
            request->received = n;
            outcome = SORREL_OK;
        }
    } else {
        SORREL_LOG(SORREL_LOG_ERROR, "rev request failed %d response type %d",
                   REQUEST_UNEXPECTED_ANSWER, answer->type);
        outcome = REQUEST_UNEXPECTED_ANSWER;
    }
    ReleaseRecord(answer);
    return outcome;
}

uint32_t CClipdrOperation::HandleOperationStreamResponse(Message* record) {
    return HandleOperationResponse(record);
}

// Tells the remote side that the data of this serial number is no longer needed; it is sent
// without waiting for an answer.
uint32_t CClipdrOperation::ReleaseStreamRes(uint32_t serialNum) {
    if (m_pSendOperation.load() == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "send operation is null");
        return SORREL_NULL_ARGUMENT;
    }
    Message* record = NewRecord(OPERATION_FREE_RESOURCE, 4);
    if (record == nullptr) {
        return SORREL_NO_MESSAGE_MEMORY;
    }
    Put32(BodyOf(record), serialNum);
    uint32_t result = Send(record);
    ReleaseRecord(record);
    SORREL_LOG(SORREL_LOG_TRACE, "dataobje releas called now free seq %d resource", serialNum);
    return result;
}

// Starts a copy of the offered files. Returns 0 when nothing is started: for a type other than
// files, when no data is offered, or when a copy is already running. Otherwise a finished earlier
// worker is released and deleted and a new one started. 1 is returned even when that start failed;
// the failure is reported to the host.
int32_t CClipdrOperation::HandleRequestFile(uint32_t type) {
    if (type != MV_CLIP_FORMAT_FILE) {
        SORREL_LOG(SORREL_LOG_WARN, "not file type:%u", type);
        return 0;
    }
    if (mRecvClipDataSerialNum == 0) {
        SORREL_LOG(SORREL_LOG_WARN, "non data need to been copy");
        return 0;
    }
    if (mStreamReq != nullptr && mStreamReq->Copying()) {
        SORREL_LOG(SORREL_LOG_INFO, "file is copying do nothing.");
        Notice(kNoticeCopyRunning);
        return 0;
    }
    if (mStreamReq != nullptr) {
        ReleaseStreamRes(mStreamReq->SerialNum());
        EndStreamRequest();
    }
    FormatEtcRequest descriptor;
    memset(&descriptor, 0, sizeof(descriptor));
    descriptor.uProviderClipSerialNum = mRecvClipDataSerialNum;
    auto list = mRecvFormatLists.find(MV_CLIP_FORMAT_FILE);
    descriptor.uProviderFormatId = list != mRecvFormatLists.end() ? list->second.formatId : 0;
    memcpy(descriptor.formatName, kFileGroupName, sizeof(kFileGroupName));
    // Restarts the keep-alive clock, so the first keep-alive slice comes at least a full interval
    // later.
    mLastProgressTick.store(GetTickMs());
    mStreamReq = new CClipStreamRequest;
    int32_t result = mStreamReq->init(&descriptor, mRecvClipDataSerialNum, this);
    SorrelListener* listener = g_sorrel_listener.load();
    // Progress 0 with no name is sent whatever the start's outcome.
    if (listener != nullptr && listener->setCopyProgress != nullptr) {
        listener->setCopyProgress(0, 0, nullptr, 0);
    }
    if (result != COPY_OK) {
        ReleaseStreamRes(mRecvClipDataSerialNum);
        EndStreamRequest();
        SORREL_LOG(SORREL_LOG_WARN, "mStreamReq->init failed");
        Notice(static_cast<uint32_t>(result));
    }
    return 1;
}

void CClipdrOperation::EndStreamRequest() {
    delete mStreamReq;
    mStreamReq = nullptr;
}

// Deleting the worker cancels a running copy and waits for its thread.
int32_t CClipdrOperation::HandleCancelCopyFile() {
    if (mStreamReq == nullptr) {
        return 1;
    }
    SORREL_LOG(SORREL_LOG_INFO, "cancel copy file.");
    EndStreamRequest();
    return 1;
}

// Copies the slice into a new buffer owned by a SaveFileItem and posts it. Returns 3 when memory
// is short and 10 when the post fails. A zero size still allocates one byte.
int32_t CClipdrOperation::PostSaveFileMsg(const std::string& root, const std::string& name,
                                          const uint8_t* data, uint64_t offset, uint64_t size) {
    SaveFileItem* item = new (std::nothrow) SaveFileItem{root, name, nullptr, offset, size};
    uint8_t* copy = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    if (item == nullptr || copy == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "alloc mem failed:%d,%d", item == nullptr, copy == nullptr);
        delete item;
        delete[] copy;
        return 3;
    }
    if (size != 0) {
        memcpy(copy, data, size);
    }
    item->data = copy;
    if (PostMessageToThread(MSG_SAVE_FILE_DATA, 0, item, &FreeSaveItem) != SORREL_OK) {
        FreeSaveItem(item);
        return 10;
    }
    return 0;
}

// Posts a request to remove a partly received file, with the same results as PostSaveFileMsg.
int32_t CClipdrOperation::PostDropFileMsg(const std::string& root, const std::string& name) {
    SaveFileItem* item = new (std::nothrow) SaveFileItem{root, name, nullptr, 0, 0};
    if (item == nullptr) {
        return 3;
    }
    if (PostMessageToThread(MSG_DROP_FILE, 0, item, &FreeSaveItem) != SORREL_OK) {
        FreeSaveItem(item);
        return 10;
    }
    return 0;
}

void CClipdrOperation::DropReceivedFile(SaveFileItem* item) {
    if (item == nullptr) {
        return;
    }
    if (RemoveRecvFile(item->root, item->name) != 0) {
        SORREL_LOG(SORREL_LOG_WARN, "remove:%s error:%s", item->name.c_str(), strerror(errno));
    }
    FreeSaveItem(item);
}

// Writes one posted slice and frees the item. The first slice (offset 0) creates the file and
// later ones open it, so this relies on slices arriving in order. A failure to open or write
// notifies the host with errno's text and ends the whole copy. Returns 1 whenever the file could
// be opened.
int32_t CClipdrOperation::SaveFileData(SaveFileItem* item) {
    if (item == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "save file data ,but data is nul");
        return 0;
    }
    // The first slice makes the file; it must not be there yet.
    int fd = item->offset == 0 ? CreateRecvEntry(item->root, item->name, false)
                               : OpenRecvFile(item->root, item->name);
    bool saved = fd >= 0;
    // errno is saved before the log call can change it.
    int error = errno;
    if (!saved) {
        SORREL_LOG(SORREL_LOG_WARN, "open %s failed,%s", item->name.c_str(), strerror(error));
    } else if (item->size != 0 && WriteFile(fd, item->data, static_cast<int32_t>(item->size)) !=
                                      static_cast<int32_t>(item->size)) {
        error = errno;
        saved = false;
        SORREL_LOG(SORREL_LOG_WARN, "write file %s failed,%s", item->name.c_str(), strerror(error));
    }
    if (!saved) {
        Notice(COPY_CANNOT_CREATE, strerror(error));
        if (mStreamReq != nullptr) {
            ReleaseStreamRes(mStreamReq->SerialNum());
            EndStreamRequest();
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    FreeSaveItem(item);
    return fd >= 0 ? 1 : 0;
}

int32_t CClipdrOperation::WriteFile(int fd, const void* data, int32_t length) {
    if (fd < 0 || data == nullptr || length < 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "write file param err");
        return -1;
    }
    // A partial write counts as failure: length comes back only when WriteAll succeeds.
    return morvane::WriteAll(fd, data, static_cast<size_t>(length)) ? length : -1;
}

// Runs on the operation's thread after a finished copy. It lists the temporary folder through
// BuildPastedList, hands the text to the host and deletes the worker.
void CClipdrOperation::SetTmpDirFilesToClipBoard() {
    if (mStreamReq == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "mStreamReq is NULL");
        return;
    }
    SorrelListener* listener = g_sorrel_listener.load();
    const bool preload = listener != nullptr && listener->bPreloadFiles != 0;
    // A folder with many entries can take long to list; the local
    // application must not give up on its pending answer meanwhile.
    const std::function<uint32_t()> tick = m_scanTick ? m_scanTick : GetTickMs;
    // While the folder is scanned, each call of the progress function sends at most one keep-alive
    // slice per kKeepAliveMs and then pauses m_scanPauseMs.
    uint32_t lastKeepAlive = tick();
    std::string text = BuildPastedList(mStreamReq->TmpDir(), preload, [&] {
        const uint32_t now = tick();
        if (now - lastKeepAlive < kKeepAliveMs) {
            return;
        }
        SORREL_LOG(SORREL_LOG_INFO, "SetTmpDirFilesToClipBoard setClipboardSlice");
        KeepAliveSlice();
        lastKeepAlive = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_scanPauseMs));
    });
    FormatRequestResult list{0, static_cast<uint32_t>(text.size()),
                             reinterpret_cast<uint8_t*>(&text[0])};
    HandOverFileList(&list);
    EndStreamRequest();
}

// Replaces the clock and pause used while the folder is listed; an empty function makes GetTickMs
// the clock.
void CClipdrOperation::SetScanClock(std::function<uint32_t()> tick, uint32_t pauseMs) {
    m_scanTick = std::move(tick);
    m_scanPauseMs = pauseMs;
}

// Sends the list to the host URL-encoded. With preload it goes as whole clipboard data after the
// preloaded format list; otherwise it ends the slice sequence RunCopy opened.
void CClipdrOperation::HandOverFileList(const FormatRequestResult* list) {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr || list == nullptr || list->data == nullptr) {
        return;
    }
    // The encoder reads up to the first zero byte.
    std::string text(reinterpret_cast<const char*>(list->data), list->size);
    uint64_t length = 0;
    unsigned char* encoded =
        urlencode(reinterpret_cast<const unsigned char*>(text.c_str()), &length);
    if (encoded == nullptr) {
        return;
    }
    if (listener->bPreloadFiles != 0) {
        if (listener->setClipFormatList != nullptr) {
            listener->setClipFormatList(mModuleType, mPreloadTypeCnt);
        }
        // The preload count is used once and then cleared.
        mPreloadTypeCnt = 0;
        if (listener->setClipboardData != nullptr) {
            listener->setClipboardData(MV_CLIP_FORMAT_FILELIST, encoded,
                                       static_cast<uint32_t>(length));
        }
    } else if (listener->setClipboardSliceEnd != nullptr) {
        listener->setClipboardSliceEnd(MV_CLIP_FORMAT_FILE, encoded, static_cast<uint32_t>(length));
    }
    // urlencode's buffer is released with delete[].
    delete[] encoded;
}

}  // namespace CLIPDR
