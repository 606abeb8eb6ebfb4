// The USB channel MvDUSB: libpellow's frames between the server and the
// redirection client. Each whole channel message is handed to libpellow on
// the channel's own thread; libpellow's event loop writes through
// pellow_write. lomacy does not look into the frames.
#pragma once

#include <freerdp/freerdp.h>
#include <freerdp/svc.h>
#include <winpr/wtypes.h>

struct xf_context;

struct UsbChannelContext {
    void* handle;  // the plug-in
    void* custom;  // not used
    rdpContext* rdpcontext;
};

extern "C" BOOL VCAPITYPE MvDUSB_VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                                       PVOID initHandle);

// libpellow's write callback for every device channel; ctx is the
// channel's UsbChannelContext. 0 on success.
int pellow_write(void* ctx, unsigned char* data, int len);

// The redirection client's life, from the channel's connected and
// disconnected events.
void xf_usb_redir_connect(xf_context* xfc, UsbChannelContext* channel);
void xf_usb_redir_disconnect();

// Where whole messages from the server go: libpellow's redirection client
// unless a test sets another receiver (null restores libpellow).
typedef void (*xf_usb_receiver_fn)(void* client, const char* data, int length);
void xf_usb_set_receiver(xf_usb_receiver_fn receiver);
