/*
 * Holds the host's entry points into the library, plus the policy checks of the client engine.
 * Each entry point takes the global lock for its whole run and finds the engine through the
 * listener. It then only posts a message to the engine's loop, except for the host's data answer,
 * which goes straight into the hand-over area. Every entry point returns SORREL_OK whatever
 * happens, so the host never learns of a failed post. CheckRule and AllowFewStr read the copy
 * policy through AskStrategy, and any value that cannot be read counts as a refusal.
 */
#include "ClipdrOperationClient.h"

#include <cstdlib>

#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelLog.h"

namespace CLIPDR {

namespace {

// False when the policy value cannot be read; every caller then refuses (returns 0) or does
// nothing (returns SORREL_OK).
bool AskStrategy(IOperationStrategy* strategy, uint32_t key, uint32_t* value) {
    if (strategy->GetStrategyValue(key, value) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "can not get clip strategy not allow clipboard default");
        return false;
    }
    return true;
}

// The engine of an initialised library, or null. Called under the global lock.
CClipdrOperationClient* Engine(const char* missing) {
    // Null in three cases: no listener, no engine handle, or a handle that is not a
    // CClipdrOperationClient (the dynamic_cast fails). missing is only the log text for the first
    // two cases.
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr || listener->hClipOperation == nullptr) {
        SORREL_LOG(SORREL_LOG_TRACE, "%s", missing);
        return nullptr;
    }
    CClipdrOperationClient* engine =
        dynamic_cast<CClipdrOperationClient*>(listener->hClipOperation);
    if (engine == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "pOperation is null");
    }
    return engine;
}

// Holds the global lock for a host call's whole run.
class GlobalLockHold {
public:
    // Holds the lock for the object's lifetime, so every early return of an entry point still
    // unlocks.
    GlobalLockHold() { GlobalLock(); }
    ~GlobalLockHold() { GlobalUnlock(); }
    GlobalLockHold(const GlobalLockHold&) = delete;
    GlobalLockHold& operator=(const GlobalLockHold&) = delete;
};

}  // namespace

// The host type travels as the message parameter, and the loop reads it in HandleRequestClipData.
// A failed post is only logged.
uint32_t beginCopyDataToClient(uint32_t type) {
    GlobalLockHold hold;
    SORREL_LOG(SORREL_LOG_TRACE, "type:%u", type);
    CClipdrOperationClient* engine = Engine("g_sorrel_listenerr OR hClipOperation is null");
    if (engine != nullptr &&
        engine->PostMessageToThread(MSG_REQUEST_CLIP_DATA, type, nullptr, nullptr) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "Post request clip data failed");
    }
    return SORREL_OK;
}

// Needs getClipSerialNum rather than the engine handle, and never touches the engine's loop. The
// data is copied into the hand-over area, where a request already answered keeps its first answer.
uint32_t CopyClipboardDataToGuest(uint32_t type, const void* data, uint32_t size) {
    GlobalLockHold hold;
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr || listener->getClipSerialNum == nullptr) {
        SORREL_LOG(SORREL_LOG_TRACE, "g_sorrel_listenerr OR getClipSerialNum is null");
        return SORREL_OK;
    }
    SORREL_LOG(SORREL_LOG_TRACE, "type:%u, size:%u", type, size);
    setShareClipData(type, data, size);
    return SORREL_OK;
}

// Only queues the cancel; the copy in progress stops when the loop handles MSG_CANCEL_COPY_FILE.
uint32_t cancelCopyFileToClient() {
    GlobalLockHold hold;
    SORREL_LOG_ENTRY();
    CClipdrOperationClient* engine = Engine("g_sorrel_listenerr OR hClipOperation is null");
    if (engine != nullptr &&
        engine->PostMessageToThread(MSG_CANCEL_COPY_FILE, 0, nullptr, nullptr) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "Post cancel copy file failed");
    }
    return SORREL_OK;
}

// Nothing is posted for a null list, a zero count or a missing engine.
uint32_t sendClipFormatlist(const uint32_t* types, uint32_t count, uint64_t serialNum) {
    GlobalLockHold hold;
    SORREL_LOG(SORREL_LOG_TRACE, "count:%u, serialNum:%ld", count, static_cast<long>(serialNum));
    if (types == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "formatlist is null");
        return SORREL_OK;
    }
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr || listener->hClipOperation == nullptr || count == 0) {
        SORREL_LOG(SORREL_LOG_TRACE, "g_sorrel_listener OR hClipOperation is null OR count %u",
                   count);
        return SORREL_OK;
    }
    CClipdrOperationClient* engine = Engine("g_sorrel_listener OR hClipOperation is null");
    if (engine == nullptr) {
        return SORREL_OK;
    }
    // count is bounded by what a list can say: 16 + 4 × count stays in range.
    if (count > (UINT32_MAX - sizeof(HostFormatList)) / sizeof(uint32_t)) {
        SORREL_LOG(SORREL_LOG_ERROR, "fl malloc is null");
        return SORREL_OK;
    }
    // The types follow the 16-byte head: for count 3, 16 + 12 = 28 bytes are allocated and
    // HostFormatTypes points at offset 16.
    HostFormatList* list = static_cast<HostFormatList*>(
        malloc(sizeof(HostFormatList) + sizeof(uint32_t) * static_cast<size_t>(count)));
    if (list == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "fl malloc is null");
        return SORREL_OK;
    }
    list->count = count;
    list->serialNum = serialNum;
    for (uint32_t i = 0; i < count; ++i) {
        HostFormatTypes(list)[i] = types[i];
    }
    // Once posted, the loop owns the list and releases it with free_fun. Only a failed post frees
    // it here, so the list is freed exactly once.
    if (engine->PostMessageToThread(MSG_SEND_FORMATLIST, 0, list, free_fun) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "Post send formatlist failed");
        free(list);
    }
    return SORREL_OK;
}

uint32_t getClipFormatlist() {
    GlobalLockHold hold;
    SORREL_LOG_ENTRY();
    CClipdrOperationClient* engine = Engine("g_sorrel_listener OR hClipOperation is null");
    if (engine != nullptr &&
        engine->PostMessageToThread(MSG_GET_FORMATLIST, 0, nullptr, nullptr) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "Post get formatlist failed");
    }
    return SORREL_OK;
}

// The clear goes out only when the policy allows copying to the desktop; an unreadable policy also
// sends nothing.
uint32_t sendClipRelease() {
    GlobalLockHold hold;
    SORREL_LOG_ENTRY();
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr || listener->hClipOperation == nullptr ||
        listener->hClipStrategy == nullptr) {
        SORREL_LOG(SORREL_LOG_TRACE,
                   "g_sorrel_listener OR hClipOperation or hClipStrategy is null");
        return SORREL_OK;
    }
    COperationStrategy* strategy = dynamic_cast<COperationStrategy*>(listener->hClipStrategy);
    if (strategy == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "pStrategy is null");
        return SORREL_OK;
    }
    uint32_t toDesktop = 0;
    if (!AskStrategy(strategy, STRATEGY_TO_DESKTOP, &toDesktop)) {
        return SORREL_OK;
    }
    if (toDesktop == 0) {
        SORREL_LOG(SORREL_LOG_INFO, "not ALLOW client to vm");
        return SORREL_OK;
    }
    CClipdrOperationClient* engine = Engine("g_sorrel_listener OR hClipOperation is null");
    if (engine != nullptr &&
        engine->PostMessageToThread(MSG_CLEAR_CLIPBOARD, 0, nullptr, nullptr) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "Post sendClipRelease failed");
    }
    return SORREL_OK;
}

CClipdrOperationClient::~CClipdrOperationClient() = default;

// Every host type needs STRATEGY_TO_DESKTOP and STRATEGY_REVCPY_SIZE to be readable. Text also
// needs STRATEGY_TEXT to be nonzero. Example: text with toDesktop 0, revcpySize 50 and text 1
// gives 1; a non-text type with toDesktop 0 gives 0.
uint32_t CClipdrOperationClient::CheckRule(uint32_t hostType) {
    IOperationStrategy* strategy = m_pStrategy.load();
    if (strategy == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "m_pStrategy is NULL");
        return 0;
    }
    uint32_t toDesktop = 0;
    uint32_t revcpySize = 0;
    if (!AskStrategy(strategy, STRATEGY_TO_DESKTOP, &toDesktop) ||
        !AskStrategy(strategy, STRATEGY_REVCPY_SIZE, &revcpySize)) {
        return 0;
    }
    if (hostType == MV_CLIP_FORMAT_TEXT) {
        uint32_t text = 0;
        if (!AskStrategy(strategy, STRATEGY_TEXT, &text)) {
            return 0;
        }
        if (text == 0) {
            SORREL_LOG(SORREL_LOG_ERROR, "not allow clipboard default");
            return 0;
        }
        // A nonzero size limit alone is enough to let text through: text may go when the desktop
        // is closed, but limited.
        return toDesktop != 0 || revcpySize != 0 ? 1 : 0;
    }
    return toDesktop != 0 ? 1 : 0;
}

// Returns 1 only when copying to the desktop is off and the size can be read. Example: toDesktop 0
// and revcpySize 100 give 1 with *words 100. With toDesktop 1 there is no limit and the result is
// 0.
uint32_t CClipdrOperationClient::AllowFewStr(uint32_t* words) {
    IOperationStrategy* strategy = m_pStrategy.load();
    if (strategy == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "m_pStrategy is NULL");
        return 0;
    }
    uint32_t toDesktop = 0;
    if (!AskStrategy(strategy, STRATEGY_TO_DESKTOP, &toDesktop) || toDesktop != 0) {
        return 0;
    }
    uint32_t revcpySize = 0;
    if (!AskStrategy(strategy, STRATEGY_REVCPY_SIZE, &revcpySize)) {
        return 0;
    }
    if (words != nullptr) {
        *words = revcpySize;
    }
    return 1;
}

}  // namespace CLIPDR
