// Keeps every line of FreeRDP's logger (WLog) while alive, from any thread;
// the console takes them again afterwards.
#pragma once

#include <winpr/wlog.h>

#include <mutex>
#include <string>
#include <vector>

namespace lomacytest {

class WLogCapture {
public:
    // Sets the instance under the global mutex before switching the root logger to the callback
    // appender, so the first message already finds it. A second live capture replaces the first.
    WLogCapture() {
        Lock();
        Instance() = this;
        Unlock();
        wLog* root = WLog_GetRoot();
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
        wLogCallbacks callbacks = {};
        callbacks.message = &WLogCapture::OnMessage;
        WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
        WLog_OpenAppender(root);
    }
    // The console appender goes back first. The instance is cleared under the global mutex, so a
    // callback already writing lines finishes before this object goes away.
    ~WLogCapture() {
        wLog* root = WLog_GetRoot();
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CONSOLE);
        WLog_OpenAppender(root);
        Lock();
        Instance() = nullptr;
        Unlock();
    }
    WLogCapture(const WLogCapture&) = delete;
    WLogCapture& operator=(const WLogCapture&) = delete;

    // Returns a copy, so callers look through the lines without holding the mutex.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Matches substrings, so an empty text matches whenever at least one line was captured.
    bool Contains(const std::string& text) const {
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string All() const {
        std::string all;
        for (const std::string& line : Lines()) {
            all += line + "\n";
        }
        return all;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static WLogCapture*& Instance() {
        static WLogCapture* instance = nullptr;
        return instance;
    }
    static std::mutex& GlobalMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static void Lock() { GlobalMutex().lock(); }
    static void Unlock() { GlobalMutex().unlock(); }

    // Locks the global mutex, then the capture's own mutex, always in that order. It keeps
    // TextString, falls back to FormatString, then to "". It returns TRUE even when nothing is
    // current.
    static BOOL OnMessage(const wLogMessage* message) {
        std::lock_guard<std::mutex> global(GlobalMutex());
        WLogCapture* self = Instance();
        if (self != nullptr && message != nullptr) {
            const char* text =
                message->TextString != nullptr ? message->TextString : message->FormatString;
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lines_.emplace_back(text != nullptr ? text : "");
        }
        return TRUE;
    }

    // Mutable so that const readers such as Lines can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace lomacytest
