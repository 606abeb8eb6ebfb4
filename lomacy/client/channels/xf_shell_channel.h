// The shell channel pair: MvC2Svc carries lomacy's shell messages to the
// server, MvS2Cvc the server's to lomacy. Both are static channel plug-ins;
// the read side reassembles chunks into whole messages and hands them, one
// at a time and in arrival order, to its handler on the reader thread.
// The client context's connection events link the two sides, and its
// handler holds the X lock around each message.
#pragma once

#include <freerdp/freerdp.h>
#include <freerdp/svc.h>
#include <winpr/wtypes.h>

#include <cstddef>

struct ShellWriteContext;
typedef UINT (*ShellSendFn)(ShellWriteContext* context, BYTE* message);

struct ShellWriteContext {
    void* handle;  // the plug-in
    void* custom;  // lomacy's client context once linked
    ShellSendFn send;
    rdpContext* rdpcontext;
};

// Handles one whole host-order message on the reader thread.
typedef void (*ShellDispatchFn)(void* custom, const BYTE* message, size_t size);

struct ShellReadContext {
    void* handle;  // the plug-in
    void* custom;  // lomacy's client context once linked
    ShellDispatchFn dispatch;
    rdpContext* rdpcontext;
};

extern "C" {
BOOL VCAPITYPE MvC2Svc_VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                             PVOID initHandle);
BOOL VCAPITYPE MvS2Cvc_VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                             PVOID initHandle);
}

// Sends one host-order message; it is converted to network order in place,
// so the buffer must not be reused. 0 on success.
UINT shell_virtual_channel_write(ShellWriteContext* context, BYTE* message);
UINT shell_send_message_to_server(ShellWriteContext* context, BYTE* message);
// From the write channel's connected event to its disconnection.
bool shell_write_channel_is_open();

// Links a side to its owner (from the channel-connected event's interface),
// or unlinks it. Messages that arrive before the read side is linked are
// dropped: they are never handled without their owner.
void xf_shell_write_link(ShellWriteContext* context, void* custom);
void xf_shell_read_link(ShellReadContext* context, void* custom, ShellDispatchFn dispatch);
