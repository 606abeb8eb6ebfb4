// The command line corvel gives the bar, as its first stage reads it: the
// input split at zero bytes into arguments. Whatever they are, the session id
// handed over is the one the bar's own scan would read, no value after a
// "--twfid" keeps a byte, every other argument is untouched, and the bar's
// environment carries the id.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LaunchParams.h"
#include "SessionIdHandover.h"
#include "Torvin/CommandRunner.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"kimbal"};
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t begin = 0; begin <= size && args.size() < 64;) {
        const void* zero = size > begin ? memchr(text + begin, 0, size - begin) : nullptr;
        size_t end =
            zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : size;
        args.emplace_back(text + begin, end - begin);
        begin = end + 1;
    }
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(&s[0]);
    }
    static char entry[kimbal::kSessionIdEntrySize];
    Check(kimbal::TakeSessionIdArgument(static_cast<int>(argv.size()), argv.data(), entry,
                                        sizeof(entry)));

    bool named = false;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        named = named || args[i] == "--twfid";
    }
    const std::string prefix = std::string(torvin::kSessionIdEnv) + "=";
    if (named) {
        Check(entry == prefix + kimbal::ScanLaunchArguments(args).twfid);
    } else {
        Check(entry[0] == '\0');
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const bool value = i >= 2 && args[i - 1] == "--twfid";
        Check(value ? storage[i] == std::string(args[i].size(), '\0') : storage[i] == args[i]);
    }

    char* environment[] = {const_cast<char*>("HOME=/h"), nullptr};
    char** out = kimbal::BarEnvironment(environment, entry);
    Check(out != nullptr && strcmp(out[0], "HOME=/h") == 0);
    Check(named ? out[1] == entry && out[2] == nullptr : out[1] == nullptr);
    free(out);
    return 0;
}
