// Why a program could not start, told to the program that started it.
//
// The starting program hands its child the writing end of a pipe, named by
// number in the child's environment (kStartReportEnv). A child whose start
// fails (a name it cannot serve, say) writes one line there before it ends;
// the parent reads it once the child has ended, or has ended its session,
// without reporting its start, and can then tell its own caller why.
#pragma once

#include <string>

#include "Torvin/CommandRunner.h"

namespace torvin {

constexpr const char* kStartReportEnv = "MORVANE_START_REPORT_FD";

// The parent's side, for one child. Move-only; closes its pipe when it goes.
class ChildStartReport {
public:
    ChildStartReport() = default;
    ~ChildStartReport();
    ChildStartReport(ChildStartReport&& other) noexcept;
    ChildStartReport& operator=(ChildStartReport&& other) noexcept;
    ChildStartReport(const ChildStartReport&) = delete;
    ChildStartReport& operator=(const ChildStartReport&) = delete;

    // Makes the pipe and hands its writing end to the child that options
    // will start (kept open across its exec, named in its environment).
    // False (logged) when no pipe could be made: the child then starts
    // without a report.
    bool Prepare(SpawnOptions& options);
    // After the spawn, whether or not it worked: closes this process's copy
    // of the writing end, which only the child keeps.
    void Spawned();
    // What the child reported so far, read without waiting; "" when nothing.
    std::string Take();

private:
    void Reset();

    int read_ = -1;
    int write_ = -1;
    std::string text_;
};

// The child's side. Takes the writing end handed to this program, once at its
// start: the variable is removed and the descriptor made close-on-exec, so
// that no program this one starts writes into it. Anything at that number
// that is not the writing end of a pipe is left alone.
void TakeStartReport();
// Writes why this program's start failed, as one line, for the program that
// started it; nothing when it was started without a report.
void ReportStartFailure(const std::string& why);

}  // namespace torvin
