/*
 * Masks secret values inside log text of three shapes: URL-style key=value queries, JSON, and XML
 * attributes. Each scanner copies the text through unchanged, and wherever a key's name passes
 * IsSecretKey it replaces only the value with MaskSecret's output, keeping the separators and
 * quotes around it. A name counts as secret when it equals a listed name or ends in one after "_"
 * or "-", ignoring case.
 */
#include "Torvin/Redact.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace torvin {
namespace {

// Matched exactly or as the last part after "_" or "-", so "key" also covers "api_key" and "code"
// also covers "error_code".
const char* const kSecretKeys[] = {"twfid",   "token",     "password",   "pwd",  "passwd",
                                   "safepwd", "sessionid", "session_id", "key",  "auth_code",
                                   "code",    "secret",    "ticket",     "user", "sslctx"};

}  // namespace

bool IsSecretKey(const std::string& name) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* secret : kSecretKeys) {
        // Example: "x_key" has 5 > 3 characters, ends in "key", and key[1] is '_', so it matches;
        // "monkey" fails because 'n' comes before "key".
        size_t n = std::char_traits<char>::length(secret);
        // "auth_key", "access_key", "svpn_token" and the like count as well.
        if (key == secret || (key.size() > n && key.compare(key.size() - n, n, secret) == 0 &&
                              (key[key.size() - n - 1] == '_' || key[key.size() - n - 1] == '-'))) {
            return true;
        }
    }
    return false;
}

std::string MaskSecret(const std::string& secret) {
    if (secret.empty()) {
        return "<empty>";
    }
    // Only values of 16 or more characters show their first four characters; 1 to 15 characters
    // show just "****", so neither a short secret nor its length is revealed.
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
        // A separator found before pos lies in text already copied, so the key starts at pos
        // instead. In "a=1&pwd=x", the second turn has pos 3 ('&'), the search from '=' at 7 finds
        // 3, and the key is "pwd".
        keyStart = (keyStart == std::string::npos || keyStart < pos) ? pos : keyStart + 1;
        std::string key = text.substr(keyStart, eq - keyStart);
        // The value stops at "&", ";", a blank or a "#" fragment, and otherwise runs to the end of
        // the text.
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
        // The separator that ended the value is copied in the next turn, as part of the text
        // before the next "=".
        pos = valueEnd;
    }
    return out;
}

namespace {

// The end of the JSON string that opens at text[start] (one past its closing
// quote), or npos when it does not close.
size_t StringEnd(const std::string& text, size_t start) {
    for (size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // A backslash skips the next character, so an escaped quote never closes the string.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string::npos;
}

size_t SkipBlanks(const std::string& text, size_t pos) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    return pos;
}

// The body of a JSON string with its quote and backslash escapes undone
// (other escapes are kept as written), and the reverse.
std::string UnescapeQuotes(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == '"' || body[i + 1] == '\\')) {
            ++i;
        }
        out += body[i];
    }
    return out;
}

std::string EscapeQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // The reverse of UnescapeQuotes, so the masked inner text fits back into the outer string.
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string RedactJson(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t quote = text.find('"', pos);
        if (quote == std::string::npos) {
            break;
        }
        // Every quoted string is tried as a key; one not followed by ":" is copied as is and
        // scanning resumes after it.
        size_t keyEnd = StringEnd(text, quote);
        if (keyEnd == std::string::npos) {
            break;
        }
        out.append(text, pos, keyEnd - pos);
        pos = keyEnd;
        size_t colon = SkipBlanks(text, keyEnd);
        if (colon >= text.size() || text[colon] != ':') {
            continue;
        }
        size_t value = SkipBlanks(text, colon + 1);
        // Non-string values are left to later turns, so the keys of a nested object are still
        // scanned.
        if (value >= text.size() || text[value] != '"') {
            continue;
        }
        size_t valueEnd = StringEnd(text, value);
        // The key is taken as written, escapes included.
        if (!IsSecretKey(text.substr(quote + 1, keyEnd - quote - 2))) {
            // A string that carries JSON of its own (a request's command
            // text, say) has its secrets masked inside it too.
            if (valueEnd == std::string::npos) {
                continue;
            }
            const std::string body = text.substr(value + 1, valueEnd - value - 2);
            const size_t first = SkipBlanks(body, 0);
            if (first >= body.size() || (body[first] != '{' && body[first] != '[')) {
                continue;
            }
            const std::string inner = UnescapeQuotes(body);
            const std::string masked = RedactJson(inner);
            // When nothing inside was masked, pos stays at keyEnd and the original value is copied
            // by the next turn unchanged.
            if (masked == inner) {
                continue;
            }
            // This copies the colon, the blanks and the opening quote.
            out.append(text, keyEnd, value + 1 - keyEnd);
            out += EscapeQuotes(masked);
            out += '"';
            pos = valueEnd;
            continue;
        }
        out.append(text, keyEnd, value + 1 - keyEnd);
        if (valueEnd == std::string::npos) {
            // A cut text still holds the secret: it runs to the end.
            out += MaskSecret(text.substr(value + 1));
            return out;
        }
        // Example: "pwd":"abc" becomes "pwd":"****".
        out += MaskSecret(text.substr(value + 1, valueEnd - value - 2));
        out += '"';
        pos = valueEnd;
    }
    // Whatever follows the last string, or a string that never closes, is copied unchanged.
    out.append(text, pos, std::string::npos);
    return out;
}

// A copy of an XML text with the values of secret attributes masked.
std::string RedactXmlAttributes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eq = text.find('=', pos);
        if (eq == std::string::npos) {
            break;
        }
        size_t nameEnd = eq;
        // Blanks between the name and "=" are skipped, so in `pwd = 'x'` the name is "pwd".
        while (nameEnd > pos && std::isspace(static_cast<unsigned char>(text[nameEnd - 1]))) {
            --nameEnd;
        }
        size_t nameStart = nameEnd;
        while (nameStart > pos && (std::isalnum(static_cast<unsigned char>(text[nameStart - 1])) ||
                                   std::strchr("_-:.", text[nameStart - 1]) != nullptr)) {
            --nameStart;
        }
        size_t quote = eq + 1;
        while (quote < text.size() && std::isspace(static_cast<unsigned char>(text[quote]))) {
            ++quote;
        }
        // An "=" outside an attribute, or one with an unquoted value, is copied through, and
        // scanning continues after it.
        if (quote >= text.size() || (text[quote] != '"' && text[quote] != '\'')) {
            out.append(text, pos, eq + 1 - pos);
            pos = eq + 1;
            continue;
        }
        // The closing quote must match the opening one, so a ' inside "..." does not end the
        // value.
        size_t close = text.find(text[quote], quote + 1);
        out.append(text, pos, quote + 1 - pos);
        // A value whose quote never closes runs to the end of the text.
        std::string value = text.substr(
            quote + 1, close == std::string::npos ? std::string::npos : close - quote - 1);
        out += IsSecretKey(text.substr(nameStart, nameEnd - nameStart)) ? MaskSecret(value) : value;
        if (close == std::string::npos) {
            return out;
        }
        // The closing quote is copied in the next turn or by the final append.
        pos = close;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace torvin
