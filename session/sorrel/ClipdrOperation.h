// The clipboard protocol engine: exchanges operation records with the
// remote desktop's engine on a thread of its own, announces local format
// lists, applies received ones and matches answers to the requests that wait
// for them.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ClipdrCommon/ClipdrInterface.h"
#include "ClipdrCommon/ClipdrLocks.h"
#include "ClipdrCommon/ClipdrLoop.h"
#include "ClipdrRecords.h"
#include "ClipdrStrategy.h"

namespace CLIPDR {

class IOperation {
public:
    virtual uint32_t Init(ISendOperation* send, IOperationStrategy* strategy) = 0;
    virtual uint32_t UnInit() = 0;
    virtual uint32_t WaitThreadExit() = 0;
    virtual ~IOperation() = default;
};

// One key for every request of the process, data or stream: the first is 1.
uint32_t NextRequestKey();

struct RequestInfo {
    CWaitCondition* hSync;  // the requester's, alive while the entry is
    Message* pResponse;     // owned by the entry once stored
    bool refused = false;   // the answer arrived but could not be taken
};

struct FORMATETC {
    uint16_t cfFormat;
    void* ptd;
    uint32_t dwAspect;
    int64_t lindex;
    uint32_t tymed;
};

struct FormatEtcRequest {
    FORMATETC fmt;
    uint32_t uProviderClipSerialNum;
    uint32_t uProviderFormatId;
    char formatName[kFormatNameSize];
};

// What FormatRequest hands back: data is an array the caller deletes.
struct FormatRequestResult {
    uint32_t status;
    uint32_t size;
    uint8_t* data;
};

// The host's list of what the local clipboard holds, allocated with malloc:
// this head, then count u32 host types.
struct HostFormatList {
    uint32_t count;
    uint64_t serialNum;
};
inline uint32_t* HostFormatTypes(HostFormatList* list) {
    return reinterpret_cast<uint32_t*>(list + 1);
}

// One local file or folder offered to the remote side.
struct ClipFileStat {
    std::string filePathAbs;  // the local path it is read from
    std::string filePathRel;  // the name the remote side sees, "\" between parts
    struct stat st;
};
using ClipFileArray = std::vector<ClipFileStat>;

// The most entries a file list offered to the remote side may hold.
constexpr size_t kMaxFileItems = 10000;
// Bytes of one FILEDESCRIPTORW record.
constexpr uint32_t kFileDescriptorSize = 592;
// The most bytes one answer to a stream request carries, whatever is asked.
constexpr uint32_t kMaxStreamSlice = 4u * 1024 * 1024;

// Results of a request to the remote side.
enum RequestResult : uint32_t {
    REQUEST_REFUSED = 8,
    REQUEST_UNEXPECTED_ANSWER = 12,
    REQUEST_TIMEOUT = 28,
    REQUEST_GONE = 30,
    REQUEST_LIMIT_NOTICE = 33,
    REQUEST_REFUSED_BY_CODE = 34,
};

constexpr uint32_t kMaxModuleTypes = 256;

class CClipStreamRequest;

// One slice request of a copy from the remote side.
struct StreamRequestInfo {
    uint32_t status = 0;  // set by the request
    uint32_t serialNum = 0;
    uint32_t formatId = 0;
    uint32_t index = 0;
    uint64_t offset = 0;
    uint32_t requested = 0;
    uint32_t received = 0;  // set by the request
    uint8_t* buffer = nullptr;
    // When set, the wait for the answer ends at its next step once it holds.
    const std::atomic<bool>* cancelled = nullptr;
};

// One received slice on its way to its file (MSG_SAVE_FILE_DATA).
struct SaveFileItem {
    std::string root;  // the receiving folder
    std::string name;  // safe relative name below it
    uint8_t* data;     // owned
    uint64_t offset;   // 0 for the slice that creates the file
    uint64_t size;
};

class CClipdrOperation : public CClipdrLoop, public IOperation, public IProcessOperation {
    friend class CClipStreamRequest;

public:
    CClipdrOperation();
    ~CClipdrOperation() override;

    uint32_t Init(ISendOperation* send, IOperationStrategy* strategy) override;
    uint32_t UnInit() override;
    uint32_t WaitThreadExit() override;
    // Runs on the manager's thread: answers are matched here, everything else
    // goes to the engine's own loop.
    uint32_t ProcessOperation(Message* record, void* userPtr) override;
    void printStatus() override;

    virtual uint32_t HandleMsgOperation(Message* record);
    virtual uint32_t HandleOperationErr(Message* record);
    virtual uint32_t HandleOperationFormatlist(Message* record);
    virtual uint32_t HandleOperationResponse(Message* record);
    virtual uint32_t HandleOperationStreamResponse(Message* record);
    virtual uint32_t HandleOperationClearClipboard(Message* record);
    virtual uint32_t HandleOperationRequest(Message* record);
    virtual uint32_t HandleOperationStreamContentRequest(Message* record);
    virtual uint32_t HandleOperationFreeResource(Message* record);
    virtual uint32_t CheckRule(uint32_t hostType);
    virtual uint32_t AllowFewStr(uint32_t* words);
    virtual uint32_t SendClearClipboard();
    // 1 sent or nothing to send, 0 failed (a clear went instead), 5 unusable;
    // frees the list.
    virtual uint32_t SendFormatList(HostFormatList* hostList);
    virtual uint32_t getFormatList();
    virtual uint32_t SendOperationErr(const OperationErrorBody* errorBody);

    // Sends a data request and waits for its answer (see RequestResult); a
    // set cancelled flag ends the wait at its next step.
    uint32_t FormatRequest(const FormatEtcRequest* descriptor, FormatRequestResult** result,
                           const std::atomic<bool>* cancelled = nullptr);

    // Files from the remote side.
    // Sends one stream request and waits for its answer (see RequestResult).
    virtual uint32_t StreamRequest(StreamRequestInfo* request);
    // Tells the remote side it may release the list of that serial number.
    virtual uint32_t ReleaseStreamRes(uint32_t serialNum);
    // Starts a copy of the remote's files; 1 when a worker was made.
    int32_t HandleRequestFile(uint32_t type);
    int32_t HandleCancelCopyFile();
    // 0 posted, 3 out of memory, 10 not posted.
    int32_t PostSaveFileMsg(const std::string& root, const std::string& name, const uint8_t* data,
                            uint64_t offset, uint64_t size);
    // Removes a file that was not received whole, after its posted slices.
    int32_t PostDropFileMsg(const std::string& root, const std::string& name);
    int32_t SaveFileData(SaveFileItem* item);
    static int32_t WriteFile(int fd, const void* data, int32_t length);
    // Hands the list of the received files to the host and ends the worker.
    void SetTmpDirFilesToClipBoard();
    // The tick of the last keep-alive sent to the host while files arrive.
    std::atomic<uint32_t> mLastProgressTick{0};
    // How long a finished copy waits before it releases the remote's list.
    void SetCopySettleMs(uint32_t ms) { m_copySettleMs.store(ms); }
    uint32_t CopySettleMs() const { return m_copySettleMs.load(); }
    // The clock the publishing scan reads and the pause after each of its
    // keep-alives; set before a copy starts.
    void SetScanClock(std::function<uint32_t()> tick, uint32_t pauseMs);
    void getFormatArray(HostFormatList* hostList, std::vector<FORMATETC>& formats);
    static void getFormatNameById(uint32_t formatId, char* buffer, size_t length);

    void AddRequestInfo(uint64_t key, const RequestInfo* info);
    bool FindRequestInfo(uint64_t key, RequestInfo* out);
    void RemoveRequestInfo(uint64_t key);
    void ClearRequestInfo();
    bool HasRequestInfo(uint64_t key);
    // Ends the wait for the answer with this key at once, as an answer that
    // could not be used: the channel refused to take it in. False when no
    // request waits for the key.
    bool RefuseAnswer(uint64_t key);

    // How long a request waits for its answer: steps of stepNs, at most steps.
    void SetResponseWait(uint64_t stepNs, uint32_t steps);
    // How long a read of local data waits for the host: polls every stepMs,
    // at most polls.
    void SetShareWait(uint32_t stepMs, uint32_t polls);

    // Remote data for the host: runs for MSG_REQUEST_CLIP_DATA.
    void HandleRequestClipData(uint32_t type);
    // Gives a received answer to the host, converted for its type.
    void setClipboardData(const FormatRequestResult* result, uint32_t type);
    // Asks the host for local data of a host type and waits for its answer;
    // on 0, *data points into the hand-over area and *length is its length.
    uint32_t getShareClipboardData(uint32_t type, uint8_t** data, uint32_t* length);
    // The FILEGROUPDESCRIPTORW block (malloc'd) of the local clipboard's
    // files, kept as a file array under its serial number; 0 with *data null
    // when the list was refused with a notice.
    uint32_t getFileDiscriptorw(uint8_t** data, uint32_t* size, const DataRequestBody& request);
    // Adds a path and, for a folder, everything below it, depth first.
    void queryFileStat(const std::string& path, const std::string& parentRel, ClipFileArray* array);
    uint32_t ResponseStreamRequest(uint32_t formatId, uint32_t serialNum, uint32_t key,
                                   uint32_t index, uint32_t n, const uint8_t* data);
    // Sends an OPERATION_DATA_RESPONSE; 0 when sent.
    uint32_t ResponseRequest(uint32_t formatId, uint32_t serialNum, uint32_t key, uint32_t size,
                             const uint8_t* data);

protected:
    void HandleMessage(ChannelMsgSt* message) override;
    // Whether the remote may read local data of this side's format id: the
    // copy policy holds for every read the remote starts.
    bool RemoteReadAllowed(uint32_t formatId);
    uint32_t Send(Message* record);
    uint32_t RefuseRequest(uint32_t type, uint32_t serialNum, uint32_t key, uint32_t errCode);
    static void ReleaseRecord(Message* record);

    std::atomic<IOperationStrategy*> m_pStrategy{nullptr};
    std::atomic<ISendOperation*> m_pSendOperation{nullptr};

    // Touched on the loop thread only.
    uint32_t mRecvClipDataSerialNum = 0;
    uint32_t mModuleType[kMaxModuleTypes] = {};
    uint32_t mModuleTypeCnt = 0;
    uint32_t mPreloadTypeCnt = 0;
    std::map<uint32_t, FormatListItem> mRecvFormatLists;
    uint32_t m_bInitFormatList = 0;
    std::vector<Message*> m_FormatListQueue;
    std::map<uint32_t, ClipFileArray> mFileArryMap;
    // The copy from the remote side that runs or ran last; owned, touched on
    // the loop thread only.
    CClipStreamRequest* mStreamReq = nullptr;

private:
    void EndStreamRequest();
    void DropReceivedFile(SaveFileItem* item);
    // The file branch of setClipboardData: the pasted list, percent-encoded.
    void HandOverFileList(const FormatRequestResult* list);
    // Waits for the answer to the request with this key; the answer, or null
    // with *outcome set.
    Message* AwaitAnswer(uint32_t key, CWaitCondition* sync, const std::atomic<bool>* cancelled,
                         uint32_t* outcome);
    std::atomic<uint32_t> m_copySettleMs{300};
    std::function<uint32_t()> m_scanTick;
    uint32_t m_scanPauseMs = 300;
    std::mutex mRequestInfoLock;
    std::map<uint64_t, RequestInfo> mRequestInfoMap;
    std::atomic<uint64_t> m_responseStepNs{1000000000};
    std::atomic<uint32_t> m_responseSteps{60};
    std::atomic<uint32_t> m_shareStepMs{30};
    std::atomic<uint32_t> m_sharePolls{1000};
    // Set once teardown begins: a wait for the host ends at its next poll.
    std::atomic<bool> m_stopping{false};
};

// Whether the engine of this process still waits for the answer with this
// key: the channel asks it while a large answer streams to the host. An
// engine answers from its Init until its UnInit.
bool StreamKeyPending(uint32_t key);
// Tells the engine of this process that the answer with this key arrived but
// was refused by the channel; false when nothing waits for it.
bool RefusePendingAnswer(uint32_t key);

// The host's answer to requestClipboardData, stored into the hand-over area;
// called with the global lock held. Once an answer is held, later ones are dropped until
// the next request, so the area cannot change while it is read out.
void setShareClipData(uint32_t type, const void* data, uint32_t size);

}  // namespace CLIPDR
