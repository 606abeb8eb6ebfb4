/*
 * Receives print jobs as files on the MvPrS2C channel and prints them with CUPS. Whole messages
 * from the channel reader arrive on the reader's thread in PrinterOrderRecv, which converts them
 * from network order and drives the plug-in's single PrinterJob. A begin message opens a CUPS
 * temporary file, data messages append to it under a size cap, and an end message picks the
 * printer, submits the file and resets the job, which deletes the file. The entry function builds
 * the plug-in record, which is freed on the terminated event or after a failed registration. The
 * shell-channel handlers at the end answer settings requests and job announcements on the shell
 * write channel.
 */
#include "xf_printer.h"

#include <cups/cups.h>
#include <freerdp/channels/channels.h>
#include <unistd.h>
#include <winpr/collections.h>
#include <winpr/wlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "xf_client.h"
#include "xf_requests.h"
#include "xf_shell_channel.h"
#include "xf_channel_reader.h"
#include "xf_shell_msg.h"

#define TAG "com.freerdp.client.printer"

namespace {

constexpr UINT32 kChannelOptions =
    CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP | CHANNEL_OPTION_COMPRESS_RDP;
// The fixed part of a file-begin body: HandleFileBegin reads up to offset 22 plus 2 bytes, which
// is 24.
constexpr size_t kFileBeginBody = 24;
// A file-end body must reach the state field at offsets 4 to 8.
constexpr size_t kFileEndBody = 8;
// The only state in which FinishJob submits a job; any other state discards the file.
constexpr UINT32 kJobComplete = 5;
constexpr unsigned kBubbleNoPrinter = 1;

// Atomic because the setter may run on a different thread from the reader, which checks the cap on
// every data message.
std::atomic<uint64_t> g_maxJobBytes{kDefaultMaxPrintJobBytes};

// The job in progress. Begin, data and end messages all act on this one instance, so jobs are
// handled one after another.
struct PrinterJob {
    INT32 localJobId = -1;
    cups_file_t* file = nullptr;
    std::string fileName;
    INT32 copies = 1;
    uint64_t written = 0;

    // Returns the job to its starting state, closing and deleting any temporary file. An empty
    // name means no file was made, so calling this on an unused job changes only the counters.
    void Reset() {
        copies = 1;
        localJobId = -1;
        written = 0;
        if (file != nullptr) {
            cupsFileClose(file);
            file = nullptr;
        }
        if (!fileName.empty()) {
            unlink(fileName.c_str());
            fileName.clear();
        }
    }
};

struct PrinterPlugin {
    ReceivingChannel channel;  // first: FreeRDP hands it back as the user parameter
    PrinterContext* context;
    // Made with new and deleted in FreePlugin, unlike the calloc'd record that holds it.
    PrinterJob* job;
};

const ChannelReaderTexts kTexts = {
    TAG,
    "printer_channel",
    "printer_virtual_channel_event_data_received: read error",
    "printer_virtual_channel_open_event_ex reported an error",
    "printer_virtual_channel_client_thread reported an error",
    "printer_virtual_channel_init_event_ex reported an error",
    "printer_virtual_channel_event_disconnected failed with error %u!",
    CHANNEL_RC_NO_MEMORY,
};

// The printer of this job: the only destination, or the default one.
void GetDefaultPrinter(PrinterContext* context) {
    // The previous job's name is freed first, so printerName ends up either as this call's choice
    // or as null.
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests(&dests);
    free(context->printerName);
    context->printerName = nullptr;
    WLog_DBG(TAG, "Number of Printers = %d", count);
    if (count <= 0) {
        send_tray_bubble_msg(kBubbleNoPrinter);
        WLog_WARN(TAG, "No printer");
    } else if (count == 1) {
        context->printerName = strdup(dests[0].name);
    } else {
        const char* chosen = nullptr;
        for (int i = 0; i < count; i++) {
            WLog_DBG(TAG, "Printer %d, Name = %s, Is Default = %d", i, dests[i].name,
                     dests[i].is_default);
            // Only base destinations count, not named instances. When several claim to be the
            // default, the last one wins; for example, with A as default and A/draft, A is chosen.
            if (dests[i].instance == nullptr && dests[i].is_default) {
                chosen = dests[i].name;
            }
        }
        if (chosen != nullptr) {
            context->printerName = strdup(chosen);
        } else {
            send_tray_bubble_msg(kBubbleNoPrinter);
            WLog_WARN(TAG, "No default printer");
        }
    }
    // The chosen name was duplicated with strdup, so it outlives the freed list.
    cupsFreeDests(count, dests);
}

// A begin that arrives while a file is open drops that file, including its temporary copy, and
// starts over.
void HandleFileBegin(PrinterJob* job, const BYTE* body) {
    if (job->file != nullptr) {
        WLog_WARN(TAG, "Print file begin, cupsfile should be NULL!");
        job->Reset();
    }
    UINT32 jobId = 0;
    UINT32 fileSize = 0;
    INT16 copies = 0;
    // PrinterOrderRecv has already checked that the body holds at least 24 bytes. fileSize is only
    // logged; the size cap does not depend on it.
    memcpy(&jobId, body, 4);
    memcpy(&fileSize, body + 8, 4);
    memcpy(&copies, body + 22, 2);
    WLog_INFO(TAG, "dwRemoteAppJobId=%d dwFileSize=%d dmCopies=%d", static_cast<int>(jobId),
              static_cast<int>(fileSize), copies);
    // Widening INT16 to INT32 keeps a negative count negative, and FinishJob refuses it.
    job->copies = copies;
    char path[256] = {0};
    // cupsTempFd writes the file's path into path; Reset later unlinks that path.
    const int fd = cupsTempFd(path, sizeof path);
    if (fd < 0) {
        WLog_ERR(TAG, "cupsTempFd failed!");
        WLog_ERR(TAG, "handle_print_file_begin failed!");
        return;
    }
    job->fileName = path;
    // Opened in append mode on the new descriptor. If this fails, the descriptor is closed here
    // because no cups_file_t owns it, and Reset deletes the empty file.
    job->file = cupsFileOpenFd(fd, "a");
    if (job->file == nullptr) {
        WLog_ERR(TAG, "cupsFileOpenFd failed!");
        close(fd);
        job->Reset();
        WLog_ERR(TAG, "handle_print_file_begin failed!");
    }
}

// length is the header's length, which PrinterOrderRecv has checked lies within the message. Data
// that arrives without a begin is dropped.
void HandleFileData(PrinterJob* job, const BYTE* body, UINT32 length) {
    if (job->file == nullptr) {
        WLog_ERR(TAG, "cupsfile is NULL!");
        WLog_ERR(TAG, "handle_print_file_data failed!");
        return;
    }
    // A file without end must not fill the disk.
    if (length > g_maxJobBytes.load() - job->written) {
        // Comparing against the cap minus written avoids adding length to written. For example,
        // with a 512 MiB cap and 512 MiB minus 10 bytes written, a length of 11 is refused, and
        // the whole job is dropped, not just this piece.
        WLog_ERR(TAG, "print file of more than %llu bytes refused",
                 static_cast<unsigned long long>(g_maxJobBytes.load()));
        job->Reset();
        WLog_ERR(TAG, "handle_print_file_data failed!");
        return;
    }
    const ssize_t written = cupsFileWrite(job->file, reinterpret_cast<const char*>(body), length);
    // A short write counts as a failure and drops the job.
    if (written < 0 || static_cast<UINT32>(written) != length) {
        job->Reset();
        WLog_ERR(TAG, "cupsFileWrite failed!");
        WLog_ERR(TAG, "handle_print_file_data failed!");
        return;
    }
    job->written += length;
    WLog_DBG(TAG, "Got data %d, current offset %d", static_cast<int>(length),
             static_cast<int>(cupsFileTell(job->file)));
}

// Returns false without printing when the printer or file is missing, the state is not complete,
// or the copy count is outside 0 to kMaxPrintCopies. The caller resets the job in every case.
bool FinishJob(PrinterContext* context, PrinterJob* job, UINT32 state) {
    if (context->printerName == nullptr || job->file == nullptr) {
        WLog_ERR(TAG, "cupsfile is NULL or printer is invalid!");
        return false;
    }
    // Closing flushes buffered data before CUPS reads the file, and it happens on every path past
    // the first check.
    cupsFileClose(job->file);
    job->file = nullptr;
    if (state != kJobComplete) {
        WLog_ERR(TAG, "Invalid Job State %d", static_cast<int>(state));
        return false;
    }
    if (job->copies < 0 || job->copies > kMaxPrintCopies) {
        WLog_ERR(TAG, "print job of %d copies refused", job->copies);
        return false;
    }
    int optionCount = 0;
    cups_option_t* options = nullptr;
    // One or zero copies add no option, leaving the count to the printer; a count of 3 becomes
    // copies=3.
    if (job->copies >= 2) {
        optionCount =
            cupsAddOption("copies", std::to_string(job->copies).c_str(), optionCount, &options);
    }
    // The temporary file's path also serves as the job title.
    const int id = cupsPrintFile(context->printerName, job->fileName.c_str(), job->fileName.c_str(),
                                 optionCount, options);
    cupsFreeOptions(optionCount, options);
    if (id <= 0) {
        WLog_ERR(TAG, "cupsPrintFile failed!");
        return false;
    }
    job->localJobId = id;
    WLog_INFO(TAG, "Local printer job id %d filename %s printer %s", id, job->fileName.c_str(),
              context->printerName);
    return true;
}

// The printer is looked up at every end message, so the destinations as they stand at that moment
// decide where this job goes.
void HandleFileEnd(PrinterContext* context, PrinterJob* job, const BYTE* body) {
    GetDefaultPrinter(context);
    UINT32 state = 0;
    memcpy(&state, body + 4, 4);
    if (!FinishJob(context, job, state)) {
        WLog_ERR(TAG, "handle_print_file_end failed!");
    }
    // Runs after success and after failure, so the temporary file is deleted either way.
    job->Reset();
}

// One whole message in network order; the header's length and the fixed
// bodies are checked against what arrived before anything is read.
void PrinterOrderRecv(PrinterPlugin* plugin, std::vector<BYTE>* message) {
    if (RdpMsg_NetworkToHost(message->data(), message->size()) == nullptr) {
        WLog_ERR(TAG, "printer message of %zu bytes dropped: its length reaches beyond it",
                 message->size());
        return;
    }
    CMSG_HEADER header;
    // The header is copied out with memcpy, so the message buffer needs no alignment; the body
    // begins right after the header.
    memcpy(&header, message->data(), sizeof header);
    const BYTE* body = message->data() + kShellHeaderSize;
    switch (header.type) {
        // Shell-channel types that arrive here are only logged.
        case CMT_PRINT_JOB_ADD:
        case CMT_PRINT_JOB_STATECHANGE:
        case CMT_PRINT_SETOPTION:
            WLog_ERR(TAG, "message type %#X should be handled in shell virtual channel!",
                     header.type);
            break;
        case CMT_PRINT_FILE_BEGIN:
            if (header.length < kFileBeginBody) {
                WLog_ERR(TAG, "print file begin of %u bytes dropped", header.length);
                break;
            }
            HandleFileBegin(plugin->job, body);
            break;
        case CMT_PRINT_FILE_DATA:
            // There is no minimum length: a data message with an empty body appends nothing.
            HandleFileData(plugin->job, body, header.length);
            break;
        case CMT_PRINT_FILE_END:
            if (header.length < kFileEndBody) {
                WLog_ERR(TAG, "print file end of %u bytes dropped", header.length);
                break;
            }
            HandleFileEnd(plugin->context, plugin->job, body);
            break;
        default:
            WLog_ERR(TAG, "unknoww message type %#X", header.type);
            break;
    }
}

// Each chunk arrives here, not a whole message. Data goes to the reader only when the handle
// matches the open channel.
VOID VCAPITYPE OpenEvent(LPVOID userParam, DWORD openHandle, UINT event, LPVOID data,
                         UINT32 dataLength, UINT32 totalLength, UINT32 dataFlags) {
    auto* plugin = static_cast<PrinterPlugin*>(userParam);
    switch (event) {
        case CHANNEL_EVENT_DATA_RECEIVED:
            if (plugin == nullptr || openHandle != plugin->channel.openHandle || data == nullptr) {
                WLog_ERR(TAG, "error no match");
                return;
            }
            plugin->channel.reader->OnData(data, dataLength, totalLength, dataFlags);
            break;
        case CHANNEL_EVENT_WRITE_COMPLETE:
        case CHANNEL_EVENT_WRITE_CANCELLED:
            WLog_ERR(TAG, "no need write data");
            break;
        default:
            break;
    }
}

// Accepts a partly built plug-in: calloc leaves reader, context and job null, and each of these is
// either checked or deleted, and deleting null does nothing.
void FreePlugin(PrinterPlugin* plugin) {
    // The reader's thread ends before the job it writes to goes.
    delete plugin->channel.reader;
    if (plugin->context != nullptr) {
        // printerName comes from strdup and the context from calloc, so free releases both.
        free(plugin->context->printerName);
        free(plugin->context);
    }
    if (plugin->job != nullptr) {
        // Reset closes and deletes the temporary file of an unfinished job.
        plugin->job->Reset();
        delete plugin->job;
    }
    free(plugin);
}

VOID VCAPITYPE InitEvent(LPVOID userParam, LPVOID initHandle, UINT event, LPVOID, UINT) {
    auto* plugin = static_cast<PrinterPlugin*>(userParam);
    if (plugin == nullptr || initHandle != plugin->channel.initHandle) {
        WLog_ERR(TAG, "error no match");
        return;
    }
    // The handler captures the plug-in and runs on the reader's thread. A true result means the
    // terminated event has closed the channel, so the record is freed here.
    if (xf_channel_init_event(
            &plugin->channel, initHandle, event, OpenEvent,
            [plugin](std::vector<BYTE>& message) { PrinterOrderRecv(plugin, &message); })) {
        FreePlugin(plugin);
    }
}

}  // namespace

extern "C" BOOL VCAPITYPE MvPrS2C_VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entryPoints,
                                                        PVOID initHandle) {
    if (entryPoints == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return FALSE;
    }
    // calloc zeroes the record, which FreePlugin relies on when it is called after a partial
    // build.
    auto* plugin = static_cast<PrinterPlugin*>(calloc(1, sizeof(PrinterPlugin)));
    if (plugin == nullptr) {
        WLog_ERR(TAG, "calloc failed!");
        return FALSE;
    }
    // The job is made before registration because the handler writes to it as soon as messages
    // arrive.
    plugin->job = new (std::nothrow) PrinterJob();
    if (plugin->job == nullptr) {
        WLog_ERR(TAG, "calloc failed!");
        FreePlugin(plugin);
        return FALSE;
    }
    // On failure xf_channel_entry frees the plug-in itself, so nothing is freed here.
    return xf_channel_entry<PrinterPlugin, PrinterContext>(
        plugin, entryPoints, initHandle, "MvPrS2C", kChannelOptions, kTexts, InitEvent, FreePlugin);
}

void xf_printer_init(xf_context* xfc, PrinterContext* printer) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    if (printer == nullptr) {
        WLog_ERR(TAG, "invalid pointer");
        return;
    }
    printer->custom = xfc;
}

void xf_printer_uninit(xf_context* xfc, PrinterContext* printer) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid parameter");
        return;
    }
    if (printer != nullptr) {
        printer->custom = nullptr;
    }
}

void xf_printer_set_max_job_bytes(uint64_t bytes) {
    g_maxJobBytes = bytes;
}

namespace {

// A job-add body needs at least its 4-byte id; the name starts at offset 48.
constexpr size_t kJobAddIdEnd = 4;
constexpr size_t kJobAddNameAt = 48;

// Sends one host-order message on the shell write channel.
bool SendToShell(xf_context* xfc, UINT16 type, UINT32 hwnd, const std::vector<UINT16>& body) {
    std::vector<BYTE> message(kShellHeaderSize + body.size() * 2);
    CMSG_MakeHeader(message.data(), type, hwnd, static_cast<UINT32>(body.size() * 2));
    if (!body.empty()) {
        memcpy(message.data() + kShellHeaderSize, body.data(), body.size() * 2);
    }
    // Without a shell write channel nothing is sent and the call fails.
    if (xfc->shellWrite == nullptr ||
        shell_virtual_channel_write(xfc->shellWrite, message.data()) != 0) {
        WLog_ERR(TAG, "shell channel write failed");
        return false;
    }
    return true;
}

}  // namespace

int handle_print_setoption(xf_context* xfc, UINT32 hwnd) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "xfc is NULL!");
        return -1;
    }
    // The settings program is started from an argument vector and left to
    // run on its own: nothing waits for it, and no shell is involved.
    const char* program = xfc->osType == 1   ? "/usr/bin/dde-printer"
                          : xfc->osType == 2 ? "/usr/bin/system-config-printer"
                                             : nullptr;
    // An osType of 1 or 2 picks a settings program; any other value leaves program null and
    // started at 0.
    int result = -1;
    UINT16 started = 0;
    if (program == nullptr) {
        WLog_ERR(TAG, "Unknown OS type %d", xfc->osType);
    } else if (torvin::Runner().Spawn({program}, torvin::SpawnOptions()) < 0) {
        WLog_INFO(TAG, "cmd(%s) could not be started", program);
    } else {
        // started goes back to the server as the first word of the reply, telling it whether the
        // window opened.
        started = 1;
        result = 0;
    }
    if (started == 0) {
        WLog_WARN(TAG, "call printer config window failed!");
    }
    // A portrait A4 page, 297.0 by 210.0 mm, one copy.
    if (!SendToShell(xfc, CMT_PRINT_PAGEOPTION, hwnd, {started, 1, 9, 2970, 2100, 1})) {
        return -1;
    }
    // The reply is sent even when the program did not start, in which case the result is still -1;
    // it is also -1 when the reply itself fails.
    return result;
}

int handle_print_job_add(xf_context* xfc, const BYTE* body, UINT32 length) {
    if (xfc == nullptr || body == nullptr || length < kJobAddIdEnd) {
        WLog_ERR(TAG, "xfc or data is NULL!");
        return -1;
    }
    UINT32 jobId = 0;
    memcpy(&jobId, body, 4);
    // The name ends at its terminator or at the end of the body.
    std::string name;
    // For example, a 60-byte body gives a name of at most 12 bytes, or fewer if a zero byte comes
    // first.
    if (length > kJobAddNameAt) {
        const char* text = reinterpret_cast<const char*>(body + kJobAddNameAt);
        name.assign(text, strnlen(text, length - kJobAddNameAt));
    }
    WLog_INFO(TAG, "CMT_PRINT_JOB_ADD id=%d Name=%s", static_cast<int>(jobId), name.c_str());
    // The acknowledgement carries the job id in the hwnd field and has no body.
    return SendToShell(xfc, CMT_NEW_PRINTJOB_RECIEVED, jobId, {}) ? 0 : -1;
}

// Expects a header already in host order. Returns true whenever the type is one of the three
// printer types, whatever the outcome of handling it.
bool xf_printer_shell_message(xf_context* xfc, const BYTE* message, size_t size) {
    if (message == nullptr || size < kShellHeaderSize) {
        return false;
    }
    CMSG_HEADER header;
    memcpy(&header, message, sizeof header);
    // A settings request needs no body, so it is handled before the body length is worked out.
    if (header.type == CMT_PRINT_SETOPTION) {
        if (handle_print_setoption(xfc, header.hwnd) < 0) {
            WLog_ERR(TAG, "handle_print_setoption failed!");
        }
        return true;
    }
    // The body length is the smaller of the header's claim and the bytes actually present; for
    // example, a claim of 100 with 40 bytes after the header gives 40.
    const UINT32 length =
        static_cast<UINT32>(std::min<size_t>(header.length, size - kShellHeaderSize));
    if (header.type == CMT_PRINT_JOB_ADD) {
        if (handle_print_job_add(xfc, message + kShellHeaderSize, length) < 0) {
            WLog_ERR(TAG, "handle_print_job_add failed!");
        }
        return true;
    }
    if (header.type == CMT_PRINT_JOB_STATECHANGE) {
        // Only noted: the job prints when its file arrives on the printer channel.
        if (length < 8) {
            WLog_ERR(TAG, "print job state change of %u bytes refused",
                     static_cast<unsigned>(length));
            return true;
        }
        UINT32 jobId = 0;
        UINT32 state = 0;
        memcpy(&jobId, message + kShellHeaderSize, 4);
        memcpy(&state, message + kShellHeaderSize + 4, 4);
        WLog_INFO(TAG, "Print job id=%d state=%d", static_cast<int>(jobId),
                  static_cast<int>(state));
        return true;
    }
    return false;
}
