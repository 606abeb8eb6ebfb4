// Test helpers of the clipboard library: a capture of its log lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ClipdrCommon/SorrelHost.h"
#include "TestSupport.h"

namespace sorreltest {

// One captured log call: its level, the calling function's name (empty when none is passed) and
// the formatted text.
struct LogLine {
    uint32_t level;
    std::string function;
    std::string text;
};

// Installs itself as the library's log callback while alive.
class SorrelLogCapture {
public:
    // Lines and Mutex are shared statics, so every capture sees the same lines; building one
    // empties them and installs Callback.
    SorrelLogCapture() {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
        setlibSorrelLog(&Callback);
    }
    ~SorrelLogCapture() { setlibSorrelLog(nullptr); }

    // Returns a copy taken under the lock, so callers can scan it while Callback may still append.
    std::vector<LogLine> All() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines();
    }
    // The number of lines at the level whose text contains the words.
    size_t Count(uint32_t level, const std::string& words) const {
        size_t count = 0;
        for (const LogLine& line : All()) {
            if (line.level == level && line.text.find(words) != std::string::npos) {
                ++count;
            }
        }
        return count;
    }
    bool Has(uint32_t level, const std::string& words) const { return Count(level, words) > 0; }
    // Checks Has through testsupport::WaitUntil and gives up after timeoutMs, which is 10000 by
    // default.
    bool WaitFor(uint32_t level, const std::string& words, int timeoutMs = 10000) const {
        return testsupport::WaitUntil([&] { return Has(level, words); }, timeoutMs);
    }
    // Counts the lines at level 3, whatever their text.
    size_t ErrorCount() const {
        size_t count = 0;
        for (const LogLine& line : All()) {
            count += line.level == 3 ? 1 : 0;
        }
        return count;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<LogLine>& Lines() {
        static std::vector<LogLine> lines;
        return lines;
    }
    static void Callback(uint32_t level, const char*, const char* function, uint32_t,
                         const char* format, ...) {
        // vsnprintf cuts a longer message to 1023 characters plus the terminator.
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(Mutex());
        // The lock is taken only after formatting, so it is held just for the append.
        Lines().push_back(LogLine{level, function != nullptr ? function : "", text});
    }
};

}  // namespace sorreltest
