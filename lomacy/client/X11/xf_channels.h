// lomacy's private static channels and the connection events of every
// channel: the private channels are added to the session in pre-connect
// from one table, and the connected and disconnected events link each
// channel into the client context or unlink it.
#pragma once

#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/event.h>
#include <freerdp/settings.h>

struct xf_private_channel {
    const char* name;
    const char* entryName;
    PVIRTUALCHANNELENTRYEX entry;
};

// The rows in order, ended by an all-empty row.
extern const xf_private_channel xf_private_channel_table[];

// Adds the private channels in table order; false at the first failure.
bool xf_client_add_private_channels(rdpChannels* channels, rdpSettings* settings);
// Adds the one channel named params[0].
bool xf_client_add_static_channel_internal(rdpChannels* channels, rdpSettings* settings,
                                           char** params);

void xf_OnChannelConnectedEventHandler(void* context, ChannelConnectedEventArgs* e);
void xf_OnChannelDisconnectedEventHandler(void* context, ChannelDisconnectedEventArgs* e);
