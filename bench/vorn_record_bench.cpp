// Throughput of libvorn's records: records of 65488 bytes written to an
// in-memory transport, and the same records read back, for each cipher mode.
// Prints one line a mode, "<cipher> write <MB/s> read <MB/s>" (MB = 10^6
// bytes, as `openssl speed` counts), which scripts/bench.sh sets beside
// OpenSSL's own figure for the cipher. Like `openssl speed`, it divides by
// the CPU time used, not the wall-clock time, so a busy machine slows both
// figures alike.
//   vorn_record_bench [SECONDS [METHOD]]    METHOD 1 to 5: that mode alone
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/vorn_crypto.h"

namespace {

struct Memory {
    std::string record;  // what the writer last sent
    size_t read_at = 0;  // the reader takes the record over and over
};

int32_t Sink(void* opaque, const void* data, uint32_t len, int32_t) {
    auto* memory = static_cast<Memory*>(opaque);
    memory->record.assign(static_cast<const char*>(data), len);
    return static_cast<int32_t>(len);
}

int32_t Source(void* opaque, void* buff, uint32_t len, int32_t) {
    auto* memory = static_cast<Memory*>(opaque);
    size_t left = memory->record.size() - memory->read_at;
    size_t n = len < left ? len : left;
    memcpy(buff, memory->record.data() + memory->read_at, n);
    memory->read_at = (memory->read_at + n) % memory->record.size();
    return static_cast<int32_t>(n);
}

double CpuNow() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

double Seconds(double since) {
    return CpuNow() - since;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    sslevp_setting_info settings{};
    for (int i = 0; i < 32; ++i) {
        settings.key_material_a[i] = static_cast<uint8_t>(i * 3);
        settings.key_material_b[i] = static_cast<uint8_t>(i * 5);
    }
    std::vector<char> plain(VORN_CRYPTO_MAX_PLAINTEXT);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<char>(i * 7);
    }
    const uint32_t only = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 0;
    if (argc > 2 && (only < 1 || only > 5)) {
        fprintf(stderr, "usage: %s [SECONDS [METHOD 1-5]]\n", argv[0]);
        return 2;
    }
    for (uint32_t method = only != 0 ? only : 1; method <= (only != 0 ? only : 5); ++method) {
        settings.enc_method = method;
        Memory memory;
        sock_base base{&memory, Sink, Source, nullptr};
        vorn_crypto_instance* writer = vorn_crypto_new(&settings, &base);
        vorn_crypto_instance* reader = vorn_crypto_new(&settings, &base);
        if (writer == nullptr || reader == nullptr || vorn_crypto_init(writer) != 0 ||
            vorn_crypto_init(reader) != 0) {
            fprintf(stderr, "setup of method %u failed\n", method);
            return 1;
        }
        double written = 0;
        double start = CpuNow();
        while (Seconds(start) < seconds) {
            for (int i = 0; i < 64; ++i) {
                written += vorn_crypto_write(writer, plain.data(), plain.size());
            }
        }
        const double writeRate = written / Seconds(start) / 1e6;

        std::vector<char> out(VORN_CRYPTO_MAX_PLAINTEXT);
        double read = 0;
        start = CpuNow();
        while (Seconds(start) < seconds) {
            for (int i = 0; i < 64; ++i) {
                int32_t got = vorn_crypto_read(reader, out.data(), out.size());
                if (got <= 0) {
                    fprintf(stderr, "read of method %u failed\n", method);
                    return 1;
                }
                read += got;
            }
        }
        const double readRate = read / Seconds(start) / 1e6;
        if (memcmp(out.data(), plain.data(), plain.size()) != 0) {
            fprintf(stderr, "method %u read back other bytes\n", method);
            return 1;
        }
        printf("%s write %.1f read %.1f\n", get_algorithm_name(method), writeRate, readRate);
        vorn_crypto_destroy(writer);
        vorn_crypto_destroy(reader);
    }
    return 0;
}
