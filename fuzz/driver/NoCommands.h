// A command runner for fuzz targets whose parsers may ask a desktop tool
// something (the desktop folders of a desktop policy): nothing is started,
// every command "succeeds" with the same output.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Torvin/CommandRunner.h"

class NoCommands : public torvin::CommandRunner {
public:
    explicit NoCommands(std::string output) : output_(std::move(output)) {}
    torvin::CommandResult Run(const std::vector<std::string>&, bool) override {
        torvin::CommandResult result;
        result.started = true;
        result.exitCode = 0;
        result.output = output_;
        return result;
    }
    pid_t Spawn(const std::vector<std::string>&, const torvin::SpawnOptions&) override {
        return -1;
    }

private:
    std::string output_;
};
