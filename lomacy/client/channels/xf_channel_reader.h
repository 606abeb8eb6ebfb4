// What the private static channels that receive share: the registration of
// the plug-in with FreeRDP, the opening and closing of the channel, and the
// reader that reassembles chunks into whole messages, which a thread of the
// channel's own takes from a queue and hands, one at a time and in arrival
// order, to the channel's handler.
#pragma once

#include <freerdp/freerdp.h>
#include <freerdp/svc.h>
#include <winpr/collections.h>
#include <winpr/wtypes.h>

#include <winpr/wlog.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "xf_shell_chunks.h"

// The texts and codes a channel reports its failures with.
struct ChannelReaderTexts {
    const char* tag;              // the logger
    const char* threadName;       // at most 15 characters
    const char* readError;        // chunks that disagree with their totals
    const char* openEventError;   // what the open event reports to FreeRDP
    const char* threadError;      // what the thread reports to FreeRDP
    const char* initEventError;   // what the init event reports to FreeRDP
    const char* disconnectError;  // "... failed with error %u!"
    UINT queueMemoryError;        // the code of a queue that cannot be made
};

class ChannelMessageReader {
public:
    // Takes one whole message; the buffer is the handler's to change.
    using Handler = std::function<void(std::vector<BYTE>& message)>;

    ChannelMessageReader(const ChannelReaderTexts& texts, rdpContext* rdpcontext)
        : texts_(texts), rdpcontext_(rdpcontext) {}
    ~ChannelMessageReader() { Stop(); }
    ChannelMessageReader(const ChannelMessageReader&) = delete;
    ChannelMessageReader& operator=(const ChannelMessageReader&) = delete;

    // Makes the queue and starts the thread; a channel error code on failure.
    UINT Start(Handler handler);
    // Ends the thread after what is queued and frees the queue.
    void Stop();
    // One chunk as the open event delivers it.
    void OnData(const void* data, UINT32 dataLength, UINT32 totalLength, UINT32 dataFlags);
    // Reports an error to FreeRDP with the given text.
    void RaiseError(UINT code, const char* text) const;
    const ChannelReaderTexts& texts() const { return texts_; }

private:
    void Loop();
    // Handles the messages already queued, on the calling thread.
    void HandleQueued();
    // One message taken from the queue; false when the reader is to end.
    bool Dispatch(const wMessage& message, UINT* error);

    ChannelReaderTexts texts_;
    rdpContext* rdpcontext_;
    ShellChunkReader chunks_;
    wMessageQueue* queue_ = nullptr;
    std::thread thread_;
    bool handleInline_ = false;
    Handler handler_;
};

// For fuzzing: readers started from now on make no thread and hand each
// whole message to their handler on the thread that delivered its last chunk.
void xf_channel_readers_handle_inline(bool handleInline);

// The part of a plug-in record the shared steps use; plug-ins put it first.
struct ReceivingChannel {
    CHANNEL_DEF channelDef;
    CHANNEL_ENTRY_POINTS_FREERDP_EX entryPoints;
    void* initHandle;
    DWORD openHandle;
    ChannelMessageReader* reader;
};

// FreeRDP's extended entry points, which carry the context.
bool xf_channel_points_are_freerdp(PCHANNEL_ENTRY_POINTS_EX entryPoints);
// Names the channel, makes its reader and registers it with FreeRDP, with
// `context` as its published interface. False (logged) when the library
// refuses it; the caller then frees its records.
bool xf_channel_register(ReceivingChannel* channel, PCHANNEL_ENTRY_POINTS_EX entryPoints,
                         PVOID initHandle, const char* name, UINT32 options, void* context,
                         const ChannelReaderTexts& texts, PCHANNEL_INIT_EVENT_EX_FN initEvent);
// The connected event: opens the channel (a failure is logged and the set-up
// goes on) and starts the reader; failures are reported to FreeRDP.
void xf_channel_connected(ReceivingChannel* channel, LPVOID initHandle,
                          PCHANNEL_OPEN_EVENT_EX_FN openEvent,
                          ChannelMessageReader::Handler handler);
// The disconnected event: nothing when the channel is not open; otherwise
// the reader ends after what is queued and the channel closes.
void xf_channel_disconnected(ReceivingChannel* channel, LPVOID initHandle);

// The init events after the plug-in is matched: connected, disconnected and
// terminated (which also ends a connection left without its disconnection).
// True when the channel is terminated and the caller is to free its records.
bool xf_channel_init_event(ReceivingChannel* channel, LPVOID initHandle, UINT event,
                           PCHANNEL_OPEN_EVENT_EX_FN openEvent,
                           const ChannelMessageReader::Handler& handler);

// The entry function's common part for a plug-in record with `channel` and
// `context` members, whose interface record has `handle` and `rdpcontext`:
// the interface is made when the entry points are FreeRDP's, then the
// channel is registered. On failure the plug-in is freed with freePlugin.
template <typename Plugin, typename Context>
BOOL xf_channel_entry(Plugin* plugin, PCHANNEL_ENTRY_POINTS_EX entryPoints, PVOID initHandle,
                      const char* name, UINT32 options, const ChannelReaderTexts& texts,
                      PCHANNEL_INIT_EVENT_EX_FN initEvent, void (*freePlugin)(Plugin*)) {
    if (xf_channel_points_are_freerdp(entryPoints)) {
        plugin->context = static_cast<Context*>(calloc(1, sizeof(Context)));
        if (plugin->context == nullptr) {
            WLog_ERR(texts.tag, "calloc failed!");
            freePlugin(plugin);
            return FALSE;
        }
        plugin->context->handle = plugin;
        plugin->context->rdpcontext =
            reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entryPoints)->context;
    }
    if (!xf_channel_register(&plugin->channel, entryPoints, initHandle, name, options,
                             plugin->context, texts, initEvent)) {
        freePlugin(plugin);
        return FALSE;
    }
    return TRUE;
}
