/*
 * Implements the two static channel plug-ins of the shell channel: MvC2Svc sends lomacy's messages
 * to the server and MvS2Cvc receives the server's. Both entry points go through RegisterChannel,
 * which allocates the plug-in and its context, registers one channel definition and publishes the
 * context as the plug-in's interface. On the read side, the open event feeds chunks to
 * ShellChunkReader and posts each whole message to a queue. A thread started at connection
 * converts each message to host order and passes it to the dispatch function the owner linked
 * under linkMutex. On the write side a message is converted to network order, copied into a stream
 * and written; the stream is freed when the library reports the write complete or cancelled.
 */
#include "xf_shell_channel.h"

#include <freerdp/channels/channels.h>
#include <pthread.h>
#include <winpr/collections.h>
#include <winpr/stream.h>
#include <winpr/wlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "xf_shell_chunks.h"
#include "xf_config.h"
#include "xf_shell_msg.h"

#define TAG "com.freerdp.client.shell"

namespace {

// Both channels register with the same options in their single channel definition.
constexpr UINT32 kChannelOptions =
    CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP | CHANNEL_OPTION_COMPRESS_RDP;

// One flag for the process, set by the write side's connect and cleared on disconnect or
// termination. It is atomic because shell_write_channel_is_open reads it outside the channel
// events.
std::atomic<bool> g_writeOpen{false};

// Allocated with calloc, so every field starts at zero; an openHandle of 0 means the channel is
// not open.
struct ShellWritePlugin {
    CHANNEL_DEF channelDef;
    CHANNEL_ENTRY_POINTS_FREERDP_EX entryPoints;
    ShellWriteContext* context;
    void* initHandle;
    DWORD openHandle;
};

// Also allocated with calloc, which runs no constructors. The thread, chunk reader and mutex are
// therefore held by pointer and created and deleted with new and delete.
struct ShellReadPlugin {
    CHANNEL_DEF channelDef;
    CHANNEL_ENTRY_POINTS_FREERDP_EX entryPoints;
    ShellReadContext* context;
    std::thread* thread;
    void* initHandle;
    DWORD openHandle;
    ShellChunkReader* reader;
    wMessageQueue* queue;
    std::mutex* linkMutex;  // the owner link, set on another thread than the reader's
};

// With no rdp context nothing is raised. Otherwise the text is copied, with its nul, into a
// writable buffer before it is passed on.
void RaiseError(rdpContext* rdpcontext, UINT code, const char* text) {
    if (rdpcontext != nullptr) {
        std::vector<char> copy(text, text + strlen(text) + 1);
        setChannelError(rdpcontext, code, copy.data());
    }
}

// Only FreeRDP's extended entry points, recognised by size and magic number, carry the rdp context
// that RegisterChannel copies into the channel context.
bool IsFreerdpEntryPoints(PCHANNEL_ENTRY_POINTS_EX entryPoints) {
    auto* points = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entryPoints);
    return points->cbSize >= sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) &&
           points->MagicNumber == FREERDP_CHANNEL_MAGIC_NUMBER;
}

// Write side.

VOID VCAPITYPE WriteOpenEvent(LPVOID userParam, DWORD, UINT event, LPVOID data, UINT32, UINT32,
                              UINT32) {
    auto* plugin = static_cast<ShellWritePlugin*>(userParam);
    if (plugin == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    // The write channel never expects incoming data, so receiving any is reported as a channel
    // error.
    switch (event) {
        case CHANNEL_EVENT_DATA_RECEIVED:
            WLog_ERR(TAG, "error, No need to receive data");
            RaiseError(plugin->entryPoints.context, ERROR_INTERNAL_ERROR,
                       "shell_write_virtual_channel_open_event_ex reported an error");
            break;
        case CHANNEL_EVENT_WRITE_COMPLETE:
        case CHANNEL_EVENT_WRITE_CANCELLED:
            // data is the stream handed to pVirtualChannelWriteEx as user data in
            // shell_send_message_to_server; it is freed here once the library is done with it.
            Stream_Free(static_cast<wStream*>(data), TRUE);
            break;
        default:
            break;
    }
}

VOID VCAPITYPE WriteInitEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID, UINT) {
    auto* plugin = static_cast<ShellWritePlugin*>(userParam);
    if (plugin == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    // Events for a different init handle are ignored.
    if (initHandle != plugin->initHandle) {
        WLog_ERR(TAG, "invalid init handle %p", initHandle);
        return;
    }
    switch (event) {
        case CHANNEL_EVENT_CONNECTED: {
            UINT rc = plugin->entryPoints.pVirtualChannelOpenEx(
                initHandle, &plugin->openHandle, plugin->channelDef.name, WriteOpenEvent);
            g_writeOpen = true;
            if (rc != CHANNEL_RC_OK) {
                WLog_ERR(TAG, "pVirtualChannelOpen failed with %s [%08X]", WTSErrorToString(rc),
                         rc);
                WLog_ERR(TAG, "failed with error %u!", rc);
                RaiseError(plugin->entryPoints.context, rc,
                           "shell_write_virtual_channel_init_event_ex reported an error");
            }
            // The application records of the previous connection are cleared
            // by the owner when it links the channel again.
            break;
        }
        case CHANNEL_EVENT_DISCONNECTED:
            // A disconnect without an open handle is reported, and the close is skipped.
            if (plugin->openHandle == 0) {
                WLog_ERR(TAG, "open handle is invalid");
                WLog_ERR(TAG, "failed with error %u!", ERROR_INTERNAL_ERROR);
                RaiseError(plugin->entryPoints.context, ERROR_INTERNAL_ERROR,
                           "shell_write_virtual_channel_init_event_ex reported an error");
                break;
            }
            // The flag is cleared before the close, so shell_write_channel_is_open turns false as
            // soon as the disconnect starts.
            g_writeOpen = false;
            {
                UINT rc =
                    plugin->entryPoints.pVirtualChannelCloseEx(initHandle, plugin->openHandle);
                if (rc != CHANNEL_RC_OK) {
                    WLog_ERR(TAG, "pVirtualChannelClose failed with %s [%08X]",
                             WTSErrorToString(rc), rc);
                }
            }
            plugin->openHandle = 0;
            break;
        case CHANNEL_EVENT_TERMINATED:
            // Termination ends the plug-in's life. The context published as its interface and the
            // plug-in itself are freed, so nothing may reach them through the interface
            // afterwards.
            plugin->initHandle = nullptr;
            g_writeOpen = false;
            free(plugin->context);
            free(plugin);
            break;
        default:
            break;
    }
}

// Read side.

void FreeQueuedMessage(void* message) {
    auto* m = static_cast<wMessage*>(message);
    // The queue's free callback for messages it discards. Only id-0 messages carry a heap vector,
    // and wParam is cleared so it is not freed twice.
    if (m != nullptr && m->id == 0) {
        delete static_cast<std::vector<BYTE>*>(m->wParam);
        m->wParam = nullptr;
    }
}

void ReaderThread(ShellReadPlugin* plugin) {
    // Names the thread so it can be told apart in debuggers and process listings.
    pthread_setname_np(pthread_self(), "shell_read_chnl");
    UINT error = 0;
    while (true) {
        if (!MessageQueue_Wait(plugin->queue)) {
            WLog_ERR(TAG, "MessageQueue_Wait failed!");
            error = ERROR_INTERNAL_ERROR;
            break;
        }
        wMessage message{};
        // TRUE removes the message, so from here this thread owns its payload.
        if (MessageQueue_Peek(plugin->queue, &message, TRUE) == 0) {
            WLog_ERR(TAG, "MessageQueue_Peek failed!");
            error = ERROR_INTERNAL_ERROR;
            break;
        }
        if (message.id == WMQ_QUIT) {
            WLog_DBG(TAG, "receive quit message");
            break;
        }
        // Only id 0 carries shell data; other ids are skipped.
        if (message.id != 0) {
            continue;
        }
        // The unique_ptr frees the vector on every path out of this iteration, including the
        // continues below.
        std::unique_ptr<std::vector<BYTE>> bytes(static_cast<std::vector<BYTE>*>(message.wParam));
        // An empty or missing payload stops the thread. Later messages stay queued until the queue
        // is freed.
        if (!bytes || bytes->empty()) {
            WLog_ERR(TAG, "invalid parameter");
            WLog_ERR(TAG, "shell_read_order_recv failed with error %u!", ERROR_INVALID_PARAMETER);
            error = ERROR_INVALID_PARAMETER;
            break;
        }
        // Converts the message in place. A message whose stated length runs past its bytes is
        // skipped, and the thread keeps running.
        if (RdpMsg_NetworkToHost(bytes->data(), bytes->size()) == nullptr) {
            WLog_ERR(TAG, "shell message of %zu bytes refused: its length reaches beyond it",
                     bytes->size());
            continue;
        }
        void* custom = nullptr;
        ShellDispatchFn dispatch = nullptr;
        {
            // Only the copy of the link is made under the mutex. Dispatch runs unlocked, so
            // relinking from another thread waits for the copy, not for the handler.
            std::lock_guard<std::mutex> lock(*plugin->linkMutex);
            custom = plugin->context->custom;
            dispatch = plugin->context->dispatch;
        }
        if (custom == nullptr || dispatch == nullptr) {
            WLog_ERR(TAG, "shell message dropped: the channel is not linked yet");
            continue;
        }
        if (g_lomacy_conf.enable_trace_rapp_msg != 0 &&
            WLog_IsLevelActive(WLog_Get(TAG), WLOG_INFO)) {
            CMSG_HEADER header;
            // The header is copied out with memcpy rather than read through a cast, so the
            // buffer's alignment does not matter.
            memcpy(&header, bytes->data(), sizeof header);
            WLog_INFO(TAG, "[rapp_msg] recv msg: type 0x%X, %s, hwnd 0x%x", header.type,
                      CMSG_ServerTypeName(header.type), header.hwnd);
        }
        dispatch(custom, bytes->data(), bytes->size());
    }
    // The error is raised once, when the loop ends abnormally; a quit message ends it without one.
    if (error != 0) {
        RaiseError(plugin->entryPoints.context, error,
                   "shell_read_virtual_channel_client_thread reported an error");
    }
}

VOID VCAPITYPE ReadOpenEvent(LPVOID userParam, DWORD openHandle, UINT event, LPVOID data,
                             UINT32 dataLength, UINT32 totalLength, UINT32 dataFlags) {
    auto* plugin = static_cast<ShellReadPlugin*>(userParam);
    if (plugin == nullptr) {
        WLog_ERR(TAG, "error no match");
        return;
    }
    // Chunks for another open handle are ignored.
    if (openHandle != plugin->openHandle) {
        WLog_ERR(TAG, "invalid open handle %u", static_cast<unsigned>(openHandle));
        return;
    }
    if (data == nullptr) {
        WLog_ERR(TAG, "invalid data");
        return;
    }
    switch (event) {
        case CHANNEL_EVENT_DATA_RECEIVED: {
            std::vector<BYTE> whole;
            UINT error = 0;
            switch (plugin->reader->Add(static_cast<const BYTE*>(data), dataLength, totalLength,
                                        dataFlags, &whole)) {
                // These three results leave nothing to report. A stray chunk or a suspend/resume
                // notice does not stop reception.
                case ShellChunkReader::kIgnored:
                    WLog_INFO(TAG, "data suspend or resume");
                    return;
                case ShellChunkReader::kMore:
                    return;
                case ShellChunkReader::kDropped:
                    WLog_ERR(TAG, "chunk without a first one dropped");
                    return;
                // On both failures ShellChunkReader has already reset, so the next chunk flagged
                // first starts cleanly.
                case ShellChunkReader::kReadError:
                    WLog_ERR(TAG, "read error");
                    error = ERROR_INVALID_DATA;
                    break;
                case ShellChunkReader::kNoMemory:
                    WLog_ERR(TAG, "Stream_New failed");
                    error = CHANNEL_RC_NO_MEMORY;
                    break;
                case ShellChunkReader::kMessage: {
                    // The whole message moves into a heap vector posted with id 0. It is freed by
                    // the reader thread, by FreeQueuedMessage if it is discarded, or here if
                    // posting fails.
                    auto* message = new std::vector<BYTE>(std::move(whole));
                    if (!MessageQueue_Post(plugin->queue, nullptr, 0, message, nullptr)) {
                        WLog_ERR(TAG, "MessageQueue_Post failed!");
                        delete message;
                        error = ERROR_INTERNAL_ERROR;
                    }
                    break;
                }
            }
            if (error != 0) {
                WLog_ERR(TAG, "failed with error %u", error);
                RaiseError(plugin->entryPoints.context, error,
                           "shell_read_virtual_channel_open_event_ex reported an error");
            }
            break;
        }
        case CHANNEL_EVENT_WRITE_COMPLETE:
        case CHANNEL_EVENT_WRITE_CANCELLED:
            WLog_ERR(TAG, "no need write data");
            // The read side never writes, but a stream it is handed back is still freed.
            Stream_Free(static_cast<wStream*>(data), TRUE);
            break;
        case CHANNEL_EVENT_USER:
            break;
        default:
            WLog_WARN(TAG, "unknown event %u", event);
            break;
    }
}

UINT ReadConnected(ShellReadPlugin* plugin, LPVOID initHandle) {
    // The channel is opened first. If the queue or thread then fails, openHandle is already set,
    // so the disconnect still closes the channel and copes with the missing queue.
    UINT rc = plugin->entryPoints.pVirtualChannelOpenEx(initHandle, &plugin->openHandle,
                                                        plugin->channelDef.name, ReadOpenEvent);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(TAG, "pVirtualChannelOpen failed with %s [%08X]", WTSErrorToString(rc), rc);
        return rc;
    }
    wObject callback{};
    // Lets the queue free the vectors of messages still in it when it is freed.
    callback.fnObjectFree = FreeQueuedMessage;
    plugin->queue = MessageQueue_New(&callback);
    if (plugin->queue == nullptr) {
        WLog_ERR(TAG, "MessageQueue_New failed!");
        return CHANNEL_RC_NO_MEMORY;
    }
    try {
        // The thread starts only once the queue exists, because it waits on the queue at once.
        plugin->thread = new std::thread(ReaderThread, plugin);
    } catch (...) {
        WLog_ERR(TAG, "CreateThread failed!");
        MessageQueue_Free(plugin->queue);
        plugin->queue = nullptr;
        return ERROR_INTERNAL_ERROR;
    }
    return CHANNEL_RC_OK;
}

UINT ReadDisconnected(ShellReadPlugin* plugin, LPVOID initHandle) {
    // With nothing open there is nothing to stop, and this is not treated as a failure.
    if (plugin->openHandle == 0) {
        WLog_ERR(TAG, "open handle is invalid");
        return CHANNEL_RC_OK;
    }
    if (plugin->queue != nullptr) {
        // The quit is queued behind any data, so messages already posted are dispatched before the
        // thread exits. The queue is freed only after the join, because the thread uses it until
        // then.
        MessageQueue_PostQuit(plugin->queue, 0);
    }
    if (plugin->thread != nullptr) {
        plugin->thread->join();
        delete plugin->thread;
        plugin->thread = nullptr;
    }
    if (plugin->queue != nullptr) {
        MessageQueue_Free(plugin->queue);
        plugin->queue = nullptr;
    }
    UINT rc = plugin->entryPoints.pVirtualChannelCloseEx(initHandle, plugin->openHandle);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(TAG, "pVirtualChannelClose failed with %s [%08X]", WTSErrorToString(rc), rc);
    }
    plugin->openHandle = 0;
    // Drops any partly reassembled message, so the next connection starts at a chunk flagged
    // first.
    plugin->reader->Reset();
    return rc;
}

// Does nothing on CHANNEL_RC_OK. format must take exactly one unsigned argument, the code.
void ReportReadInitFailure(ShellReadPlugin* plugin, UINT rc, const char* format) {
    if (rc == CHANNEL_RC_OK) {
        return;
    }
    WLog_ERR(TAG, format, rc);
    RaiseError(plugin->entryPoints.context, rc,
               "shell_read_virtual_channel_init_event_ex reported an error");
}

VOID VCAPITYPE ReadInitEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID, UINT) {
    auto* plugin = static_cast<ShellReadPlugin*>(userParam);
    if (plugin == nullptr || initHandle != plugin->initHandle) {
        WLog_ERR(TAG, "error no match");
        return;
    }
    switch (event) {
        case CHANNEL_EVENT_INITIALIZED:
            break;
        case CHANNEL_EVENT_CONNECTED:
            ReportReadInitFailure(
                plugin, ReadConnected(plugin, initHandle),
                "shell_read_virtual_channel_event_connected failed with error %u");
            break;
        case CHANNEL_EVENT_DISCONNECTED:
            ReportReadInitFailure(
                plugin, ReadDisconnected(plugin, initHandle),
                "shell_read_virtual_channel_event_disconnected failed with error %u!");
            break;
        case CHANNEL_EVENT_TERMINATED:
            // A connection that ends without its disconnection still stops the reader.
            if (plugin->openHandle != 0) {
                ReadDisconnected(plugin, initHandle);
            }
            plugin->initHandle = nullptr;
            // Deletes the reader and mutex created in MvS2Cvc's prepare.
            delete plugin->reader;
            delete plugin->linkMutex;
            free(plugin->context);
            free(plugin);
            break;
        default:
            WLog_WARN(TAG, "unknown event %u", event);
            break;
    }
}

// The registration both plug-ins share; `prepare` fills what is a side's
// own, `release` undoes it when the library refuses the channel.
template <typename Plugin, typename Context>
BOOL RegisterChannel(PCHANNEL_ENTRY_POINTS_EX entryPoints, PVOID initHandle, const char* name,
                     PCHANNEL_INIT_EVENT_EX_FN initEvent, bool needContext,
                     void (*prepare)(Plugin*, Context*), void (*release)(Plugin*)) {
    // Shared by both plug-ins: it allocates the plug-in, fills its channel definition and calls
    // pVirtualChannelInitEx. On failure everything allocated here or in prepare is undone and
    // FALSE is returned.
    auto* plugin = static_cast<Plugin*>(calloc(1, sizeof(Plugin)));
    if (plugin == nullptr) {
        WLog_ERR(TAG, "calloc failed!");
        return FALSE;
    }
    // Cut to the field with its terminating nul; the channels' names fit whole.
    snprintf(plugin->channelDef.name, sizeof plugin->channelDef.name, "%s", name);
    plugin->channelDef.options = kChannelOptions;
    auto* points = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entryPoints);
    Context* context = nullptr;
    // A context exists only with FreeRDP's extended entry points. needContext decides whether its
    // absence is fatal: the write side goes on without one, the read side refuses.
    if (IsFreerdpEntryPoints(entryPoints)) {
        context = static_cast<Context*>(calloc(1, sizeof(Context)));
        if (context == nullptr) {
            free(plugin);
            WLog_ERR(TAG, "calloc failed!");
            return FALSE;
        }
        context->handle = plugin;
        context->rdpcontext = points->context;
    }
    if (context == nullptr && needContext) {
        WLog_ERR(TAG, "invalid parameter");
        free(plugin);
        return FALSE;
    }
    plugin->context = context;
    // prepare runs after plugin->context is set and before init, so the side's own state exists
    // before any event can arrive.
    prepare(plugin, context);
    WLog_INFO(TAG, "%s VirtualChannelEntryEx", name);
    // The entry points are copied before init because every event handler calls through
    // plugin->entryPoints.
    plugin->entryPoints = *points;
    plugin->initHandle = initHandle;
    UINT rc =
        plugin->entryPoints.pVirtualChannelInitEx(plugin, context, initHandle, &plugin->channelDef,
                                                  1, VIRTUAL_CHANNEL_VERSION_WIN2000, initEvent);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(TAG, "pVirtualChannelInit failed with %s [%08X]", WTSErrorToString(rc), rc);
        // release undoes prepare before the plug-in memory goes.
        release(plugin);
        free(context);
        free(plugin);
        return FALSE;
    }
    // Published only on success; this context is what the connected handlers receive as
    // pInterface.
    points->pInterface = context;
    return TRUE;
}

}  // namespace

extern "C" BOOL VCAPITYPE MvC2Svc_VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                                        PVOID initHandle) {
    if (entryPoints == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return FALSE;
    }
    // The write context, when there is one, sends through shell_send_message_to_server. Without
    // FreeRDP entry points there is no context and send is never set.
    return RegisterChannel<ShellWritePlugin, ShellWriteContext>(
        entryPoints, initHandle, "MvC2Svc", WriteInitEvent, false,
        [](ShellWritePlugin*, ShellWriteContext* context) {
            if (context != nullptr) {
                context->send = shell_send_message_to_server;
            }
        },
        [](ShellWritePlugin*) {});
}

extern "C" BOOL VCAPITYPE MvS2Cvc_VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                                        PVOID initHandle) {
    if (entryPoints == nullptr || initHandle == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return FALSE;
    }
    // The reader hands messages on through the context; without one there
    // is nobody to hand them to.
    return RegisterChannel<ShellReadPlugin, ShellReadContext>(
        entryPoints, initHandle, "MvS2Cvc", ReadInitEvent, true,
        [](ShellReadPlugin* plugin, ShellReadContext*) {
            // The mutex is created here, before any event can start the reader thread that locks
            // it.
            plugin->reader = new ShellChunkReader();
            plugin->linkMutex = new std::mutex();
        },
        [](ShellReadPlugin* plugin) {
            delete plugin->reader;
            delete plugin->linkMutex;
        });
}

UINT shell_virtual_channel_write(ShellWriteContext* context, BYTE* message) {
    if (context == nullptr) {
        WLog_ERR(TAG, "invalid context");
        return 1;
    }
    if (message == nullptr) {
        WLog_ERR(TAG, "invalid message pointer");
        return 1;
    }
    // The trace reads the header before send converts the message, so it logs host-order values.
    if (g_lomacy_conf.enable_trace_rapp_msg != 0 && WLog_IsLevelActive(WLog_Get(TAG), WLOG_INFO)) {
        CMSG_HEADER header;
        memcpy(&header, message, sizeof header);
        WLog_INFO(TAG, "[rapp_msg] send msg: 0x%X, %s, hwnd 0x%x", header.type,
                  CMSG_ClientTypeName(header.type), header.hwnd);
    }
    // send is the function set at registration, shell_send_message_to_server.
    return context->send(context, message);
}

UINT shell_send_message_to_server(ShellWriteContext* context, BYTE* message) {
    if (context == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return ERROR_INVALID_PARAMETER;
    }
    if (message == nullptr) {
        WLog_ERR(TAG, "invalid pareter");
        return ERROR_INVALID_PARAMETER;
    }
    auto* plugin = static_cast<ShellWritePlugin*>(context->handle);
    CMSG_HEADER header;
    std::memcpy(&header, message, sizeof header);
    // The size comes from the host-order header before conversion. For example, a header.length of
    // 20 gives kShellHeaderSize + 20 bytes to convert and send.
    const size_t size = kShellHeaderSize + header.length;
    // Converts the caller's buffer in place, so the caller's bytes stay in network order
    // afterwards.
    if (RdpMsg_HostToNetwork(message, size) == nullptr) {
        WLog_ERR(TAG, "invalid pareter");
        return ERROR_INVALID_PARAMETER;
    }
    wStream* stream = Stream_New(nullptr, size);
    if (stream == nullptr) {
        WLog_ERR(TAG, "send_message_to_server failed!");
        return CHANNEL_RC_NO_MEMORY;
    }
    Stream_Write(stream, message, size);
    // The stream is both the data and the user data, so WriteOpenEvent can free it once the write
    // completes or is cancelled. On failure it is freed here, since no event will follow.
    UINT rc = plugin->entryPoints.pVirtualChannelWriteEx(plugin->initHandle, plugin->openHandle,
                                                         Stream_Buffer(stream),
                                                         static_cast<ULONG>(size), stream);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(TAG, "pVirtualChannelWriteEx failed with %s [%08X]", WTSErrorToString(rc), rc);
        Stream_Free(stream, TRUE);
        return rc;
    }
    return 0;
}

bool shell_write_channel_is_open() {
    return g_writeOpen;
}

// The write side has no mutex; custom is set without a lock.
void xf_shell_write_link(ShellWriteContext* context, void* custom) {
    if (context == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    context->custom = custom;
}

void xf_shell_read_link(ShellReadContext* context, void* custom, ShellDispatchFn dispatch) {
    // handle is the plug-in, whose mutex guards the link against the reader thread's copy.
    if (context == nullptr || context->handle == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    auto* plugin = static_cast<ShellReadPlugin*>(context->handle);
    std::lock_guard<std::mutex> lock(*plugin->linkMutex);
    context->custom = custom;
    context->dispatch = dispatch;
}
