// What the benchmarks share when they read a reference tool's report, and
// the rows they hand to scripts/bench.sh's closing summary.
#pragma once

#include <cstdio>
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

// One row of the closing summary: a line that scripts/bench.sh collects from
// every benchmark's output and judges there. goal is "ratio>=X" or
// "ratio<=X" (ours / reference), "excess<X" (ours - reference) or "value<X"
// (ours alone; a reference is shown beside it). Outside "value<", a reference
// of 0 or less means it could not be measured: the row fails.
inline void SummaryRow(const std::string& benchmark, double ours, double reference,
                       const char* unit, const char* goal) {
    std::printf("@summary|%s|%.6g|%.6g|%s|%s\n", benchmark.c_str(), ours, reference, unit, goal);
    std::fflush(stdout);
}

}  // namespace benchsupport
