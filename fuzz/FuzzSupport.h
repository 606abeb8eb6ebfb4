// What the fuzz targets share: a private root folder for the installed paths,
// removed when the process ends, and a command runner that starts nothing.
// A fuzz target never reaches the network, starts a program or touches the
// machine's own folders.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "rapidjson/document.h"

namespace fuzzsupport {

// A broken invariant ends the run where the fuzzer sees it.
inline void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Silences the log facility for the whole run (once).
inline void QuietLog() {
    static bool quiet = [] {
        ECGlobalSetLogCallback([](int, const char*) {}, 0);
        return true;
    }();
    (void)quiet;
}

// Whether text is a JSON object that parses back.
inline bool ParsesAsObject(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    return !doc.HasParseError() && doc.IsObject();
}

// Answers every run with exitCode and output (or what answer gives for the
// command line, when set), as if the program had run; starts nothing (Spawn
// fails).
class QuietRunner : public torvin::CommandRunner {
public:
    explicit QuietRunner(std::string runOutput = "", int runExitCode = 0)
        : output(std::move(runOutput)), exitCode(runExitCode) {}
    torvin::CommandResult Run(const std::vector<std::string>& argv, bool) override {
        torvin::CommandResult result;
        result.started = true;
        result.waitStatus = (exitCode & 0xff) << 8;
        result.exitCode = exitCode;
        result.output = answer ? answer(argv) : output;
        return result;
    }
    torvin::CommandResult RunWithInput(const std::vector<std::string>& argv, const std::string&,
                                       bool captureOutput) override {
        return Run(argv, captureOutput);
    }
    pid_t Spawn(const std::vector<std::string>&, const torvin::SpawnOptions&) override {
        return -1;
    }

    std::string output;
    int exitCode;
    std::function<std::string(const std::vector<std::string>&)> answer;
};

// Installs a QuietRunner as the process's runner and returns it.
inline QuietRunner& InstallQuietRunner(const std::string& output = "", int exitCode = 0) {
    auto runner = std::make_shared<QuietRunner>(output, exitCode);
    torvin::SetRunnerForTesting(runner);
    return *runner;
}

namespace detail {

inline std::string& RootFolder() {
    static std::string folder;
    return folder;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

inline void RemoveRoot() {
    if (!RootFolder().empty()) {
        nftw(RootFolder().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

}  // namespace detail

// A fresh folder under /tmp made the root of every installed path and the
// home folder, once per process; removed at exit. Empty when it cannot be
// made.
inline const std::string& PrivateRoot(const char* name) {
    std::string& folder = detail::RootFolder();
    if (folder.empty()) {
        std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            folder = buffer.data();
            setenv("MORVANE_ROOT", folder.c_str(), 1);
            setenv("HOME", folder.c_str(), 1);
            unsetenv("XDG_CONFIG_HOME");
            torvin::paths::SetRootForTesting(folder);
            atexit(detail::RemoveRoot);
        }
    }
    return folder;
}

// Once per process, before anything else: a quiet log, the private root and
// a runner whose commands print `commandOutput`.
inline QuietRunner& PrepareProcess(const char* name, const std::string& commandOutput = "") {
    ECGlobalSetLogCallback([](int, const char*) {}, 5);
    PrivateRoot(name);
    return InstallQuietRunner(commandOutput);
}

}  // namespace fuzzsupport
