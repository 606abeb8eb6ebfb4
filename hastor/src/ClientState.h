// hastor's main loop: it reads the child-exit records from the event pipe and
// reacts to the end of each child; the end of the tray agent ends hastor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "Torvin/StartReport.h"

class ClientState {
public:
    static ClientState* GetInstance();

    bool IsRunning() const { return run_.load(); }
    void SetRunning(bool run) { run_ = run; }

    // The tray agent's pid: -1 before it starts, -2 after it ended.
    pid_t GetTrayPid() const { return trayPid_.load(); }
    void SetTrayPid(pid_t pid) { trayPid_ = pid; }

    void HandleChildQuit(pid_t pid, int status);
    void HandleTrayQuit(pid_t pid);

private:
    ClientState() = default;
    std::atomic<bool> run_{true};
    std::atomic<pid_t> trayPid_{-1};
};

// Starts the tray agent fennig with hastor's session values; its pid, or -1.
// Why a tray could not start comes through report.
pid_t StartFennig(torvin::ChildStartReport* report);

// The main loop over the child-exit records; returns when the run flag drops
// or the pipe fails.
void ProcessChildQuitStatus();

bool read_nbytes(int fd, void* buffer, size_t n);
