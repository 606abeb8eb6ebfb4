/*
 * Registers lomacy's four private static channels with FreeRDP and routes each channel's connect
 * and disconnect to the client context. xf_client_add_private_channels walks the table in order
 * until its all-null row. For each row it builds a one-argument ADDIN_ARGV, adds it to the
 * settings' static channel collection, looks the row up again by name and loads its entry point.
 * The connected and disconnected functions in the anonymous namespace are reached only through the
 * table. They link or unlink the shell read and write interfaces, the printer and USB redirection.
 */
#include "xf_private_channels.h"

#include <winpr/string.h>
#include <winpr/wlog.h>

#include <cstdlib>
#include <cstring>

#include "xf_client.h"
#include "xf_printer.h"
#include "xf_shell_channel.h"
#include "xf_usb.h"
#include "xf_window.h"

#define TAG "com.freerdp.client.x11"
#define CHANNELS_TAG "com.freerdp.client.channels"

namespace {

// Upper bound for strncmp in xf_private_channel_find. The table's names are far shorter, so a
// match still needs the whole name, terminating nul included, to be equal.
constexpr size_t kNameCompare = 260;

void xf_shell_read_connected(xf_context* xfc, void* pInterface) {
    auto* read = static_cast<ShellReadContext*>(pInterface);
    if (read == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    // The context is stored before linking, so the disconnect below can find it and unlink it.
    // Until xf_shell_read_link sets custom and dispatch, the reader thread drops incoming
    // messages.
    xfc->shellRead = read;
    xf_shell_read_link(read, xfc, xf_shell_dispatch);
}

void xf_shell_read_disconnected(xf_context* xfc, void*) {
    // Unlinking first means a message still in the reader's queue is dropped rather than handed to
    // this context.
    if (xfc->shellRead != nullptr) {
        xf_shell_read_link(xfc->shellRead, nullptr, nullptr);
        xfc->shellRead = nullptr;
    }
    // The windows it announced go with it.
    xf_x11_lock(xfc, __func__);
    // The clear runs under the X lock, the same lock the shell handler holds around each message.
    xf_rail_table_clear(xfc);
    xf_x11_unlock(xfc, __func__);
}

void xf_shell_write_connected(xf_context* xfc, void* pInterface) {
    auto* write = static_cast<ShellWriteContext*>(pInterface);
    if (write == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    xf_shell_link_writer(xfc, write);
}

void xf_shell_write_disconnected(xf_context* xfc, void* pInterface) {
    // pInterface is only checked; the writer link is cleared through the context itself.
    if (pInterface == nullptr) {
        WLog_ERR(CHANNELS_TAG, "invalid parameter");
        return;
    }
    xf_shell_link_writer(xfc, nullptr);
}

void xf_printer_connected(xf_context* xfc, void* pInterface) {
    // With VirtualPrinter at zero the channel is still loaded and connected, but nothing is
    // initialised for it. The disconnect below is gated the same way, so init and uninit stay
    // paired.
    if (xfc->VirtualPrinter != 0) {
        xf_printer_init(xfc, static_cast<PrinterContext*>(pInterface));
    }
}

void xf_printer_disconnected(xf_context* xfc, void* pInterface) {
    if (xfc->VirtualPrinter != 0) {
        xf_printer_uninit(xfc, static_cast<PrinterContext*>(pInterface));
    }
}

void xf_usb_connected(xf_context* xfc, void* pInterface) {
    xf_usb_redir_connect(xfc, static_cast<UsbChannelContext*>(pInterface));
}

void xf_usb_disconnected(xf_context*, void*) {
    xf_usb_redir_disconnect();
}

}  // namespace

// Row order is load order. The all-null last row is the sentinel both loops stop on.
const xf_private_channel xf_private_channel_table[] = {
    {"MvS2Cvc", "VirtualChannelEntryEx", MvS2Cvc_VirtualChannelEntryEx, xf_shell_read_connected,
     xf_shell_read_disconnected},
    {"MvC2Svc", "VirtualChannelEntryEx", MvC2Svc_VirtualChannelEntryEx, xf_shell_write_connected,
     xf_shell_write_disconnected},
    {"MvPrS2C", "VirtualChannelEntryEx", MvPrS2C_VirtualChannelEntryEx, xf_printer_connected,
     xf_printer_disconnected},
    {"MvDUSB", "VirtualChannelEntryEx", MvDUSB_VirtualChannelEntryEx, xf_usb_connected,
     xf_usb_disconnected},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Linear scan that returns null for a name not in the table. name must not be null, because it
// goes straight to strncmp.
const xf_private_channel* xf_private_channel_find(const char* name) {
    for (const xf_private_channel* row = xf_private_channel_table; row->name != nullptr; row++) {
        if (strncmp(row->name, name, kNameCompare) == 0) {
            return row;
        }
    }
    return nullptr;
}

bool xf_client_add_static_channel_internal(rdpChannels* channels, rdpSettings* settings,
                                           char** params) {
    ADDIN_ARGV* args = nullptr;
    if (params != nullptr && params[0] != nullptr) {
        // The argument list holds a single strdup'd copy of params[0]. argc becomes 1 only if
        // every allocation succeeded, so the check below catches any of the three failures.
        args = static_cast<ADDIN_ARGV*>(calloc(1, sizeof(ADDIN_ARGV)));
        if (args != nullptr) {
            args->argv = static_cast<char**>(calloc(1, sizeof(char*)));
            if (args->argv != nullptr) {
                args->argv[0] = _strdup(params[0]);
                args->argc = args->argv[0] != nullptr ? 1 : 0;
            }
        }
    }
    // argv[0] is not freed on this path, because argc != 1 means the strdup failed or argv was
    // never allocated.
    if (args == nullptr || args->argc != 1) {
        WLog_ERR(TAG, "xf_client_generate_args failed");
        if (args != nullptr) {
            free(args->argv);
            free(args);
        }
        return false;
    }
    // The collection did not take the arguments, so all three allocations are freed here.
    if (!freerdp_static_channel_collection_add(settings, args)) {
        WLog_ERR(TAG, "freerdp_static_channel_collection_add failed");
        free(args->argv[0]);
        free(args->argv);
        free(args);
        return false;
    }
    // From here the settings own the arguments.
    const xf_private_channel* row = xf_private_channel_find(params[0]);
    // After a successful add, later failures only return false; the arguments stay with the
    // settings.
    if (row == nullptr || row->entry == nullptr) {
        WLog_ERR(TAG, "xf_load_channel_entry failed");
        return false;
    }
    // Any nonzero result from the load counts as failure.
    if (freerdp_channels_client_load_ex(channels, settings, row->entry, args) != 0) {
        WLog_ERR(TAG, "freerdp_channels_client_load_ex failed");
        return false;
    }
    WLog_INFO(TAG, "loading channel %s", params[0]);
    return true;
}

// Stops at the first failing row. Rows already added stay in the settings.
bool xf_client_add_private_channels(rdpChannels* channels, rdpSettings* settings) {
    for (const xf_private_channel* row = xf_private_channel_table; row->name != nullptr; row++) {
        // A one-element, null-terminated list; only params[0] is read and it is copied, so the
        // const_cast name is never written.
        char* params[] = {const_cast<char*>(row->name), nullptr};
        if (!xf_client_add_static_channel_internal(channels, settings, params)) {
            return false;
        }
    }
    return true;
}
