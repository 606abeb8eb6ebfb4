// The clipboard between the local X selection "CLIPBOARD" and the remote
// applications' clipboard on the "cliprdr" channel. Local copies are
// announced to the server as format lists; remote copies make the client's
// own window the selection owner, and the server's data is fetched only when
// a local application pastes. The session's clipboard policy opens or closes
// each direction, for every read either side starts.
//
// The channel handlers run in FreeRDP's channel thread, the X event hook in
// the event pump; both act on the record under the context's X lock.
#pragma once

#include <X11/Xlib.h>
#include <freerdp/client/cliprdr.h>
#include <winpr/wtypes.h>

#include <cstddef>
#include <string>
#include <vector>

struct xf_context;
struct xfClipboard;

// Creates the session's record (at post-connect, whether or not the channel
// is loaded); null on failure.
xfClipboard* xf_clipboard_new(xf_context* xfc);
void xf_clipboard_free(xfClipboard* clipboard);

// Links the connected channel to the context's record and installs the
// handlers; xf_cliprdr_uninit undoes the links when the channel goes.
void xf_cliprdr_init(xf_context* xfc, CliprdrClientContext* cliprdr);
void xf_cliprdr_uninit(xf_context* xfc, CliprdrClientContext* cliprdr);

// The clipboard's reaction to one X event of the pump (which holds the X
// lock).
void xf_cliprdr_handle_xevent(xf_context* xfc, const XEvent* event);

// One record of the format list another client instance leaves on its
// window for raw transfers.
struct xf_raw_format {
    UINT32 id;
    bool named;
    std::string name;
};

// Reads a raw format list: a little-endian count, then per record a
// little-endian id and a zero-terminated name. False, with the reason logged,
// for a list cut short, one of more than 255 records or a name without its
// terminator.
bool xf_cliprdr_parse_server_format_list(const BYTE* data, size_t length,
                                         std::vector<xf_raw_format>* formats);
std::vector<BYTE> xf_cliprdr_serialize_server_format_list(
    const std::vector<xf_raw_format>& formats);
