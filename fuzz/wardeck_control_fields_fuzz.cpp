// The control fields of a downloaded client package as dpkg-deb prints them,
// and the version check they go through before dpkg compares versions: any
// text gives names without line ends or leading blanks, and a version taken
// as plain never starts with anything but a digit.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "UpdateInstaller.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::QuietLog();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& field : wardeck::ParseControlFields(text)) {
        Check(field.first.find('\n') == std::string::npos);
        Check(!field.first.empty() && field.first[0] != ' ' && field.first[0] != '\t');
        Check(field.second.find('\n') == std::string::npos);
        if (wardeck::IsPlainVersion(field.second)) {
            Check(field.second[0] >= '0' && field.second[0] <= '9');
            Check(field.second.size() <= 128);
        }
    }
    return 0;
}
