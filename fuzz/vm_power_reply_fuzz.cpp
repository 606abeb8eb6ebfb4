// The VDC's replies to the VM power and snapshot requests (the payload after
// the message head, any length), read by each of the four readers and turned
// into the JSON texts the hastor.sock methods hand out. No reader may look
// past what arrived, a text it takes must lie inside the reply, and every
// text must be JSON that parses back (the short ones within 511 characters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "VmPowerReplies.h"

namespace {

void Check(bool read, const SnapshotReply& reply, size_t size, const std::string& text,
           size_t limit) {
    if (!read) {
        return;
    }
    if (reply.text.size() > size || !fuzzsupport::ParsesAsObject(text) || text.size() > limit) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    // A copy of exactly the bytes that arrived, so that ASan sees any overread.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(bytes.data());
    int16_t power = 0;
    ReadVmPowerReply(payload, size, power);
    SnapshotReply list, restore, status;
    Check(ReadSnapshotListReply(payload, size, list), list, size, FormatSnapshotList(list),
          size * 6 + 64);
    Check(ReadSnapshotRestoreReply(payload, size, restore), restore, size,
          FormatSnapshotRestore(restore), 511);
    Check(ReadRestoreStatusReply(payload, size, status), status, size, FormatRestoreStatus(status),
          511);
    return 0;
}
