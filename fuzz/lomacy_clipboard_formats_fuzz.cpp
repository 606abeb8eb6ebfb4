// The clipboard format list another client instance leaves on its window,
// read back for a raw transfer: what is read must write back as the bytes
// it was read from, and a refused list leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "LomacyFuzzSupport.h"
#include "xf_cliprdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = [] {
        fuzzsupport::PrepareProcess("lomacy-clipboard-formats-fuzz");
        lomacyfuzz::QuietLog();
        return true;
    }();
    (void)prepared;
    std::vector<xf_raw_format> formats;
    if (!xf_cliprdr_parse_server_format_list(data, size, &formats)) {
        if (!formats.empty()) {
            abort();
        }
        return 0;
    }
    const std::vector<BYTE> written = xf_cliprdr_serialize_server_format_list(formats);
    if (formats.size() > 255 || written.size() > size ||
        memcmp(written.data(), data, written.size()) != 0) {
        abort();
    }
    return 0;
}
