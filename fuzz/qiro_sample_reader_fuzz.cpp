// The video sample reader over any body: the parts it gives lie within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qiro_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qiro_sample sample = {};
    if (!qiro_sample_read(data, static_cast<uint32_t>(size), &sample)) {
        return 0;
    }
    unsigned sum = 0;
    for (uint32_t i = 0; i < sample.first_length; ++i) {
        sum += sample.first[i];
    }
    for (uint32_t i = 0; i < sample.second_length; ++i) {
        sum += sample.second[i];
    }
    if (sample.first + sample.first_length > data + size ||
        (sample.second != nullptr && sample.second + sample.second_length > data + size)) {
        abort();
    }
    return static_cast<int>(sum & 0);
}
