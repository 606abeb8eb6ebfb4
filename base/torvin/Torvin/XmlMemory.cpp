#include "Torvin/XmlMemory.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "Torvin/LogFile.h"

namespace torvin {

namespace {

// NUL bytes after the text: TinyXML's reader steps at most four bytes at once
// (a UTF-8 sequence) or three (past an end marker) from the last byte it saw.
constexpr size_t kPadding = 16;

bool IsSpace(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return isspace(u) || c == '\n' || c == '\r';
}

// The letter and letter-or-digit classes of the parser: every byte from 127
// up counts as a letter.
bool IsLetter(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 127 ? isalpha(u) != 0 : true;
}

bool IsLetterOrDigit(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 127 ? isalnum(u) != 0 : true;
}

bool IsNameStart(char c) {
    return IsLetter(c) || c == '_';
}

bool IsNameChar(char c) {
    return IsLetterOrDigit(c) || c == '_' || c == '-' || c == '.' || c == ':';
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the text at p begins with tag.
bool StartsWith(const char* p, const char* tag, bool ignoreCase) {
    while (*p && *tag && (ignoreCase ? AsciiLower(*p) == AsciiLower(*tag) : *p == *tag)) {
        ++p;
        ++tag;
    }
    return *tag == 0;
}

struct NamedEntity {
    const char* text;
    size_t length;
    char value;
};

const NamedEntity kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};

// Follows TinyXML's parser through the text without building anything and
// without recursion, to learn how deep its elements nest before the parser
// sees them. Every step below moves exactly as the parser's own reading does
// (character classes, UTF-8 sequences, entities, quoting, end tags), because
// a scan that lost step with it could count a closing tag the parser never
// sees. Where the parser gives up, the scan stops too.
class NestingScan {
public:
    NestingScan(TiXmlEncoding encoding, int limit) : encoding_(encoding), limit_(limit) {}

    int Run(const char* text);

private:
    const char* SkipSpace(const char* p) const;
    const char* ReadName(const char* p) const;
    const char* ReadEntity(const char* p, char* value, bool* produced) const;
    const char* ReadChar(const char* p, std::string* decoded) const;
    const char* ReadTextTo(const char* p, char end, std::string* decoded) const;
    const char* ReadAttribute(const char* p, std::string* value,
                              std::pair<const char*, size_t>* name = nullptr) const;
    const char* ReadDeclaration(const char* p, std::string* encoding) const;
    const char* ReadUpTo(const char* p, const char* end) const;
    const char* ReadUnknown(const char* p) const;
    const char* ReadElementStart(const char* p);
    const char* ReadNode(const char* p);

    TiXmlEncoding encoding_;
    int limit_;
    int deepest_ = 0;
    bool tooDeep_ = false;
    // Name (start, length) of every element whose content is being read.
    std::vector<std::pair<const char*, size_t>> open_;
};

const char* NestingScan::SkipSpace(const char* p) const {
    if (encoding_ == TIXML_ENCODING_UTF8) {
        while (*p) {
            const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
            // Byte-order marks and the two UTF-8 non-characters pass as space.
            if (u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) ||
                                 (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)))) {
                p += 3;
                continue;
            }
            if (!IsSpace(*p)) {
                break;
            }
            ++p;
        }
        return p;
    }
    while (*p && IsSpace(*p)) {
        ++p;
    }
    return p;
}

const char* NestingScan::ReadName(const char* p) const {
    if (!*p || !IsNameStart(*p)) {
        return nullptr;
    }
    while (*p && IsNameChar(*p)) {
        ++p;
    }
    return p;
}

// An entity at p ('&'): the position after it, its character in value, or
// null where the parser gives up on a malformed character reference. An
// unknown entity's '&' is stepped over and gives no character (produced
// false): the parser appends nothing for it.
const char* NestingScan::ReadEntity(const char* p, char* value, bool* produced) const {
    *produced = true;
    if (p[1] == '#' && p[2]) {
        const bool hex = p[2] == 'x';
        if (hex && !p[3]) {
            return nullptr;
        }
        const char* semicolon = strchr(hex ? p + 3 : p + 2, ';');
        if (!semicolon) {
            return nullptr;
        }
        // The digits are those between the semicolon and the nearest marker
        // before it ('x' or '#'), read backwards.
        const char marker = hex ? 'x' : '#';
        uint32_t code = 0;
        uint32_t weight = 1;
        for (const char* q = semicolon - 1; *q != marker; --q) {
            uint32_t digit;
            if (*q >= '0' && *q <= '9') {
                digit = static_cast<uint32_t>(*q - '0');
            } else if (hex && *q >= 'a' && *q <= 'f') {
                digit = static_cast<uint32_t>(*q - 'a' + 10);
            } else if (hex && *q >= 'A' && *q <= 'F') {
                digit = static_cast<uint32_t>(*q - 'A' + 10);
            } else {
                return nullptr;
            }
            code += weight * digit;
            weight *= hex ? 16 : 10;
        }
        *value = static_cast<char>(code & 0xFF);
        return semicolon + 1;
    }
    for (const NamedEntity& entity : kEntities) {
        if (strncmp(entity.text, p, entity.length) == 0) {
            *value = entity.value;
            return p + entity.length;
        }
    }
    *produced = false;
    return p + 1;
}

// One character of text or of an attribute value. With decoded, the
// character (single-byte reading only) is appended to it.
const char* NestingScan::ReadChar(const char* p, std::string* decoded) const {
    int length = 1;
    if (encoding_ == TIXML_ENCODING_UTF8) {
        length = TiXmlBase::utf8ByteTable[static_cast<unsigned char>(*p)];
    }
    if (length == 1) {
        if (*p == '&') {
            char value = 0;
            bool produced = false;
            const char* next = ReadEntity(p, &value, &produced);
            if (next && decoded && produced) {
                decoded->push_back(value);
            }
            return next;
        }
        if (decoded) {
            decoded->push_back(*p);
        }
        return p + 1;
    }
    if (length <= 0) {
        return nullptr;
    }
    // A sequence is stepped over whole, whatever its bytes are.
    return p + length;
}

// Reads text up to the character end (not consumed). Returns the position of
// end, a position at a NUL when the text runs out first, or null.
const char* NestingScan::ReadTextTo(const char* p, char end, std::string* decoded) const {
    while (*p && *p != end) {
        p = ReadChar(p, decoded);
        if (!p) {
            return nullptr;
        }
    }
    return p;
}

// An attribute "name = value" at p; the position after it, or null. Its
// name goes into name.
const char* NestingScan::ReadAttribute(const char* p, std::string* value,
                                       std::pair<const char*, size_t>* name) const {
    p = SkipSpace(p);
    if (!*p) {
        return nullptr;
    }
    const char* start = p;
    p = ReadName(p);
    if (!p || !*p) {
        return nullptr;
    }
    if (name) {
        *name = std::make_pair(start, static_cast<size_t>(p - start));
    }
    p = SkipSpace(p);
    if (*p != '=') {
        return nullptr;
    }
    p = SkipSpace(p + 1);
    if (!*p) {
        return nullptr;
    }
    if (*p == '\'' || *p == '"') {
        const char quote = *p;
        p = ReadTextTo(p + 1, quote, value);
        if (!p || !*p) {
            return nullptr;
        }
        return p + 1;
    }
    while (*p && !IsSpace(*p) && *p != '/' && *p != '>') {
        if (*p == '\'' || *p == '"') {
            return nullptr;
        }
        if (value) {
            value->push_back(*p);
        }
        ++p;
    }
    return p;
}

// A declaration at p ("<?xml"); the position after it, or null. Its encoding
// value (single-byte reading) goes into encoding.
const char* NestingScan::ReadDeclaration(const char* p, std::string* encoding) const {
    p += 5;
    while (*p) {
        if (*p == '>') {
            return p + 1;
        }
        p = SkipSpace(p);
        if (!*p) {
            return nullptr;
        }
        if (StartsWith(p, "version", true) || StartsWith(p, "standalone", true)) {
            p = ReadAttribute(p, nullptr);
        } else if (StartsWith(p, "encoding", true)) {
            std::string value;
            p = ReadAttribute(p, encoding_ == TIXML_ENCODING_UTF8 ? nullptr : &value);
            encoding->swap(value);
        } else {
            while (*p && *p != '>' && !IsSpace(*p)) {
                ++p;
            }
        }
        if (!p) {
            return nullptr;
        }
    }
    return nullptr;
}

// Byte by byte up to and past the marker end; null when it never comes.
const char* NestingScan::ReadUpTo(const char* p, const char* end) const {
    while (*p && !StartsWith(p, end, false)) {
        ++p;
    }
    return *p ? p + strlen(end) : nullptr;
}

// Anything else in angle brackets ends at the first '>'.
const char* NestingScan::ReadUnknown(const char* p) const {
    ++p;
    while (*p && *p != '>') {
        ++p;
    }
    return *p ? p + 1 : nullptr;
}

// The start tag of an element at p ('<'). An element with content is entered:
// its name goes on the open list.
const char* NestingScan::ReadElementStart(const char* p) {
    const int depth = static_cast<int>(open_.size()) + 1;
    if (depth > deepest_) {
        deepest_ = depth;
    }
    if (deepest_ > limit_) {
        tooDeep_ = true;
        return nullptr;
    }
    p = SkipSpace(p + 1);
    const char* name = p;
    p = ReadName(p);
    if (!p || !*p) {
        return nullptr;
    }
    const size_t nameLength = static_cast<size_t>(p - name);
    // The parser gives up on an element that repeats an attribute.
    std::vector<std::pair<const char*, size_t>> attributes;
    for (;;) {
        p = SkipSpace(p);
        if (!*p) {
            return nullptr;
        }
        if (*p == '/') {
            return p[1] == '>' ? p + 2 : nullptr;
        }
        if (*p == '>') {
            open_.emplace_back(name, nameLength);
            return p + 1;
        }
        std::pair<const char*, size_t> attribute;
        p = ReadAttribute(p, nullptr, &attribute);
        if (!p || !*p) {
            return nullptr;
        }
        for (const std::pair<const char*, size_t>& seen : attributes) {
            if (seen.second == attribute.second &&
                memcmp(seen.first, attribute.first, seen.second) == 0) {
                return nullptr;
            }
        }
        attributes.push_back(attribute);
    }
}

// A node beginning with '<' that is not an end tag.
const char* NestingScan::ReadNode(const char* p) {
    if (StartsWith(p, "<?xml", true)) {
        std::string encoding;
        return ReadDeclaration(p, &encoding);
    }
    if (StartsWith(p, "<!--", false)) {
        return ReadUpTo(p + 4, "-->");
    }
    if (StartsWith(p, "<![CDATA[", false)) {
        return ReadUpTo(p + 9, "]]>");
    }
    if (StartsWith(p, "<!", false)) {
        return ReadUnknown(p);
    }
    if (IsNameStart(p[1])) {
        return ReadElementStart(p);
    }
    return ReadUnknown(p);
}

int NestingScan::Run(const char* p) {
    if (!*p) {
        return 0;
    }
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    if (encoding_ == TIXML_ENCODING_UNKNOWN && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
        encoding_ = TIXML_ENCODING_UTF8;
    }
    p = SkipSpace(p);
    while (p && *p) {
        if (open_.empty()) {
            // Between the document's top-level nodes.
            if (*p != '<') {
                break;
            }
            if (StartsWith(p, "<?xml", true)) {
                std::string encoding;
                p = ReadDeclaration(p, &encoding);
                if (p && encoding_ == TIXML_ENCODING_UNKNOWN) {
                    // The first declaration met decides how the rest is read.
                    const char* name = encoding.c_str();
                    encoding_ = (!*name || StartsWith(name, "UTF-8", true) ||
                                 StartsWith(name, "UTF8", true))
                                    ? TIXML_ENCODING_UTF8
                                    : TIXML_ENCODING_LEGACY;
                }
            } else {
                p = ReadNode(p);
            }
        } else if (*p != '<') {
            p = ReadTextTo(p, '<', nullptr);
        } else if (p[1] == '/') {
            // Only the end tag of the innermost open element: "</", its name,
            // optional space, ">".
            const std::pair<const char*, size_t>& name = open_.back();
            if (strncmp(p + 2, name.first, name.second) != 0) {
                break;
            }
            p = SkipSpace(p + 2 + name.second);
            if (*p != '>') {
                break;
            }
            ++p;
            open_.pop_back();
        } else {
            p = ReadNode(p);
        }
        if (!p) {
            break;
        }
        p = SkipSpace(p);
    }
    return tooDeep_ ? limit_ + 1 : deepest_;
}

// The parse text with its padding.
bool BuildParseText(const char* data, size_t length, std::string* text) {
    try {
        *text = NormalizeXmlText(data, length);
        text->append(kPadding, '\0');
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void SetDocumentError(TiXmlDocument* document, int error) {
    document->ClearError();
    document->SetError(error, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
}

}  // namespace

std::string NormalizeXmlText(const char* data, size_t length) {
    std::string text;
    if (!data) {
        return text;
    }
    const char* end = static_cast<const char*>(memchr(data, '\0', length));
    const size_t used = end ? static_cast<size_t>(end - data) : length;
    text.reserve(used);
    for (size_t i = 0; i < used; ++i) {
        if (data[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < used && data[i + 1] == '\n') {
                ++i;
            }
        } else {
            text.push_back(data[i]);
        }
    }
    return text;
}

int XmlNestingDepth(const std::string& text, TiXmlEncoding encoding, int limit) {
    std::string padded(text.c_str());
    padded.append(kPadding, '\0');
    NestingScan scan(encoding, limit);
    return scan.Run(padded.c_str());
}

bool LoadMemery(TiXmlDocument* document, const char* data, long length, TiXmlEncoding encoding) {
    if (!document) {
        return false;
    }
    if (!data || length <= 0) {
        SetDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE);
        return false;
    }
    document->ClearError();
    document->Clear();

    std::string text;
    if (!BuildParseText(data, static_cast<size_t>(length), &text)) {
        MV_LOGE("[torvin] no memory for an xml text of %ld bytes.", length);
        SetDocumentError(document, TiXmlBase::TIXML_ERROR);
        return false;
    }
    NestingScan scan(encoding, kXmlMaxDepth);
    if (scan.Run(text.c_str()) > kXmlMaxDepth) {
        MV_LOGE("[torvin] xml text nested deeper than %d elements refused.", kXmlMaxDepth);
        SetDocumentError(document, TiXmlBase::TIXML_ERROR);
        return false;
    }
    try {
        document->Parse(text.c_str(), nullptr, encoding);
    } catch (const std::bad_alloc&) {
        MV_LOGE("[torvin] no memory to parse an xml text of %ld bytes.", length);
        document->Clear();
        SetDocumentError(document, TiXmlBase::TIXML_ERROR);
        return false;
    }
    return !document->Error();
}

bool LoadXmlFile(TiXmlDocument* document, const char* path, TiXmlEncoding encoding) {
    if (!document) {
        return false;
    }
    if (!path) {
        SetDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE);
        return false;
    }
    document->SetValue(path);
    FILE* file = fopen(path, "rbe");
    if (!file) {
        SetDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE);
        return false;
    }
    std::string bytes;
    bool failed = false;
    try {
        char buffer[16384];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
            bytes.append(buffer, got);
        }
        failed = ferror(file) != 0;
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    fclose(file);
    if (failed) {
        SetDocumentError(document, TiXmlBase::TIXML_ERROR_OPENING_FILE);
        return false;
    }
    if (bytes.empty()) {
        document->Clear();
        SetDocumentError(document, TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY);
        return false;
    }
    return LoadMemery(document, bytes.data(), static_cast<long>(bytes.size()), encoding);
}

}  // namespace torvin
