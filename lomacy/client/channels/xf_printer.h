// The printer channel MvPrS2C: the server's shell agent sends each finished
// print job as a file; lomacy writes it piece by piece to a CUPS temporary
// file and prints it on the local default printer with the asked copies.
#pragma once

#include <freerdp/freerdp.h>
#include <freerdp/svc.h>
#include <winpr/wtypes.h>

#include <cstddef>
#include <cstdint>

struct xf_context;

struct PrinterContext {
    void* handle;       // the plug-in
    void* custom;       // lomacy's client context once linked
    char* printerName;  // the printer of the last job, owned
    rdpContext* rdpcontext;
};

extern "C" BOOL VCAPITYPE MvPrS2C_VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                                        PVOID initHandle);

// Links the channel and the client context, or unlinks them (the name of the
// last printer is freed). The link is the owner's record only: printing
// works without it.
void xf_printer_init(xf_context* xfc, PrinterContext* printer);
void xf_printer_uninit(xf_context* xfc, PrinterContext* printer);

// The two printer messages of the shell read channel, answered on the shell
// write channel: a request for the local printer settings (the settings
// program is started and fixed page options answered) and a new job's
// announcement (acknowledged). Negative on failure.
int handle_print_setoption(xf_context* xfc, UINT32 hwnd);
int handle_print_job_add(xf_context* xfc, const BYTE* body, UINT32 length);
// Hands a whole host-order shell message to the two above when it is one of
// theirs; false for any other message.
bool xf_printer_shell_message(xf_context* xfc, const BYTE* message, size_t size);

// Jobs asking for more copies than this, or for a negative count, are not
// printed.
constexpr int kMaxPrintCopies = 999;
// Files that grow beyond this are dropped; a setting for the tests.
constexpr uint64_t kDefaultMaxPrintJobBytes = 512ull * 1024 * 1024;
void xf_printer_set_max_job_bytes(uint64_t bytes);
