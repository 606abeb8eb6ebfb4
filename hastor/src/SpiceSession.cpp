#include "SpiceSession.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "AgentService.h"
#include "StartSession.h"
#include "TimeQryService.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "TupalClient.h"
#include "garvo/MvJsonRpc.h"
#include "Torvin/ProcessSignal.h"

namespace {

// The rounds of ForceKillProcess: SIGTERM in the first seven, SIGKILL in the last.
constexpr int kKillRounds = 8;

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether name occurs in text as a whole word.
bool ContainsWord(const std::string& text, const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
        size_t end = pos + name.size();
        if ((pos == 0 || !IsWordChar(text[pos - 1])) &&
            (end == text.size() || !IsWordChar(text[end]))) {
            return true;
        }
    }
    return false;
}

// Switches the desktop's input methods to plain US keyboard input, so that
// the desktop session starts without a local input method in the way.
void hideInputTool() {
    torvin::CommandResult ibus = torvin::Runner().Run({"ibus", "engine", "xkb:us::eng"}, false);
    if (!ibus.started || ibus.exitCode != 0) {
        MV_LOGE("hide ibus error");
    }
    torvin::CommandResult fcitx = torvin::Runner().Run({"fcitx-remote", "-c"}, false);
    if (!fcitx.started || fcitx.exitCode != 0) {
        MV_LOGE("hide fcitx error");
    }
}

// A JSON-RPC notification to the running corvel's control socket, its params
// written by params (none without), logged as "send <what>, result:N".
int NotifySession(const char* method, const char* what,
                  const std::function<void(MvJsonRpc&)>& params = nullptr) {
    const std::string message =
        params ? JsonRpcRequestText(method, kMvJsonNoId, params) : JsonRpcRequestText(method);
    uint64_t vmid = AgentService::GetInstance()->GetVmId();
    int result = TupalClient::SendLocalMessage(message, TupalClient::SpiceSocketPath(vmid));
    MV_LOGI("send %s, result:%d", what, result);
    return result;
}

}  // namespace

namespace {

// The name, state and parent pid of a process from its stat line (the name
// between the first "(" and the last ")"); false when it is gone.
bool ReadProcStat(pid_t pid, std::string& name, char& state, long& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    return static_cast<bool>(rest >> state >> parent);
}

}  // namespace

bool IsLiveChild(pid_t pid, const std::string& name) {
    std::string comm;
    char state = 0;
    long parent = 0;
    if (pid < 1 || !ReadProcStat(pid, comm, state, parent)) {
        return false;
    }
    // An ended process waiting to be reaped has nothing left to end.
    if (state == 'Z' || state == 'X' || parent != getpid()) {
        return false;
    }
    return ContainsWord(comm, name);
}

bool IsDescendantOf(pid_t pid, pid_t ancestor) {
    if (pid < 1 || ancestor < 1 || pid == ancestor) {
        return false;
    }
    // A process tree deeper than this is not one a session program starts.
    constexpr int kMaxDepth = 32;
    pid_t current = pid;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        std::string comm;
        char state = 0;
        long parent = 0;
        if (!ReadProcStat(current, comm, state, parent) || state == 'Z' || state == 'X' ||
            parent < 1) {
            return false;
        }
        if (parent == ancestor) {
            return true;
        }
        current = static_cast<pid_t>(parent);
    }
    return false;
}

std::mutex& SessionStartMutex() {
    static std::mutex mutex;
    return mutex;
}

int GetSwitchRcType(uint32_t currentRcType, uint32_t newRcType) {
    static const int kTable[3][3] = {
        {SWITCH_RC_VDI2VDI, SWITCH_RC_VDI2SBC, SWITCH_RC_UNKOWN},
        {SWITCH_RC_SBC2VDI, SWITCH_RC_SBC2SBC, SWITCH_RC_UNKOWN},
        {SWITCH_RC_UNKOWN, SWITCH_RC_UNKOWN, SWITCH_RC_UNKOWN},
    };
    if (currentRcType > 2 || newRcType > 2) {
        return SWITCH_RC_UNKOWN;
    }
    return kTable[currentRcType][newRcType];
}

const char* AgentService::SwitchRcTypeName(int type) {
    switch (type) {
        case SWITCH_RC_VDI2VDI:
            return "SWITCH_RC_VDI2VDI";
        case SWITCH_RC_VDI2SBC:
            return "SWITCH_RC_VDI2SBC";
        case SWITCH_RC_SBC2VDI:
            return "SWITCH_RC_SBC2VDI";
        case SWITCH_RC_SBC2SBC:
            return "SWITCH_RC_SBC2SBC";
        case SWITCH_RC_UNKOWN:
            return "SWITCH_RC_UNKOWN";
        default:
            return "invalid switch rc type";
    }
}

// ---- start and end of corvel -------------------------------------------------

namespace {

int QueryAndStart(int rcId, uint32_t rcType, bool markSwitch) {
    MV_LOGI("start vdesktop[ %d ] rctype[%d]", rcId, rcType);
    TupalClient* client = TupalClient::GetInstance();
    AgentService* agent = AgentService::GetInstance();
    int result = client->QueryVMState(rcId, static_cast<int>(rcType));
    if (result < 0) {
        MV_LOGE("query virtual desktop failed(%d)", result);
        return -1;
    }
    if (markSwitch) {
        client->InsertMap("isswitchrc", agent->GetSwitchSrcPid() != -1 ? "1" : "0");
    }
    StartSession();
    uint64_t vmid = client->GetLoginArgs().vmid;
    agent->SetCurrentRc(rcId, vmid, rcType);
    MV_LOGI("after startSession, record rcid :[ %d ], vmid: [ %lu ], rc_type : [ %d ]", rcId,
            static_cast<unsigned long>(vmid), rcType);
    int32_t pid = agent->GetSessionPid();
    if (pid > 0) {
        TimeQryService::GetInstance()->SetTimeQryUpdate(true);
    }
    agent->AddUsedResInfo(static_cast<uint32_t>(rcId), rcType, pid);
    if (pid > 0 && agent->GetSessionPid() != pid) {
        // corvel ended at once and its end was handled before the entry was made.
        agent->ClearResInfo(pid);
    }
    // A corvel without its parameters shows nothing: the desktop is open
    // only once it has fetched them.
    if (pid <= 0 || !agent->WaitSessionParamsFetched(pid)) {
        MV_LOGE("spicec [%d] did not get its session parameters, desktop not opened", pid);
        if (pid > 0 && agent->GetSessionPid() == pid) {
            CloseCurrentRc();
        }
        agent->ClearResInfo(pid);
        return -1;
    }
    return 0;
}

}  // namespace

int StartVdesktop(int rcId, uint32_t rcType) {
    return QueryAndStart(rcId, rcType, true);
}

int StartVdesktop(int rcId) {
    return QueryAndStart(rcId, 0, false);
}

void StartSession() {
    // Everything the child would need is done here, before it starts: the
    // child itself only executes corvel.
    hideInputTool();
    std::vector<std::string> argv = {torvin::paths::Bin("corvel")};
    torvin::SpawnOptions options;
    options.execFailureStatus = 255;
    // corvel ends its session on SIGTERM; it must not outlive the hastor
    // that tracks it.
    options.parentDeathSignal = SIGTERM;
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(SessionStartMutex());
        AgentService::GetInstance()->ForgetSessionParamsFetch();
        pid = torvin::Runner().Spawn(argv, options);
        AgentService::GetInstance()->SetSessionPid(pid);
    }
    if (pid < 0) {
        MV_LOGE("fork spicec failed");
        return;
    }
    MV_LOGI("start session, spicec child id is :%d", pid);
}

void CloseCurrentRc() {
    AgentService* agent = AgentService::GetInstance();
    int32_t pid = agent->GetSessionPid();
    MV_LOGI("get rc session id is %d", pid);
    if (pid <= 0) {
        return;
    }
    MV_LOGI("close rc session id is %d", pid);
    ForceKillProcess(pid, "corvel");
    // Its end may be reaped after the session pid is cleared below, and then
    // not be recognised as corvel's: its entry goes now.
    agent->ClearResInfo(pid);
    agent->ClearSessionPid();
    TupalClient::SendClearBar();
    TimeQryService::GetInstance()->SetTimeQryUpdate(false);
}

void ForceKillProcess(pid_t pid, const std::string& name, int stepMs) {
    if (pid <= 0) {
        return;
    }
    for (int round = 1; round <= kKillRounds; ++round) {
        // Only a live child of ours of that name is signalled: a pid that was
        // already reaped may belong to another process by now.
        if (!IsLiveChild(pid, name)) {
            MV_LOGI("kill pid=%d success", pid);
            return;
        }
        torvin::SignalChild(pid, round < kKillRounds ? SIGTERM : SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        if (!IsLiveChild(pid, name)) {
            MV_LOGI("kill pid=%d success", pid);
            return;
        }
        MV_LOGI("kill pid=%d continue", pid);
    }
    MV_LOGE("kill pid=%d failed", pid);
}

void HandleSBCReconnect() {
    MV_LOGI("handle sbc reconnect");
    AgentService* agent = AgentService::GetInstance();
    CloseCurrentRc();
    if (StartVdesktop(agent->GetCurRcId(), agent->GetCurRcType()) < 0) {
        MV_LOGE("start remote session,query vm state failed");
        agent->SendStartResult(0, START_RESULT_FAILED);
        return;
    }
    agent->SendStartResult(0, START_RESULT_OK);
    StartNoInputWatch();
}

void HandleSwitchRc() {
    MV_LOGI("Handle SwitchRc");
    AgentService* agent = AgentService::GetInstance();
    int rcId = agent->GetFutureRcId();
    uint32_t rcType = agent->GetFutureRcType();
    CloseCurrentRc();
    if (StartVdesktop(rcId, rcType) < 0) {
        MV_LOGE("start remote session,query vm state failed");
        agent->SendStartResult(0, START_RESULT_FAILED);
        return;
    }
    agent->SendStartResult(0, START_RESULT_OK);
    StartNoInputWatch();
}

// ---- messages to the session bar and to corvel ---------------------------------

int NotifyBarSwitchRc(int switchType) {
    const std::string message = JsonRpcRequestText("vdi_switch_rc", kMvJsonNoId, [&](MvJsonRpc& b) {
        b.Add("switch_rc_type", static_cast<int32_t>(switchType));
    });
    int result = TupalClient::SendLocalMessage(message, TupalClient::KimbalSocketPath());
    MV_LOGI("send notify bar switch rc type is %s!", AgentService::SwitchRcTypeName(switchType));
    return result;
}

int NotifySessionExternalShow() {
    return NotifySession("external_show_session", "external show session");
}

int StartUpRemoteApp(const RemoteAppRecord& record) {
    return NotifySession("start_up_remote_app", "start up remote app", [&](MvJsonRpc& b) {
        b.Add("iShowAppMax", static_cast<int32_t>(record.showAppMax ? 1 : 0));
        b.Add("iSingleInstance", static_cast<int32_t>(record.singleInstance ? 1 : 0));
        b.Add("szAppPath", record.appPath);
        b.Add("szAppParam", record.appParam);
        b.Add("szAppDirectory", record.appDirectory);
    });
}

int StartUpRemoteFileApp(const RemoteFileAppRecord& record) {
    return NotifySession("start_up_remote_fileapp", "start up remote file app", [&](MvJsonRpc& b) {
        b.Add("szAppPath", record.appPath);
        b.Add("szRelateFilePath", record.relateFilePath);
        b.Add("szMapPath", record.mapPath);
    });
}
