// lomacy's private static channels in one table: each row names the
// channel, its plug-in's entry, and what the client context does when the
// channel connects and disconnects. Pre-connect adds the rows in order; the
// context's connection events find the channel's row here.
#pragma once

#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/settings.h>

struct xf_context;

// Links the channel's published interface into the client context, or
// unlinks it.
typedef void (*xf_channel_event_fn)(xf_context* xfc, void* pInterface);

struct xf_private_channel {
    const char* name;
    const char* entryName;
    PVIRTUALCHANNELENTRYEX entry;
    xf_channel_event_fn connected;
    xf_channel_event_fn disconnected;
};

// The rows in order, ended by an all-empty row.
extern const xf_private_channel xf_private_channel_table[];

// The row of the channel named `name`, or null when it is not one of ours.
const xf_private_channel* xf_private_channel_find(const char* name);

// Adds the private channels in table order; false at the first failure.
bool xf_client_add_private_channels(rdpChannels* channels, rdpSettings* settings);
// Adds the one channel named params[0].
bool xf_client_add_static_channel_internal(rdpChannels* channels, rdpSettings* settings,
                                           char** params);
