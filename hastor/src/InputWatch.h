// The no-input watch: while a session runs, hastor ends the user's sign-in
// after the VDC's no-input time-out. Reads of the input devices (the X
// server reading an event device under /dev/input) count as input; when the
// time-out passes without any, the watch logs out of the VDC in UDM mode and
// ends the tray agent (and with it hastor's session) otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "Torvin/ECThread.h"

class InputWatch : public ECThread {
public:
    static InputWatch* GetInstance();

    void SetTimeout(int seconds) { timeout_ = seconds; }
    int GetTimeout() const { return timeout_.load(); }
    bool IsRunning() const { return running_.load(); }

    // Opens the inotify watch on the input folder; false fails the start.
    bool Init() override;
    void Run() override;
    // Starts the watch, after waiting for a watch that already ended.
    bool StartWatch();
    // Stops and waits for the loop, unless called from the watch itself
    // (its own time-out action), which only ends the loop.
    void StopWatch();

    // Another folder to watch (tests); "" for /dev/input.
    void SetWatchedFolderForTesting(const std::string& folder);
    // Counts as input now: for input seen by other means (tests).
    void NoteInput();

    // Whether a buffer of inotify event records holds a read of a file
    // inside the folder; every record is bounded by the buffer.
    static bool HasInputEvent(const uint8_t* data, size_t length);

private:
    InputWatch();
    ~InputWatch() override;
    void ReadEvents();
    void Release();
    void OnTimeout();

    std::atomic<int> timeout_{0};
    std::atomic<int64_t> lastInput_{0};
    int inotifyFd_ = -1;
    int watchFd_ = -1;
    std::mutex folderMutex_;
    std::string folder_;
};
