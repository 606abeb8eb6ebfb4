// Signals recorded in order as short texts, so that a test compares a whole
// sequence at once.
#pragma once

#include <string>
#include <vector>

struct EventLog {
    std::vector<std::string> events;
    void Add(const std::string& event) { events.push_back(event); }
    // Everything so far joined by "|", and the log emptied.
    std::string Take() {
        std::string all;
        for (const auto& e : events) {
            all += (all.empty() ? "" : "|") + e;
        }
        events.clear();
        return all;
    }
};
