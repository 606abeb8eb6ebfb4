/*
 * Connects a FreeRDP static virtual channel named MvDUSB to libpellow's USB redirection client in
 * both directions. The entry point allocates a zeroed plug-in and hands it, with InitEvent and
 * FreePlugin, to the shared xf_channel_entry helper. InitEvent passes the channel's life events on
 * to xf_channel_init_event, and OpenEvent feeds received chunks to the channel's reader, whose
 * assembled messages reach Deliver and from there the installed receiver or libpellow. Outgoing
 * data runs the other way: xf_usb_redir_connect opens the client and registers device channels
 * whose write callback is pellow_write, which copies each buffer into a wStream for the channel
 * write. Two atomics carry the client and the receiver between these paths.
 */
#include "xf_usb.h"

#include <freerdp/channels/channels.h>
#include <winpr/collections.h>
#include <winpr/stream.h>
#include <winpr/wlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libpellow.h"
#include "xf_client.h"
#include "xf_channel_reader.h"

#define TAG "com.freerdp.client.usbip"
#define CHANNELS_TAG "com.freerdp.client.channels"

namespace {

constexpr UINT32 kChannelOptions = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
constexpr int kDeviceChannels = 12;
constexpr uint64_t kSpeedSupport = 0x1E;

// Set by xf_usb_redir_connect and swapped to null by xf_usb_redir_disconnect; Deliver reads it on
// every message, so a message arriving after the disconnection reaches the receiver with a null
// client.
std::atomic<void*> g_redirClient{nullptr};
// Null selects libpellow_redir_distribute_server_data; atomic because xf_usb_set_receiver may
// change it while the channel thread is delivering.
std::atomic<xf_usb_receiver_fn> g_receiver{nullptr};

struct UsbChannelPlugin {
    ReceivingChannel channel;  // first: FreeRDP hands it back as the user parameter
    UsbChannelContext* context;
};

const ChannelReaderTexts kTexts = {
    TAG,
    "usbip_chnl",
    "usbip_virtual_channel_event_data_received: read error",
    "usbip_virtual_channel_open_event_ex reported an error",
    "usbip_virtual_channel_client_thread reported an error",
    "usbip_virtual_channel_init_event_ex reported an error",
    "usbip_virtual_channel_event_disconnected failed with error %u!",
    ERROR_NOT_ENOUGH_MEMORY,
};

// Reads the receiver anew for each message, so a receiver set or cleared meanwhile applies from
// the next message on.
void Deliver(const std::vector<BYTE>& message) {
    WLog_DBG(TAG, "pellow_order_recv = size = %u", static_cast<unsigned>(message.size()));
    xf_usb_receiver_fn receiver = g_receiver.load();
    if (receiver == nullptr) {
        receiver = libpellow_redir_distribute_server_data;
    }
    receiver(g_redirClient.load(), reinterpret_cast<const char*>(message.data()),
             static_cast<int>(message.size()));
}

// Write completion and cancellation carry the wStream that pellow_write gave as user data, and it
// is freed before any plug-in check; received data goes to the reader only when the plug-in and
// open handle match; every other event is dropped.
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
    if (plugin == nullptr || openHandle != plugin->channel.openHandle || data == nullptr) {
        WLog_ERR(TAG, "error no match");
        return;
    }
    plugin->channel.reader->OnData(data, dataLength, totalLength, dataFlags);
}

void FreePlugin(UsbChannelPlugin* plugin) {
    delete plugin->channel.reader;
    free(plugin->context);
    free(plugin);
}

// Checks that the event belongs to this plug-in's init handle, logs it and leaves the handling to
// xf_channel_init_event with OpenEvent and Deliver as callbacks; when that helper returns true the
// plug-in is freed here, so nothing may touch it afterwards.
VOID VCAPITYPE InitEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID, UINT) {
    auto* plugin = static_cast<UsbChannelPlugin*>(userParam);
    if (plugin == nullptr || initHandle != plugin->channel.initHandle) {
        WLog_ERR(TAG, "error no match");
        return;
    }
    WLog_INFO(TAG, "usbip_virtual_channel_init_event_ex, current event = [%08X]", event);
    if (event == CHANNEL_EVENT_CONNECTED) {
        WLog_INFO(TAG, "CHANNEL_EVENT_CONNECTED, event =[%08X]", event);
    } else if (event == CHANNEL_EVENT_DISCONNECTED) {
        WLog_INFO(TAG, "CHANNEL_EVENT_DISCONNECTED, event = [%08X]", event);
    } else if (event == CHANNEL_EVENT_TERMINATED) {
        WLog_INFO(TAG, "CHANNEL_EVENT_TERMINATED, event = [%08X]", event);
    }
    if (xf_channel_init_event(&plugin->channel, initHandle, event, OpenEvent,
                              [](std::vector<BYTE>& message) { Deliver(message); })) {
        FreePlugin(plugin);
    }
}

}  // namespace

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
    return xf_channel_entry<UsbChannelPlugin, UsbChannelContext>(
        plugin, entryPoints, initHandle, "MvDUSB", kChannelOptions, kTexts, InitEvent, FreePlugin);
}

// Copies the buffer into a new wStream of exactly len bytes and queues it on the channel. Returns
// 0 on success, ERROR_BAD_ARGUMENTS for a null context or data or a negative length,
// ERROR_INTERNAL_ERROR when no stream can be made, and otherwise the channel's error code.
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
    // The stream goes along as user data, so after a successful write it is freed in OpenEvent at
    // completion or cancellation, not here; only a failed write frees it below.
    const UINT rc = plugin->channel.entryPoints.pVirtualChannelWriteEx(
        plugin->channel.initHandle, plugin->channel.openHandle, Stream_Buffer(stream),
        static_cast<ULONG>(len), stream);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(CHANNELS_TAG, "VirtualChannelWrite failed with %s [%08X]", WTSErrorToString(rc),
                 rc);
        Stream_Free(stream, TRUE);
        return static_cast<int>(rc);
    }
    return 0;
}

// Opens the redirection client, publishes it for Deliver before any channel is added, registers
// every device id with the same context and pellow_write, then starts the client; a start failure
// is only logged and the client stays published.
void xf_usb_redir_connect(xf_context* xfc, UsbChannelContext* channel) {
    if (xfc == nullptr || channel == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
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

void xf_usb_set_receiver(xf_usb_receiver_fn receiver) {
    g_receiver = receiver;
}
