// Files copied on the remote desktop and pasted here: one worker per copy
// fetches the remote's list, makes its folders and pulls every file slice by
// slice into a receiving folder of its own; the engine's thread appends the
// slices and, once all is in, hands the list of received files to the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ClipdrCommon/ClipdrLoop.h"
#include "ClipdrFileList.h"
#include "ClipdrOperation.h"
#include "ClipdrRecvDir.h"

namespace CLIPDR {

// Bytes asked for in one stream request.
constexpr uint32_t kFileSliceSize = 184320;

// Outcomes of a copy, as the host is told them.
enum CopyResult : int32_t {
    COPY_OK = 0,
    COPY_TIMEOUT = 1,
    COPY_NO_SPACE = 2,
    COPY_CANNOT_CREATE = 3,
    COPY_NO_STATFS = 8,
    COPY_NO_THREAD = 8,
    COPY_NO_FOLDER = 10,
    COPY_NO_LIST = 11,
    COPY_SLICE_FAILED = 12,
    COPY_CANCELLED = 13,
    COPY_LIST_REFUSED = 18,
};

class CClipStreamRequest : public CClipdrLoop {
public:
    CClipStreamRequest();
    // Cancels a copy that still runs and joins the worker's thread.
    ~CClipStreamRequest() override;

    // Prepares the receiving folder and starts the copy: 0 started, 8 the
    // thread did not start, 10 serial number 0.
    int32_t init(const FormatEtcRequest* descriptor, uint32_t serialNum,
                 CClipdrOperation* operation);
    void printStatus() override;

    // Whether the copy has been started and has not yet ended.
    bool Copying() const { return mStarted && !mDone.load(); }
    const std::string& TmpDir() const { return mDir.mTmpDir; }
    uint32_t SerialNum() const { return mSerialNum; }
    int32_t ErrCode() const { return mErrCode.load(); }

protected:
    void HandleMessage(ChannelMsgSt* message) override;

private:
    void RunCopy();
    void CopyEntries();
    uint32_t processFileLists(const FormatRequestResult* list);
    // Pulls one slice of a file: 1 the file is complete, 0 more to come, -1
    // failed (mErrCode says why).
    int readFileData(size_t index);
    void KeepAlive();
    void stopThread();
    void unInit();

    RecvDir mDir;
    uint32_t mSerialNum = 0;
    uint32_t mFileContentId = 0;
    std::vector<ClipFileInfo> mFileArray;
    CClipdrOperation* mOperation = nullptr;
    FormatEtcRequest mFormatEtc{};
    uint64_t mFileSizeCount = 0;
    uint64_t mFileSizeCopy = 0;
    int32_t mId = 0;
    std::atomic<bool> mIsConcelled{false};
    bool mStarted = false;
    std::atomic<bool> mDone{false};
    std::vector<uint8_t> mFileData;
    std::atomic<int32_t> mErrCode{COPY_OK};
};

}  // namespace CLIPDR
