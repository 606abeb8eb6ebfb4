/*
 * Gives each receiving static channel a reader that feeds the open event's chunks into a
 * ShellChunkReader. For each whole message, the reader posts a heap-allocated byte vector with
 * message id 0 on a WinPR queue. The reader's own thread takes messages off the queue and passes
 * each one to the handler through Dispatch, which owns and deletes the vector; in inline mode the
 * thread that delivered the last chunk does this instead. The free functions drive a channel's
 * lifecycle: register makes the reader, the connected event opens the channel and calls Start, and
 * the disconnected or terminated event calls Stop before the channel closes.
 */
#include "xf_channel_reader.h"

#include <freerdp/channels/channels.h>
#include <pthread.h>
#include <winpr/wlog.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Only Start reads this, so changing it affects readers started afterwards and never one already
// running.
std::atomic<bool> g_handleInline{false};

// The queue's free callback for messages still queued when the queue is freed. Only id 0 carries a
// vector in wParam, so a quit message or any other id is left alone.
void FreeQueuedMessage(void* message) {
    auto* m = static_cast<wMessage*>(message);
    if (m != nullptr && m->id == 0) {
        delete static_cast<std::vector<BYTE>*>(m->wParam);
        m->wParam = nullptr;
    }
}

}  // namespace

// Nothing is reported when there is no rdpContext, as with entry points that were not FreeRDP's.
// setChannelError gets a NUL-terminated copy of text, strlen plus one bytes long.
void ChannelMessageReader::RaiseError(UINT code, const char* text) const {
    if (rdpcontext_ != nullptr) {
        std::vector<char> copy(text, text + strlen(text) + 1);
        setChannelError(rdpcontext_, code, copy.data());
    }
}

// The handler is stored before the thread exists, since the thread may call it on its first
// message. FreeQueuedMessage is attached so that messages left at Stop are freed together with
// their vectors.
UINT ChannelMessageReader::Start(Handler handler) {
    handler_ = std::move(handler);
    wObject callback{};
    callback.fnObjectFree = FreeQueuedMessage;
    queue_ = MessageQueue_New(&callback);
    if (queue_ == nullptr) {
        WLog_ERR(texts_.tag, "MessageQueue_New failed!");
        return texts_.queueMemoryError;
    }
    // Inline mode ends here with a queue but no thread: OnData posts to the queue and drains it at
    // once through HandleQueued.
    handleInline_ = g_handleInline;
    if (handleInline_) {
        return CHANNEL_RC_OK;
    }
    // std::thread reports a failed start by throwing. The queue is then freed and queue_ set back
    // to null, so OnData refuses to post.
    try {
        thread_ = std::thread(&ChannelMessageReader::Loop, this);
    } catch (...) {
        WLog_ERR(texts_.tag, "CreateThread failed!");
        MessageQueue_Free(queue_);
        queue_ = nullptr;
        return ERROR_INTERNAL_ERROR;
    }
    return CHANNEL_RC_OK;
}

// The quit message goes behind everything already queued, so the thread handles those messages
// first and then leaves; join waits for that. Each step checks its own state, so a second call, as
// from the destructor, only repeats the chunk reset.
void ChannelMessageReader::Stop() {
    if (queue_ != nullptr) {
        MessageQueue_PostQuit(queue_, 0);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (queue_ != nullptr) {
        MessageQueue_Free(queue_);  // frees what is still queued
        queue_ = nullptr;
    }
    // Drops a partly reassembled message, so a later Start begins from a first chunk.
    chunks_.Reset();
}

// Runs on the thread that delivers open events. Only a completed message leaves this method;
// anything less stays inside chunks_.
void ChannelMessageReader::OnData(const void* data, UINT32 dataLength, UINT32 totalLength,
                                  UINT32 dataFlags) {
    std::vector<BYTE> whole;
    UINT error = 0;
    switch (
        chunks_.Add(static_cast<const BYTE*>(data), dataLength, totalLength, dataFlags, &whole)) {
        // A chunk that completes nothing is neither an error nor a message.
        case ShellChunkReader::kIgnored:
        case ShellChunkReader::kMore:
            return;
        case ShellChunkReader::kDropped:
        case ShellChunkReader::kReadError:
            WLog_ERR(texts_.tag, "%s", texts_.readError);
            error = ERROR_INTERNAL_ERROR;
            break;
        case ShellChunkReader::kNoMemory:
            WLog_ERR(texts_.tag, "Stream_New failed!");
            error = CHANNEL_RC_NO_MEMORY;
            break;
        case ShellChunkReader::kMessage: {
            // whole is moved, not copied, into the heap vector that the queue carries as wParam
            // with id 0. A successful post hands ownership of the vector to the queue.
            auto* message = new (std::nothrow) std::vector<BYTE>(std::move(whole));
            // A null queue_ means Start failed or Stop has run. On every failed path the vector is
            // deleted here, because the queue never took it.
            if (message == nullptr || queue_ == nullptr ||
                !MessageQueue_Post(queue_, nullptr, 0, message, nullptr)) {
                WLog_ERR(texts_.tag, "MessageQueue_Post failed!");
                delete message;
                error = ERROR_INTERNAL_ERROR;
            } else if (handleInline_) {
                HandleQueued();
            }
            break;
        }
    }
    // Every failure above is logged and also reported to FreeRDP with the open-event text.
    if (error != 0) {
        WLog_ERR(texts_.tag, "failed with error %u", error);
        RaiseError(error, texts_.openEventError);
    }
}

// Runs until a quit message, an id 0 message without data, or a queue failure; only the last two
// report an error.
void ChannelMessageReader::Loop() {
    // threadName must fit the 15-character limit on Linux thread names.
    pthread_setname_np(pthread_self(), texts_.threadName);
    UINT error = 0;
    while (true) {
        if (!MessageQueue_Wait(queue_)) {
            WLog_ERR(texts_.tag, "MessageQueue_Wait failed!");
            error = ERROR_INTERNAL_ERROR;
            break;
        }
        wMessage message{};
        // TRUE removes the message from the queue, so each message is handled once.
        if (MessageQueue_Peek(queue_, &message, TRUE) == 0) {
            WLog_ERR(texts_.tag, "MessageQueue_Peek failed!");
            error = ERROR_INTERNAL_ERROR;
            break;
        }
        if (!Dispatch(message, &error)) {
            break;
        }
    }
    if (error != 0) {
        RaiseError(error, texts_.threadError);
    }
}

// Drains without waiting, so a message still being reassembled stays in chunks_ until its last
// chunk arrives.
void ChannelMessageReader::HandleQueued() {
    UINT error = 0;
    wMessage message{};
    while (MessageQueue_Peek(queue_, &message, TRUE) != 0) {
        if (!Dispatch(message, &error)) {
            break;
        }
        // Each Peek starts from an empty record, just as the first one did.
        message = wMessage{};
    }
    if (error != 0) {
        RaiseError(error, texts_.threadError);
    }
}

// Returns false to end the loop on a quit message and on an id 0 message without data; messages
// with other ids are skipped.
bool ChannelMessageReader::Dispatch(const wMessage& message, UINT* error) {
    if (message.id == WMQ_QUIT) {
        WLog_DBG(texts_.tag, "receive quit message");
        return false;
    }
    if (message.id != 0) {
        return true;
    }
    // From here the unique_ptr owns the vector and deletes it when Dispatch returns, after the
    // handler has run and possibly changed it in place.
    std::unique_ptr<std::vector<BYTE>> bytes(static_cast<std::vector<BYTE>*>(message.wParam));
    if (!bytes) {
        WLog_ERR(texts_.tag, "a queued message without data");
        *error = ERROR_INVALID_DATA;
        return false;
    }
    handler_(*bytes);
    return true;
}

void xf_channel_readers_handle_inline(bool handleInline) {
    g_handleInline = handleInline;
}

// The size is checked first, so the magic number is only read from a record large enough to hold
// it.
bool xf_channel_points_are_freerdp(PCHANNEL_ENTRY_POINTS_EX entryPoints) {
    auto* points = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entryPoints);
    return points->cbSize >= sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) &&
           points->MagicNumber == FREERDP_CHANNEL_MAGIC_NUMBER;
}

bool xf_channel_register(ReceivingChannel* channel, PCHANNEL_ENTRY_POINTS_EX entryPoints,
                         PVOID initHandle, const char* name, UINT32 options, void* context,
                         const ChannelReaderTexts& texts, PCHANNEL_INIT_EVENT_EX_FN initEvent) {
    auto* points = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entryPoints);
    // snprintf cuts a long name to the size of the field and always terminates it.
    snprintf(channel->channelDef.name, sizeof channel->channelDef.name, "%s", name);
    channel->channelDef.options = options;
    // Without FreeRDP's entry points the reader gets no rdpContext, so it reports nothing to
    // FreeRDP.
    channel->reader = new (std::nothrow) ChannelMessageReader(
        texts, xf_channel_points_are_freerdp(entryPoints) ? points->context : nullptr);
    if (channel->reader == nullptr) {
        WLog_ERR(texts.tag, "calloc failed!");
        return false;
    }
    WLog_INFO(texts.tag, "%s VirtualChannelEntryEx", name);
    channel->entryPoints = *points;
    channel->initHandle = initHandle;
    // channel is the user parameter that init and open events hand back. Plug-ins place it first
    // in their record so the pointer converts back to that record.
    const UINT rc = channel->entryPoints.pVirtualChannelInitEx(
        channel, context, initHandle, &channel->channelDef, 1, VIRTUAL_CHANNEL_VERSION_WIN2000,
        initEvent);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(texts.tag, "pVirtualChannelInit failed with %s [%08X]", WTSErrorToString(rc), rc);
        // The reader is deleted and cleared here, so the caller's cleanup finds it null.
        delete channel->reader;
        channel->reader = nullptr;
        return false;
    }
    // The interface is published only after registration has succeeded.
    points->pInterface = context;
    return true;
}

void xf_channel_connected(ReceivingChannel* channel, LPVOID initHandle,
                          PCHANNEL_OPEN_EVENT_EX_FN openEvent,
                          ChannelMessageReader::Handler handler) {
    const char* tag = channel->reader->texts().tag;
    UINT rc = channel->entryPoints.pVirtualChannelOpenEx(initHandle, &channel->openHandle,
                                                         channel->channelDef.name, openEvent);
    if (rc != CHANNEL_RC_OK) {
        WLog_ERR(tag, "pVirtualChannelOpen failed with %s [%08X]", WTSErrorToString(rc), rc);
    }
    // Start runs whatever the open returned; a Start failure is reported with the init-event text.
    rc = channel->reader->Start(std::move(handler));
    if (rc != CHANNEL_RC_OK) {
        channel->reader->RaiseError(rc, channel->reader->texts().initEventError);
    }
}

void xf_channel_disconnected(ReceivingChannel* channel, LPVOID initHandle) {
    // A zero openHandle means the channel never opened or has already been closed, because this
    // function sets it back to zero at the end.
    if (channel->openHandle == 0) {
        return;
    }
    // Stop runs before the close, so queued messages are handled and the thread has ended before
    // the handle goes.
    channel->reader->Stop();
    const UINT rc = channel->entryPoints.pVirtualChannelCloseEx(initHandle, channel->openHandle);
    if (rc != CHANNEL_RC_OK) {
        const char* tag = channel->reader->texts().tag;
        WLog_ERR(tag, "pVirtualChannelClose failed with %s [%08X]", WTSErrorToString(rc), rc);
        // disconnectError is a format with one %u, which is filled with rc.
        WLog_ERR(tag, channel->reader->texts().disconnectError, rc);
    }
    channel->openHandle = 0;
}

bool xf_channel_init_event(ReceivingChannel* channel, LPVOID initHandle, UINT event,
                           PCHANNEL_OPEN_EVENT_EX_FN openEvent,
                           const ChannelMessageReader::Handler& handler) {
    switch (event) {
        case CHANNEL_EVENT_CONNECTED:
            xf_channel_connected(channel, initHandle, openEvent, handler);
            return false;
        case CHANNEL_EVENT_DISCONNECTED:
            xf_channel_disconnected(channel, initHandle);
            return false;
        case CHANNEL_EVENT_TERMINATED:
            xf_channel_disconnected(channel, initHandle);
            // Cleared so that later init events no longer match this record, which the caller
            // frees next.
            channel->initHandle = nullptr;
            return true;
        default:
            return false;
    }
}
