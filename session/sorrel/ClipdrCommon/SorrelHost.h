// What libsorrel and its host hand each other: the listener record the host
// fills, the copy-policy record, the log callback and the result codes.
#pragma once

#include <cstdint>

namespace CLIPDR {
class IChannel;
class IManager;
class IOperation;
class IOperationStrategy;
}  // namespace CLIPDR

// The host's listener record. The host keeps it alive while the library is
// initialised and fills hostContext to noticeClipError; the library writes
// the four object fields. A null callback is never called.
struct SorrelListener {
    CLIPDR::IChannel* hClipChannel;
    CLIPDR::IManager* hClipManager;
    CLIPDR::IOperation* hClipOperation;
    CLIPDR::IOperationStrategy* hClipStrategy;
    void* hostContext;
    uint32_t bPreloadFiles;
    bool (*sendDvcData)(void* hostContext, void* message, uint32_t length);
    void (*setClipFormatList)(uint32_t* hostTypes, uint32_t count);
    void (*setClipboardData)(uint32_t hostType, void* data, uint32_t size);
    void (*setClipboardSliceStart)(uint32_t hostType, void* data, uint32_t length, uint32_t total);
    void (*setClipboardSlice)(uint32_t hostType, void* data, uint32_t length);
    void (*setClipboardSliceEnd)(uint32_t hostType, void* data, uint32_t length);
    bool (*requestClipboardData)(uint32_t hostType);
    void (*clipboardRelease)();
    void (*noticeClipStatus)(uint32_t code, uint32_t hostType, const char* text);
    uint32_t (*getClipSerialNum)();
    void (*setCopyProgress)(uint32_t progress, uint64_t bytesLeft, const char* fileName,
                            int32_t id);
    void (*noticeClipError)(uint32_t code, uint32_t hostType, const char* text);
};

// The host's copy-policy record, read once at initialisation.
struct SorrelStrategyIn {
    uint32_t uMode;
    uint32_t uRevCpySize;
    uint32_t uflowLimite;
};

// What the copy strategy is initialised with, derived from SorrelStrategyIn.
struct SorrelStrategyInit {
    uint32_t allowMask;
    uint32_t uRevCpySize;
    uint32_t uflowLimite;
    uint32_t reserved;
};

// The mode bit of value 2 allows every direction; failing that, 8 and then 4
// each add one to the base permission 1. Other bits are ignored.
SorrelStrategyInit BuildStrategyInit(const SorrelStrategyIn& in);

// The log callback: level, source file, function, line, printf format, ...
typedef void (*SorrelLogCallback)(uint32_t level, const char* file, const char* function,
                                  uint32_t line, const char* format, ...);

extern "C" {
// Stores the host's log callback; callable at any time, also before the
// library is initialised.
void setlibSorrelLog(SorrelLogCallback callback);
}

// Results of the library's interface, loop, channel and manager objects.
enum SorrelResult : uint32_t {
    SORREL_OK = 0,
    SORREL_QUEUED = 1,
    SORREL_CANNOT_SEND = 2,
    SORREL_NO_MESSAGE_MEMORY = 4,
    SORREL_NULL_ARGUMENT = 5,
    SORREL_NO_RECEIVER = 7,
    SORREL_SEND_FAILED = 15,
    SORREL_THREAD_START_FAILED = 17,
    SORREL_POST_SELF_FAILED = 18,
    SORREL_NO_CHANNEL = 19,
};
