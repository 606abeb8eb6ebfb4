// The printer channel's messages from the server, through the plug-in as
// FreeRDP's channel layer drives it: the first byte picks how the rest is
// cut into chunks and whether their total is announced right. The whole
// messages are handled as each arrives, on the fuzzing thread: a reader
// thread started and joined per input cost most of each run.
#include <freerdp/svc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FakeChannelHost.h"
#include "FuzzSupport.h"
#include "LomacyFuzzSupport.h"
#include "xf_channel_reader.h"
#include "xf_printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        fuzzsupport::PrepareProcess("lomacy-printer-channel-fuzz");
        lomacyfuzz::QuietLog();
        // No job may fill the disk however the input runs.
        xf_printer_set_max_job_bytes(1 << 20);
        xf_channel_readers_handle_inline(true);
        return true;
    }();
    (void)prepared;
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t pieces = 1 + mode % 3;
    const UINT32 total = static_cast<UINT32>(message.size()) + ((mode & 0x80) != 0 ? 1 : 0);
    lomacytest::FakeChannelHost host;
    if (host.Connect(MvPrS2C_VirtualChannelEntryEx) == nullptr) {
        return 0;
    }
    const size_t step = message.size() / pieces + 1;
    for (size_t at = 0, n = 0; n < pieces; n++, at += step) {
        const std::string chunk = at < message.size() ? message.substr(at, step) : std::string();
        UINT32 flags = 0;
        flags |= n == 0 ? CHANNEL_FLAG_FIRST : 0;
        flags |= n + 1 == pieces ? CHANNEL_FLAG_LAST : 0;
        host.Chunk(chunk, total, flags);
    }
    return 0;
}
