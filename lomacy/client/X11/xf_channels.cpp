/*
 * Routes FreeRDP's channel connected and disconnected events into the client context. The two
 * public handlers reject a null event and pass its name, interface and direction to
 * xf_channel_event_dispatch. That function looks the name up first in kStockChannels and then in
 * the private channels' table, and calls the matching link or unlink function with the channel's
 * interface. A channel found in neither table is ignored without a log.
 */
#include "xf_channels.h"

#include <freerdp/client/rdpei.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/client/geometry.h>
#include <freerdp/client/video.h>
#include <freerdp/gdi/gfx.h>
#include <winpr/wlog.h>

// The stock header declares these without C linkage.
extern "C" {
#include <freerdp/gdi/video.h>
}

#include <cstring>

#include "xf_client.h"
#include "xf_cliprdr.h"
#include "xf_disp.h"
#include "xf_surface.h"

#define CHANNELS_TAG "com.freerdp.client.channels"

namespace {

// FreeRDP's own channels that the client context links to.
struct xf_stock_channel {
    const char* name;
    xf_channel_event_fn connected;
    xf_channel_event_fn disconnected;
};

rdpGdi* xf_gdi(xf_context* xfc) {
    return xfc->common.context.gdi;
}

// Each row's connect function stores or initialises the client's side with the channel's
// interface, and its disconnect function undoes that. Lookups compare names exactly with strcmp,
// and the first matching row wins.
const xf_stock_channel kStockChannels[] = {
    {RDPEI_DVC_CHANNEL_NAME,
     [](xf_context* xfc, void* pInterface) {
         // The input channel's interface is only kept here; the disconnect row clears it again, so
         // a null rdpei means the channel is gone.
         xfc->rdpei = static_cast<RdpeiClientContext*>(pInterface);
     },
     [](xf_context* xfc, void*) { xfc->rdpei = nullptr; }},
    {RDPGFX_DVC_CHANNEL_NAME,
     [](xf_context* xfc, void* pInterface) {
         xf_gfx_pipeline_init(xfc, static_cast<RdpgfxClientContext*>(pInterface));
     },
     [](xf_context* xfc, void* pInterface) {
         xf_gfx_pipeline_uninit(xfc, static_cast<RdpgfxClientContext*>(pInterface));
     }},
    {GEOMETRY_DVC_CHANNEL_NAME,
     [](xf_context* xfc, void* pInterface) {
         gdi_video_geometry_init(xf_gdi(xfc), static_cast<GeometryClientContext*>(pInterface));
     },
     [](xf_context* xfc, void* pInterface) {
         gdi_video_geometry_uninit(xf_gdi(xfc), static_cast<GeometryClientContext*>(pInterface));
     }},
    {VIDEO_CONTROL_DVC_CHANNEL_NAME,
     [](xf_context* xfc, void* pInterface) {
         xf_video_presentation_init(xfc, static_cast<VideoClientContext*>(pInterface));
     },
     [](xf_context* xfc, void* pInterface) {
         xf_video_presentation_uninit(xfc, static_cast<VideoClientContext*>(pInterface));
     }},
    {VIDEO_DATA_DVC_CHANNEL_NAME,
     [](xf_context* xfc, void* pInterface) {
         gdi_video_data_init(xf_gdi(xfc), static_cast<VideoClientContext*>(pInterface));
     },
     [](xf_context* xfc, void* pInterface) {
         gdi_video_data_uninit(xf_gdi(xfc), static_cast<VideoClientContext*>(pInterface));
     }},
    {ENCOMSP_SVC_CHANNEL_NAME,
     [](xf_context* xfc, void* pInterface) {
         xf_multiparty_link(xfc, static_cast<EncomspClientContext*>(pInterface));
     },
     [](xf_context* xfc, void* pInterface) {
         xf_multiparty_unlink(xfc, static_cast<EncomspClientContext*>(pInterface));
     }},
    {DISP_DVC_CHANNEL_NAME,
     [](xf_context* xfc, void* pInterface) {
         // Display control is linked only when the record made in xf_post_connect, the interface
         // and the settings all exist; otherwise the event is dropped.
         if (xfc->dispContext != nullptr && pInterface != nullptr &&
             xfc->common.context.settings != nullptr) {
             xf_disp_init(xfc->dispContext, static_cast<DispClientContext*>(pInterface));
         }
     },
     [](xf_context* xfc, void* pInterface) {
         if (xfc->dispContext != nullptr && pInterface != nullptr) {
             xf_disp_uninit(xfc->dispContext, static_cast<DispClientContext*>(pInterface));
         }
     }},
    {CLIPRDR_SVC_CHANNEL_NAME,
     [](xf_context* xfc, void* pInterface) {
         xf_cliprdr_init(xfc, static_cast<CliprdrClientContext*>(pInterface));
     },
     [](xf_context* xfc, void* pInterface) {
         xf_cliprdr_uninit(xfc, static_cast<CliprdrClientContext*>(pInterface));
     }},
};

// What the client does as the channel named `name` connects (or
// disconnects): FreeRDP's channels first, then lomacy's own; null for a
// channel the client does not link.
xf_channel_event_fn xf_channel_event(const char* name, bool connected) {
    // For example, the graphics pipeline's name matches the second row, so connected=true yields
    // the lambda calling xf_gfx_pipeline_init. A name absent from this table falls through to the
    // private table.
    for (const xf_stock_channel& row : kStockChannels) {
        if (strcmp(name, row.name) == 0) {
            return connected ? row.connected : row.disconnected;
        }
    }
    const xf_private_channel* row = xf_private_channel_find(name);
    if (row == nullptr) {
        return nullptr;
    }
    return connected ? row->connected : row->disconnected;
}

void xf_channel_event_dispatch(void* context, const char* name, void* pInterface, bool connected) {
    auto* xfc = static_cast<xf_context*>(context);
    // A null context or name is logged and nothing is called; a null pInterface is passed on
    // unchanged for the row to handle.
    if (xfc == nullptr || name == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    xf_channel_event_fn event = xf_channel_event(name, connected);
    if (event != nullptr) {
        event(xfc, pInterface);
    }
}

}  // namespace

void xf_OnChannelConnectedEventHandler(void* context, ChannelConnectedEventArgs* e) {
    if (e == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    xf_channel_event_dispatch(context, e->name, e->pInterface, true);
}

void xf_OnChannelDisconnectedEventHandler(void* context, ChannelDisconnectedEventArgs* e) {
    if (e == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    xf_channel_event_dispatch(context, e->name, e->pInterface, false);
}
