// Reads arbitrary bytes as an INI configuration file, then checks what the
// store holds: every entry fits one line of the file again, and lookups agree
// with the entry list, also after removing keys and sections and moving
// sections around.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

struct Item {
    size_t section;  // into Snapshot::sections
    std::string key;
    std::string value;
};

struct Snapshot {
    std::vector<std::string> sections;
    std::vector<Item> items;  // every listed entry, in list order
    // The item a lookup must give for each (section, key), the last one
    // listed, ordered by section name and key.
    std::vector<size_t> last;
    bool collisions = false;

    const std::string& SectionOf(size_t item) const { return sections[items[item].section]; }
    // Orders (section, key) pairs of this snapshot and `other` alike.
    int Compare(size_t item, const Snapshot& other, size_t otherItem) const {
        int bySection = SectionOf(item).compare(other.SectionOf(otherItem));
        return bySection != 0 ? bySection : items[item].key.compare(other.items[otherItem].key);
    }
};

// Walks the entry list through the public enumerations. Sorting the items
// costs no allocation for each one, where a map of the pairs did.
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
    for (size_t section = 0; section < s.sections.size(); ++section) {
        conf.enumKeyValue(s.sections[section], entries);
        for (auto& entry : entries) {
            // The lookup text is shared when the separator stands in it more
            // than once, also where names make it overlap ("a@" + "^@b").
            index.assign(s.sections[section]).append("@^@").append(entry.first);
            if (index.find("@^@", index.find("@^@") + 1) != std::string::npos) {
                s.collisions = true;
            }
            s.items.push_back(Item{section, std::move(entry.first), std::move(entry.second)});
        }
    }
    std::vector<size_t> order(s.items.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Stable: of the items of one pair the last listed stays last.
    std::stable_sort(order.begin(), order.end(),
                     [&s](size_t a, size_t b) { return s.Compare(a, s, b) < 0; });
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 == order.size() || s.Compare(order[i], s, order[i + 1]) != 0) {
            s.last.push_back(order[i]);
        }
    }
    return s;
}

void CheckIndex(const pcxx::ConfFile& conf, const Snapshot& s) {
    if (s.collisions) {
        return;  // pairs sharing a lookup text share one value by design
    }
    for (size_t item : s.last) {
        Check(conf.getValue(s.SectionOf(item), s.items[item].key) == s.items[item].value);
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
    for (size_t item : s.last) {
        const std::string& key = s.items[item].key;
        const std::string& value = s.items[item].value;
        size_t line =
            key.compare(0, 8, "__m_note") == 0 ? value.size() : key.size() + 1 + value.size();
        Check(line <= pcxx::ConfFile::kMaxLineLength);
        Check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    }
    CheckIndex(conf, s);

    // Removals and moves chosen by the input's first bytes; the store is
    // checked once they are all done (a snapshot after each would cost more
    // than the operations themselves).
    size_t changes = 0;
    for (size_t i = 0; i < size && i < 8 && !s.items.empty(); ++i, ++changes) {
        uint8_t b = data[i];
        const Item& pair = s.items[b % s.items.size()];
        const std::string& section = s.sections[b % s.sections.size()];
        const std::string& other = s.sections[(b / 7) % s.sections.size()];
        switch (b % 4) {
            case 0:
                conf.rmKey(s.sections[pair.section], pair.key);
                break;
            case 1:
                conf.rmSection(section);
                break;
            case 2:
                conf.mvSection(section, other);
                break;
            default:
                conf.setValue(s.sections[pair.section], pair.key, "changed");
                break;
        }
    }
    if (changes == 0) {
        return 0;
    }
    Snapshot after = Take(conf);
    CheckIndex(conf, after);
    Check(conf.empty() == after.last.empty());
    // Pairs gone from the list are gone from the lookups: both lists of
    // pairs are in one order, so one walk finds them.
    if (!after.collisions && !s.collisions) {
        size_t kept = 0;
        for (size_t item : s.last) {
            int order = 1;
            while (kept < after.last.size() &&
                   (order = s.Compare(item, after, after.last[kept])) > 0) {
                ++kept;
            }
            if (kept == after.last.size() || order < 0) {
                Check(conf.getValue(s.SectionOf(item), s.items[item].key).empty());
            }
        }
    }
    return 0;
}
