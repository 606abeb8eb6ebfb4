// The reader of the bar's standard input: a thread that hands every line
// (without its line feed, or carriage return and line feed) to a callback,
// in order. The end of input stops it for good; Stop() ends it at any time.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kimbal {

class StdinReader {
public:
    using LineCallback = std::function<void(const std::string& line)>;

    // Reads fd (not owned). onEnd runs once on the reader thread when the
    // input ends; neither callback runs after Stop() has returned.
    StdinReader(int fd, LineCallback onLine, std::function<void()> onEnd = {});
    ~StdinReader();
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

    bool Start();
    // Wakes the thread and joins it.
    void Stop();

    // A line longer than this is cut into pieces of this size: corvel's
    // lines are short, and nothing from outside may grow the buffer without end.
    static constexpr size_t kMaxLine = 64 * 1024;

private:
    void Run();

    int fd_;
    int wake_[2] = {-1, -1};
    LineCallback onLine_;
    std::function<void()> onEnd_;
    std::thread thread_;
};

}  // namespace kimbal
