// What the plug-in's tests share: its log lines caught through the host
// callback, and PDU records made from a pattern.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qiro_log.h"
#include "qiro_pdu.h"

namespace qirotest {

inline std::mutex& LinesMutex() {
    static std::mutex mutex;
    return mutex;
}

inline std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
}

inline void CatchLine(int level, const char* file, const char* function, int line,
                      const char* format, ...) {
    (void)level;
    (void)file;
    (void)function;
    (void)line;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(LinesMutex());
    Lines().push_back(text);
}

// Routes the plug-in's log to memory while alive.
class LogCatcher {
public:
    LogCatcher() {
        Clear();
        g_log_level_flag = 0;
        g_qiro_host_log_callback = &CatchLine;
    }
    ~LogCatcher() { g_qiro_host_log_callback = nullptr; }
    void Clear() {
        std::lock_guard<std::mutex> lock(LinesMutex());
        Lines().clear();
    }
    // How many lines contain the text.
    int Count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(LinesMutex());
        int n = 0;
        for (const std::string& line : Lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(LinesMutex());
        std::string all;
        for (const std::string& line : Lines()) {
            all += line + "\n";
        }
        return all;
    }
};

// The body pattern the stream peer writes: (i * 31 + seed) % 251.
inline std::string Pattern(size_t size, int seed) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>((i * 31 + seed) % 251);
    }
    return body;
}

inline qiro_pdu* MakePdu(uint32_t function_id, const std::string& body) {
    qiro_pdu* pdu = qiro_pdu_alloc(function_id, static_cast<uint32_t>(body.size()));
    if (!body.empty()) {
        memcpy(qiro_pdu_body(pdu), body.data(), body.size());
    }
    return pdu;
}

inline std::string BodyOf(qiro_pdu* pdu) {
    return std::string(reinterpret_cast<const char*>(qiro_pdu_body(pdu)), pdu->header.length);
}

}  // namespace qirotest
