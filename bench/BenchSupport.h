// What the benchmarks share when they read a reference tool's report, and
// the rows they hand to scripts/bench.sh's closing summary.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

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

// The processors this benchmark was given when it started (its taskset).
inline const cpu_set_t& GivenProcessors() {
    static const cpu_set_t given = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) {
            CPU_ZERO(&set);
        }
        return set;
    }();
    return given;
}

// Sets every thread of this process, and so the programs they start from now
// on, to the processors of the set.
inline void PinAllThreads(const cpu_set_t& set) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid > 0) {
            sched_setaffinity(tid, sizeof(set), &set);
        }
    }
    closedir(tasks);
}

// Runs a round of a pair on `count` of the given processors, another of them
// each round: ours and the reference of that round run on the same ones. The
// processors of a virtual machine need not run at one speed (a third apart
// was seen), and a busy thread keeps to the processor it runs on: unpinned,
// one side of a pair could sit on a slow one for all its rounds.
inline void PinRound(int round, int count) {
    const cpu_set_t& given = GivenProcessors();
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &given)) {
            processors.push_back(cpu);
        }
    }
    if (processors.empty() || count <= 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < count; ++i) {
        CPU_SET(processors[static_cast<size_t>(round * count + i) % processors.size()], &set);
    }
    PinAllThreads(set);
}

// Back to the processors the benchmark was given.
inline void Unpin() {
    PinAllThreads(GivenProcessors());
}

}  // namespace benchsupport
