#include "xf_cliprdr.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <freerdp/channels/channels.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <winpr/clipboard.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "xf_client.h"
#include "xf_config.h"

#define TAG "com.freerdp.client.x11.cliprdr"

namespace {

// Server answers longer than this (20 MiB) are cut to it before conversion and caching; see the
// data response handler.
constexpr UINT32 kMaxServerData = 0x1400000;  // 20 MiB
// Only checked by the static_assert in xf_clipboard_new against the nine entries the local table
// can reach.
constexpr size_t kMaxClientFormats = 20;
// Upper bound on the whole TARGETS list, its first two atoms included, so at most 18
// server-derived atoms follow them.
constexpr size_t kMaxTargets = 20;
// 32-bit units read from a TARGETS answer, so at most 200 atoms are looked at.
constexpr long kMaxTargetsRead = 200;
// Units of 4 bytes, so up to 16384 bytes of a peer's serialized list are read; a longer one
// arrives cut short, which the parser rejects.
constexpr long kMaxRawListUnits = 4096;
// Largest entry count xf_cliprdr_parse_server_format_list accepts from a peer's list.
constexpr UINT32 kMaxRawFormats = 255;
// The value dataFormatId holds when no cache key is set, as after each new server list.
constexpr UINT32 kNoCachedFormat = 0xFFFFFFFF;
// Bytes of one file descriptor in the FileGroupDescriptorW result; dividing the result size by it
// gives the file count handed to cliprdr_serialize_file_list_ex.
constexpr size_t kFileDescriptorSize = 592;
// Replies too large for one X request go in pieces of at most this size.
constexpr size_t kIncrChunk = 256 * 1024;
// Pieced replies under way at once; the oldest gives way to a new one.
constexpr size_t kMaxIncrTransfers = 4;
// A requester that takes no piece for this long has stopped reading.
constexpr std::chrono::seconds kIncrIdle(60);

using Bytes = std::shared_ptr<const std::vector<BYTE>>;

// A reply handed to a local requester piece by piece: each deletion of its
// property asks for the next piece, and a piece of length 0 ends it.
struct IncrTransfer {
    // The window and property identify the transfer; a new request on the same pair replaces it.
    Window requestor = None;
    Atom property = None;
    // The requested target, written as the type of every piece.
    Atom type = None;
    Bytes data;  // shared with the cache, which may move on meanwhile
    // Bytes already written; the next piece starts here.
    size_t offset = 0;
    bool finished = false;  // the zero-length piece is written
    long previousMask = 0;  // what this connection heard of the requester before
    // Set at the start and after each piece; DropIdleTransfers compares the time since then with
    // kIncrIdle.
    std::chrono::steady_clock::time_point lastPiece;
};

// One row of the local table: the X target, the RDP format id sent for it, and, for the file entry
// only, the wClipboard name whose id replaces formatId when converting.
struct ClientFormat {
    Atom atom;
    UINT32 formatId;
    const char* formatName;  // a literal or null
};

}  // namespace

// Everything the clipboard keeps between X events and channel messages; handlers reach it through
// the channel's custom pointer, the X side through xf_context::clipboard.
struct xfClipboard {
    xf_context* xfc = nullptr;
    rdpChannels* channels = nullptr;
    // The channel while linked; null before xf_cliprdr_init and after xf_cliprdr_uninit, when data
    // responses and requests are dropped without a word.
    CliprdrClientContext* context = nullptr;
    // The wClipboard used for every format conversion; its delegate answers the server's file size
    // and range requests.
    wClipboard* system = nullptr;
    wClipboardDelegate* delegate = nullptr;
    // Watched for property changes, so a change of property_atom on it resends the local list.
    Window root = None;
    Atom clipboard_atom = None;
    // Property on the client window that receives conversions; on a peer's window it carries the
    // format id that peer's raw request wants.
    Atom property_atom = None;
    // A PropertyNotify for this atom makes the client window take the selection with that event's
    // time.
    Atom timestamp_property_atom = None;
    // The answer to TIMESTAMP requests; CurrentTime when ownership came from a server format list.
    Time selection_ownership_timestamp = CurrentTime;
    // Nonzero integer on the client window that marks it as another instance of this client.
    Atom raw_transfer_atom = None;
    // Property on the client window holding the server's list in the form
    // xf_cliprdr_serialize_server_format_list writes.
    Atom raw_format_list_atom = None;
    // Built once in xf_clipboard_new; entry 0 is the raw format, which
    // xf_cliprdr_server_format_data_request takes by index.
    std::vector<ClientFormat> clientFormats;
    // The last entry is always the synthetic raw format (id 0, no name).
    std::vector<xf_raw_format> serverFormats;
    std::vector<Atom> targets;  // TIMESTAMP, TARGETS, then what the server offers
    // The server's pending data request, or -1; xf_cliprdr_send_data_response answers only while
    // it is set and clears it, so each request gets one response.
    int requestedFormatId = -1;

    // The last server data, and what the waiting local request asked for.
    Bytes data;
    // hasData is false when the conversion failed, though data then points at an empty vector.
    bool hasData = false;
    // The server's bytes as received, cut to kMaxServerData, for raw requesters.
    Bytes dataRaw;
    bool hasDataRaw = false;
    // Whether the waiting local request is a peer's raw one; it picks the conversion and which
    // copy the requester receives.
    bool dataRawFormat = false;
    // Cache key together with dataFormat: a later request hits the cache only when both match it.
    UINT32 dataFormatId = kNoCachedFormat;
    // Points into serverFormats, so it is reset to null whenever that vector is rebuilt.
    const xf_raw_format* dataFormat = nullptr;
    // The reply to the single local request waiting for the server; while it is set, further
    // uncached requests are refused.
    std::unique_ptr<XSelectionEvent> respond;

    // The selection owner last reported to the server; None makes the next check treat any owner
    // as new.
    Window owner = None;
    // False until MonitorReady; xf_cliprdr_check_owner does nothing before.
    bool sync = false;

    // State of an incoming INCR transfer from a local owner: incr_starts holds while pieces are
    // collected into incr_data.
    Atom incr_atom = None;
    bool incr_starts = false;
    std::vector<BYTE> incr_data;
    // Replies to local requesters that go in pieces.
    std::vector<IncrTransfer> outgoing;

    // Event base for XFixes selection events; when XFixes is missing, FocusIn triggers the owner
    // check instead.
    int xfixes_event_base = 0;
    int xfixes_error_base = 0;
    bool xfixes_supported = false;

    // Set from the server's general capability; file streaming is offered only when this and
    // file_formats_registered both hold.
    bool streams_supported = false;
    bool file_formats_registered = false;
    // Flags this client announced at MonitorReady, reused when serializing a file list.
    UINT32 file_capability_flags = 0;

    // The list last sent, so an unchanged list is not sent twice; every server list invalidates
    // it.
    bool lastSentValid = false;
    std::vector<xf_raw_format> lastSentFormats;
};

namespace {

Display* Dpy(xfClipboard* clipboard) {
    return clipboard->xfc->display;
}

// The context's drawable serves as the clipboard's window: selection owner, conversion target and
// holder of the marker and list properties.
Window ClientWindow(xfClipboard* clipboard) {
    return clipboard->xfc->drawable;
}

// Adds to what this connection hears of a window, keeping what other parts
// of the client asked for.
void AddEventMask(Display* display, Window window, long mask) {
    // A failed attribute query counts as an empty mask, so only the new bits are then selected.
    XWindowAttributes attributes{};
    const long before =
        XGetWindowAttributes(display, window, &attributes) != 0 ? attributes.your_event_mask : 0;
    XSelectInput(display, window, before | mask);
}

// Holds the context's X lock for a channel handler; the event pump holds it
// already around the X event hook.
class XLock {
public:
    // Held for the handler's whole body, so every X call in it runs under the lock and the unlock
    // happens on return or exception alike.
    explicit XLock(xf_context* xfc) : xfc_(xfc) { xf_x11_lock(xfc_, "cliprdr"); }
    ~XLock() { xf_x11_unlock(xfc_, "cliprdr"); }
    XLock(const XLock&) = delete;
    XLock& operator=(const XLock&) = delete;

private:
    xf_context* xfc_;
};

// custom is null after xf_cliprdr_uninit or xf_clipboard_free, so late handlers find no record and
// return ERROR_INVALID_PARAMETER.
xfClipboard* FromContext(CliprdrClientContext* context) {
    return context != nullptr ? static_cast<xfClipboard*>(context->custom) : nullptr;
}

// Linear scan; the first entry with the atom wins.
const ClientFormat* FormatByAtom(xfClipboard* clipboard, Atom atom) {
    for (const ClientFormat& f : clipboard->clientFormats) {
        if (f.atom == atom) {
            return &f;
        }
    }
    return nullptr;
}

// Id 0 finds the raw entry, which is first in the table.
const ClientFormat* FormatById(xfClipboard* clipboard, UINT32 id) {
    for (const ClientFormat& f : clipboard->clientFormats) {
        if (f.formatId == id) {
            return &f;
        }
    }
    return nullptr;
}

// A named server format matches a named client entry when the client's name begins with the
// server's name (strncmp over the server name's length); unnamed ones match by id, and named never
// matches unnamed. The synthetic raw server entry, id 0 and unnamed, thus matches the client's raw
// entry.
bool FormatMatches(const xf_raw_format& server, const ClientFormat& client) {
    if (server.named && client.formatName != nullptr) {
        return strncmp(server.name.c_str(), client.formatName, server.name.size()) == 0;
    }
    if (!server.named && client.formatName == nullptr) {
        return server.id == client.formatId;
    }
    return false;
}

// First match in server order; once a server list has arrived, the synthetic last entry gives the
// raw client entry a match.
const xf_raw_format* ServerFormatFor(xfClipboard* clipboard, const ClientFormat* client) {
    for (const xf_raw_format& f : clipboard->serverFormats) {
        if (FormatMatches(f, *client)) {
            return &f;
        }
    }
    return nullptr;
}

// Order does not matter: equal sizes, and each entry of last has one in next with the same id,
// namedness and, if named, name.
bool SameList(const std::vector<xf_raw_format>& last, const std::vector<xf_raw_format>& next) {
    if (last.size() != next.size()) {
        return false;
    }
    for (const xf_raw_format& l : last) {
        bool found = false;
        for (const xf_raw_format& n : next) {
            if (n.id == l.id && n.named == l.named && (!l.named || n.name == l.name)) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Drops both copies but keeps the cache key; callers set dataFormatId and dataFormat themselves.
void ClearCache(xfClipboard* clipboard) {
    clipboard->data.reset();
    clipboard->hasData = false;
    clipboard->dataRaw.reset();
    clipboard->hasDataRaw = false;
}

// With an empty event mask XSendEvent delivers to the client that created the requestor window;
// the flush sends the reply at once.
void SendReply(xfClipboard* clipboard, XSelectionEvent* reply) {
    XEvent event{};
    event.xselection = *reply;
    XSendEvent(Dpy(clipboard), reply->requestor, False, NoEventMask, &event);
    XFlush(Dpy(clipboard));
}

// A window's raw-transfer marker: set by every instance of this client.
bool IsRawCapable(xfClipboard* clipboard, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int result =
        XGetWindowProperty(Dpy(clipboard), window, clipboard->raw_transfer_atom, 0, 4, False,
                           XA_INTEGER, &type, &format, &count, &after, &data);
    // Xlib hands 32-bit items back as longs, so the first item is read as a long; a missing,
    // wrongly typed or zero marker means not capable.
    bool capable = result == Success && data != nullptr && count > 0 && format == 32 &&
                   *reinterpret_cast<long*>(data) != 0;
    if (data != nullptr) {
        XFree(data);
    }
    return capable;
}

// Does nothing without a pending request. The id is cleared before sending, so a second call for
// the same request is ignored; null data becomes CB_RESPONSE_FAIL with length 0.
UINT xf_cliprdr_send_data_response(xfClipboard* clipboard, const BYTE* data, UINT32 size) {
    if (clipboard->requestedFormatId < 0) {
        return CHANNEL_RC_OK;
    }
    clipboard->requestedFormatId = -1;
    CliprdrClientContext* context = clipboard->context;
    // Without a channel the request is dropped; its id is already cleared.
    if (context == nullptr) {
        return CHANNEL_RC_OK;
    }
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    response.msgFlags = data != nullptr ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    response.dataLen = data != nullptr ? size : 0;
    response.requestedFormatData = data;
    return context->ClientFormatDataResponse(context, &response);
}

// The vector is taken by value because the copy policy may empty it and lastSentFormats keeps a
// copy of it.
UINT xf_cliprdr_send_format_list(xfClipboard* clipboard, std::vector<xf_raw_format> formats) {
    CliprdrClientContext* context = clipboard->context;
    if (context == nullptr) {
        return CHANNEL_RC_OK;
    }
    if (!is_allow_copy_to_server(clipboard->xfc->MapClipboard)) {
        // The server learns nothing of what is copied locally.
        WLog_DBG(TAG, "[clipboard]not allow copy to server");
        formats.clear();
    }
    // An unchanged list is not resent; a server list resets lastSentValid, so the first local list
    // after one goes out.
    if (clipboard->lastSentValid && SameList(clipboard->lastSentFormats, formats)) {
        return CHANNEL_RC_OK;
    }
    // Recorded before sending, so a failed send still counts as sent for the duplicate check.
    clipboard->lastSentFormats = formats;
    clipboard->lastSentValid = true;
    // A server request still waiting on the previous selection is answered with failure before the
    // new list goes out.
    if (clipboard->requestedFormatId >= 0) {
        xf_cliprdr_send_data_response(clipboard, nullptr, 0);
    }
    // wire points into the names held by formats, which outlives the ClientFormatList call.
    std::vector<CLIPRDR_FORMAT> wire(formats.size());
    for (size_t i = 0; i < formats.size(); i++) {
        wire[i].formatId = formats[i].id;
        wire[i].formatName =
            formats[i].named ? const_cast<char*>(formats[i].name.c_str()) : nullptr;
    }
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    list.msgFlags = CB_RESPONSE_OK;
    list.numFormats = static_cast<UINT32>(wire.size());
    list.formats = wire.empty() ? nullptr : wire.data();
    return context->ClientFormatList(context, &list);
}

// askTargets: whether the owner is then asked what it really offers.
UINT xf_cliprdr_send_client_format_list(xfClipboard* clipboard, bool askTargets = true) {
    WLog_DBG(TAG, "[clipboard]enter send client format list!");
    // The whole local table goes first, raw entry included; the owner's real TARGETS, when asked
    // for, lead to a narrower list through xf_cliprdr_get_requested_targets.
    std::vector<xf_raw_format> formats;
    for (const ClientFormat& f : clipboard->clientFormats) {
        formats.push_back(
            {f.formatId, f.formatName != nullptr, f.formatName != nullptr ? f.formatName : ""});
    }
    const UINT rc = xf_cliprdr_send_format_list(clipboard, formats);
    // No question is put to the client window itself or when there is no owner; the answer arrives
    // as a SelectionNotify for targets[1], TARGETS.
    if (askTargets && clipboard->owner != None && clipboard->owner != ClientWindow(clipboard)) {
        WLog_DBG(TAG,
                 "[clipboard]XConvertSelection called,Request the owner for TARGETS, and wait for "
                 "SelectionNotify event");
        XConvertSelection(Dpy(clipboard), clipboard->clipboard_atom, clipboard->targets[1],
                          clipboard->property_atom, ClientWindow(clipboard), CurrentTime);
    }
    return rc;
}

// The exact list another instance of this client announced, read from its
// window; empty when there is none or it cannot be read.
std::vector<xf_raw_format> xf_cliprdr_get_raw_server_formats(xfClipboard* clipboard) {
    std::vector<xf_raw_format> formats;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int result = XGetWindowProperty(
        Dpy(clipboard), clipboard->owner, clipboard->raw_format_list_atom, 0, kMaxRawListUnits,
        False, clipboard->raw_format_list_atom, &type, &format, &count, &after, &data);
    // Anything but a non-empty 8-bit property of the list's own type is logged and yields an empty
    // list.
    if (result != Success || data == nullptr || count == 0 || format != 8 ||
        type != clipboard->raw_format_list_atom) {
        WLog_ERR(TAG,
                 "failed to retrieve raw format list: data=%p, length=%lu, format=%d, type=%lu "
                 "(expected=%lu)",
                 static_cast<void*>(data), count, format, static_cast<unsigned long>(type),
                 static_cast<unsigned long>(clipboard->raw_format_list_atom));
    } else if (!xf_cliprdr_parse_server_format_list(data, count, &formats)) {
        // A list that fails to parse yields nothing rather than part of a list.
        formats.clear();
    }
    if (data != nullptr) {
        XFree(data);
    }
    return formats;
}

// Sends the owner's offer to the server: a peer instance's exact list when it can be read,
// otherwise the TARGETS answer on the client window mapped through the local table, keeping only
// atoms the table knows.
void xf_cliprdr_get_requested_targets(xfClipboard* clipboard) {
    Window owner = XGetSelectionOwner(Dpy(clipboard), clipboard->clipboard_atom);
    // The peer list is read from the recorded owner, which must be set; the fresh query checks
    // that the current owner is another, raw-capable window.
    if (owner != None && owner != ClientWindow(clipboard) && IsRawCapable(clipboard, owner) &&
        clipboard->owner != None) {
        std::vector<xf_raw_format> raw = xf_cliprdr_get_raw_server_formats(clipboard);
        if (!raw.empty()) {
            xf_cliprdr_send_format_list(clipboard, raw);
            return;
        }
    }
    std::vector<xf_raw_format> formats;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The answer is read without deleting it, at most kMaxTargetsRead atoms.
    XGetWindowProperty(Dpy(clipboard), ClientWindow(clipboard), clipboard->property_atom, 0,
                       kMaxTargetsRead, False, XA_ATOM, &type, &format, &count, &after, &data);
    if (count > 0 && data == nullptr) {
        WLog_ERR(TAG, "XGetWindowProperty set length = %lu but data is NULL", count);
    } else if (data != nullptr && format == 32) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; i++) {
            const ClientFormat* f = FormatByAtom(clipboard, atoms[i]);
            if (f != nullptr) {
                WLog_INFO(TAG, "[clipboard]formatId=%#X formatName=%s", f->formatId,
                          f->formatName != nullptr ? f->formatName : "(null)");
                formats.push_back(
                    {f->formatId, f->formatName != nullptr, f->formatName ? f->formatName : ""});
            }
        }
    }
    if (data != nullptr) {
        XFree(data);
    }
    // Sent even when empty, which tells the server nothing usable is offered.
    xf_cliprdr_send_format_list(clipboard, formats);
}

// Reports a changed selection owner to the server once the channel is ready.
void xf_cliprdr_check_owner(xfClipboard* clipboard) {
    if (!clipboard->sync) {
        return;
    }
    Window owner = XGetSelectionOwner(Dpy(clipboard), clipboard->clipboard_atom);
    if (owner == clipboard->owner) {
        return;
    }
    if (!is_allow_copy_to_server(clipboard->xfc->MapClipboard)) {
        return;  // checked again at the next trigger
    }
    // Recorded before sending, so later triggers for the same owner do nothing.
    clipboard->owner = owner;
    WLog_DBG(TAG, "[clipboard]xf_cliprdr_send_client_format_list called!");
    xf_cliprdr_send_client_format_list(clipboard);
}

// The time answers later TIMESTAMP requests; the flush sends the ownership request to the X server
// at once.
void xf_cliprdr_set_selection_owner(xfClipboard* clipboard, Time time) {
    WLog_INFO(TAG, "[clipboard]Set ourselves as the selection owner");
    clipboard->selection_ownership_timestamp = time;
    XSetSelectionOwner(Dpy(clipboard), clipboard->clipboard_atom, ClientWindow(clipboard), time);
    XFlush(Dpy(clipboard));
}

// Publishes the server's exact list on the client window, where another instance reads it while
// this one owns the selection. Example: one unnamed format 13 serializes to 9 bytes, the count 1,
// the id 13 and a lone NUL.
void WriteRawFormatList(xfClipboard* clipboard, const CLIPRDR_FORMAT_LIST* list) {
    std::vector<xf_raw_format> formats;
    for (UINT32 i = 0; list->formats != nullptr && i < list->numFormats; i++) {
        const CLIPRDR_FORMAT& f = list->formats[i];
        formats.push_back({f.formatId, f.formatName != nullptr, f.formatName ? f.formatName : ""});
    }
    const std::vector<BYTE> bytes = xf_cliprdr_serialize_server_format_list(formats);
    XChangeProperty(Dpy(clipboard), ClientWindow(clipboard), clipboard->raw_format_list_atom,
                    clipboard->raw_format_list_atom, 8, PropModeReplace, bytes.data(),
                    static_cast<int>(bytes.size()));
}

// The answer comes back through xf_cliprdr_server_format_data_response.
void xf_cliprdr_send_data_request(xfClipboard* clipboard, UINT32 formatId) {
    CliprdrClientContext* context = clipboard->context;
    if (context == nullptr) {
        return;
    }
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    request.requestedFormatId = formatId;
    WLog_INFO(TAG, "[clipboard]formatId=%#X", formatId);
    context->ClientFormatDataRequest(context, &request);
}

// The most bytes one ChangeProperty request can carry on this display,
// less its header.
size_t MaxPropertyBytes(Display* display) {
    // Units of 4 bytes; 0 means no BIG-REQUESTS, so the core limit is used. Example: 65535 units
    // give 262140 bytes, 262076 after the 64 kept for the header.
    long units = XExtendedMaxRequestSize(display);
    if (units <= 0) {
        units = XMaxRequestSize(display);
    }
    const size_t bytes = static_cast<size_t>(units) * 4;
    return bytes > 64 ? bytes - 64 : 0;
}

// A transfer is keyed by requestor window and property.
std::vector<IncrTransfer>::iterator FindTransfer(xfClipboard* clipboard, Window requestor,
                                                 Atom property) {
    return std::find_if(
        clipboard->outgoing.begin(), clipboard->outgoing.end(),
        [&](const IncrTransfer& t) { return t.requestor == requestor && t.property == property; });
}

// Forgets a transfer; what this connection heard of the requester is
// restored once none of its transfers is left, unless the window is gone.
void EndTransfer(xfClipboard* clipboard, std::vector<IncrTransfer>::iterator transfer,
                 bool windowGone) {
    const Window requestor = transfer->requestor;
    const long previousMask = transfer->previousMask;
    // The erase invalidates this iterator and those after it, which is why looping callers restart
    // from the beginning.
    clipboard->outgoing.erase(transfer);
    const bool stillUsed =
        std::any_of(clipboard->outgoing.begin(), clipboard->outgoing.end(),
                    [&](const IncrTransfer& t) { return t.requestor == requestor; });
    // A destroyed window is left alone, since selecting input on it would raise an X error.
    if (!windowGone && !stillUsed) {
        XSelectInput(Dpy(clipboard), requestor, previousMask);
    }
}

// Ends every transfer whose requester took no piece for kIncrIdle, restoring the requester's mask.
void DropIdleTransfers(xfClipboard* clipboard) {
    const auto now = std::chrono::steady_clock::now();
    for (auto t = clipboard->outgoing.begin(); t != clipboard->outgoing.end();) {
        if (now - t->lastPiece > kIncrIdle) {
            WLog_WARN(TAG, "[clipboard]requestor=%#X stopped reading its reply",
                      static_cast<unsigned>(t->requestor));
            EndTransfer(clipboard, t, false);
            // Restarted after each removal because EndTransfer's erase invalidates t.
            t = clipboard->outgoing.begin();
        } else {
            ++t;
        }
    }
}

// Announces a pieced reply: the property holds INCR with the whole size,
// and the requester's deletions of it ask for the pieces.
void StartTransfer(xfClipboard* clipboard, XSelectionEvent* reply, const Bytes& data) {
    Display* display = Dpy(clipboard);
    // Idle transfers go first, so the cap below counts only live ones.
    DropIdleTransfers(clipboard);
    auto same = FindTransfer(clipboard, reply->requestor, reply->property);
    if (same != clipboard->outgoing.end()) {
        EndTransfer(clipboard, same, false);  // the requester asked anew
    }
    // With four live transfers the oldest, at the front since new ones are appended, gives way.
    if (clipboard->outgoing.size() >= kMaxIncrTransfers) {
        WLog_WARN(TAG, "[clipboard]too many pieced replies, dropping the oldest");
        EndTransfer(clipboard, clipboard->outgoing.begin(), false);
    }
    IncrTransfer transfer;
    transfer.requestor = reply->requestor;
    transfer.property = reply->property;
    transfer.type = reply->target;
    transfer.data = data;
    transfer.lastPiece = std::chrono::steady_clock::now();
    // A window already in a transfer keeps the mask that transfer saved, so the mask restored at
    // the end carries none of the bits added here.
    auto sameWindow =
        std::find_if(clipboard->outgoing.begin(), clipboard->outgoing.end(),
                     [&](const IncrTransfer& t) { return t.requestor == reply->requestor; });
    if (sameWindow != clipboard->outgoing.end()) {
        transfer.previousMask = sameWindow->previousMask;
    } else {
        XWindowAttributes attributes{};
        transfer.previousMask = XGetWindowAttributes(display, reply->requestor, &attributes) != 0
                                    ? attributes.your_event_mask
                                    : 0;
    }
    // PropertyChange reports the requester's deletions and StructureNotify its destruction.
    XSelectInput(display, reply->requestor,
                 transfer.previousMask | PropertyChangeMask | StructureNotifyMask);
    // The INCR value is the total size as one 32-bit item, and the requester's deletion of it asks
    // for the first piece. Example: a 600 KiB reply goes as INCR, then pieces of 262144, 262144
    // and 90112 bytes, then an empty one.
    long total = static_cast<long>(data->size());
    XChangeProperty(display, reply->requestor, reply->property, clipboard->incr_atom, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&total), 1);
    clipboard->outgoing.push_back(std::move(transfer));
    WLog_DBG(TAG, "[clipboard]requestor=%#X gets %zu bytes in pieces",
             static_cast<unsigned>(reply->requestor), data->size());
}

// The requester deleted the property: the next piece, or the empty one
// that ends the transfer.
void SendNextPiece(xfClipboard* clipboard, std::vector<IncrTransfer>::iterator transfer) {
    if (transfer->finished) {
        EndTransfer(clipboard, transfer, false);
        return;
    }
    const std::vector<BYTE>& data = *transfer->data;
    // offset reaches the size after the last data piece, so the piece after it is 0 bytes long.
    const size_t piece = std::min(kIncrChunk, data.size() - transfer->offset);
    XChangeProperty(Dpy(clipboard), transfer->requestor, transfer->property, transfer->type, 8,
                    PropModeReplace, data.data() + transfer->offset, static_cast<int>(piece));
    transfer->offset += piece;
    transfer->lastPiece = std::chrono::steady_clock::now();
    if (piece == 0) {
        // The requester deletes the empty piece too; nothing more is due.
        transfer->finished = true;
    }
    XFlush(Dpy(clipboard));
}

// True when the event belonged to a pieced reply.
bool HandleTransferEvent(xfClipboard* clipboard, const XEvent* event) {
    if (clipboard->outgoing.empty()) {
        return false;
    }
    // Idle transfers are dropped on every event while any exist.
    DropIdleTransfers(clipboard);
    // A vanished requester ends all its transfers without touching its mask; the result is true
    // only if it had one.
    if (event->type == DestroyNotify) {
        bool any = false;
        for (auto t = clipboard->outgoing.begin(); t != clipboard->outgoing.end();) {
            if (t->requestor == event->xdestroywindow.window) {
                WLog_WARN(TAG, "[clipboard]requestor=%#X went away during its reply",
                          static_cast<unsigned>(t->requestor));
                EndTransfer(clipboard, t, true);
                t = clipboard->outgoing.begin();
                any = true;
            } else {
                ++t;
            }
        }
        return any;
    }
    // Only deletions on a tracked window and property count; everything else goes on to the
    // ordinary handling.
    if (event->type != PropertyNotify || event->xproperty.state != PropertyDelete) {
        return false;
    }
    auto transfer = FindTransfer(clipboard, event->xproperty.window, event->xproperty.atom);
    if (transfer == clipboard->outgoing.end()) {
        return false;
    }
    SendNextPiece(clipboard, transfer);
    return true;
}

// Writes server data into the requester's property: in one request when it
// fits, otherwise as a pieced transfer.
void WriteReplyData(xfClipboard* clipboard, XSelectionEvent* reply, const Bytes& data) {
    // No data writes an empty property, answering the request with nothing.
    static const std::vector<BYTE> kNothing;
    const std::vector<BYTE>& bytes = data != nullptr ? *data : kNothing;
    if (data != nullptr && bytes.size() > MaxPropertyBytes(Dpy(clipboard))) {
        StartTransfer(clipboard, reply, data);
        return;
    }
    // A small reply on a property that still has a pieced transfer ends it first, so later
    // deletions do not send that transfer's stale pieces.
    auto stale = FindTransfer(clipboard, reply->requestor, reply->property);
    if (stale != clipboard->outgoing.end()) {
        EndTransfer(clipboard, stale, false);
    }
    XChangeProperty(Dpy(clipboard), reply->requestor, reply->property, reply->target, 8,
                    PropModeReplace, bytes.data(), static_cast<int>(bytes.size()));
}

// Answers a local request while the client window owns the selection. TIMESTAMP and TARGETS are
// answered at once; data comes from the cache when the same server format was fetched before,
// otherwise the reply is held and the server asked, one such request at a time. A reply with
// property None tells the requester the conversion failed.
void xf_cliprdr_process_selection_request(xfClipboard* clipboard,
                                          const XSelectionRequestEvent& request) {
    if (request.owner != ClientWindow(clipboard)) {
        return;
    }
    // A requester that is gone needs no reply. Small windows are served like
    // any other: command-line tools ask from 1x1 windows and would wait for
    // a reply for ever.
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(Dpy(clipboard), request.requestor, &attributes) == 0) {
        WLog_ERR(TAG, "XGetWindowAttributes failed");
        return;
    }
    auto reply = std::make_unique<XSelectionEvent>();
    *reply = XSelectionEvent{};
    reply->type = SelectionNotify;
    reply->serial = request.serial;
    reply->send_event = True;
    reply->display = request.display;
    reply->requestor = request.requestor;
    reply->selection = request.selection;
    reply->target = request.target;
    reply->time = request.time;
    // Starts as a refusal; only the paths that write something set the property.
    reply->property = None;

    // Writes the ownership time as one 32-bit integer; a request naming no property gets a reply
    // naming none.
    if (request.target == clipboard->targets[0]) {  // TIMESTAMP
        reply->property = request.property;
        if (request.property != None) {
            long time = static_cast<long>(clipboard->selection_ownership_timestamp);
            XChangeProperty(Dpy(clipboard), request.requestor, request.property, XA_INTEGER, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&time), 1);
        }
        SendReply(clipboard, reply.get());
        return;
    }
    if (request.target == clipboard->targets[1]) {  // TARGETS
        reply->property = request.property;
        // The whole list: TIMESTAMP, TARGETS and the atoms matched to the server's formats.
        XChangeProperty(Dpy(clipboard), request.requestor, request.property, XA_ATOM, 32,
                        PropModeReplace,
                        reinterpret_cast<unsigned char*>(clipboard->targets.data()),
                        static_cast<int>(clipboard->targets.size()));
        SendReply(clipboard, reply.get());
        return;
    }
    const ClientFormat* client = FormatByAtom(clipboard, request.target);
    const xf_raw_format* server = client != nullptr ? ServerFormatFor(clipboard, client) : nullptr;
    // Targets not in the table, formats the server did not offer and requests from the client
    // window itself are refused.
    if (server == nullptr || request.requestor == ClientWindow(clipboard)) {
        SendReply(clipboard, reply.get());
        return;
    }
    UINT32 formatId = server->id;
    bool raw = false;
    // Id 0 is the synthetic raw entry: the requester, another instance of this client, put the
    // server format id it wants in property_atom on its own window. If that cannot be read, raw
    // stays false and id 0 is what gets requested.
    if (formatId == 0) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(Dpy(clipboard), request.requestor, clipboard->property_atom, 0, 4,
                               False, XA_INTEGER, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && count > 0 && format == 32) {
            raw = true;
            formatId = static_cast<UINT32>(*reinterpret_cast<long*>(data));
        }
        if (data != nullptr) {
            XFree(data);
        }
    }
    // A hit needs the same id and the same server entry; the raw and converted copies are checked
    // separately, and a miss, such as a failed conversion, asks the server again.
    if (clipboard->dataFormatId == formatId && clipboard->dataFormat == server) {
        if (!raw && clipboard->hasData) {
            reply->property = request.property;
            WriteReplyData(clipboard, reply.get(), clipboard->data);
            SendReply(clipboard, reply.get());
            return;
        }
        if (raw && clipboard->hasDataRaw) {
            reply->property = request.property;
            WriteReplyData(clipboard, reply.get(), clipboard->dataRaw);
            SendReply(clipboard, reply.get());
            return;
        }
    }
    // Refused at once when one request waits for the server already, or when
    // there is no channel to ask it through: its answer would never come.
    if (clipboard->respond != nullptr || clipboard->context == nullptr) {
        SendReply(clipboard, reply.get());
        return;
    }
    // The old cache goes before the new key is set, so the next hit can only come from this
    // request's answer.
    ClearCache(clipboard);
    reply->property = request.property;
    clipboard->respond = std::move(reply);
    clipboard->dataFormatId = formatId;
    clipboard->dataFormat = server;
    clipboard->dataRawFormat = raw;
    WLog_DBG(TAG, "[clipboard]requestor=%#X", static_cast<unsigned>(request.requestor));
    xf_cliprdr_send_data_request(clipboard, formatId);
}

// Turns a local owner's bytes into the format the server asked for and answers it; no data, a
// failed conversion or a failed file-list serialization all answer with failure.
void xf_cliprdr_process_requested_data(xfClipboard* clipboard, const ClientFormat* format,
                                       std::vector<BYTE>* data, bool hasData) {
    if (!hasData) {
        xf_cliprdr_send_data_response(clipboard, nullptr, 0);
        return;
    }
    wClipboard* system = clipboard->system;
    UINT32 srcFormatId = 0;
    UINT32 size = static_cast<UINT32>(data->size());
    // The source id tells wClipboard what the local bytes are; ids with no case here are set under
    // 0.
    switch (format->formatId) {
        case 0:
            srcFormatId = 0;
            break;
        case CF_TEXT:
        case CF_UNICODETEXT:
            srcFormatId = ClipboardGetFormatId(system, "UTF8_STRING");
            // Text is terminated and measured up to its first NUL, terminator included: the two
            // bytes hi give a size of 3.
            data->push_back(0);
            size = static_cast<UINT32>(strlen(reinterpret_cast<const char*>(data->data())) + 1);
            break;
        case CF_DIB:
            srcFormatId = ClipboardGetFormatId(system, "image/bmp");
            break;
        case CB_FORMAT_HTML:
            srcFormatId = ClipboardGetFormatId(system, "text/html");
            break;
        case CB_FORMAT_TEXTURILIST:
            srcFormatId = ClipboardGetFormatId(system, "text/uri-list");
            break;
        default:
            srcFormatId = 0;
            break;
    }
    // Only the file entry has a name, so the target is FileGroupDescriptorW for it and the plain
    // id for every other entry.
    const UINT32 dstFormatId = format->formatName != nullptr
                                   ? ClipboardGetFormatId(system, format->formatName)
                                   : format->formatId;
    const UINT32 fileGroup = ClipboardGetFormatId(system, "FileGroupDescriptorW");
    BYTE* result = nullptr;
    UINT32 resultSize = 0;
    if (ClipboardSetData(system, srcFormatId, data->data(), size)) {
        result = static_cast<BYTE*>(ClipboardGetData(system, dstFormatId, &resultSize));
    }
    if (result == nullptr) {
        xf_cliprdr_send_data_response(clipboard, nullptr, 0);
        return;
    }
    // Descriptors become a CLIPRDR_FILELIST using the flags announced at MonitorReady; the
    // descriptor buffer is freed either way.
    if (format->formatName != nullptr && dstFormatId == fileGroup) {
        BYTE* list = nullptr;
        UINT32 listSize = 0;
        const UINT rc = cliprdr_serialize_file_list_ex(
            clipboard->file_capability_flags, reinterpret_cast<const FILEDESCRIPTORW*>(result),
            static_cast<UINT32>(resultSize / kFileDescriptorSize), &list, &listSize);
        free(result);
        if (rc != CHANNEL_RC_OK) {
            WLog_ERR(TAG, "failed to serialize CLIPRDR_FILELIST: 0x%08X", rc);
            result = nullptr;
            resultSize = 0;
        } else {
            result = list;
            resultSize = listSize;
        }
    }
    if (result == nullptr) {
        xf_cliprdr_send_data_response(clipboard, nullptr, 0);
        return;
    }
    xf_cliprdr_send_data_response(clipboard, result, resultSize);
    free(result);
}

// Reads the answer to a conversion started for the server, or the next INCR piece. The target must
// be the pending request's atom, else the server hears of failure. An INCR type starts collecting;
// later pieces are appended until an empty one ends the transfer and the collected bytes are
// processed.
void xf_cliprdr_get_requested_data(xfClipboard* clipboard, Atom target) {
    const ClientFormat* format =
        clipboard->requestedFormatId >= 0
            ? FormatById(clipboard, static_cast<UINT32>(clipboard->requestedFormatId))
            : nullptr;
    if (format == nullptr || format->atom != target) {
        xf_cliprdr_send_data_response(clipboard, nullptr, 0);
        return;
    }
    Display* display = Dpy(clipboard);
    const Window window = ClientWindow(clipboard);
    Atom type = None;
    int unit = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* value = nullptr;
    // Length 0 fetches nothing but sets type and remaining, the property's size in bytes; a
    // refused conversion leaves type None and remaining 0, which ends in a failure response.
    XGetWindowProperty(display, window, clipboard->property_atom, 0, 0, False, target, &type, &unit,
                       &count, &remaining, &value);
    if (value != nullptr) {
        XFree(value);
        value = nullptr;
    }
    std::vector<BYTE> data;
    bool hasData = false;
    // An owner may announce its incremental transfer with an empty INCR
    // value: the type alone starts it.
    if (type == clipboard->incr_atom) {
        clipboard->incr_data.clear();
        clipboard->incr_starts = true;
        // Property changes on the client window are needed to see each new piece arrive.
        AddEventMask(display, window, PropertyChangeMask);
    } else if (remaining > 0) {
        // Bytes are rounded up to 32-bit units: 10 bytes need 3.
        if (XGetWindowProperty(display, window, clipboard->property_atom, 0,
                               static_cast<long>((remaining + 3) / 4), False, AnyPropertyType,
                               &type, &unit, &count, &remaining, &value) == Success &&
            value != nullptr) {
            // Xlib returns 32-bit items as longs, so the byte count follows the item format: 5
            // items of format 32 take 40 bytes where a long is 8 bytes.
            const size_t bytes = count * static_cast<size_t>(unit == 32 ? sizeof(long) : unit / 8);
            if (clipboard->incr_starts) {
                clipboard->incr_data.insert(clipboard->incr_data.end(), value, value + bytes);
            } else {
                data.assign(value, value + bytes);
                hasData = true;
            }
            XFree(value);
        }
    } else if (clipboard->incr_starts) {
        clipboard->incr_starts = false;
        data.swap(clipboard->incr_data);
        hasData = true;
    }
    // Deleting the property is also the INCR handshake: it asks the owner for its next piece.
    XDeleteProperty(display, window, clipboard->property_atom);
    // No response goes out while pieces are still awaited.
    if (clipboard->incr_starts) {
        return;
    }
    xf_cliprdr_process_requested_data(clipboard, format, &data, hasData);
}

// A SelectionNotify answers either the TARGETS question or a data conversion.
void xf_cliprdr_process_selection_notify(xfClipboard* clipboard, const XSelectionEvent& event) {
    if (event.target == clipboard->targets[1]) {
        if (event.property == None) {
            WLog_DBG(TAG,
                     "[clipboard]xf_cliprdr_process_selection_notify==>xf_cliprdr_send_client_"
                     "format_list called!");
            // Not asked again: an owner that refuses TARGETS would be asked
            // for ever, and the whole table stands for what it offers.
            xf_cliprdr_send_client_format_list(clipboard, false);
        } else {
            WLog_DBG(TAG,
                     "[clipboard]xf_cliprdr_process_selection_notify==>xf_cliprdr_get_requested_"
                     "targets called!");
            xf_cliprdr_get_requested_targets(clipboard);
        }
        return;
    }
    WLog_DBG(TAG,
             "[clipboard]xf_cliprdr_process_selection_notify==>xf_cliprdr_get_requested_data "
             "called!");
    xf_cliprdr_get_requested_data(clipboard, event.target);
}

// Handles the timestamp property, changes of property_atom on the root, and new INCR pieces on the
// client window.
void xf_cliprdr_process_property_notify(xfClipboard* clipboard, const XPropertyEvent& event) {
    if (event.atom == clipboard->timestamp_property_atom) {
        xf_cliprdr_set_selection_owner(clipboard, event.time);
        return;
    }
    if (event.atom != clipboard->property_atom) {
        return;
    }
    // Any change of property_atom on the root, such as its deletion after a SelectionClear when it
    // existed, resends the local list and asks the owner again.
    if (event.window == clipboard->root) {
        WLog_INFO(TAG,
                  "[clipboard]xf_cliprdr_process_property_notify "
                  "xf_cliprdr_send_client_format_list called!");
        xf_cliprdr_send_client_format_list(clipboard);
    } else if (event.window == ClientWindow(clipboard) && event.state == PropertyNewValue &&
               clipboard->incr_starts && clipboard->requestedFormatId >= 0) {
        const ClientFormat* format =
            FormatById(clipboard, static_cast<UINT32>(clipboard->requestedFormatId));
        if (format != nullptr) {
            xf_cliprdr_get_requested_data(clipboard, format->atom);
        }
    }
}

// Answers one file contents request; null data becomes CB_RESPONSE_FAIL with no bytes, and nothing
// is sent without a channel.
UINT FileContentsResponse(xfClipboard* clipboard, UINT32 streamId, const BYTE* data, UINT32 size) {
    CliprdrClientContext* context = clipboard->context;
    if (context == nullptr) {
        return CHANNEL_RC_OK;
    }
    CLIPRDR_FILE_CONTENTS_RESPONSE response{};
    response.msgType = CB_FILECONTENTS_RESPONSE;
    response.msgFlags = data != nullptr ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    response.streamId = streamId;
    response.cbRequested = data != nullptr ? size : 0;
    response.requestedData = data;
    return context->ClientFileContentsResponse(context, &response);
}

// Delegate callback for a successful size request; delegate->custom is the record, set in
// xf_clipboard_new.
UINT xf_cliprdr_file_size_success(wClipboardDelegate* delegate,
                                  const wClipboardFileSizeRequest* request, UINT64 fileSize) {
    // The size goes as 8 bytes, least significant first: 258 gives 02 01 00 00 00 00 00 00.
    BYTE bytes[8];
    for (int i = 0; i < 8; i++) {
        bytes[i] = static_cast<BYTE>(fileSize >> (8 * i));
    }
    return FileContentsResponse(static_cast<xfClipboard*>(delegate->custom), request->streamId,
                                bytes, sizeof bytes);
}

// Failures of either request kind answer the stream with CB_RESPONSE_FAIL; the delegate's error
// code is not passed on.
UINT xf_cliprdr_file_size_failure(wClipboardDelegate* delegate,
                                  const wClipboardFileSizeRequest* request, UINT) {
    return FileContentsResponse(static_cast<xfClipboard*>(delegate->custom), request->streamId,
                                nullptr, 0);
}

UINT xf_cliprdr_file_range_success(wClipboardDelegate* delegate,
                                   const wClipboardFileRangeRequest* request, const BYTE* data,
                                   UINT32 size) {
    return FileContentsResponse(static_cast<xfClipboard*>(delegate->custom), request->streamId,
                                data, size);
}

UINT xf_cliprdr_file_range_failure(wClipboardDelegate* delegate,
                                   const wClipboardFileRangeRequest* request, UINT) {
    return FileContentsResponse(static_cast<xfClipboard*>(delegate->custom), request->streamId,
                                nullptr, 0);
}

// The channel handlers.

UINT xf_cliprdr_server_capabilities(CliprdrClientContext* context,
                                    const CLIPRDR_CAPABILITIES* capabilities) {
    xfClipboard* clipboard = FromContext(context);
    if (clipboard == nullptr || capabilities == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    XLock lock(clipboard->xfc);
    // Reset first, so a server without the flag turns streaming off.
    clipboard->streams_supported = false;
    const BYTE* at = reinterpret_cast<const BYTE*>(capabilities->capabilitySets);
    for (UINT32 i = 0; at != nullptr && i < capabilities->cCapabilitiesSets; i++) {
        const auto* set = reinterpret_cast<const CLIPRDR_CAPABILITY_SET*>(at);
        if (set->capabilitySetType == CB_CAPSTYPE_GENERAL) {
            const auto* general = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(set);
            if ((general->generalFlags & CB_STREAM_FILECLIP_ENABLED) != 0) {
                clipboard->streams_supported = true;
            }
        }
        if (set->capabilitySetLength == 0) {
            break;  // a set that does not move on would be read forever
        }
        at += set->capabilitySetLength;
    }
    return CHANNEL_RC_OK;
}

// Announces the client's capabilities, then sends the local list, enables owner tracking and
// reports what the current owner offers.
UINT xf_cliprdr_monitor_ready(CliprdrClientContext* context, const CLIPRDR_MONITOR_READY*) {
    xfClipboard* clipboard = FromContext(context);
    if (clipboard == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    XLock lock(clipboard->xfc);
    CLIPRDR_GENERAL_CAPABILITY_SET general{};
    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
    general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
    general.version = CB_CAPS_VERSION_2;
    general.generalFlags = CB_USE_LONG_FORMAT_NAMES;
    // File streaming is announced only when the server allows it and wClipboard knows
    // text/uri-list.
    if (clipboard->streams_supported && clipboard->file_formats_registered) {
        general.generalFlags |=
            CB_STREAM_FILECLIP_ENABLED | CB_FILECLIP_NO_FILE_PATHS | CB_HUGE_FILE_SUPPORT_ENABLED;
    }
    clipboard->file_capability_flags = general.generalFlags;
    CLIPRDR_CAPABILITIES capabilities{};
    capabilities.msgType = CB_CLIP_CAPS;
    capabilities.cCapabilitiesSets = 1;
    capabilities.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    UINT rc = context->ClientCapabilities(context, &capabilities);
    if (rc != CHANNEL_RC_OK) {
        return rc;
    }
    rc = xf_cliprdr_send_client_format_list(clipboard);
    if (rc != CHANNEL_RC_OK) {
        return rc;
    }
    // Owner checks start only after the capabilities and the first list are sent; a failure above
    // leaves them off.
    clipboard->sync = true;
    xf_cliprdr_get_requested_targets(clipboard);
    return CHANNEL_RC_OK;
}

// Takes a new server clipboard: caches and the duplicate check are reset, the server's list plus
// the synthetic raw entry become serverFormats, the list is published for peers, TARGETS is
// rebuilt and the client window takes the selection.
UINT xf_cliprdr_server_format_list(CliprdrClientContext* context, const CLIPRDR_FORMAT_LIST* list) {
    xfClipboard* clipboard = FromContext(context);
    if (clipboard == nullptr || list == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    XLock lock(clipboard->xfc);
    // Under this policy the list is neither answered nor used, and the selection is not taken.
    if (!is_allow_copy_from_server(clipboard->xfc->MapClipboard)) {
        WLog_DBG(TAG, "[clipboard]not allow copy from server");
        return CHANNEL_RC_OK;
    }
    ClearCache(clipboard);
    clipboard->dataFormatId = kNoCachedFormat;
    clipboard->dataFormat = nullptr;
    // The next local list goes out even if it equals the last one sent.
    clipboard->lastSentValid = false;
    clipboard->lastSentFormats.clear();
    clipboard->serverFormats.clear();
    const UINT32 numFormats = list->formats != nullptr ? list->numFormats : 0;
    for (UINT32 i = 0; i < numFormats; i++) {
        const CLIPRDR_FORMAT& f = list->formats[i];
        clipboard->serverFormats.push_back(
            {f.formatId, f.formatName != nullptr, f.formatName ? f.formatName : ""});
    }
    // The synthetic raw entry, id 0 and no name, which the client's raw entry matches.
    clipboard->serverFormats.push_back({0, false, ""});
    WriteRawFormatList(clipboard, list);
    // Keeps TIMESTAMP and TARGETS; server formats are then walked in order and each matching
    // client atom is added once, up to kMaxTargets in all, the raw entry lying outside the loop.
    // Example: a server offering Unicode and plain text yields TIMESTAMP, TARGETS, UTF8_STRING,
    // STRING.
    clipboard->targets.resize(2);
    for (UINT32 i = 0; i < numFormats; i++) {
        const xf_raw_format& server = clipboard->serverFormats[i];
        for (const ClientFormat& client : clipboard->clientFormats) {
            if (FormatMatches(server, client) && clipboard->targets.size() < kMaxTargets &&
                std::find(clipboard->targets.begin(), clipboard->targets.end(), client.atom) ==
                    clipboard->targets.end()) {
                clipboard->targets.push_back(client.atom);
            }
        }
    }
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    const UINT rc = context->ClientFormatListResponse(context, &response);
    // CurrentTime is also what later TIMESTAMP requests receive.
    xf_cliprdr_set_selection_owner(clipboard, CurrentTime);
    return rc;
}

// The server's acknowledgement needs no action.
UINT xf_cliprdr_server_format_list_response(CliprdrClientContext*,
                                            const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    return CHANNEL_RC_OK;
}

// Starts converting the local selection for the server; the result arrives as a SelectionNotify
// and is sent on by xf_cliprdr_get_requested_data.
UINT xf_cliprdr_server_format_data_request(CliprdrClientContext* context,
                                           const CLIPRDR_FORMAT_DATA_REQUEST* request) {
    xfClipboard* clipboard = FromContext(context);
    if (clipboard == nullptr || request == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    XLock lock(clipboard->xfc);
    const UINT32 formatId = request->requestedFormatId;
    if (!is_allow_copy_to_server(clipboard->xfc->MapClipboard)) {
        WLog_DBG(TAG, "[clipboard]not allow copy to server");
        // Setting the id to 0 arms xf_cliprdr_send_data_response, which answers only a pending
        // request, so the refusal is sent.
        clipboard->requestedFormatId = 0;
        return xf_cliprdr_send_data_response(clipboard, nullptr, 0);
    }
    const ClientFormat* format = nullptr;
    Window owner = XGetSelectionOwner(Dpy(clipboard), clipboard->clipboard_atom);
    // A peer instance owns the selection: the wanted id goes into property_atom on the client
    // window, where the peer reads it, and the raw entry at table index 0 is converted instead.
    if (owner != None && owner != ClientWindow(clipboard) && IsRawCapable(clipboard, owner)) {
        long wanted = static_cast<long>(formatId);
        XChangeProperty(Dpy(clipboard), ClientWindow(clipboard), clipboard->property_atom,
                        XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&wanted),
                        1);
        format = &clipboard->clientFormats[0];
        clipboard->requestedFormatId = 0;
    } else {
        format = FormatById(clipboard, formatId);
        clipboard->requestedFormatId = static_cast<int>(formatId);
    }
    // Ids the table does not know are answered with failure.
    if (format == nullptr) {
        clipboard->requestedFormatId = 0;  // the server hears of it whatever the id
        return xf_cliprdr_send_data_response(clipboard, nullptr, 0);
    }
    // The conversion lands in property_atom on the client window; the flush sends the request now.
    XConvertSelection(Dpy(clipboard), clipboard->clipboard_atom, format->atom,
                      clipboard->property_atom, ClientWindow(clipboard), CurrentTime);
    XFlush(Dpy(clipboard));
    return CHANNEL_RC_OK;
}

// Answers the local request held in respond; the data, cut to kMaxServerData, is converted for the
// requester's format and both copies are cached for later hits.
UINT xf_cliprdr_server_format_data_response(CliprdrClientContext* context,
                                            const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
    xfClipboard* clipboard = FromContext(context);
    if (clipboard == nullptr || response == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    XLock lock(clipboard->xfc);
    // No local request waiting: the answer is dropped.
    if (clipboard->respond == nullptr) {
        return CHANNEL_RC_OK;
    }
    std::unique_ptr<XSelectionEvent> reply = std::move(clipboard->respond);
    ClearCache(clipboard);
    UINT32 size = response->dataLen;
    const BYTE* data = response->requestedFormatData;
    if (size > kMaxServerData) {
        // The paste still happens, with as much as the local side takes.
        WLog_WARN(TAG, "clipboard data length(%u) is too large,only keep %u", size, kMaxServerData);
        size = kMaxServerData;
    }
    if ((response->msgFlags & CB_RESPONSE_FAIL) != 0 || size == 0 || data == nullptr) {
        // The local application hears at once that there is nothing.
        WLog_INFO(TAG, "skipping, empty data detected!!!");
        reply->property = None;
        SendReply(clipboard, reply.get());
        return CHANNEL_RC_OK;
    }
    wClipboard* system = clipboard->system;
    UINT32 srcFormatId = 0;
    UINT32 dstFormatId = 0;
    bool nullTerminated = false;
    const xf_raw_format* format = clipboard->dataFormat;
    // Raw requests pass under format 0; files become a URI list, text UTF-8 and DIB a BMP; every
    // other format also passes under 0.
    if (clipboard->dataRawFormat) {
        srcFormatId = 0;
        dstFormatId = 0;
    } else if (format != nullptr && format->named && format->name == "FileGroupDescriptorW") {
        srcFormatId = ClipboardGetFormatId(system, "FileGroupDescriptorW");
        dstFormatId = ClipboardGetFormatId(system, "text/uri-list");
    } else if (clipboard->dataFormatId == CF_TEXT || clipboard->dataFormatId == CF_UNICODETEXT) {
        srcFormatId = clipboard->dataFormatId;
        dstFormatId = ClipboardGetFormatId(system, "UTF8_STRING");
        nullTerminated = true;
    } else if (clipboard->dataFormatId == CF_DIB) {
        srcFormatId = CF_DIB;
        dstFormatId = ClipboardGetFormatId(system, "image/bmp");
    }
    std::vector<BYTE> converted;
    bool hasConverted = false;
    if (ClipboardSetData(system, srcFormatId, data, size)) {
        UINT32 resultSize = 0;
        auto* result = static_cast<BYTE*>(ClipboardGetData(system, dstFormatId, &resultSize));
        if (result == nullptr) {
            WLog_WARN(TAG, "failed to get clipboard data in format %s [source format %s]",
                      ClipboardGetFormatName(system, dstFormatId),
                      ClipboardGetFormatName(system, srcFormatId));
        } else {
            if (nullTerminated) {
                // Text is cut at its first NUL within the result, dropping the terminator.
                resultSize =
                    static_cast<UINT32>(strnlen(reinterpret_cast<const char*>(result), resultSize));
            }
            converted.assign(result, result + resultSize);
            hasConverted = true;
            free(result);
        }
    }
    // The raw copy is kept even when conversion failed; a failed conversion leaves an empty
    // converted copy with hasData false.
    clipboard->data = std::make_shared<const std::vector<BYTE>>(std::move(converted));
    clipboard->hasData = hasConverted;
    clipboard->dataRaw = std::make_shared<const std::vector<BYTE>>(data, data + size);
    clipboard->hasDataRaw = true;
    // A requester that named no property gets only the notification.
    if (reply->property != None) {
        WriteReplyData(clipboard, reply.get(),
                       clipboard->dataRawFormat ? clipboard->dataRaw : clipboard->data);
    }
    SendReply(clipboard, reply.get());
    return CHANNEL_RC_OK;
}

// Passes file size and range requests to the wClipboard delegate, whose callbacks above send the
// answers. A request with both flags is refused, as is any request under the copy policy; one with
// neither flag gets no answer.
UINT xf_cliprdr_server_file_contents_request(CliprdrClientContext* context,
                                             const CLIPRDR_FILE_CONTENTS_REQUEST* request) {
    xfClipboard* clipboard = FromContext(context);
    if (clipboard == nullptr || request == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    XLock lock(clipboard->xfc);
    const UINT32 flags = request->dwFlags;
    if ((flags & (FILECONTENTS_SIZE | FILECONTENTS_RANGE)) ==
        (FILECONTENTS_SIZE | FILECONTENTS_RANGE)) {
        WLog_ERR(TAG, "invalid CLIPRDR_FILECONTENTS_REQUEST.dwFlags");
        return FileContentsResponse(clipboard, request->streamId, nullptr, 0);
    }
    if ((flags & (FILECONTENTS_SIZE | FILECONTENTS_RANGE)) != 0 &&
        !is_allow_copy_to_server(clipboard->xfc->MapClipboard)) {
        WLog_DBG(TAG, "[clipboard]not allow copy to server");
        return FileContentsResponse(clipboard, request->streamId, nullptr, 0);
    }
    UINT rc = NO_ERROR;
    if ((flags & FILECONTENTS_SIZE) != 0) {
        // Only logged: the size answer is 8 bytes whatever was asked.
        if (request->cbRequested != sizeof(UINT64)) {
            WLog_WARN(TAG, "unexpected FILECONTENTS_SIZE request: %u bytes", request->cbRequested);
        }
        wClipboardFileSizeRequest size{request->streamId, request->listIndex};
        rc = clipboard->delegate->ClientRequestFileSize(clipboard->delegate, &size);
    } else if ((flags & FILECONTENTS_RANGE) != 0) {
        wClipboardFileRangeRequest range{request->streamId, request->listIndex,
                                         request->nPositionLow, request->nPositionHigh,
                                         request->cbRequested};
        rc = clipboard->delegate->ClientRequestFileRange(clipboard->delegate, &range);
    } else {
        return CHANNEL_RC_OK;
    }
    // When the delegate fails outright, the failure response is sent here.
    if (rc != NO_ERROR) {
        WLog_ERR(TAG, "failed to handle CLIPRDR_FILECONTENTS_REQUEST: 0x%08X", rc);
        return FileContentsResponse(clipboard, request->streamId, nullptr, 0);
    }
    return CHANNEL_RC_OK;
}

// Memory that runs out in a handler is the channel's error 12, and the
// record stays usable.
template <typename Message, UINT (*Handler)(CliprdrClientContext*, const Message*)>
UINT Guarded(CliprdrClientContext* context, const Message* message) {
    // Only std::bad_alloc is caught; each instantiation wraps one handler with the channel's
    // callback signature.
    try {
        return Handler(context, message);
    } catch (const std::bad_alloc&) {
        WLog_ERR(TAG, "out of memory in a clipboard handler");
        return CHANNEL_RC_NO_MEMORY;
    }
}

}  // namespace

// Builds the record for a context with an open display. The unique_ptr frees the record on each
// early return, and the wClipboard is destroyed by hand on the one failure after it exists. The
// client window gets the peer marker, root property changes are watched, XFixes is used when
// present, and the local table and first two targets are fixed here.
xfClipboard* xf_clipboard_new(xf_context* xfc) {
    if (xfc == nullptr || xfc->display == nullptr) {
        return nullptr;
    }
    auto clipboard = std::make_unique<xfClipboard>();
    clipboard->xfc = xfc;
    clipboard->channels = xfc->common.context.channels;
    clipboard->system = ClipboardCreate();
    if (clipboard->system == nullptr) {
        WLog_ERR(TAG, "failed to allocate xfClipboard data");
        return nullptr;
    }
    Display* display = xfc->display;
    clipboard->root = DefaultRootWindow(display);
    const char* selection = "CLIPBOARD";
    rdpSettings* settings = xfc->common.context.settings;
    // The settings may name a selection other than CLIPBOARD.
    if (settings != nullptr && settings->XSelectionAtom != nullptr) {
        selection = settings->XSelectionAtom;
    }
    clipboard->clipboard_atom = XInternAtom(display, selection, False);
    if (clipboard->clipboard_atom == None) {
        WLog_ERR(TAG, "unable to get %s atom", selection);
        ClipboardDestroy(clipboard->system);
        return nullptr;
    }
    clipboard->timestamp_property_atom = XInternAtom(display, "_FREERDP_TIMESTAMP_PROPERTY", False);
    clipboard->property_atom = XInternAtom(display, "_FREERDP_CLIPRDR", False);
    clipboard->raw_transfer_atom = XInternAtom(display, "_FREERDP_CLIPRDR_RAW", False);
    clipboard->raw_format_list_atom = XInternAtom(display, "_FREERDP_CLIPRDR_FORMATS", False);
    // The marker IsRawCapable looks for on other instances' windows.
    long marker = 1;
    XChangeProperty(display, xfc->drawable, clipboard->raw_transfer_atom, XA_INTEGER, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&marker), 1);
    AddEventMask(display, clipboard->root, PropertyChangeMask);

    int major = 0, minor = 0;
    // Without XFixes, owner changes are noticed only on FocusIn.
    if (!XFixesQueryExtension(display, &clipboard->xfixes_event_base,
                              &clipboard->xfixes_error_base)) {
        WLog_ERR(TAG, "Error loading X Fixes extension");
    } else if (!XFixesQueryVersion(display, &major, &minor)) {
        WLog_ERR(TAG, "Error querying X Fixes extension version");
    } else {
        XFixesSelectSelectionInput(display, clipboard->root, clipboard->clipboard_atom,
                                   XFixesSetSelectionOwnerNotifyMask);
        clipboard->xfixes_supported = true;
    }

    auto add = [&](const char* atom, UINT32 id, const char* name) {
        clipboard->clientFormats.push_back({XInternAtom(display, atom, False), id, name});
    };
    // The raw entry has to stay first: FormatById(0) and the data request handler reach it at
    // index 0.
    add("_FREERDP_RAW", 0, nullptr);
    add("UTF8_STRING", CF_UNICODETEXT, nullptr);
    // STRING is a predefined atom, so it needs no interning.
    clipboard->clientFormats.push_back({XA_STRING, CF_TEXT, nullptr});
    add("image/png", CB_FORMAT_PNG, nullptr);
    add("image/jpeg", CB_FORMAT_JPEG, nullptr);
    add("image/gif", CB_FORMAT_GIF, nullptr);
    add("image/bmp", CF_DIB, nullptr);
    add("text/html", CB_FORMAT_HTML, nullptr);
    // The file entry is added only when wClipboard registered text/uri-list; its name makes
    // conversions target FileGroupDescriptorW.
    if (ClipboardGetFormatId(clipboard->system, "text/uri-list") != 0) {
        clipboard->file_formats_registered = true;
        add("text/uri-list", CB_FORMAT_TEXTURILIST, "FileGroupDescriptorW");
    }
    static_assert(kMaxClientFormats >= 9, "the client table fits");

    // Index 0 is TIMESTAMP and 1 TARGETS; the rest of the code addresses them by these indices.
    clipboard->targets = {XInternAtom(display, "TIMESTAMP", False),
                          XInternAtom(display, "TARGETS", False)};
    clipboard->incr_atom = XInternAtom(display, "INCR", False);

    // The delegate's file callbacks answer the server's file requests through the record.
    clipboard->delegate = ClipboardGetDelegate(clipboard->system);
    clipboard->delegate->custom = clipboard.get();
    clipboard->delegate->ClipboardFileSizeSuccess = xf_cliprdr_file_size_success;
    clipboard->delegate->ClipboardFileSizeFailure = xf_cliprdr_file_size_failure;
    clipboard->delegate->ClipboardFileRangeSuccess = xf_cliprdr_file_range_success;
    clipboard->delegate->ClipboardFileRangeFailure = xf_cliprdr_file_range_failure;
    return clipboard.release();
}

// Unlinks the channel first, so its handlers find no record afterwards.
void xf_clipboard_free(xfClipboard* clipboard) {
    if (clipboard == nullptr) {
        return;
    }
    if (clipboard->context != nullptr) {
        clipboard->context->custom = nullptr;
    }
    if (clipboard->system != nullptr) {
        ClipboardDestroy(clipboard->system);
    }
    delete clipboard;
}

// Links the channel and the record both ways under the X lock and installs the handlers, each
// wrapped by Guarded; without a record the handlers return ERROR_INVALID_PARAMETER.
void xf_cliprdr_init(xf_context* xfc, CliprdrClientContext* cliprdr) {
    if (xfc == nullptr || cliprdr == nullptr) {
        return;
    }
    XLock lock(xfc);
    xfc->cliprdr = cliprdr;
    xfClipboard* clipboard = xfc->clipboard;
    cliprdr->custom = clipboard;
    if (clipboard != nullptr) {
        clipboard->context = cliprdr;
    }
    cliprdr->ServerCapabilities = Guarded<CLIPRDR_CAPABILITIES, xf_cliprdr_server_capabilities>;
    cliprdr->MonitorReady = Guarded<CLIPRDR_MONITOR_READY, xf_cliprdr_monitor_ready>;
    cliprdr->ServerFormatList = Guarded<CLIPRDR_FORMAT_LIST, xf_cliprdr_server_format_list>;
    cliprdr->ServerFormatListResponse =
        Guarded<CLIPRDR_FORMAT_LIST_RESPONSE, xf_cliprdr_server_format_list_response>;
    cliprdr->ServerFormatDataRequest =
        Guarded<CLIPRDR_FORMAT_DATA_REQUEST, xf_cliprdr_server_format_data_request>;
    cliprdr->ServerFormatDataResponse =
        Guarded<CLIPRDR_FORMAT_DATA_RESPONSE, xf_cliprdr_server_format_data_response>;
    cliprdr->ServerFileContentsRequest =
        Guarded<CLIPRDR_FILE_CONTENTS_REQUEST, xf_cliprdr_server_file_contents_request>;
}

// Unlinks both directions; the record lives on until xf_clipboard_free.
void xf_cliprdr_uninit(xf_context* xfc, CliprdrClientContext* cliprdr) {
    if (xfc == nullptr) {
        return;
    }
    XLock lock(xfc);
    if (cliprdr != nullptr) {
        cliprdr->custom = nullptr;
    }
    if (xfc->clipboard != nullptr) {
        xfc->clipboard->context = nullptr;
    }
    xfc->cliprdr = nullptr;
}

namespace {

// Pieced transfers see their events first. An XFixes owner change by another window clears the
// recorded owner, so xf_cliprdr_check_owner reports it even when the same window took the
// selection again.
void HandleXEvent(xfClipboard* clipboard, const XEvent* event) {
    if (HandleTransferEvent(clipboard, event)) {
        return;
    }
    if (clipboard->xfixes_supported &&
        event->type == clipboard->xfixes_event_base + XFixesSelectionNotify) {
        const auto* notify = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
        if (notify->subtype == XFixesSetSelectionOwnerNotify &&
            notify->selection == clipboard->clipboard_atom &&
            notify->owner != ClientWindow(clipboard)) {
            clipboard->owner = None;
            xf_cliprdr_check_owner(clipboard);
        }
        return;
    }
    switch (event->type) {
        case SelectionNotify:
            xf_cliprdr_process_selection_notify(clipboard, event->xselection);
            break;
        case SelectionRequest:
            xf_cliprdr_process_selection_request(clipboard, event->xselectionrequest);
            break;
        case SelectionClear:
            // On losing the selection, the root's property_atom is deleted unless the client
            // window owns it again; that deletion, when the property existed, comes back as a
            // PropertyNotify on the root.
            if (XGetSelectionOwner(Dpy(clipboard), clipboard->clipboard_atom) !=
                ClientWindow(clipboard)) {
                XDeleteProperty(Dpy(clipboard), clipboard->root, clipboard->property_atom);
            }
            break;
        case FocusIn:
            // FocusIn stands in for XFixes owner notices when the extension is missing.
            if (!clipboard->xfixes_supported) {
                xf_cliprdr_check_owner(clipboard);
            }
            break;
        case PropertyNotify:
            xf_cliprdr_process_property_notify(clipboard, event->xproperty);
            break;
        default:
            break;
    }
}

}  // namespace

// Entry point for the event pump; running out of memory is logged and the event dropped.
void xf_cliprdr_handle_xevent(xf_context* xfc, const XEvent* event) {
    if (xfc == nullptr || event == nullptr || xfc->clipboard == nullptr) {
        return;
    }
    try {
        HandleXEvent(xfc->clipboard, event);
    } catch (const std::bad_alloc&) {
        WLog_ERR(TAG, "out of memory handling an X event for the clipboard");
    }
}

// Parses what xf_cliprdr_serialize_server_format_list writes: a little-endian 32-bit count, then
// per entry a 32-bit id and a NUL-terminated name, an empty name meaning unnamed. Any shortfall
// clears the output and fails; bytes after the last entry are ignored. Example: 01 00 00 00 0D 00
// 00 00 00 parses to one unnamed format 13.
bool xf_cliprdr_parse_server_format_list(const BYTE* data, size_t length,
                                         std::vector<xf_raw_format>* formats) {
    formats->clear();
    if (data == nullptr || length < 4) {
        WLog_ERR(TAG, "too short serialized format list");
        return false;
    }
    const UINT32 count = static_cast<UINT32>(data[0]) | (static_cast<UINT32>(data[1]) << 8) |
                         (static_cast<UINT32>(data[2]) << 16) |
                         (static_cast<UINT32>(data[3]) << 24);
    if (count > kMaxRawFormats) {
        WLog_ERR(TAG, "unexpectedly large number of formats: %u", count);
        return false;
    }
    size_t at = 4;
    for (UINT32 i = 0; i < count; i++) {
        // at never passes length, so the subtraction cannot wrap.
        if (length - at < 4) {
            WLog_ERR(TAG, "unexpected end of serialized format list");
            formats->clear();
            return false;
        }
        const UINT32 id = static_cast<UINT32>(data[at]) | (static_cast<UINT32>(data[at + 1]) << 8) |
                          (static_cast<UINT32>(data[at + 2]) << 16) |
                          (static_cast<UINT32>(data[at + 3]) << 24);
        at += 4;
        const BYTE* name = data + at;
        // The name has to end within the remaining bytes.
        const void* end = memchr(name, 0, length - at);
        if (end == nullptr) {
            WLog_ERR(TAG, "missing terminating null byte, %zu bytes left to read", length - at);
            formats->clear();
            return false;
        }
        const size_t nameLength = static_cast<const BYTE*>(end) - name;
        formats->push_back(
            {id, nameLength > 0, std::string(reinterpret_cast<const char*>(name), nameLength)});
        at += nameLength + 1;
    }
    return true;
}

// Counterpart of the parser: unnamed entries still get a terminating NUL, so their empty name
// reads back as unnamed.
std::vector<BYTE> xf_cliprdr_serialize_server_format_list(
    const std::vector<xf_raw_format>& formats) {
    std::vector<BYTE> out;
    auto put32 = [&out](UINT32 v) {
        for (int i = 0; i < 4; i++) {
            out.push_back(static_cast<BYTE>(v >> (8 * i)));
        }
    };
    put32(static_cast<UINT32>(formats.size()));
    for (const xf_raw_format& f : formats) {
        put32(f.id);
        if (f.named) {
            out.insert(out.end(), f.name.begin(), f.name.end());
        }
        out.push_back(0);
    }
    return out;
}
