// Reads arbitrary bytes as an INI configuration file, then checks what the
// store holds: every entry fits one line of the file again, and lookups agree
// with the entry list, also after removing keys and sections and moving
// sections around.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "garvo/ConfFile.h"

namespace {

// A configuration file of the suite holds a few kilobytes; 8 KiB leaves room
// for several sections of the longest lines. Larger inputs only repeat what
// fits here, and each run's checks grow with the entries, so they are skipped.
constexpr size_t kMaxInput = 8 * 1024;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Reads the input straight from memory: a file per input would cost more in
// system calls than the parse.
class MemoryConf : public pcxx::ConfFile {
public:
    bool Load(const uint8_t* data, size_t size) {
        FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "r");
        Check(fp != nullptr);
        bool ok = loadFromStream(fp, "input");
        fclose(fp);
        return ok;
    }
};

struct Snapshot {
    std::vector<std::string> sections;
    std::vector<std::pair<std::string, std::string>> keys;  // (section, key)
    std::map<std::pair<std::string, std::string>, std::string> last;
    bool collisions = false;
};

// Walks the entry list through the public enumerations.
Snapshot Take(const pcxx::ConfFile& conf) {
    Snapshot s;
    std::vector<std::string> listed;
    conf.enumSection(listed);
    // A run with an empty name at the very start is not listed; take it too.
    listed.push_back("");
    std::set<std::string> seen;
    for (std::string& section : listed) {
        if (seen.insert(section).second) {
            s.sections.push_back(std::move(section));
        }
    }
    std::vector<std::pair<std::string, std::string>> entries;
    std::string index;
    for (const std::string& section : s.sections) {
        conf.enumKeyValue(section, entries);
        for (auto& entry : entries) {
            // The lookup text is shared when the separator stands in it more
            // than once, also where names make it overlap ("a@" + "^@b").
            index.assign(section).append("@^@").append(entry.first);
            if (index.find("@^@", index.find("@^@") + 1) != std::string::npos) {
                s.collisions = true;
            }
            s.keys.emplace_back(section, entry.first);
            s.last[{section, std::move(entry.first)}] = std::move(entry.second);
        }
    }
    return s;
}

void CheckIndex(const pcxx::ConfFile& conf, const Snapshot& s) {
    if (s.collisions) {
        return;  // pairs sharing a lookup text share one value by design
    }
    for (const auto& entry : s.last) {
        Check(conf.getValue(entry.first.first, entry.first.second) == entry.second);
    }
}

}  // namespace

// An input frees some hundreds of small blocks, so 16 MiB of quarantine still
// holds those of the last hundred inputs and more: a use after free is caught
// as before. The default 256 MiB makes nearly every allocation land on a
// page not touched for seconds, and the page faults took most of a run.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    MemoryConf conf;
    Check(conf.Load(data, size));

    // Whatever was read can be written back as one line each.
    Snapshot s = Take(conf);
    for (const std::string& section : s.sections) {
        Check(section.size() + 2 <= pcxx::ConfFile::kMaxLineLength);
        Check(section.find('\n') == std::string::npos);
    }
    for (const auto& entry : s.last) {
        const std::string& key = entry.first.second;
        size_t line = key.compare(0, 8, "__m_note") == 0 ? entry.second.size()
                                                         : key.size() + 1 + entry.second.size();
        Check(line <= pcxx::ConfFile::kMaxLineLength);
        Check(key.find('\n') == std::string::npos && entry.second.find('\n') == std::string::npos);
    }
    CheckIndex(conf, s);

    // Removals and moves chosen by the input's first bytes; the store is
    // checked once they are all done (a snapshot after each would cost more
    // than the operations themselves).
    size_t changes = 0;
    for (size_t i = 0; i < size && i < 8 && !s.keys.empty(); ++i, ++changes) {
        uint8_t b = data[i];
        const auto& pair = s.keys[b % s.keys.size()];
        const std::string& section = s.sections[b % s.sections.size()];
        const std::string& other = s.sections[(b / 7) % s.sections.size()];
        switch (b % 4) {
            case 0:
                conf.rmKey(pair.first, pair.second);
                break;
            case 1:
                conf.rmSection(section);
                break;
            case 2:
                conf.mvSection(section, other);
                break;
            default:
                conf.setValue(pair.first, pair.second, "changed");
                break;
        }
    }
    if (changes == 0) {
        return 0;
    }
    Snapshot after = Take(conf);
    CheckIndex(conf, after);
    Check(conf.empty() == after.last.empty());
    for (const auto& removed : s.last) {
        if (after.last.count(removed.first) == 0 && !after.collisions && !s.collisions) {
            Check(conf.getValue(removed.first.first, removed.first.second).empty());
        }
    }
    return 0;
}
