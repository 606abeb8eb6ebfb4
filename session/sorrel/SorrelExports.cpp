// The functions the host calls: building and tearing down the four worker
// objects, received channel messages, and the host's clipboard news.
#include "SorrelExports.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "ClipdrChannel.h"
#include "ClipdrCommon/Platform.h"
#include "ClipdrCommon/SorrelLog.h"
#include "ClipdrManager.h"
#include "ClipdrOperationClient.h"
#include "ClipdrStrategy.h"

namespace CLIPDR {

// Only kind 0 is known; std::nothrow makes an allocation failure return nullptr instead of
// throwing, which InitObjects treats like a refused kind.
IChannel* CreateChannel(uint32_t kind) {
    if (kind != 0) {
        SORREL_LOG(SORREL_LOG_WARN, "illegal type %u", kind);
        return nullptr;
    }
    return new (std::nothrow) CChannelDvcClient;
}

IManager* CreateManager(uint32_t kind) {
    if (kind != 0) {
        SORREL_LOG(SORREL_LOG_WARN, "illegal type %u", kind);
        return nullptr;
    }
    return new (std::nothrow) CClipdrManagerClient;
}

IOperation* CreateOperation(uint32_t kind) {
    if (kind != 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "illegal type %u", kind);
        return nullptr;
    }
    IOperation* operation = new (std::nothrow) CClipdrOperationClient;
    SORREL_LOG(SORREL_LOG_INFO, "new obj:%p", static_cast<void*>(operation));
    return operation;
}

IOperationStrategy* CreateOperationStrategy(uint32_t kind) {
    if (kind != 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "illegal type %u", kind);
        return nullptr;
    }
    return new (std::nothrow) COperationStrategy;
}

void DestroyChannel(IChannel* channel) {
    // delete on nullptr does nothing, so TearDown may pass objects never created.
    delete channel;
}

void DestroyManager(IManager* manager) {
    delete manager;
}

void DesdtroyOperation(IOperation* operation) {
    // A null operation returns before anything is logged.
    if (operation == nullptr) {
        return;
    }
    SORREL_LOG(SORREL_LOG_INFO, "delete obj:%p", static_cast<void*>(operation));
    delete operation;
}

void DesdtroyOperationStrategy(IOperationStrategy* strategy) {
    if (strategy == nullptr) {
        return;
    }
    SORREL_LOG(SORREL_LOG_INFO, "pOperation %p", static_cast<void*>(strategy));
    delete strategy;
}

namespace {

// Stops and frees what exists, operation first and channel last. Nothing
// any other thread can reach is left: the manager hands no record to the
// operation once it is withdrawn, and the channel none to the manager once
// the manager's UnInit has withdrawn its registrations.
void TearDown(IChannel* channel, IManager* manager, IOperation* operation,
              IOperationStrategy* strategy) {
    // dynamic_cast gives null for a manager that is not a CClipdrManager, and then no withdrawal
    // happens before the operation stops.
    CClipdrManager* concrete = dynamic_cast<CClipdrManager*>(manager);
    if (concrete != nullptr) {
        concrete->WithdrawProcessOperation();
    }
    if (operation != nullptr) {
        SORREL_LOG(SORREL_LOG_INFO, "operation %p exit", static_cast<void*>(operation));
        // UnInit precedes WaitThreadExit, and the object is deleted only after its thread has
        // ended.
        operation->UnInit();
        operation->WaitThreadExit();
        DesdtroyOperation(operation);
    }
    // The strategy is freed only after the operation that was initialised with it is gone.
    DesdtroyOperationStrategy(strategy);
    if (manager != nullptr) {
        SORREL_LOG(SORREL_LOG_INFO, "manager %p exit", static_cast<void*>(manager));
        // The manager goes before the channel it was initialised with, so the channel outlives its
        // users.
        manager->UnInit();
        manager->WaitThreadExit();
        DestroyManager(manager);
    }
    if (channel != nullptr) {
        SORREL_LOG(SORREL_LOG_INFO, "channel %p exit", static_cast<void*>(channel));
        channel->UnInit();
        channel->WaitThreadExit();
        DestroyChannel(channel);
    }
}

// Builds in dependency order: the channel, a manager on it, the operation, which needs the
// manager's send operation and an initialised strategy, and last the channel connection.
// do-while(false) sends each failure to one cleanup, where TearDown skips objects not yet made.
uint32_t InitObjects(SorrelListener* listener, const SorrelStrategyIn* strategyIn) {
    IChannel* channel = nullptr;
    IManager* manager = nullptr;
    IOperation* operation = nullptr;
    IOperationStrategy* strategy = nullptr;
    ISendOperation* send = nullptr;
    uint32_t result = 0;
    bool ok = false;
    do {
        channel = CreateChannel(0);
        if (channel == nullptr) {
            SORREL_LOG(SORREL_LOG_ERROR, "Create Client Channel failed");
            break;
        }
        result = channel->Init();
        if (result != SORREL_OK) {
            SORREL_LOG(SORREL_LOG_ERROR, "init channel failed %p %u", static_cast<void*>(channel),
                       result);
            break;
        }
        SORREL_LOG(SORREL_LOG_INFO, "init channel success");
        manager = CreateManager(0);
        if (manager == nullptr) {
            SORREL_LOG(SORREL_LOG_ERROR, "create manager failed null pointer");
            break;
        }
        result = manager->Init(channel);
        if (result != SORREL_OK) {
            SORREL_LOG(SORREL_LOG_ERROR, "init manager failed pmanager %p ERR %u",
                       static_cast<void*>(manager), result);
            break;
        }
        SORREL_LOG(SORREL_LOG_INFO, "init manager success");
        operation = CreateOperation(0);
        if (operation == nullptr) {
            SORREL_LOG(SORREL_LOG_ERROR, "create base operation failed");
            break;
        }
        // The send operation is fetched from the manager, not created, so TearDown is never handed
        // it.
        result = manager->GetSendOperation(&send);
        if (result != SORREL_OK) {
            SORREL_LOG(SORREL_LOG_ERROR, "get send operation failed %u", result);
            break;
        }
        strategy = CreateOperationStrategy(0);
        if (strategy == nullptr) {
            SORREL_LOG(SORREL_LOG_ERROR, "Create Strategy failed");
            break;
        }
        // strategyIn was checked non-null by initlibSorrel, its only caller.
        SorrelStrategyInit init = BuildStrategyInit(*strategyIn);
        if (strategy->Init(&init) != SORREL_OK) {
            SORREL_LOG(SORREL_LOG_ERROR, "init strategy failed");
            break;
        }
        result = operation->Init(send, strategy);
        if (result != SORREL_OK) {
            SORREL_LOG(SORREL_LOG_ERROR, "init operation failed %u", result);
            break;
        }
        SORREL_LOG(SORREL_LOG_INFO, "init operation success");
        // Connect comes after every object is initialised; its failure tears all of them down like
        // any other step.
        result = channel->Connect();
        if (result != SORREL_OK) {
            SORREL_LOG(SORREL_LOG_ERROR, "connect channel failed %u", result);
            break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        // On failure the listener's fields stay untouched and g_sorrel_listener stays null, so a
        // later initlibSorrel may try again.
        TearDown(channel, manager, operation, strategy);
        SORREL_LOG(SORREL_LOG_ERROR, "init libsorrel falsed");
        return 0;
    }
    SORREL_LOG(SORREL_LOG_INFO, "init libsorrel success");
    listener->hClipChannel = channel;
    listener->hClipManager = manager;
    listener->hClipOperation = operation;
    listener->hClipStrategy = strategy;
    // The fields are filled before the atomic store publishes the listener, so a thread that loads
    // it non-null sees them set.
    g_sorrel_listener.store(listener);
    return 1;
}

}  // namespace

}  // namespace CLIPDR

using namespace CLIPDR;

uint32_t initlibSorrel(SorrelListener* listener, SorrelStrategyIn* strategyIn) {
    // Null arguments are refused before anything is built.
    if (listener == nullptr || strategyIn == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "pCallback:%p, pstratesIn:%p", static_cast<void*>(listener),
                   static_cast<void*>(strategyIn));
        return 0;
    }
    // A second initialisation while one is live is refused, not allowed to replace the objects.
    if (g_sorrel_listener.load() != nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "g_sorrel_listener is aready exist");
        return 0;
    }
    return InitObjects(listener, strategyIn);
}

void unInitlibSorrel() {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "g_sorrel_listener is NULL");
        return;
    }
    // The channel is disconnected while the objects are still published and before the global lock
    // is taken.
    CChannelDvcClient* client = dynamic_cast<CChannelDvcClient*>(listener->hClipChannel);
    if (client == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "cast to clipchannelclient failed %p",
                   static_cast<void*>(listener->hClipChannel));
    } else if (client->Disconnect() != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "disconnect channel failed");
    }
    GlobalLock();
    // Loaded again under the lock because another teardown may have cleared it meanwhile; only the
    // caller that still finds it non-null tears down.
    listener = g_sorrel_listener.load();
    if (listener == nullptr) {
        GlobalUnlock();
        return;
    }
    IChannel* channel = listener->hClipChannel;
    IManager* manager = listener->hClipManager;
    IOperation* operation = listener->hClipOperation;
    IOperationStrategy* strategy = listener->hClipStrategy;
    // Clearing the fields and the global under the lock makes later calls here that load
    // g_sorrel_listener see nullptr.
    listener->hClipChannel = nullptr;
    listener->hClipManager = nullptr;
    listener->hClipOperation = nullptr;
    listener->hClipStrategy = nullptr;
    g_sorrel_listener.store(nullptr);
    GlobalUnlock();
    // Not under the global lock: the operation's thread takes it while it
    // fetches local data, so waiting for that thread under it could never end.
    TearDown(channel, manager, operation, strategy);
}

uint32_t sendDvcData2libSorrel(void* data, uint32_t size) {
    SORREL_LOG(SORREL_LOG_TRACE, "size:%u ,data:%p", size, data);
    // Loaded once; every field read below comes from this load.
    SorrelListener* listener = g_sorrel_listener.load();
    // A host that calls before initialisation or after teardown is refused,
    // never ended.
    if (listener == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "%s: ASSERT %s failed", __func__, "g_sorrel_listener != NULL");
        return 1;
    }
    // Codes: 1 for no library or no channel client, 2 for bad arguments or a message not queued.
    if (data == nullptr || size == 0) {
        SORREL_LOG(SORREL_LOG_ERROR, "%s: ASSERT %s failed", __func__,
                   data == nullptr ? "data != NULL" : "size > 0");
        return 2;
    }
    CChannelDvcClient* client = dynamic_cast<CChannelDvcClient*>(listener->hClipChannel);
    if (client == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "cast to clipchannelclient failed %p",
                   static_cast<void*>(listener->hClipChannel));
        return 1;
    }
    // The host's buffer is copied because the message is only queued here; size is non-zero, so
    // the array is never empty.
    uint8_t* copy = new (std::nothrow) uint8_t[size];
    if (copy == nullptr) {
        SORREL_LOG(SORREL_LOG_ERROR, "no memory for a channel message of %u bytes", size);
        return 2;
    }
    memcpy(copy, data, size);
    // Once posted, the copy goes with delete_fun for its release; when posting fails nothing else
    // holds it, so it is freed here.
    if (client->PostMessageToThread(MSG_RECV_DATA, size, copy, delete_fun) != SORREL_OK) {
        SORREL_LOG(SORREL_LOG_ERROR, "post message failed %d", errno);
        delete[] copy;
        return 2;
    }
    return 0;
}

void printlibSorrelStatus() {
    SorrelListener* listener = g_sorrel_listener.load();
    if (listener == nullptr) {
        SORREL_LOG(SORREL_LOG_WARN, "g_sorrel_listener is null");
        return;
    }
    // Each object is cast to the type that has printStatus; a null or other type only logs a
    // warning, and the rest still print.
    if (CChannelDvcBase* channel = dynamic_cast<CChannelDvcBase*>(listener->hClipChannel)) {
        channel->printStatus();
    } else {
        SORREL_LOG(SORREL_LOG_WARN, "pChannel is null");
    }
    if (CClipdrManager* manager = dynamic_cast<CClipdrManager*>(listener->hClipManager)) {
        manager->printStatus();
    } else {
        SORREL_LOG(SORREL_LOG_WARN, "pManager is null");
    }
    if (COperationStrategy* strategy = dynamic_cast<COperationStrategy*>(listener->hClipStrategy)) {
        strategy->printStatus();
    } else {
        SORREL_LOG(SORREL_LOG_WARN, "pStrategy is null");
    }
    if (CClipdrOperation* operation = dynamic_cast<CClipdrOperation*>(listener->hClipOperation)) {
        operation->printStatus();
    } else {
        SORREL_LOG(SORREL_LOG_WARN, "pOperation is null");
    }
}

void sendFormatList2libSorrel(uint32_t* types, uint32_t count, int64_t serialNum) {
    // A negative serialNum converts modulo 2^64, e.g. -1 becomes the largest uint64_t.
    sendClipFormatlist(types, count, static_cast<uint64_t>(serialNum));
}

void getFormatListfromlibSorrel() {
    // Like the other forwarders here, no check of g_sorrel_listener is made before the call.
    getClipFormatlist();
}

void noticelibSorrelRelease() {
    sendClipRelease();
}

void RequestClipDataFormlibSorrel(uint32_t type) {
    beginCopyDataToClient(type);
}

void sendClipboardDataTolibSorrel(uint32_t type, void* data, uint32_t size) {
    CopyClipboardDataToGuest(type, data, size);
}

void noticelibSorrelCancelReceiveFiles(uint32_t) {
    // The argument is ignored, whatever value the host passes.
    cancelCopyFileToClient();
}

// Both arguments are ignored and nothing is done.
void sendlibSorrelErr(uint32_t, uint32_t) {}
