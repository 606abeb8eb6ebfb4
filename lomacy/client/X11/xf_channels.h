// The channel connection events of the client context: each channel that
// connects is linked into the context, and unlinked as it disconnects, from
// one table of FreeRDP's channels here and lomacy's private channels' table
// (xf_private_channels.h).
#pragma once

#include <freerdp/event.h>

#include "xf_private_channels.h"

void xf_OnChannelConnectedEventHandler(void* context, ChannelConnectedEventArgs* e);
void xf_OnChannelDisconnectedEventHandler(void* context, ChannelDisconnectedEventArgs* e);
