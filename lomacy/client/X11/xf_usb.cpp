/*
 * Carries USB redirection data over the static virtual channel named MvDUSB, between the server
 * and the libpellow redirection client. MvDUSB_VirtualChannelEntryEx registers InitEvent. On
 * connection, Connected opens the channel with OpenEvent, creates a message queue and starts
 * ClientThread. OpenEvent joins incoming chunks through ShellChunkReader and posts each whole
 * message as a heap vector, which the thread takes off the queue and Deliver hands to the
 * receiver, by default libpellow. The other way, libpellow calls pellow_write for each channel
 * xf_usb_redir_connect registered, and each stream written is freed when the write completes or is
 * cancelled.
 */
#include "xf_usb.h"

#include <freerdp/channels/channels.h>
#include <pthread.h>
#include <winpr/collections.h>
#include <winpr/stream.h>
#include <winpr/wlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "libpellow.h"
#include "xf_client.h"
#include "xf_shell_chunks.h"

#define TAG "com.freerdp.client.usbip"
#define CHANNELS_TAG "com.freerdp.client.channels"

namespace {

constexpr UINT32 kChannelOptions = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
// Channel ids 0 to 11 are registered with the libpellow client, all sharing one virtual channel.
constexpr int kDeviceChannels = 12;
constexpr uint64_t kSpeedSupport = 0x1E;

// Set by xf_usb_redir_connect and cleared by xf_usb_redir_disconnect; read by the channel thread
// in Deliver, hence atomic.
std::atomic<void*> g_redirClient{nullptr};
// Null means messages go to libpellow_redir_distribute_server_data.
std::atomic<xf_usb_receiver_fn> g_receiver{nullptr};

// Allocated with calloc, so every field starts zeroed; an openHandle of 0 marks a channel that is
// not open.
struct UsbChannelPlugin {
    CHANNEL_DEF channelDef;
    CHANNEL_ENTRY_POINTS_FREERDP_EX entryPoints;
    UsbChannelContext* context;
    void* initHandle;
    DWORD openHandle;
    ShellChunkReader* dataIn;
    std::thread* thread;
    wMessageQueue* queue;
};

// Does nothing without an rdpContext; setChannelError gets a writable copy of text.
void RaiseError(rdpContext* rdpcontext, UINT code, const char* text) {
    if (rdpcontext != nullptr) {
        std::vector<char> copy(text, text + strlen(text) + 1);
        setChannelError(rdpcontext, code, copy.data());
    }
}

// The free callback of the message queue. Only id 0 messages carry a heap vector; other ids, such
// as the quit message, own nothing. wParam is cleared so the vector cannot be deleted twice.
void usbip_message_free(void* message) {
    auto* m = static_cast<wMessage*>(message);
    if (m != nullptr && m->id == 0) {
        delete static_cast<std::vector<BYTE>*>(m->wParam);
        m->wParam = nullptr;
    }
}

// The receiver is loaded for each message, so one set later by xf_usb_set_receiver takes effect
// from the next message on.
void Deliver(const std::vector<BYTE>& message) {
    WLog_DBG(TAG, "pellow_order_recv = size = %u", static_cast<unsigned>(message.size()));
    xf_usb_receiver_fn receiver = g_receiver.load();
    if (receiver == nullptr) {
        receiver = libpellow_redir_distribute_server_data;
    }
    receiver(g_redirClient.load(), reinterpret_cast<const char*>(message.data()),
             static_cast<int>(message.size()));
}

// Runs until a quit message or a queue failure. Messages are removed as they are peeked, ids other
// than 0 are skipped, and an error is raised on the channel once, after the loop ends.
void ClientThread(UsbChannelPlugin* plugin) {
    pthread_setname_np(pthread_self(), "usbip_chnl");
    UINT error = 0;
    while (true) {
        if (!MessageQueue_Wait(plugin->queue)) {
            WLog_ERR(TAG, "MessageQueue_Wait failed!");
            error = ERROR_INTERNAL_ERROR;
            break;
        }
        wMessage message{};
        if (MessageQueue_Peek(plugin->queue, &message, TRUE) == 0) {
            WLog_ERR(TAG, "MessageQueue_Peek failed!");
            error = ERROR_INTERNAL_ERROR;
            break;
        }
        if (message.id == WMQ_QUIT) {
            break;
        }
        if (message.id != 0) {
            continue;
        }
        // The thread takes the vector over; the unique_ptr deletes it after delivery, also when
        // Deliver returns early.
        std::unique_ptr<std::vector<BYTE>> bytes(static_cast<std::vector<BYTE>*>(message.wParam));
        if (!bytes) {
            WLog_ERR(TAG, "usb op req data, in_data is NULL");
            error = ERROR_INVALID_DATA;
            break;
        }
        Deliver(*bytes);
    }
    if (error != 0) {
        RaiseError(plugin->entryPoints.context, error,
                   "usbip_virtual_channel_client_thread reported an error");
    }
}

// Write completions and cancellations free the stream pellow_write passed as user data. Received
// data is only handled for this plugin's open channel.
VOID VCAPITYPE OpenEvent(LPVOID userParam, DWORD openHandle, UINT event, LPVOID data,
                         UINT32 dataLength, UINT32 totalLength, UINT32 dataFlags) {
    auto* plugin = static_cast<UsbChannelPlugin*>(userParam);
    switch (event) {
        case CHANNEL_EVENT_WRITE_COMPLETE:
        case CHANNEL_EVENT_WRITE_CANCELLED:
            Stream_Free(static_cast<wStream*>(data), TRUE);
            return;
        case CHANNEL_EVENT_DATA_RECEIVED:
            break;
        default:
            return;
    }
    if (plugin == nullptr || openHandle != plugin->openHandle || data == nullptr) {
        WLog_ERR(TAG, "error no match");
        return;
    }
    std::vector<BYTE> whole;
    UINT error = 0;
    // The reader keeps partial chunks between calls and hands back a message only when it is
    // whole. Unwanted or partial chunks return quietly, and failures raise a channel error.
    switch (plugin->dataIn->Add(static_cast<const BYTE*>(data), dataLength, totalLength, dataFlags,
                                &whole)) {
        case ShellChunkReader::kIgnored:
        case ShellChunkReader::kMore:
            return;
        case ShellChunkReader::kDropped:
        case ShellChunkReader::kReadError:
            WLog_ERR(TAG, "usbip_virtual_channel_event_data_received: read error");
            error = ERROR_INTERNAL_ERROR;
            break;
        case ShellChunkReader::kNoMemory:
            WLog_ERR(TAG, "Stream_New failed!");
            error = CHANNEL_RC_NO_MEMORY;
            break;
        case ShellChunkReader::kMessage: {
            // The queue owns the vector until the thread removes it; if posting fails, it is
            // deleted here.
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
                   "usbip_virtual_channel_open_event_ex reported an error");
    }
}

// The queue and thread are created even if opening the channel fails, and a thread that cannot be
// started takes its queue down with it.
UINT Connected(UsbChannelPlugin* plugin, LPVOID initHandle) {
    UINT rc = plugin->entryPoints.pVirtualChannelOpenEx(initHandle, &plugin->openHandle,
                                                        plugin->channelDef.name, OpenEvent);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(TAG, "pVirtualChannelOpen failed with %s [%08X]", WTSErrorToString(rc), rc);
    }
    wObject callback{};
    callback.fnObjectFree = usbip_message_free;
    plugin->queue = MessageQueue_New(&callback);
    if (plugin->queue == nullptr) {
        WLog_ERR(TAG, "MessageQueue_New failed!");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    try {
        plugin->thread = new std::thread(ClientThread, plugin);
    } catch (...) {
        WLog_ERR(TAG, "CreateThread failed!");
        MessageQueue_Free(plugin->queue);
        plugin->queue = nullptr;
        return ERROR_INTERNAL_ERROR;
    }
    return CHANNEL_RC_OK;
}

// The order matters. Quit is posted and the thread joined before the queue is freed, since the
// thread waits on it. Freeing the queue releases any vectors still in it. Only then is the channel
// closed, and the reader reset so that a later connection starts without leftover chunks.
void Disconnected(UsbChannelPlugin* plugin, LPVOID initHandle) {
    if (plugin->openHandle == 0) {
        return;
    }
    if (plugin->queue != nullptr) {
        MessageQueue_PostQuit(plugin->queue, 0);
    }
    if (plugin->thread != nullptr) {
        plugin->thread->join();
        delete plugin->thread;
        plugin->thread = nullptr;
    }
    if (plugin->queue != nullptr) {
        MessageQueue_Free(plugin->queue);  // frees what is still queued
        plugin->queue = nullptr;
    }
    const UINT rc = plugin->entryPoints.pVirtualChannelCloseEx(initHandle, plugin->openHandle);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(TAG, "pVirtualChannelClose failed with %s [%08X]", WTSErrorToString(rc), rc);
        WLog_ERR(TAG, "usbip_virtual_channel_event_disconnected failed with error %u!", rc);
    }
    plugin->openHandle = 0;
    plugin->dataIn->Reset();
}

// context and plugin come from calloc and are freed; dataIn comes from new and is deleted. Null
// fields are fine for both.
void FreePlugin(UsbChannelPlugin* plugin) {
    free(plugin->context);
    delete plugin->dataIn;
    free(plugin);
}

// Events for another init handle are ignored. TERMINATED is the last event: it closes an open
// channel and frees the plugin, which must not be used afterwards.
VOID VCAPITYPE InitEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID, UINT) {
    auto* plugin = static_cast<UsbChannelPlugin*>(userParam);
    if (plugin == nullptr || initHandle != plugin->initHandle) {
        WLog_ERR(TAG, "error no match");
        return;
    }
    WLog_INFO(TAG, "usbip_virtual_channel_init_event_ex, current event = [%08X]", event);
    switch (event) {
        case CHANNEL_EVENT_CONNECTED: {
            WLog_INFO(TAG, "CHANNEL_EVENT_CONNECTED, event =[%08X]", event);
            const UINT rc = Connected(plugin, initHandle);
            if (rc != CHANNEL_RC_OK) {
                RaiseError(plugin->entryPoints.context, rc,
                           "usbip_virtual_channel_init_event_ex reported an error");
            }
            break;
        }
        case CHANNEL_EVENT_DISCONNECTED:
            WLog_INFO(TAG, "CHANNEL_EVENT_DISCONNECTED, event = [%08X]", event);
            Disconnected(plugin, initHandle);
            break;
        case CHANNEL_EVENT_TERMINATED:
            WLog_INFO(TAG, "CHANNEL_EVENT_TERMINATED, event = [%08X]", event);
            if (plugin->openHandle != 0) {
                Disconnected(plugin, initHandle);
            }
            plugin->initHandle = nullptr;
            FreePlugin(plugin);
            break;
        default:
            break;
    }
}

}  // namespace

// Returns FALSE, with the plugin freed, when allocation or channel registration fails. A context
// is created only when the entry points are FreeRDP's extended form (large enough and with the
// magic number), and that context, possibly null, becomes the channel's interface.
extern "C" BOOL VCAPITYPE MvDUSB_VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                                       PVOID initHandle) {
    if (entryPoints == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return FALSE;
    }
    auto* plugin = static_cast<UsbChannelPlugin*>(calloc(1, sizeof(UsbChannelPlugin)));
    if (plugin == nullptr) {
        WLog_ERR(TAG, "calloc failed!");
        return FALSE;
    }
    plugin->dataIn = new (std::nothrow) ShellChunkReader();
    if (plugin->dataIn == nullptr) {
        WLog_ERR(TAG, "calloc failed!");
        FreePlugin(plugin);
        return FALSE;
    }
    snprintf(plugin->channelDef.name, sizeof plugin->channelDef.name, "%s", "MvDUSB");
    plugin->channelDef.options = kChannelOptions;
    auto* points = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entryPoints);
    if (points->cbSize >= sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) &&
        points->MagicNumber == FREERDP_CHANNEL_MAGIC_NUMBER) {
        plugin->context = static_cast<UsbChannelContext*>(calloc(1, sizeof(UsbChannelContext)));
        if (plugin->context == nullptr) {
            WLog_ERR(TAG, "calloc failed!");
            FreePlugin(plugin);
            return FALSE;
        }
        plugin->context->handle = plugin;
        plugin->context->rdpcontext = points->context;
    }
    WLog_INFO(TAG, "MvDUSB VirtualChannelEntryEx");
    plugin->entryPoints = *points;
    plugin->initHandle = initHandle;
    const UINT rc = plugin->entryPoints.pVirtualChannelInitEx(
        plugin, plugin->context, initHandle, &plugin->channelDef, 1,
        VIRTUAL_CHANNEL_VERSION_WIN2000, InitEvent);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(TAG, "pVirtualChannelInit failed with %s [%08X]", WTSErrorToString(rc), rc);
        FreePlugin(plugin);
        return FALSE;
    }
    points->pInterface = plugin->context;
    return TRUE;
}

// ctx is the UsbChannelContext registered in xf_usb_redir_connect. The data is copied into a new
// stream that goes along as the write's user data and is freed in OpenEvent; only a failed write
// frees it here. Returns 0 or the error code.
int pellow_write(void* ctx, unsigned char* data, int len) {
    if (ctx == nullptr || data == nullptr || len < 0) {
        WLog_ERR(CHANNELS_TAG, "param invalid, data=%p, data_len=%d", static_cast<void*>(data),
                 len);
        return ERROR_BAD_ARGUMENTS;
    }
    auto* plugin = static_cast<UsbChannelPlugin*>(static_cast<UsbChannelContext*>(ctx)->handle);
    wStream* stream = Stream_New(nullptr, static_cast<size_t>(len));
    if (stream == nullptr) {
        WLog_ERR(CHANNELS_TAG, "send_message_to_server failed!");
        return ERROR_INTERNAL_ERROR;
    }
    Stream_Write(stream, data, static_cast<size_t>(len));
    const UINT rc = plugin->entryPoints.pVirtualChannelWriteEx(
        plugin->initHandle, plugin->openHandle, Stream_Buffer(stream), static_cast<ULONG>(len),
        stream);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(CHANNELS_TAG, "VirtualChannelWrite failed with %s [%08X]", WTSErrorToString(rc),
                 rc);
        Stream_Free(stream, TRUE);
        return static_cast<int>(rc);
    }
    return 0;
}

void xf_usb_redir_connect(xf_context* xfc, UsbChannelContext* channel) {
    if (xfc == nullptr || channel == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    // The client is published before the channels start so that Deliver can find it. A failed
    // start is only logged and the client stays set.
    void* client = libpellow_redir_open(xfc->uksId, 1, xfc->appPolcies);
    g_redirClient = client;
    for (int id = 0; id < kDeviceChannels; id++) {
        libpellow_redir_add_channel(client, static_cast<uint64_t>(id), 1, 1, kSpeedSupport, channel,
                                    pellow_write);
    }
    const int ret = libpellow_redir_start(client);
    if (ret < 0) {
        WLog_ERR(CHANNELS_TAG, "start libpellow client failed, ret=%d", ret);
    }
}

void xf_usb_redir_disconnect() {
    WLog_INFO(CHANNELS_TAG, "do release libpellow redir");
    // Taken out so that a second disconnection does not close it again.
    void* client = g_redirClient.exchange(nullptr);
    libpellow_redir_stop(client);
    libpellow_redir_close(client);
}

// Passing null restores the libpellow default.
void xf_usb_set_receiver(xf_usb_receiver_fn receiver) {
    g_receiver = receiver;
}
