/*
 * Reads the record file line by line into parsed entries and lets each public reader choose which
 * entries to keep and whether to return parsed records or the lines as written. Every call rereads
 * the file from its start through Read, so records written since the last call are seen and
 * nothing is cached between calls. The waits poll these same readers through
 * testsupport::WaitUntil until their condition holds or the time runs out.
 */
#include "EventFile.h"

#include <fstream>
#include <utility>

#include "TestSupport.h"

namespace testsupport {
namespace {

// A record counts as an event only when its "event" member is a string. An empty name then matches
// every such record, so Events("") still leaves out records with no event name or a non-string
// one.
bool IsEvent(const rapidjson::Document& record, const std::string& name) {
    if (!record.HasMember("event") || !record["event"].IsString()) {
        return false;
    }
    return name.empty() || name == record["event"].GetString();
}

}  // namespace

// Each line is parsed on its own and handed to keep before it is stored. A file that is missing or
// cannot be opened yields an empty list, because the first getline fails.
std::vector<EventFile::Entry> EventFile::Read(const std::function<bool(const Entry&)>& keep) const {
    std::vector<Entry> entries;
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    // A line still in the writing is not yet a whole object: it is passed
    // over until a later read finds it complete.
    while (std::getline(in, line)) {
        Entry entry;
        entry.record.Parse(line.c_str(), line.size());
        // A JSON value that is not an object, such as a bare number or an array, is skipped like a
        // broken line, so every kept record can be asked for members.
        if (entry.record.HasParseError() || !entry.record.IsObject()) {
            continue;
        }
        // Parse without the in-situ flag copies the strings it needs, so the line can be moved
        // into the entry afterwards.
        entry.line = std::move(line);
        if (keep(entry)) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// Takes the entries by value so their documents can be moved out; rapidjson documents cannot be
// copied.
std::vector<rapidjson::Document> EventFile::RecordsOf(std::vector<Entry> entries) {
    std::vector<rapidjson::Document> records;
    for (Entry& entry : entries) {
        records.push_back(std::move(entry.record));
    }
    return records;
}

// Takes the entries by value for the same reason, moving each line out instead of copying it.
std::vector<std::string> EventFile::LinesOf(std::vector<Entry> entries) {
    std::vector<std::string> lines;
    for (Entry& entry : entries) {
        lines.push_back(std::move(entry.line));
    }
    return lines;
}

std::vector<rapidjson::Document> EventFile::Records() const {
    return RecordsOf(Read([](const Entry&) { return true; }));
}

std::vector<rapidjson::Document> EventFile::Events(const std::string& name) const {
    return RecordsOf(Read([&](const Entry& entry) { return IsEvent(entry.record, name); }));
}

std::vector<std::string> EventFile::Lines(const std::string& name) const {
    return LinesOf(Read([&](const Entry& entry) { return IsEvent(entry.record, name); }));
}

std::vector<std::string> EventFile::RecordLines() const {
    return LinesOf(Read([](const Entry&) { return true; }));
}

std::vector<std::string> EventFile::LinesWith(const std::string& text) const {
    return LinesOf(
        Read([&](const Entry& entry) { return entry.line.find(text) != std::string::npos; }));
}

std::vector<std::string> EventFile::LinesWhere(
    const std::function<bool(const rapidjson::Document&)>& keep) const {
    return LinesOf(Read([&](const Entry& entry) { return keep(entry.record); }));
}

std::string EventFile::Text() const {
    return ReadFile(path_);
}

// Rereads the whole file on each poll and counts only records of name, or every event record when
// name is empty.
bool EventFile::WaitFor(const std::string& name, size_t count, int timeoutMs) const {
    return testsupport::WaitUntil([&] { return Events(name).size() >= count; }, timeoutMs);
}

bool EventFile::WaitUntil(const std::function<bool(const std::vector<rapidjson::Document>&)>& holds,
                          int timeoutMs) const {
    // holds sees every whole record, including records without an event name, not only events.
    return testsupport::WaitUntil([&] { return holds(Records()); }, timeoutMs);
}

}  // namespace testsupport
