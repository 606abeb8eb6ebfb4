// The desktop-entry writer's escaping: whatever a peer names a resource, the
// written value and Exec line read back as exactly what was written, on one
// line, and a file name made from it never leaves its folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Torvin/DesktopEntry.h"

namespace desktop = torvin::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // The first byte splits the input into a name and an argument.
    size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    std::string name = input.substr(cut);
    std::string arg = input.substr(0, cut);

    std::string value, exec;
    const bool nameOk = desktop::EscapeValue(name, value);
    const bool execOk = desktop::BuildExec({"/usr/bin/launcher", arg, "127.0.0.1", "443"}, exec);
    if (nameOk || execOk) {
        std::string text = "[Desktop Entry]\n";
        if (nameOk) {
            text += "Name=" + value + "\n";
        }
        if (execOk) {
            text += "Exec=" + exec + " %F\n";
        }
        text += "Company=morvane\n";
        if (value.find('\n') != std::string::npos || exec.find('\n') != std::string::npos) {
            abort();
        }
        auto entry = desktop::Parse(text);
        if (entry["Company"] != "morvane" || entry.size() != 1u + nameOk + execOk) {
            abort();
        }
        if (nameOk && entry["Name"] != name) {
            abort();
        }
        if (execOk) {
            std::vector<std::string> argv;
            if (!desktop::SplitExec(entry["Exec"], argv) || argv.size() != 5 || argv[1] != arg ||
                argv[4] != "%F") {
                abort();
            }
        }
    }
    std::string file = desktop::SafeFileName(name);
    if (!file.empty() &&
        (file.find('/') != std::string::npos || file.find("..") != std::string::npos ||
         file[0] == '.' || file.size() > 200 || !desktop::IsValidUtf8(file))) {
        abort();
    }
    return 0;
}
