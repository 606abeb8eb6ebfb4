/*
 * Runs an outside program and keeps the first line of what it prints, and edits strings in place:
 * trimming, checking a path and replacing text. Each string helper returns the string it changed.
 */
#include "ShellUtil.h"

#include <algorithm>
#include <cstring>

#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"

int ExecShellCmd(const std::vector<std::string>& argv, char* out, int size) {
    if (argv.empty()) {
        MV_LOGE("cmd is null");
        return -1;
    }
    MV_LOGD("exec cmd [%s]", argv[0].c_str());
    // Output is captured only when the caller passed a buffer.
    torvin::CommandResult result = torvin::Runner().Run(argv, out != nullptr);
    if (!result.started) {
        MV_LOGE("start %s error", argv[0].c_str());
        return -1;
    }
    if (out == nullptr) {
        return 0;
    }
    // A size below 1 logs the problem and returns 0, leaving out untouched.
    if (size < 1) {
        MV_LOGE("outputLen is invalid");
        return 0;
    }
    std::string line = result.output.substr(0, result.output.find('\n'));
    line = line.substr(0, std::min<size_t>(line.size(), 8191));
    if (line.empty()) {
        return 0;
    }
    MV_LOGD("%s", line.c_str());
    // The copy is cut so the terminator fits. With size 5 and the line "abcdef", n is 4 and out
    // becomes "abcd".
    size_t n = std::min(line.size(), static_cast<size_t>(size - 1));
    memcpy(out, line.data(), n);
    out[n] = '\0';
    out[size - 1] = '\0';
    return 0;
}

std::string& TrimBlanks(std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        text.clear();
        return text;
    }
    // The tail is erased before the head, so first is still a valid index.
    text.erase(text.find_last_not_of(blanks) + 1);
    text.erase(0, first);
    return text;
}

bool SafePath(const char* path) {
    if (path == nullptr) {
        MV_LOGE("path is NULL");
        return false;
    }
    return strstr(path, "../") == nullptr;
}

std::string& ReplaceAll(std::string& text, const std::string& what, const std::string& by) {
    if (what.empty()) {
        return text;
    }
    // The search resumes after the inserted text, so replacing "a" by "aa" in "aa" gives "aaaa"
    // and never loops.
    for (size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + by.size())) {
        text.replace(pos, what.size(), by);
    }
    return text;
}
