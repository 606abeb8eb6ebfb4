// The authentication keep's encrypted file as the agent reads it: lines of
// hexadecimal ciphertext, each decrypted on its own under the work key. The
// first byte picks how the input becomes the file: as it stands, or each
// input line encrypted first (so the INI reader behind the decryption is
// reached too). A file that loads must have given every field it names.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "AuthKeepConf.h"
#include "FuzzSupport.h"
#include "Torvin/Paths.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Setup {
    std::string path;
    pcxx::AuthKeepConf conf;
    Setup() {
        fuzzsupport::PrepareProcess("authkeep-line-fuzz");
        const std::string part1 = torvin::paths::AgentKeyFiles().part1;
        std::string dir = part1.substr(0, part1.rfind('/'));
        for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
            mkdir(dir.substr(0, at).c_str(), 0700);
        }
        mkdir(dir.c_str(), 0700);
        int keyFd = open(part1.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string text(64, 'a');
        Check(keyFd >= 0 && write(keyFd, text.data(), text.size()) == 64);
        close(keyFd);
        path = fuzzsupport::PrivateRoot("authkeep-line-fuzz") + "/keep";
        // Kept open for the run: each input rewrites it in place, which is
        // much cheaper than creating and truncating it again.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Check(fd >= 0);
        conf.SetEncKey(kKey, sizeof(kKey));
    }
    int fd = -1;
};

Setup& TheSetup() {
    static Setup* setup = new Setup();
    return *setup;
}

}  // namespace

// Each line allocates and frees a cipher context and the store's entries: 16
// MiB of quarantine still holds the blocks of the last hundreds of inputs,
// where the default 256 MiB makes most allocations land on a page not
// touched for seconds.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) {
        return 0;
    }
    Setup& setup = TheSetup();
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string file;
    if (data[0] & 1) {
        // Each line encrypted as a save would.
        size_t start = 0;
        std::string line;
        while (start < input.size()) {
            size_t end = input.find('\n', start);
            line.assign(input, start,
                        end == std::string::npos ? std::string::npos : end - start + 1);
            start = end == std::string::npos ? input.size() : end + 1;
            char out[pcxx::EncDecConf::kLineBuffer] = {};
            if (line.find('\0') == std::string::npos &&
                setup.conf.EncMsg(line.c_str(), out, sizeof(out))) {
                file += out;
            }
        }
    } else {
        file = input;
    }
    Check(pwrite(setup.fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));
    Check(ftruncate(setup.fd, static_cast<off_t>(file.size())) == 0);
    AuthKeepData record;
    record.mSn = "unchanged";
    bool loaded = setup.conf.LoadConfFromConf(setup.path, record, "H");
    if (loaded) {
        Check(record.mHardId == "H" && !record.mAuthkey.empty() && !record.mVDCIP.empty() &&
              !record.mVDCPort.empty() && !record.mLanguage.empty());
        // A load keeps what it read; left there, every input would end with
        // more blocks than it began with, which the fuzzer takes for a leak
        // and runs the input again to find it.
        setup.conf.clear();
    } else {
        Check(record.mHardId.empty() && record.mAuthkey.empty());
    }
    Check(record.mSn == "unchanged");
    return 0;
}
