// A network-status day file as the terminal manager's history query reads
// it: eight bytes of window (start, end), then the file's bytes. Only a file
// of whole records within the size limit is filtered, and the filter never
// reads past the records it was given.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nadrel/NetRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (size < 8) {
        return 0;
    }
    _NetStatusFilter window;
    memcpy(&window.start, data, 4);
    memcpy(&window.end, data + 4, 4);
    const uint8_t* file = data + 8;
    const size_t length = size - 8;
    if (!NetRecord::IsValidDayFileSize(length)) {
        return 0;
    }
    // An exact copy, so that a read past the records is seen by the sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    memcpy(copy.get(), file, length);
    NetRecord::FilterLogData(sink, copy.get(),
                             static_cast<uint32_t>(length / NetRecord::kRecordSize), window);
    return 0;
}
