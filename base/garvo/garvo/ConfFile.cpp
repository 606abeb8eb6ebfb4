#include "garvo/ConfFile.h"

#include <sys/stat.h>
#include <unistd.h>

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

Conf::Conf(const Conf& other) : index_(other.index_), entries_(other.entries_) {
    rebuildSections();
}

Conf& Conf::operator=(const Conf& other) {
    if (this != &other) {
        index_ = other.index_;
        entries_ = other.entries_;
        rebuildSections();
    }
    return *this;
}

void Conf::setValue(const std::string& section, const std::string& key, const std::string& value) {
    index_[makeIndex(section, key)] = value;

    SectionEntries& slots = sections_[section];
    auto same = slots.keys.find(key);
    if (same != slots.keys.end()) {
        // Only a section moved onto another one can hold a key twice; every
        // copy takes the value, so that lookups and a reload agree.
        for (EntryList::iterator& entry : same->second) {
            entry->second = value;
        }
        return;
    }
    EntryList::iterator where =
        slots.order.empty() ? entries_.end() : std::next(slots.order.back());
    EntryList::iterator added = entries_.insert(where, Entry(SectionKey(section, key), value));
    slots.order.push_back(added);
    slots.keys[key].push_back(added);
}

std::string Conf::getValue(const std::string& section, const std::string& key) const {
    Index::const_iterator it = index_.find(makeIndex(section, key));
    return it == index_.end() ? std::string() : it->second;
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
    // in it once; names such as "a@" and "^@b" make it overlap with itself.
    std::string index = makeIndex(section, key);
    size_t first = index.find(kIndexSeparator);
    return index.find(kIndexSeparator, first + 1) == std::string::npos;
}

bool Conf::refreshIndex(const std::string& section, const std::string& key) {
    if (!unambiguous(section, key)) {
        return false;
    }
    std::string index = makeIndex(section, key);
    SectionMap::const_iterator slots = sections_.find(section);
    if (slots != sections_.end()) {
        auto copies = slots->second.keys.find(key);
        if (copies != slots->second.keys.end() && !copies->second.empty()) {
            // The later copy wins, as a reload of the saved file would have it.
            index_[index] = copies->second.back()->second;
            return true;
        }
    }
    index_.erase(index);
    return true;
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
    bool exact = true;
    for (const auto& copies : slots.keys) {
        exact = refreshIndex(section, copies.first) && exact;
    }
    if (!exact) {
        rebuildIndex();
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
    std::vector<std::string> keys;
    keys.reserve(found->second.keys.size());
    for (const auto& copies : found->second.keys) {
        keys.push_back(copies.first);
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
                slots.order.push_back(it);
                slots.keys[it->first.second].push_back(it);
            }
        }
    }
    bool exact = true;
    for (const std::string& key : keys) {
        exact = refreshIndex(from, key) && exact;
        exact = refreshIndex(to, key) && exact;
    }
    if (!exact) {
        rebuildIndex();
    }
}

void Conf::rmKey(const std::string& section, const std::string& key) {
    SectionMap::iterator found = sections_.find(section);
    if (found == sections_.end()) {
        return;
    }
    SectionEntries& slots = found->second;
    auto copies = slots.keys.find(key);
    if (copies == slots.keys.end() || copies->second.empty()) {
        return;
    }
    // The copies stand in list order: the first is the one to go.
    EntryList::iterator entry = copies->second.front();
    copies->second.erase(copies->second.begin());
    if (copies->second.empty()) {
        slots.keys.erase(copies);
    }
    for (auto it = slots.order.begin(); it != slots.order.end(); ++it) {
        if (*it == entry) {
            slots.order.erase(it);
            break;
        }
    }
    entries_.erase(entry);
    if (slots.order.empty()) {
        sections_.erase(found);
    }
    if (!refreshIndex(section, key)) {
        rebuildIndex();
    }
}

void Conf::clear() {
    index_.clear();
    entries_.clear();
    sections_.clear();
}

bool Conf::empty() const {
    return index_.empty();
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

void Conf::rebuildIndex() {
    // In list order, so that a key held twice (two runs of one section) keeps
    // the later value, as a reload of the saved file would.
    index_.clear();
    for (const Entry& entry : entries_) {
        index_[makeIndex(entry.first.first, entry.first.second)] = entry.second;
    }
    rebuildSections();
}

void Conf::rebuildSections() {
    sections_.clear();
    for (EntryList::iterator it = entries_.begin(); it != entries_.end(); ++it) {
        SectionEntries& slots = sections_[it->first.first];
        slots.order.push_back(it);
        slots.keys[it->first.second].push_back(it);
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
    flockfile(fp);

    std::string section = kHeaderSection;
    int note = 0;
    int lineNumber = 0;
    char buffer[kMaxLineLength];
    // Kept across lines, so that a line costs no allocation of its own.
    std::string line;
    std::string key;
    std::string value;
    for (;;) {
        // One physical line, without its line feed.
        size_t length = 0;
        int c = EOF;
        while ((c = getc_unlocked(fp)) != EOF && c != '\n' && length < kMaxLineLength) {
            buffer[length++] = static_cast<char>(c);
        }
        if (c == EOF && length == 0) {
            break;
        }
        ++lineNumber;
        if (c != EOF && c != '\n') {
            // Longer than the buffer: refuse the whole line rather than read
            // it as several lines of its own.
            while (c != EOF && c != '\n') {
                c = getc_unlocked(fp);
            }
            MV_LOGE("%s: line %d is longer than %zu characters, ignored", name.c_str(), lineNumber,
                    kMaxLineLength);
            continue;
        }

        // Text after a NUL byte is not part of the line.
        line.assign(buffer, strnlen(buffer, length));
        trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#' || line.compare(0, 2, "//") == 0) {
            // Blank and comment lines are kept as notes.
        } else if (line.size() <= 2) {
            continue;
        } else if (line.front() == '[' && line.back() == ']') {
            section.assign(line, 1, line.size() - 2);
            trim(section);
            note = 0;
            continue;
        } else {
            size_t equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            key.assign(line, 0, equals);
            value.assign(line, equals + 1, std::string::npos);
            setValue(section, trim(key), trim(value));
            continue;
        }
        setValue(section, kNotePrefix + intToStr(note), line);
        ++note;
    }

    bool ok = ferror(fp) == 0;
    funlockfile(fp);
    return ok;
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
