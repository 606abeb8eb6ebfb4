#include "xf_channels.h"

#include <freerdp/client/rdpei.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/client/geometry.h>
#include <freerdp/client/video.h>
#include <freerdp/gdi/gfx.h>
#include <winpr/string.h>
#include <winpr/wlog.h>

// The stock header declares these without C linkage.
extern "C" {
#include <freerdp/gdi/video.h>
}

#include <cstdlib>
#include <cstring>

#include "xf_client.h"
#include "xf_printer.h"
#include "xf_shell_channel.h"
#include "xf_surface.h"
#include "xf_usb.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11"
#define CHANNELS_TAG "com.freerdp.client.channels"

namespace {

constexpr size_t kNameCompare = 260;

}  // namespace

const xf_private_channel xf_private_channel_table[] = {
    {"MvS2Cvc", "VirtualChannelEntryEx", MvS2Cvc_VirtualChannelEntryEx},
    {"MvC2Svc", "VirtualChannelEntryEx", MvC2Svc_VirtualChannelEntryEx},
    {"MvPrS2C", "VirtualChannelEntryEx", MvPrS2C_VirtualChannelEntryEx},
    {"MvDUSB", "VirtualChannelEntryEx", MvDUSB_VirtualChannelEntryEx},
    {nullptr, nullptr, nullptr},
};

bool xf_client_add_static_channel_internal(rdpChannels* channels, rdpSettings* settings,
                                           char** params) {
    ADDIN_ARGV* args = nullptr;
    if (params != nullptr && params[0] != nullptr) {
        args = static_cast<ADDIN_ARGV*>(calloc(1, sizeof(ADDIN_ARGV)));
        if (args != nullptr) {
            args->argv = static_cast<char**>(calloc(1, sizeof(char*)));
            if (args->argv != nullptr) {
                args->argv[0] = _strdup(params[0]);
                args->argc = args->argv[0] != nullptr ? 1 : 0;
            }
        }
    }
    if (args == nullptr || args->argc != 1) {
        WLog_ERR(TAG, "xf_client_generate_args failed");
        if (args != nullptr) {
            free(args->argv);
            free(args);
        }
        return false;
    }
    if (!freerdp_static_channel_collection_add(settings, args)) {
        WLog_ERR(TAG, "freerdp_static_channel_collection_add failed");
        free(args->argv[0]);
        free(args->argv);
        free(args);
        return false;
    }
    // From here the settings own the arguments.
    const xf_private_channel* row = xf_private_channel_table;
    while (row->name != nullptr && strncmp(row->name, params[0], kNameCompare) != 0) {
        row++;
    }
    if (row->name == nullptr || row->entry == nullptr) {
        WLog_ERR(TAG, "xf_load_channel_entry failed");
        return false;
    }
    if (freerdp_channels_client_load_ex(channels, settings, row->entry, args) != 0) {
        WLog_ERR(TAG, "freerdp_channels_client_load_ex failed");
        return false;
    }
    WLog_INFO(TAG, "loading channel %s", params[0]);
    return true;
}

bool xf_client_add_private_channels(rdpChannels* channels, rdpSettings* settings) {
    for (const xf_private_channel* row = xf_private_channel_table; row->name != nullptr; row++) {
        char* params[] = {const_cast<char*>(row->name), nullptr};
        if (!xf_client_add_static_channel_internal(channels, settings, params)) {
            return false;
        }
    }
    return true;
}

void xf_OnChannelConnectedEventHandler(void* context, ChannelConnectedEventArgs* e) {
    auto* xfc = static_cast<xf_context*>(context);
    if (xfc == nullptr || e == nullptr || e->name == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    rdpGdi* gdi = xfc->common.context.gdi;
    const char* name = e->name;
    if (strcmp(name, RDPEI_DVC_CHANNEL_NAME) == 0) {
        xfc->rdpei = static_cast<RdpeiClientContext*>(e->pInterface);
    } else if (strcmp(name, RDPGFX_DVC_CHANNEL_NAME) == 0) {
        xf_gfx_pipeline_init(xfc, static_cast<RdpgfxClientContext*>(e->pInterface));
    } else if (strcmp(name, GEOMETRY_DVC_CHANNEL_NAME) == 0) {
        gdi_video_geometry_init(gdi, static_cast<GeometryClientContext*>(e->pInterface));
    } else if (strcmp(name, VIDEO_CONTROL_DVC_CHANNEL_NAME) == 0) {
        xf_video_presentation_init(xfc, static_cast<VideoClientContext*>(e->pInterface));
    } else if (strcmp(name, VIDEO_DATA_DVC_CHANNEL_NAME) == 0) {
        gdi_video_data_init(gdi, static_cast<VideoClientContext*>(e->pInterface));
    } else if (strcmp(name, ENCOMSP_SVC_CHANNEL_NAME) == 0) {
        xf_multiparty_link(xfc, static_cast<EncomspClientContext*>(e->pInterface));
    } else if (strcmp(name, "MvS2Cvc") == 0) {
        auto* read = static_cast<ShellReadContext*>(e->pInterface);
        if (read == nullptr) {
            WLog_ERR(CHANNELS_TAG, "invalid parameter");
            return;
        }
        xfc->shellRead = read;
        xf_shell_read_link(read, xfc, xf_shell_dispatch);
    } else if (strcmp(name, "MvC2Svc") == 0) {
        auto* write = static_cast<ShellWriteContext*>(e->pInterface);
        if (write == nullptr) {
            WLog_ERR(CHANNELS_TAG, "invalid parameter");
            return;
        }
        xf_shell_link_writer(xfc, write);
    } else if (strcmp(name, "MvPrS2C") == 0) {
        if (xfc->VirtualPrinter != 0) {
            xf_printer_init(xfc, static_cast<PrinterContext*>(e->pInterface));
        }
    } else if (strcmp(name, "MvDUSB") == 0) {
        xf_usb_redir_connect(xfc, static_cast<UsbChannelContext*>(e->pInterface));
    }
    // The clipboard and display-control channels wait for their parts of the client.
}

void xf_OnChannelDisconnectedEventHandler(void* context, ChannelDisconnectedEventArgs* e) {
    auto* xfc = static_cast<xf_context*>(context);
    if (xfc == nullptr || e == nullptr || e->name == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    rdpGdi* gdi = xfc->common.context.gdi;
    const char* name = e->name;
    if (strcmp(name, RDPEI_DVC_CHANNEL_NAME) == 0) {
        xfc->rdpei = nullptr;
    } else if (strcmp(name, RDPGFX_DVC_CHANNEL_NAME) == 0) {
        xf_gfx_pipeline_uninit(xfc, static_cast<RdpgfxClientContext*>(e->pInterface));
    } else if (strcmp(name, GEOMETRY_DVC_CHANNEL_NAME) == 0) {
        gdi_video_geometry_uninit(gdi, static_cast<GeometryClientContext*>(e->pInterface));
    } else if (strcmp(name, VIDEO_CONTROL_DVC_CHANNEL_NAME) == 0) {
        xf_video_presentation_uninit(xfc, static_cast<VideoClientContext*>(e->pInterface));
    } else if (strcmp(name, VIDEO_DATA_DVC_CHANNEL_NAME) == 0) {
        gdi_video_data_uninit(gdi, static_cast<VideoClientContext*>(e->pInterface));
    } else if (strcmp(name, ENCOMSP_SVC_CHANNEL_NAME) == 0) {
        xf_multiparty_unlink(xfc, static_cast<EncomspClientContext*>(e->pInterface));
    } else if (strcmp(name, "MvS2Cvc") == 0) {
        if (xfc->shellRead != nullptr) {
            xf_shell_read_link(xfc->shellRead, nullptr, nullptr);
            xfc->shellRead = nullptr;
        }
        // The windows it announced go with it.
        xf_x11_lock(xfc, __func__);
        xf_rail_table_clear(xfc);
        xf_x11_unlock(xfc, __func__);
    } else if (strcmp(name, "MvC2Svc") == 0) {
        if (e->pInterface == nullptr) {
            WLog_ERR(CHANNELS_TAG, "invalid parameter");
            return;
        }
        xf_shell_link_writer(xfc, nullptr);
    } else if (strcmp(name, "MvPrS2C") == 0) {
        if (xfc->VirtualPrinter != 0) {
            xf_printer_uninit(xfc, static_cast<PrinterContext*>(e->pInterface));
        }
    } else if (strcmp(name, "MvDUSB") == 0) {
        xf_usb_redir_disconnect();
    }
}
