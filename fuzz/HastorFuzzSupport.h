// What the fuzz targets of hastor's code share: a quiet log, a private root
// folder so that nothing a handler touches (sockets, files) is the machine's
// own, and a command runner that starts nothing.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

namespace hastorfuzz {

// Every command "succeeds" with the given output; nothing is started.
class NoCommands : public torvin::CommandRunner {
public:
    explicit NoCommands(std::string output = std::string()) : output_(std::move(output)) {}
    torvin::CommandResult Run(const std::vector<std::string>&, bool) override {
        torvin::CommandResult result;
        result.started = true;
        result.exitCode = result.waitStatus = 0;
        result.output = output_;
        return result;
    }
    pid_t Spawn(const std::vector<std::string>&, const torvin::SpawnOptions&) override {
        return -1;
    }

private:
    std::string output_;
};

inline std::string& PrivateRoot() {
    static std::string root;
    return root;
}

inline void RemovePrivateRoot() {
    if (!PrivateRoot().empty()) {
        nftw(
            PrivateRoot().c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
}

// Once per process, before anything else: the log, the root (removed at
// exit) and the runner whose commands print `commandOutput`.
inline void PrepareProcess(const std::string& commandOutput = std::string()) {
    ECGlobalSetLogCallback([](int, const char*) {}, 5);
    char folder[] = "/tmp/hastor-fuzz.XXXXXX";
    if (mkdtemp(folder) != nullptr) {
        PrivateRoot() = folder;
        setenv("MORVANE_ROOT", folder, 1);
        torvin::paths::SetRootForTesting(folder);
        atexit(RemovePrivateRoot);
    }
    torvin::SetRunnerForTesting(std::make_shared<NoCommands>(commandOutput));
}

}  // namespace hastorfuzz
