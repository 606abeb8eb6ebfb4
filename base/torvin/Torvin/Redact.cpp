#include "Torvin/Redact.h"

#include <algorithm>
#include <cctype>

namespace torvin {
namespace {

const char* const kSecretKeys[] = {"twfid",     "token",    "password", "pwd",
                                   "passwd",    "sessionid", "session_id", "key",
                                   "auth_code", "code",     "secret",   "ticket"};

bool IsSecretKey(std::string key) {
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* secret : kSecretKeys) {
        size_t n = std::char_traits<char>::length(secret);
        // "auth_key", "access_key", "svpn_token" and the like count as well.
        if (key == secret ||
            (key.size() > n && key.compare(key.size() - n, n, secret) == 0 &&
             (key[key.size() - n - 1] == '_' || key[key.size() - n - 1] == '-'))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string MaskSecret(const std::string& secret) {
    if (secret.empty()) {
        return "<empty>";
    }
    if (secret.size() >= 16) {
        return secret.substr(0, 4) + "****";
    }
    return "****";
}

std::string RedactQuery(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eq = text.find('=', pos);
        if (eq == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        // The key runs back from "=" to the previous "?", "&", ";" or blank.
        size_t keyStart = text.find_last_of("?&; ", eq);
        keyStart = (keyStart == std::string::npos || keyStart < pos) ? pos : keyStart + 1;
        std::string key = text.substr(keyStart, eq - keyStart);
        size_t valueEnd = text.find_first_of("&; #", eq + 1);
        if (valueEnd == std::string::npos) {
            valueEnd = text.size();
        }
        out.append(text, pos, eq + 1 - pos);
        if (IsSecretKey(key)) {
            out += MaskSecret(text.substr(eq + 1, valueEnd - eq - 1));
        } else {
            out.append(text, eq + 1, valueEnd - eq - 1);
        }
        pos = valueEnd;
    }
    return out;
}

}  // namespace torvin
