// The INI-style configuration store of the suite: an ordered section/key/value
// store (Conf) and its text file form (ConfFile).
//
// File form: "[name]" opens a section; "key=value" lines are split at the
// first "="; lines before the first section belong to the pseudo-section
// "__g_header__" and are written back without a section line; comment lines
// (";", "#", "//") and blank lines are kept as "__m_note<n>" entries, numbered
// from 0 in each section, and written back as they stand. Every other line of
// one or two characters is dropped.
#pragma once

#include <cstdio>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pcxx {

class Conf {
public:
    typedef std::pair<std::string, std::string> SectionKey;
    typedef std::pair<SectionKey, std::string> Entry;
    typedef std::list<Entry> EntryList;

    Conf() = default;
    // A copy gets positions in its own list.
    Conf(const Conf& other);
    Conf& operator=(const Conf& other);

    // Sets the value. An existing entry keeps its place; a new key goes right
    // after the last entry of its section, a new section at the end.
    void setValue(const std::string& section, const std::string& key, const std::string& value);
    // The value, or "" when there is none.
    std::string getValue(const std::string& section, const std::string& key) const;
    // Sets the value unless it already is `value` (an absent key counts as "");
    // true when something changed.
    bool modiValue(const std::string& section, const std::string& key, const std::string& value);
    void rmSection(const std::string& section);
    // Renames every entry of `from` to `to`, in place. Onto a section that
    // already exists this leaves two runs of `to`.
    void mvSection(const std::string& from, const std::string& to);
    // Removes the first entry with that section and key.
    void rmKey(const std::string& section, const std::string& key);
    void clear();
    bool empty() const;
    // Finds the first section whose name equals `name` ignoring ASCII case and
    // gives its name as stored.
    bool queryCaseSection(const std::string& name, std::string& out) const;

    // The lookup text of (section, key): section "@^@" key. Names holding the
    // separator can make two pairs share one text, and such pairs share one
    // value: the one set last, or after a change the later one in the list.
    static std::string makeIndex(const std::string& section, const std::string& key);

    // The section names, once per run of consecutive entries. A run whose name
    // is empty at the very start of the list is not listed.
    template <class List>
    void enumSection(List& list) const {
        list.clear();
        std::string current;
        for (const Entry& entry : entries_) {
            if (entry.first.first != current) {
                current = entry.first.first;
                list.push_back(current);
            }
        }
    }

    // (key, value) of every entry of the section, in list order.
    template <class List>
    void enumKeyValue(const std::string& section, List& list) const {
        list.clear();
        SectionMap::const_iterator found = sections_.find(section);
        if (found == sections_.end()) {
            return;
        }
        for (const EntryList::iterator& entry : found->second.order) {
            list.push_back(typename List::value_type(entry->first.second, entry->second));
        }
    }

protected:
    // The entries in file order.
    EntryList entries_;

private:
    // Where the entries of each section stand in the list, so that neither a
    // merge nor an enumeration walks the whole list: every entry of the
    // section in list order (a new key goes after the last, so appending
    // keeps the order), and for each key its last entry and how many it has.
    // A key stands twice only after a section was moved onto another; the
    // other copies are found in the section's order then.
    struct KeyEntries {
        EntryList::iterator last;
        size_t count = 0;
    };
    struct SectionEntries {
        std::vector<EntryList::iterator> order;
        std::unordered_map<std::string, KeyEntries> keys;
        void add(EntryList::iterator entry);
    };
    typedef std::unordered_map<std::string, SectionEntries> SectionMap;

    // Whether the lookup text of (section, key) names that pair alone.
    static bool unambiguous(const std::string& section, const std::string& key);
    // Rebuilt from the list.
    void rebuildShared();
    void rebuildSections();

    // A lookup gives the last entry of its section and key, the value a fresh
    // load of the saved list would give. Only lookup texts that pairs may
    // share are kept apart: text -> value.
    std::unordered_map<std::string, std::string> shared_;
    SectionMap sections_;
};

class ConfFile : public Conf {
public:
    ConfFile() = default;
    virtual ~ConfFile();

    // Merges the file into the store (nothing is cleared first). False when the
    // file cannot be opened (the store is unchanged) or on a read error (what
    // was read stays).
    virtual bool loadFromFile(const std::string& path);
    // Replaces the file with the store's content, atomically: a failed save
    // leaves the old file as it was. An existing file keeps its permissions.
    virtual bool saveToFile(const std::string& path);

    static std::string intToStr(int value);
    // Strips blanks, tabs, CR and LF from both ends, in place.
    static std::string& trim(std::string& text);

    // The longest line of a file, in characters without its line feed. A
    // longer line is refused whole when reading, and an entry that would make
    // one is left out when writing, each with a logged error; so whatever is
    // read can be written back, and whatever is written reads back.
    static constexpr size_t kMaxLineLength = 1022;

protected:
    // What loadFromFile does once the file is open: merges the stream's
    // lines into the store; name stands for the stream in the log. False on
    // a read error (what was read stays).
    bool loadFromStream(FILE* fp, const std::string& name);
};

}  // namespace pcxx
