// How every log file of the suite stays bounded: before a record would take
// it past 5 MiB it becomes the single backup, and a new file is begun. Header
// only, so that pellow, which logs through log4cplus without libtorvin,
// rotates its logs as libtorvin's log file does.
#pragma once

#include <cstdint>
#include <string>

namespace morvane {
namespace logrotation {

// The size a log file does not pass.
constexpr int64_t kLogFileLimit = 5 * 1024 * 1024;

// The backup name: ".bak" before the last "." of the path, or appended.
inline std::string BackupName(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        return path + ".bak";
    }
    return path.substr(0, dot) + ".bak" + path.substr(dot);
}

}  // namespace logrotation
}  // namespace morvane
