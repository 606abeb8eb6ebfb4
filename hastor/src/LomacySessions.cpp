/*
 * Opens remote applications through lomacy processes, one per application server, and keeps
 * AgentService's table of those processes. StartWinServerRemoteApp checks disk mapping and queries
 * the VDC. It may also rewrite AppParam so that a local file opens. It then either sends the
 * application to the server's running lomacy over that lomacy's socket, or takes a free sequence
 * number and spawns a new lomacy. lomacyTable_ (keyed by server id) and lomacySlots_ (one flag per
 * number) are guarded by lomacyMutex_ and kept in step: a number is taken before the spawn and
 * freed when its entry goes. HandleLomacyQuit stops the input watch once no lomacy is left.
 */
#include "LomacySessions.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AgentService.h"
#include "InputWatch.h"
#include "RemoteAppProtocol.h"
#include "SpiceSession.h"
#include "TimeQryService.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"
#include "garvo/MvJsonRpc.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "tinyxml/load_xml.h"

namespace {

// The longest parameter text that opens a local file.
constexpr size_t kMaxFileAppParam = 8191;

// The user's home folder as the desktop names it: the first line that
// xdg-user-dir prints; empty when it fails or prints nothing.
std::string UserHomeDir() {
    torvin::CommandResult result = torvin::Runner().Run({"xdg-user-dir"}, true);
    if (!result.started || result.exitCode != 0) {
        return std::string();
    }
    // Without a newline, find gives npos and the whole output is kept; a trailing newline is cut
    // off.
    std::string line = result.output.substr(0, result.output.find('\n'));
    return line;
}

// The resolved form of a path, or empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    // realpath with a null buffer allocates the result with malloc, hence the free below; it fails
    // for a path that does not exist.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string out(resolved);
    free(resolved);
    return out;
}

}  // namespace

// ---- opening a remote application --------------------------------------------

int StartWinServerRemoteApp(int rcId, const std::string& filePath) {
    MV_LOGI("start remote app[ %d ]", rcId);
    AgentService* agent = AgentService::GetInstance();
    TupalClient* client = TupalClient::GetInstance();

    int diskMap = 0;
    if (GetDiskMapStatus(agent->GetConfXmlText(), &diskMap) != 0) {
        MV_LOGE("get disk map status failed");
        return -1;
    }
    // Opening a local file needs bit 0 of MapDisk. MapDisk 3 gives 3 & 1 = 1 and passes; MapDisk 2
    // gives 0, and the tray is told -4.
    if (!filePath.empty() && (diskMap & 1) == 0) {
        MV_LOGE("disk map not allowed.");
        TupalClient::SendTraySBCReport("", -4, nullptr);
        return -1;
    }

    TupalClient::NotifyStartProgress(2);
    int ret = client->QueryAppRes(rcId);
    const int error = static_cast<int>(client->GetAppResError());
    // The query result goes to the tray whatever it is; only a failed send ends the start at this
    // point.
    if (TupalClient::SendRCState2Tray(ret, error) < 0) {
        MV_LOGE("ready to start rapp session failed!");
        return -1;
    }

    if (!filePath.empty()) {
        std::string home = UserHomeDir();
        std::string appParam;
        if (home.empty()) {
            MV_LOGE("conv file path failed, path:%s, userDir:%s.", filePath.c_str(), home.c_str());
            return -1;
        }
        if (!BuildFileAppParam(filePath, home, appParam)) {
            return -1;  // logged
        }
        std::string info;
        if (!ReplaceAppParam(client->GetRappRcInfo(), appParam, info)) {
            return -1;
        }
        MV_LOGI("json:%s", RAPP_InfoJsonForLog(info).c_str());
        client->SetRappRcInfo(info);
    }

    const uint32_t serverId = client->GetRappServerId();
    int sequence = agent->GetLomacySeq(serverId);
    if (sequence != -1) {
        // This server's lomacy runs: it opens the application in its session.
        ret = StartUpRappRemoteApp(sequence);
        if (ret >= 0) {
            agent->SetHasRappRunning(sequence, true);
        }
        return ret;
    }

    // The lowest free number is marked as taken before the spawn, so a concurrent start cannot get
    // the same one.
    sequence = agent->TakeLomacySeq();
    if (sequence < 0) {
        // No number is left (all kMaxLomacy are taken), so the tray is told -6 instead of the
        // query result.
        ret = -6;
    }
    if (TupalClient::SendRCState2Tray(ret, error) < 0 || sequence < 0) {
        MV_LOGE("ready to start rapp session failed!");
        // FreeLomacySeq ignores -1, so nothing is freed when no number was taken.
        agent->FreeLomacySeq(sequence);
        return -1;
    }
    if (!agent->StartLomacy(serverId, sequence)) {
        // Nothing runs for this server: its number is free again and the tray
        // learns that the session process failed.
        agent->FreeLomacySeq(sequence);
        if (TupalClient::SendRCState2Tray(-7, 0) < 0) {
            MV_LOGE("send session process exception state error");
        }
        return -1;
    }
    agent->SetHasRappRunning(sequence, true);
    // The entry may already be gone if the lomacy ended and was reaped right after the spawn.
    if (agent->HasLomacyPid()) {
        TimeQryService::GetInstance()->SetTimeQryUpdate(true);
    }
    return 0;
}

int StartUpRappRemoteApp(int sequence) {
    const std::string message = JsonRpcRequestText("rapp_start_app", 1, [](MvJsonRpc& b) {
        b.Add("cmd", TupalClient::GetInstance()->GetRappRcInfo());
    });
    std::string path = TupalClient::LomacySocketPath(sequence);
    MV_LOGI("path:%s", path.c_str());
    return TupalClient::SendLocalMessage(message, path);
}

void LogoffLomacy(int sequence) {
    if (sequence < 0 || sequence >= AgentService::kMaxLomacy) {
        MV_LOGE("invalid sequence");
        return;
    }
    const std::string message = JsonRpcRequestText("rapp_log_off");
    std::string path = TupalClient::LomacySocketPath(sequence);
    MV_LOGI("path:%s", path.c_str());
    TupalClient::SendLocalMessage(message, path);
    MV_LOGI("log off rapp session sequence %d", sequence);
}

bool ReplaceAppParam(const std::string& info, const std::string& appParam, std::string& out) {
    // The text came from the VDC; writing it back out recurses once per level.
    if (!torvin::JsonFrameScanner::DepthWithinLimit(info)) {
        MV_LOGE("remote app info nests deeper than %zu levels", torvin::kMaxJsonDepth);
        return false;
    }
    rapidjson::Document doc;
    // The iterative flag keeps parsing off the call stack; only writing the document back out
    // recurses, which is why the depth check comes first.
    doc.Parse<rapidjson::kParseIterativeFlag>(info.c_str(), info.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        MV_LOGE("remote app info is not a json object");
        return false;
    }
    // Copies appParam into the document's allocator, so the value does not point into the caller's
    // string.
    rapidjson::Value value(appParam.c_str(), static_cast<rapidjson::SizeType>(appParam.size()),
                           doc.GetAllocator());
    // An existing AppParam is overwritten in place, otherwise it is appended, so the member
    // appears once in the output.
    auto member = doc.FindMember("AppParam");
    if (member != doc.MemberEnd()) {
        member->value = value;
    } else {
        doc.AddMember("AppParam", value, doc.GetAllocator());
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

int GetDiskMapStatus(const std::string& confXml, int* diskMapStatus) {
    if (confXml.empty() || diskMapStatus == nullptr) {
        MV_LOGE("invaild param: confXml len:%zu, diskMapStatus:%p", confXml.size(),
                static_cast<void*>(diskMapStatus));
        return -1;
    }
    TiXmlDocument* doc = LoadXMLFromMem(confXml.c_str(), static_cast<long>(confXml.size()));
    if (doc == nullptr) {
        MV_LOGE("LoadXmlUserFile fail, confxml(%zu)", confXml.size());
        return -1;
    }
    // Every path from here reaches CloseXMLMem, so the loaded document is freed on each error too.
    int result = -1;
    TiXmlElement* root = GetRootNode(doc);
    TiXmlElement* remoteApp = nullptr;
    char* value = nullptr;
    unsigned length = 0;
    if (root == nullptr) {
        MV_LOGE("get user root node <conf> fail");
    } else if (!GetChildNodeByName(root, &remoteApp, "RemoteApp") || remoteApp == nullptr) {
        MV_LOGE("<RemoteApp> node not found");
    } else if (!ReadNodeAttrConfig(remoteApp, "MapDisk", &value, &length) || value == nullptr) {
        MV_LOGE("ReadNodeAttrConfig  MapDisk fail");
    } else {
        std::string text(value, length);
        MV_LOGI("MapDisk Value:%s", text.c_str());
        // The leading decimal digits, 0 when there are none.
        *diskMapStatus = torvin::LeadingIntOrZero(text);
        result = 0;
    }
    CloseXMLMem(doc);
    return result;
}

bool BuildFileAppParam(const std::string& filePath, const std::string& home,
                       std::string& appParam) {
    // Judged on the resolved paths: "..", links and a home that is only a
    // prefix of a name ("/home/u" of "/home/u2/x") cannot lead outside.
    const std::string realFile = RealPath(filePath);
    const std::string realHome = RealPath(home);
    if (realFile.empty() || realHome.empty()) {
        MV_LOGE("conv file path failed, path:%s, userDir:%s.", filePath.c_str(), home.c_str());
        return false;
    }
    // Example: home /home/u and file /home/u/a.txt give the prefix "/home/u/". The size test also
    // refuses the home folder itself, which is no longer than the prefix.
    const std::string prefix = realHome == "/" ? realHome : realHome + "/";
    if (realFile.size() <= prefix.size() || realFile.compare(0, prefix.size(), prefix) != 0) {
        MV_LOGE("file path error %s, is not HOME PATH", filePath.c_str());
        return false;
    }
    std::string text = "//tsclient";
    text += "/home/";
    // Example: the tail "/a.txt" gives //tsclient/home//a.txt, and after the separator swap and
    // the quoting the parameter is "\\tsclient\home\\a.txt".
    text += realFile.substr(realHome.size());
    // The text stands between double quotes on the remote side: a quote in it
    // (or a backslash right before the closing one) would end it early and let
    // the rest become further parameters.
    if (text.find('"') != std::string::npos || text.back() == '\\') {
        MV_LOGE("file path refused, it would break the parameter text: %s", filePath.c_str());
        return false;
    }
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    text = "\"" + text + "\"";
    // Measured with both quotes included.
    if (text.size() > kMaxFileAppParam) {
        MV_LOGE("file path too long for the parameter text: %zu", text.size());
        return false;
    }
    appParam = text;
    return true;
}

void HandleLomacyQuit(pid_t pid, int status) {
    AgentService* agent = AgentService::GetInstance();
    // ClearLomacyPid returns early for a pid that is not in the table, so an unknown pid changes
    // nothing there.
    agent->ClearResInfo(pid);
    agent->ClearLomacyPid(pid, status);
    // Only the end of the last lomacy stops the input watch.
    if (!agent->HasLomacyPid()) {
        MV_LOGI("no remote application session left");
        InputWatch::GetInstance()->StopWatch();
    }
    MV_LOGI("lomacy [%d] closed", pid);
}

// ---- the table of lomacy processes -------------------------------------------

bool AgentService::StartLomacy(uint32_t serverId, int sequence) {
    if (sequence < 0 || sequence >= kMaxLomacy) {
        MV_LOGE("invalid sequence");
        return false;
    }
    MV_LOGI("Start Child Session");
    // Example: sequence 3 gives the single argument "-s 3 ", trailing space included.
    char sargs[128];
    snprintf(sargs, sizeof(sargs), "-s %d ", sequence);
    MV_LOGI("sargs:%s", sargs);
    // Held until the entry is made, so that an end reaped at once (a failed
    // exec) is still matched to this lomacy.
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    // A session must not outlive the hastor that tracks it.
    torvin::SpawnOptions options;
    options.parentDeathSignal = SIGTERM;
    pid_t pid = torvin::Runner().Spawn({torvin::paths::Bin("lomacy"), sargs}, options);
    if (pid < 0) {
        MV_LOGE("fork rapp session failed");
        return false;
    }
    // Assignment replaces any earlier entry for the same server id.
    lomacyTable_[serverId] = {static_cast<int32_t>(pid), serverId, sequence};
    MV_LOGI("start rapp session, child id is :%d", pid);
    return true;
}

bool AgentService::MatchLomacyPid(pid_t pid) {
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    for (const auto& entry : lomacyTable_) {
        if (entry.second.pid == pid) {
            MV_LOGI("match pid %d", pid);
            return true;
        }
    }
    return false;
}

void AgentService::ClearLomacyPid(pid_t pid, int status) {
    {
        std::lock_guard<std::mutex> lock(lomacyMutex_);
        bool found = false;
        // A first look under the lock: an end that belongs to no lomacy returns without any
        // report.
        for (const auto& entry : lomacyTable_) {
            found = found || entry.second.pid == pid;
        }
        if (!found) {
            return;
        }
    }
    const bool exited = WIFEXITED(status);
    MV_LOGI("clear rapp session pid:%d, exit code %d", pid, exited ? WEXITSTATUS(status) : status);
    // Reported before the number is free again; the tray may take its time to
    // answer, so the table is not held meanwhile.
    if (exited && WEXITSTATUS(status) == 255 && TupalClient::SendRCState2Tray(-7, 0) < 0) {
        MV_LOGE("send session process exception state error");
    }
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    // Searched again because the lock was released meanwhile; an entry removed in between, for
    // example by TermAllLomacyPid, is simply not found.
    for (auto it = lomacyTable_.begin(); it != lomacyTable_.end(); ++it) {
        if (it->second.pid == pid) {
            int sequence = it->second.sequence;
            if (sequence >= 0 && sequence < kMaxLomacy) {
                // The number is freed together with its entry, keeping lomacySlots_ in step with
                // the table.
                lomacySlots_[sequence] = 0;
            }
            lomacyTable_.erase(it);
            break;
        }
    }
}

void AgentService::TermAllLomacyPid() {
    std::vector<pid_t> pids;
    {
        // Pids are collected and the table is emptied under the lock; the kills run after it is
        // released, so a slow kill does not hold the table.
        std::lock_guard<std::mutex> lock(lomacyMutex_);
        for (const auto& entry : lomacyTable_) {
            pids.push_back(entry.second.pid);
            int sequence = entry.second.sequence;
            if (sequence >= 0 && sequence < kMaxLomacy) {
                lomacySlots_[sequence] = 0;
            }
        }
        lomacyTable_.clear();
    }
    for (pid_t pid : pids) {
        ForceKillProcess(pid, "lomacy");
        // Its end is no longer matched to a lomacy once reaped: its entry goes now.
        ClearResInfo(pid);
    }
}

void AgentService::LogoffAllLomacy() {
    std::vector<int> sequences;
    {
        std::lock_guard<std::mutex> lock(lomacyMutex_);
        for (const auto& entry : lomacyTable_) {
            sequences.push_back(entry.second.sequence);
        }
    }
    for (int sequence : sequences) {
        LogoffLomacy(sequence);
    }
}

int AgentService::GetLomacySeq(uint32_t serverId) {
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    auto it = lomacyTable_.find(serverId);
    // -1 means that no lomacy serves this server.
    return it == lomacyTable_.end() ? -1 : it->second.sequence;
}

pid_t AgentService::GetLomacyPid(uint32_t serverId) {
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    auto it = lomacyTable_.find(serverId);
    // Gives 0 rather than -1 when no lomacy serves the server.
    return it == lomacyTable_.end() ? 0 : it->second.pid;
}

bool AgentService::HasLomacyPid() {
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    return !lomacyTable_.empty();
}

bool AgentService::IsExistActiveSession() {
    return HasLomacyPid() || GetSessionPid() >= 1;
}

int AgentService::TakeLomacySeq() {
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    // Lowest free number first: with 0 and 1 taken, 2 is returned; -1 when all kMaxLomacy are
    // taken.
    for (int n = 0; n < kMaxLomacy; ++n) {
        if (lomacySlots_[n] == 0) {
            lomacySlots_[n] = 1;
            return n;
        }
    }
    return -1;
}

void AgentService::FreeLomacySeq(int sequence) {
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    if (sequence >= 0 && sequence < kMaxLomacy) {
        lomacySlots_[sequence] = 0;
    }
}

void AgentService::SetHasRappRunning(int sequence, bool running) {
    MV_LOGI("set has rapp running, seq:%d, hasRunning:%d", sequence, running ? 1 : 0);
    // rappRunning_ holds atomics, so this and AnyRappRunning take no lock; a number out of range
    // is ignored.
    if (sequence >= 0 && sequence < kMaxLomacy) {
        rappRunning_[sequence] = running ? 1 : 0;
    }
}

bool AgentService::AnyRappRunning() const {
    for (const auto& flag : rappRunning_) {
        if (flag.load() != 0) {
            return true;
        }
    }
    return false;
}

void AgentService::ResetLomacyForTesting() {
    std::lock_guard<std::mutex> lock(lomacyMutex_);
    lomacyTable_.clear();
    for (int n = 0; n < kMaxLomacy; ++n) {
        lomacySlots_[n] = 0;
        rappRunning_[n] = 0;
    }
}
