/*
 * Picks cookie values out of libcurl's Netscape-form cookie list. ParseCookieLine splits one line
 * at its tabs and checks the value with IsPlainCookieValue; FindCookie applies it to each line and
 * chooses among lines of one name by the CookieMatch rule.
 */
#include "Torvin/CookieList.h"

#include "Torvin/LogFile.h"

namespace torvin {
namespace {

constexpr size_t kFields = 7;
constexpr size_t kNameField = 5;

}  // namespace

bool IsPlainCookieValue(const std::string& text) {
    if (text.empty() || text.size() > kMaxCookieValue) {
        return false;
    }
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

bool ParseCookieLine(const std::string& line, CookieLine& cookie) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ' ||
                       line[end - 1] == '\t')) {
        --end;
    }
    // The start of each field; a tab more or less is no cookie of this form.
    size_t starts[kFields] = {0};
    size_t count = 1;
    for (size_t i = 0; i < end; ++i) {
        if (line[i] != '\t') {
            continue;
        }
        // A seventh tab would start an eighth field, so the line is refused before starts
        // overflows.
        if (count == kFields) {
            return false;
        }
        starts[count++] = i + 1;
    }
    if (count != kFields) {
        return false;
    }
    std::string value = line.substr(starts[kFields - 1], end - starts[kFields - 1]);
    if (!IsPlainCookieValue(value)) {
        return false;
    }
    // For "a\tTRUE\t/\tFALSE\t0\tsid\tabc", starts is 0, 2, 7, 9, 15, 17, 21. The name is then the
    // 3 bytes from 17 up to the tab at 20, and the value runs from 21 to the trimmed end.
    cookie.name = line.substr(starts[kNameField], starts[kNameField + 1] - 1 - starts[kNameField]);
    cookie.value = std::move(value);
    return true;
}

bool FindCookie(const std::vector<std::string>& lines, const std::string& name, CookieMatch match,
                std::string& value) {
    bool found = false;
    for (const std::string& line : lines) {
        CookieLine cookie;
        if (!ParseCookieLine(line, cookie)) {
            // The value may be a secret: only the name is told.
            if (line.find('\t' + name + '\t') != std::string::npos) {
                MV_LOGE("a %s cookie that is no plain cookie of seven fields is ignored",
                        name.c_str());
            }
            continue;
        }
        if (cookie.name != name) {
            continue;
        }
        value = std::move(cookie.value);
        found = true;
        // With kLast the loop goes on, and each later match overwrites value.
        if (match == CookieMatch::kFirst) {
            break;
        }
    }
    return found;
}

}  // namespace torvin
