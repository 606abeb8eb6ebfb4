// The record file a test peer or stand-in writes as things happen: one JSON
// object a line, appended, most with an "event" member naming what happened.
// Tests read it while the peer still writes, so a line not yet whole is
// passed over rather than taken for a bad record.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class EventFile {
public:
    // A generous deadline: the peers run beside sanitized programs on a loaded machine.
    static constexpr int kWaitMs = 30000;

    explicit EventFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Every whole record written so far, parsed, in the order written.
    std::vector<rapidjson::Document> Records() const;
    // The records of the event called name (of every event when name is empty).
    std::vector<rapidjson::Document> Events(const std::string& name = "") const;
    // The same records as the peer wrote them, one line each.
    std::vector<std::string> Lines(const std::string& name = "") const;
    // Every whole record as the peer wrote it, with or without an event name.
    std::vector<std::string> RecordLines() const;
    // The record lines that hold text anywhere.
    std::vector<std::string> LinesWith(const std::string& text) const;
    // The record lines whose records keep is true of (any record, with or
    // without an event name).
    std::vector<std::string> LinesWhere(
        const std::function<bool(const rapidjson::Document&)>& keep) const;
    // The whole file, for failure messages.
    std::string Text() const;

    // Waits until at least count records of the event are written.
    bool WaitFor(const std::string& name, size_t count = 1, int timeoutMs = kWaitMs) const;
    // Waits until holds is true of the records written so far.
    bool WaitUntil(const std::function<bool(const std::vector<rapidjson::Document>&)>& holds,
                   int timeoutMs = kWaitMs) const;

private:
    struct Entry {
        std::string line;
        rapidjson::Document record;
    };
    std::vector<Entry> Read(const std::function<bool(const Entry&)>& keep) const;
    static std::vector<rapidjson::Document> RecordsOf(std::vector<Entry> entries);
    static std::vector<std::string> LinesOf(std::vector<Entry> entries);

    std::string path_;
};

}  // namespace testsupport
