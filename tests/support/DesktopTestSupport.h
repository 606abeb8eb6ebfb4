// What the tests of opening resources share: the start results the ostrel
// peer recorded, the corvel stand-in's record, and the resource list and
// configuration that hastor is given.
#pragma once

#include <rapidjson/document.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "EventFile.h"
#include "TestSupport.h"
#include "Torvin/ProcessSignal.h"

namespace desktoptest {

// {event id, result} of every start result (AGT type 6) hastor sent, in order.
inline std::vector<std::pair<uint32_t, int>> StartResults(const std::string& record) {
    std::vector<std::pair<uint32_t, int>> results;
    for (const rapidjson::Document& d : testsupport::EventFile(record).Events("frame")) {
        if (d.HasMember("type") && d["type"] == 6 && d.HasMember("result")) {
            results.emplace_back(d["event_id"].GetUint(), d["result"].GetInt());
        }
    }
    return results;
}

// A scripted run that succeeds and prints nothing, or the home folder for
// xdg-user-dir.
inline std::function<torvin::CommandResult(const std::vector<std::string>&)> HomeDirRuns(
    const std::string& home) {
    return [home](const std::vector<std::string>& argv) {
        torvin::CommandResult result;
        result.started = true;
        result.waitStatus = 0;
        result.exitCode = 0;
        if (!argv.empty() && argv[0] == "xdg-user-dir") {
            result.output = home + "\n";
        }
        return result;
    };
}

// The events the corvel stand-in recorded, parsed, in order.
inline std::vector<rapidjson::Document> CorvelEvents(const std::string& root,
                                                     const std::string& name = "") {
    return testsupport::EventFile(root + "/corvel-stub.jsonl").Events(name);
}

// Whether a process has ended: gone, or ended and not yet reaped by whoever
// became its parent.
inline bool ProcessGone(int pid) {
    std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Ends every corvel stand-in that has not recorded its end (a test that
// failed half-way may leave one behind hastor).
inline void EndCorvels(const std::string& root) {
    std::vector<int> started, ended;
    for (const auto& e : CorvelEvents(root)) {
        (e["event"] == "exit" ? ended : started).push_back(e["pid"].GetInt());
    }
    for (int pid : started) {
        bool done = false;
        for (int other : ended) {
            done = done || other == pid;
        }
        if (!done && pid > 1) {
            torvin::SignalDescendant(pid, SIGKILL);
        }
    }
}

// The resource list: two desktops, an application of the first desktop's
// pool with long texts, a workstation (a type hastor cannot start) and, in
// the Other element, the default resource.
inline std::string AppParam() {
    return std::string(719, 'p');
}
inline std::string AppPath() {
    return "C:\\Apps\\" + std::string(251, 'a');
}
inline std::string AppDir() {
    return "C:\\Apps\\" + std::string(251, 'd');
}

inline std::string RcListXml() {
    return "<Resource><Rcs>"
           "<Rc id=\"11\" name=\"Desk A\" rc_logo=\"a.png\" rapps_path=\"\" attr=\"0\" "
           "svc=\"VIRTUALDESK\"/>"
           "<Rc id=\"12\" name=\"Desk B\" rc_logo=\"b.png\" rapps_path=\"\" attr=\"0\" "
           "svc=\"VIRTUALDESK\"/>"
           "<Rc id=\"13\" name=\"Pool App\" rc_logo=\"c.png\" rapps_path=\"" +
           AppPath() +
           "\" attr=\"768\" svc=\"REMOTEAPP\" rapps_type=\"2\" rapps_id=\"11\" "
           "rapps_param=\"" +
           AppParam() + "\" app_path=\"" + AppDir() +
           "\"/>"
           "<Rc id=\"14\" name=\"Station\" rc_logo=\"d.png\" rapps_path=\"\" attr=\"0\" "
           "svc=\"WORKSTATION\"/>"
           "</Rcs><Other defaultRcId=\"11\"/></Resource>";
}

// A start order (0xF007) for the ostrel peer's script.
inline std::string StartStep(int rcId, uint32_t eventId) {
    return "{\"send\":{\"type\":\"0xF007\",\"start_session\":{\"rc_id\":" + std::to_string(rcId) +
           ",\"event_id\":" + std::to_string(eventId) + "}}}";
}

// Waits for the count-th start result.
inline std::string WaitResultStep(int count) {
    return "{\"wait\":\"frame\",\"type\":6,\"count\":" + std::to_string(count) +
           ",\"timeout_ms\":30000}";
}

// The steps until hastor has the resource list: hello, then its acknowledgement
// (the peer's answers, the list among them, go out before the wait ends).
inline std::string LinkUpSteps() {
    return "{\"wait\":\"hello\",\"timeout_ms\":30000},"
           "{\"wait\":\"frame\",\"type\":2,\"timeout_ms\":30000}";
}

// The requests the portal test server logged for path, in order.
inline std::vector<rapidjson::Document> PortalRequests(const std::string& log,
                                                       const std::string& path) {
    std::vector<rapidjson::Document> out;
    for (rapidjson::Document& d : testsupport::EventFile(log).Records()) {
        if (d.HasMember("path") && d["path"].IsString() && path == d["path"].GetString()) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

// The value of a query parameter of a logged portal request ("<none>" when absent).
inline std::string Param(const rapidjson::Value& request, const std::string& name) {
    for (const auto& pair : request["params"].GetArray()) {
        if (name == pair[0].GetString()) {
            return pair[1].GetString();
        }
    }
    return "<none>";
}

}  // namespace desktoptest
