// What the benchmarks that start a reference tool (tjbench, ffmpeg) share:
// a libtorvin-linked bench only, apart from BenchSupport.h, which the others
// include too.
#pragma once

#include <cstdio>
#include <string>

#include "Torvin/CommandRunner.h"

namespace benchsupport {

// Whether a reference tool ran to a clean end; when not, says so on stderr
// with what it printed (and any report text of its own), so that the row it
// leaves unmeasured names its cause.
inline bool ToolRan(const char* tool, const torvin::CommandResult& result,
                    const std::string& report = "") {
    if (result.started && result.exitCode == 0) {
        return true;
    }
    std::fprintf(stderr, "%s: %s, exit code %d\n%s%s", tool,
                 result.started ? "failed" : "not started", result.exitCode, result.output.c_str(),
                 report.c_str());
    return false;
}

}  // namespace benchsupport
