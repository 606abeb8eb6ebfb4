// Reads arbitrary bytes as the graphics plug-in's flag file and looks up keys
// chosen by the input: a value never overruns its buffer, stays terminated,
// and its reported length bounds what was copied. The first lookup goes
// through the file; the others read the same bytes from memory, so that the
// file is read once per input rather than once per lookup.
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qiro_conf_file.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

// The file's stream and its buffer are new blocks for every input: 16 MiB of
// quarantine still holds those of thousands of inputs, where the default 256
// MiB makes each land on a page not touched for seconds.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("qiro_flag_file_fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || size > kMaxInput || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    // The first bytes pick the section and key; short names, so that the
    // input's own lines can match them.
    std::string section(reinterpret_cast<const char*>(data), size < 3 ? size : 3);
    std::string key(reinterpret_cast<const char*>(data) + section.size(),
                    size - section.size() < 2 ? size - section.size() : 2);
    section = section.c_str();
    key = key.c_str();
    const char* sections[] = {"log_level", "qiro_frame_rate", section.c_str()};
    const char* keys[] = {"log_level_flag", "frame_rate", key.c_str(), ""};
    // Each section and key is looked up once, with a value buffer of one of
    // four sizes; the last byte turns which size goes with which lookup, so
    // that every input tries each size three times.
    const int capacities[] = {1, 2, 16, 1024};
    const size_t turn = size > 0 ? data[size - 1] : 0;
    size_t lookup = 0;
    // fmemopen refuses an empty buffer: an empty input is read as a file each time.
    FILE* memory = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "r") : nullptr;
    // A buffer of the stream's own would be allocated again at every rewind.
    static char buffer[BUFSIZ];
    if (memory != nullptr) {
        setvbuf(memory, buffer, _IOFBF, sizeof(buffer));
    }
    bool first = true;
    for (const char* s : sections) {
        for (const char* k : keys) {
            const int capacity = capacities[(turn + lookup++) % 4];
            char value[1024 + 8];
            memset(value, 0x5a, sizeof(value));
            int length = 0;
            if (first || memory == nullptr) {
                length = config_file_get(path.c_str(), s, k, value, capacity);
                first = false;
            } else {
                rewind(memory);
                length = config_stream_get(memory, s, k, value, capacity);
            }
            Check(length >= 0 && length <= 1023);
            size_t copied = strnlen(value, sizeof(value));
            Check(copied < static_cast<size_t>(capacity));
            Check(copied == (static_cast<size_t>(length) < static_cast<size_t>(capacity)
                                 ? static_cast<size_t>(length)
                                 : static_cast<size_t>(capacity - 1)));
            Check(static_cast<unsigned char>(value[capacity]) == 0x5a);
        }
    }
    if (memory != nullptr) {
        fclose(memory);
    }
    return 0;
}
