// What the benchmarks share when they read a reference tool's report.
#pragma once

#include <sstream>
#include <string>

namespace benchsupport {

// The last line of the text with anything but blanks on it, without its
// trailing blanks.
inline std::string LastLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            last = line;
        }
    }
    last.erase(last.find_last_not_of(" \t\r") + 1);
    return last;
}

}  // namespace benchsupport
