#include "garvo/ConfFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Torvin/AtomicFile.h"
#include "Torvin/LogFile.h"

namespace pcxx {
namespace {

const char kHeaderSection[] = "__g_header__";
const char kNotePrefix[] = "__m_note";
const size_t kNotePrefixLength = sizeof(kNotePrefix) - 1;
const char kIndexSeparator[] = "@^@";
const char kTrimSet[] = " \t\r\n";

// The mode of a newly created file, before the umask: that of fopen.
const mode_t kNewFileMode = 0666;

bool IsNoteKey(const std::string& key) {
    return key.compare(0, kNotePrefixLength, kNotePrefix) == 0;
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether `line` can be written as one line of the file.
bool Writable(const std::string& line) {
    return line.size() <= ConfFile::kMaxLineLength && line.find('\n') == std::string::npos;
}

}  // namespace

// ---- Conf

std::string Conf::makeIndex(const std::string& section, const std::string& key) {
    return section + kIndexSeparator + key;
}

Conf::Conf(const Conf& other) : entries_(other.entries_), shared_(other.shared_) {
    rebuildSections();
}

Conf& Conf::operator=(const Conf& other) {
    if (this != &other) {
        entries_ = other.entries_;
        shared_ = other.shared_;
        rebuildSections();
    }
    return *this;
}

void Conf::SectionEntries::add(EntryList::iterator entry) {
    order.push_back(entry);
    KeyEntries& copies = keys[entry->first.second];
    copies.last = entry;
    ++copies.count;
}

void Conf::setValue(const std::string& section, const std::string& key, const std::string& value) {
    if (!unambiguous(section, key)) {
        shared_[makeIndex(section, key)] = value;
    }

    SectionEntries& slots = sections_[section];
    auto same = slots.keys.find(key);
    if (same != slots.keys.end()) {
        // Only a section moved onto another one can hold a key twice; every
        // copy takes the value, so that lookups and a reload agree.
        if (same->second.count == 1) {
            same->second.last->second = value;
            return;
        }
        for (EntryList::iterator& entry : slots.order) {
            if (entry->first.second == key) {
                entry->second = value;
            }
        }
        return;
    }
    EntryList::iterator where =
        slots.order.empty() ? entries_.end() : std::next(slots.order.back());
    slots.add(entries_.insert(where, Entry(SectionKey(section, key), value)));
}

std::string Conf::getValue(const std::string& section, const std::string& key) const {
    if (!unambiguous(section, key)) {
        auto shared = shared_.find(makeIndex(section, key));
        return shared == shared_.end() ? std::string() : shared->second;
    }
    SectionMap::const_iterator slots = sections_.find(section);
    if (slots == sections_.end()) {
        return std::string();
    }
    auto copies = slots->second.keys.find(key);
    // The later copy wins, as a reload of the saved file would have it.
    return copies == slots->second.keys.end() ? std::string() : copies->second.last->second;
}

bool Conf::modiValue(const std::string& section, const std::string& key, const std::string& value) {
    if (getValue(section, key) == value) {
        return false;
    }
    setValue(section, key, value);
    return true;
}

bool Conf::unambiguous(const std::string& section, const std::string& key) {
    // The lookup text names one (section, key) only when the separator stands
    // in it once: not within either name, and not across the joint, where
    // names such as "a@" and "^@b" make it overlap with itself. Two
    // characters of each name on either side hold any such overlap.
    if (section.find(kIndexSeparator) != std::string::npos ||
        key.find(kIndexSeparator) != std::string::npos) {
        return false;
    }
    const size_t separator = sizeof(kIndexSeparator) - 1;
    char joint[2 + sizeof(kIndexSeparator) - 1 + 2];
    size_t before = std::min<size_t>(section.size(), 2);
    size_t after = std::min<size_t>(key.size(), 2);
    memcpy(joint, section.data() + section.size() - before, before);
    memcpy(joint + before, kIndexSeparator, separator);
    memcpy(joint + before + separator, key.data(), after);
    size_t length = before + separator + after;
    size_t found = 0;
    for (size_t at = 0; at + separator <= length; ++at) {
        found += memcmp(joint + at, kIndexSeparator, separator) == 0 ? 1 : 0;
    }
    return found == 1;
}

void Conf::rmSection(const std::string& section) {
    SectionMap::iterator found = sections_.find(section);
    if (found == sections_.end()) {
        return;
    }
    SectionEntries slots = std::move(found->second);
    sections_.erase(found);
    for (EntryList::iterator& entry : slots.order) {
        entries_.erase(entry);
    }
    for (const auto& copies : slots.keys) {
        if (!unambiguous(section, copies.first)) {
            rebuildShared();
            return;
        }
    }
}

void Conf::mvSection(const std::string& from, const std::string& to) {
    if (from == to) {
        return;
    }
    SectionMap::iterator found = sections_.find(from);
    if (found == sections_.end()) {
        return;
    }
    bool shared = false;
    for (const auto& copies : found->second.keys) {
        shared = shared || !unambiguous(from, copies.first) || !unambiguous(to, copies.first);
    }
    for (EntryList::iterator& entry : found->second.order) {
        entry->first.first = to;
    }
    if (sections_.count(to) == 0) {
        auto node = sections_.extract(found);
        node.key() = to;
        sections_.insert(std::move(node));
    } else {
        // Two sections become one: their entries interleave in list order,
        // which only the list itself knows.
        sections_.erase(found);
        SectionEntries& slots = sections_[to];
        slots = SectionEntries();
        for (EntryList::iterator it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first.first == to) {
                slots.add(it);
            }
        }
    }
    if (shared) {
        rebuildShared();
    }
}

void Conf::rmKey(const std::string& section, const std::string& key) {
    SectionMap::iterator found = sections_.find(section);
    if (found == sections_.end()) {
        return;
    }
    SectionEntries& slots = found->second;
    auto copies = slots.keys.find(key);
    if (copies == slots.keys.end()) {
        return;
    }
    // The copies stand in list order: the first is the one to go.
    auto first = slots.order.begin();
    while ((*first)->first.second != key) {
        ++first;
    }
    EntryList::iterator entry = *first;
    slots.order.erase(first);
    if (--copies->second.count == 0) {
        slots.keys.erase(copies);
    }
    entries_.erase(entry);
    if (slots.order.empty()) {
        sections_.erase(found);
    }
    if (!unambiguous(section, key)) {
        rebuildShared();
    }
}

void Conf::clear() {
    shared_.clear();
    entries_.clear();
    sections_.clear();
}

bool Conf::empty() const {
    return entries_.empty();
}

bool Conf::queryCaseSection(const std::string& name, std::string& out) const {
    for (const Entry& entry : entries_) {
        if (EqualsIgnoringCase(entry.first.first, name)) {
            out = entry.first.first;
            return true;
        }
    }
    return false;
}

void Conf::rebuildShared() {
    // In list order, so that of the pairs sharing a text the later one gives
    // the value, as a reload of the saved file would.
    shared_.clear();
    for (const Entry& entry : entries_) {
        if (!unambiguous(entry.first.first, entry.first.second)) {
            shared_[makeIndex(entry.first.first, entry.first.second)] = entry.second;
        }
    }
}

void Conf::rebuildSections() {
    sections_.clear();
    for (EntryList::iterator it = entries_.begin(); it != entries_.end(); ++it) {
        sections_[it->first.first].add(it);
    }
}

// ---- ConfFile

ConfFile::~ConfFile() {}

std::string ConfFile::intToStr(int value) {
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return text;
}

std::string& ConfFile::trim(std::string& text) {
    size_t end = text.find_last_not_of(kTrimSet);
    if (end == std::string::npos) {
        text.clear();
        return text;
    }
    text.erase(end + 1);
    text.erase(0, text.find_first_not_of(kTrimSet));
    return text;
}

bool ConfFile::loadFromFile(const std::string& path) {
    FILE* fp = fopen(path.c_str(), "re");
    if (fp == nullptr) {
        return false;
    }
    bool ok = loadFromStream(fp, path);
    fclose(fp);
    return ok;
}

bool ConfFile::loadFromStream(FILE* fp, const std::string& name) {
    std::string section = kHeaderSection;
    int note = 0;
    // Kept across lines, so that a line costs no allocation of its own.
    std::string key;
    std::string value;
    auto parse = [&](std::string& line) {
        // Text after a NUL byte is not part of the line.
        line.resize(strnlen(line.data(), line.size()));
        trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#' || line.compare(0, 2, "//") == 0) {
            // Blank and comment lines are kept as notes.
            setValue(section, kNotePrefix + intToStr(note), line);
            ++note;
        } else if (line.size() <= 2) {
            // Too short to be anything.
        } else if (line.front() == '[' && line.back() == ']') {
            section.assign(line, 1, line.size() - 2);
            trim(section);
            note = 0;
        } else {
            size_t equals = line.find('=');
            if (equals != std::string::npos) {
                key.assign(line, 0, equals);
                value.assign(line, equals + 1, std::string::npos);
                setValue(section, trim(key), trim(value));
            }
        }
    };

    // The stream is read in blocks and cut at its line feeds: a byte at a
    // time costs more than the parse of the line.
    char block[1024];
    std::string line;
    line.reserve(kMaxLineLength);
    // Set once the line grew too long: the rest of it is skipped.
    bool overlong = false;
    int lineNumber = 0;
    auto finish = [&]() {
        ++lineNumber;
        if (overlong) {
            // Refused whole rather than read as several lines of its own.
            MV_LOGE("%s: line %d is longer than %zu characters, ignored", name.c_str(), lineNumber,
                    kMaxLineLength);
        } else {
            parse(line);
        }
        line.clear();
        overlong = false;
    };
    size_t got = 0;
    while ((got = fread(block, 1, sizeof(block), fp)) > 0) {
        const char* at = block;
        const char* end = block + got;
        while (at < end) {
            const char* feed = static_cast<const char*>(memchr(at, '\n', end - at));
            const char* stop = feed == nullptr ? end : feed;
            size_t length = stop - at;
            if (!overlong) {
                if (line.size() + length > kMaxLineLength) {
                    overlong = true;
                    line.clear();
                } else {
                    line.append(at, length);
                }
            }
            if (feed == nullptr) {
                break;
            }
            finish();
            at = feed + 1;
        }
    }
    if (!line.empty() || overlong) {
        finish();  // the last line has no line feed
    }
    return ferror(fp) == 0;
}

bool ConfFile::saveToFile(const std::string& path) {
    mode_t mode = kNewFileMode;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        // A file we may not write stays as it is, as when it is rewritten in
        // place; otherwise the new file keeps the old one's permissions.
        if (access(path.c_str(), W_OK) != 0) {
            return false;
        }
        mode = st.st_mode & 0777;
    }

    std::string text;
    std::list<std::string> sections;
    enumSection(sections);
    for (const std::string& section : sections) {
        if (section != kHeaderSection) {
            std::string line = "[" + section + "]";
            if (!Writable(line)) {
                // Its entries would land in the section before it.
                MV_LOGE("%s: section [%.32s...] cannot be written as one line, left out",
                        path.c_str(), section.c_str());
                continue;
            }
            text += line;
            text += '\n';
        }
        std::list<std::pair<std::string, std::string> > entries;
        enumKeyValue(section, entries);
        for (const std::pair<std::string, std::string>& entry : entries) {
            std::string line =
                IsNoteKey(entry.first) ? entry.second : entry.first + "=" + entry.second;
            if (!Writable(line)) {
                MV_LOGE(
                    "%s: entry %.32s of section [%.32s] cannot be written as one line, "
                    "left out",
                    path.c_str(), entry.first.c_str(), section.c_str());
                continue;
            }
            text += line;
            text += '\n';
        }
    }
    return torvin::WriteFileAtomic(path, text, mode);
}

}  // namespace pcxx
