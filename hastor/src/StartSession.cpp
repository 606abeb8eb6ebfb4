/*
 * Opens a resource the tray asks for by running a PendingStart through kStartSteps in order. Each
 * step either passes the start on or ends it after reporting a result with the request's event id.
 * The steps pick a resource when none is named, sign on to its VDC in UDM mode, read its
 * attributes from RcParser, put the application or local file records into the session parameters,
 * reuse or switch a running session, check the type and open interval, and start either a desktop
 * through StartVdesktop or a Windows Server application through lomacy. Helpers for the client
 * version check, the home folder and the no-input watch sit beside them.
 */
#include "StartSession.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "AgentService.h"
#include "InputWatch.h"
#include "LomacySessions.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "TimeQryService.h"
#include "Torvin/LogFile.h"
#include "Torvin/Number.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "TupalClient.h"

namespace {

// The longest home folder text taken from xdg-user-dir.
constexpr int kHomeBufferSize = 128;

// Attribute bits of a desktop-pool application.
constexpr int kAttrShowAppMax = 0x100;
constexpr int kAttrSingleInstance = 0x200;

// An attribute missing from the map reads as empty text, so later comparisons and LeadingIntOrZero
// see "" instead of failing.
std::string Attr(const RcAttrMap& attributes, const char* name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
}

// The resolved real path, or an empty text when it cannot be resolved.
std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result, which is freed here after copying; a path
    // that does not exist yields empty text.
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return std::string();
    }
    std::string out(real);
    free(real);
    return out;
}

void Report(uint32_t eventId, int result) {
    AgentService::GetInstance()->SendStartResult(eventId, result);
}

}  // namespace

std::string XdgUserHomeDir() {
    // The buffer starts zeroed, so when nothing is written into it the result is empty text.
    char home[kHomeBufferSize] = {};
    CommonExecShellCmd({"xdg-user-dir"}, home, sizeof(home));
    return home;
}

// Each byte multiplies the running value by 131 and adds itself, wrapping modulo 2^32, and the
// mask keeps the low 31 bits: "ab" gives 97*131+98 = 12805, which FillFileAppRecord prints as
// "00003205".
uint32_t StringHash(const std::string& text) {
    uint32_t hash = 0;
    for (unsigned char c : text) {
        hash = hash * 131 + c;
    }
    return hash & 0x7FFFFFFF;
}

// Each version packs a release in its high 16 bits and a build in its low 16. A lower local
// release always needs an update, and a higher one only when the VDC build is above 999. With
// equal releases the builds must differ and either the local build be below 1000 or the VDC's
// above 999: local 0x00020005 against VDC 0x00020003 gives true, local build 1200 against VDC
// build 500 gives false.
bool NeedClientUpdate(int localVersion, int vdcVersion) {
    uint32_t l = static_cast<uint32_t>(localVersion);
    uint32_t v = static_cast<uint32_t>(vdcVersion);
    uint32_t releaseL = l >> 16, releaseV = v >> 16;
    uint32_t buildL = l & 0xFFFF, buildV = v & 0xFFFF;
    if (releaseL < releaseV) {
        return true;
    }
    if (releaseL > releaseV) {
        return buildV > 999;
    }
    return buildL != buildV && (buildL < 1000 || buildV > 999);
}

// appPath is always set, truncated to kPathMax; relateFilePath and mapPath stay empty on every
// false return.
bool FillFileAppRecord(const std::string& filePath, const std::string& appPath,
                       const std::string& home, RemoteFileAppRecord& record) {
    record.appPath = appPath.substr(0, RemoteFileAppRecord::kPathMax);
    record.relateFilePath.clear();
    record.mapPath.clear();
    // Inside the home folder means: below it once both paths are resolved
    // (links, "..", doubled separators), with the separator included, so that
    // neither /home/user2 nor /home/user/../other counts for /home/user.
    std::string realHome = home.empty() ? std::string() : RealPath(home);
    std::string realFile = RealPath(filePath);
    if (realHome.empty() || realFile.empty()) {
        MV_LOGE("file path error %s, is not HOME PATH", filePath.c_str());
        return false;
    }
    // A home of "/" already ends in the separator. Home /home/u and file /home/u/docs/a.txt give
    // the prefix "/home/u/" and the relative path "docs\a.txt"; the home folder itself fails the
    // size test.
    std::string prefix = realHome == "/" ? realHome : realHome + "/";
    if (realFile.size() <= prefix.size() || realFile.compare(0, prefix.size(), prefix) != 0) {
        MV_LOGE("file path error %s, is not HOME PATH", filePath.c_str());
        return false;
    }
    char hash[16];
    // The map name hashes home as passed in, not its resolved form, as eight hex digits, which fit
    // since StringHash keeps 31 bits.
    snprintf(hash, sizeof(hash), "%08X", StringHash(home));
    record.mapPath = hash;
    record.relateFilePath = ECStringUtil::Replace(realFile.substr(prefix.size()), "/", "\\")
                                .substr(0, RemoteFileAppRecord::kPathMax);
    return true;
}

void StartNoInputWatch() {
    // A missing or non-numeric NoInputTimeout gives 0. The timeout is handed to the watch every
    // time, but a watch thread is started only for a positive timeout and only when none runs.
    int timeout =
        torvin::LeadingIntOrZero(Attr(RcParser::GetInstance()->GetSpiceConf(), "NoInputTimeout"));
    MV_LOGI("no input timeout :%d", timeout);
    InputWatch* watch = InputWatch::GetInstance();
    watch->SetTimeout(timeout);
    if (timeout > 0 && !watch->IsRunning() && !watch->StartWatch()) {
        MV_LOGE("[watch] watch thread start failed.");
    }
}

// Returns 0 when signed on or already on this VDC, 3 when no VDC has this access key, 6 without an
// auth code or when neither address connects, 7 when authentication answers -3, and 5 when a
// client update was offered to the tray.
int UDMAuthVDCByRcId(int rcId, const std::string& accessKey, uint32_t eventId) {
    std::optional<VdcInfo> vdc = RcParser::GetInstance()->GetVdcByAccessKey(accessKey);
    if (!vdc) {
        MV_LOGE("auth failed, not find vdc");
        return 3;
    }
    TupalClient* client = TupalClient::GetInstance();
    if (!client->GetVdcSessionId().empty()) {
        if (client->GetCurVdcId() == vdc->vdcId) {
            return 0;
        }
        // A session with another VDC is logged out before signing on to this one.
        TupalClient::LogoutVDC(false, false);
    }
    MV_LOGI("[UDM] auth vdc[%d] for rc[%d]", vdc->vdcId, rcId);
    const std::string authCode = ServiceManager::GetInstance()->GetAuthCode();
    if (authCode.empty()) {
        MV_LOGE("[udm] get auth code failed, abondon auth vdc");
        return 6;
    }
    std::string address = vdc->lanAddr;
    int ret = client->AuthVDCByUDM(address, authCode, accessKey);
    // -2 from the LAN address means it could not be reached, so the WAN address is tried; address
    // then names the one used for the configuration and version queries below.
    if (ret == -2) {
        address = vdc->wanAddr;
        ret = client->AuthVDCByUDM(address, authCode, accessKey);
    }
    if (ret == -2) {
        MV_LOGE("[UDM] connect vdc failed, lanAddr[%s] wanAddr[%s]", vdc->lanAddr.c_str(),
                vdc->wanAddr.c_str());
        TupalClient::SendErrorMsg2Tray(std::string(), 256, false);
        return 6;
    }
    if (ret == -3) {
        return 7;
    }
    const std::string conf = client->GetVdcConf(address);
    if (!conf.empty()) {
        AgentService::GetInstance()->ApplyConfXml(conf);
    }
    client->SetCurVdc(vdc->vdcId, vdc->accessKey);
    client->UpdateSession();
    TimeQryService::GetInstance()->StartTimeQueryThread();
    // The client version is compared only when MarkVdcSignedOn returns true for this VDC.
    if (RcParser::GetInstance()->MarkVdcSignedOn(vdc->vdcId)) {
        const std::string local = GetCurrentClientVersion();
        const std::string required = client->GetVdcClientVersion(address);
        if (!required.empty() &&
            NeedClientUpdate(VersionStr2Int(local), VersionStr2Int(required))) {
            MV_LOGI("[UDM] vdc [%s] client version[%s], current version[%s], need update",
                    address.c_str(), required.c_str(), local.c_str());
            // The tray answers with this start's event id, so that the
            // answer reaches the request that waits for it.
            TupalClient::SendUpgradeMsg2Tray(client->GetVdcHost(), client->GetVdcPort(),
                                             static_cast<int>(eventId), rcId, accessKey);
            return 5;
        }
    }
    return 0;
}

namespace {

// A start as its steps take it in: the resource (its id may change to the
// default or to the application's own), what the resource list says of it
// and the records of the application to open.
struct PendingStart {
    PendingStart(const torvin::AgentStartSession& request, const std::string& file)
        : rcId(request.rcId),
          eventId(request.eventId),
          accessKey(request.accessKey),
          filePath(file) {}

    int rcId;
    uint32_t eventId;
    std::string accessKey;
    std::string filePath;
    uint32_t rcType = 0;  // 0 desktop, 1 desktop-pool application, 2 Windows Server application
    RcAttrMap attributes;
    // The resource's "svc" and "rapps_type" attributes, copied by ReadResource and read by the
    // later steps.
    std::string svc;
    std::string rappsType;
    RemoteFileAppRecord fileApp;
    RemoteAppRecord app;
};

// A step of a start: true to go on, false when the start ends here with its
// result sent.
using StartStep = bool (*)(PendingStart& start);

// Always false, so a step can report and end the chain in one statement.
bool EndStart(const PendingStart& start, int result) {
    Report(start.eventId, result);
    return false;
}

// No resource named: the only one of the list, else the default.
bool ChooseResource(PendingStart& start) {
    // -1 means the request named no resource.
    if (start.rcId != -1) {
        return true;
    }
    RcParser* parser = RcParser::GetInstance();
    std::vector<RcBrief> list = parser->GetRcList();
    // A list of exactly one resource uses that one even when a default is set; otherwise the
    // default id is used, and 0, when it is missing or not a number, ends the start with success
    // and nothing opened.
    start.rcId = list.size() == 1 ? list[0].id : torvin::LeadingIntOrZero(parser->GetDefaultId());
    if (start.rcId == 0) {
        MV_LOGI("start remote session, no default resource to open");
        return EndStart(start, START_RESULT_OK);
    }
    return true;
}

// In UDM mode: signed on to the resource's VDC, unless a session runs, which
// then must be of that VDC.
bool SignOnToUdmVdc(PendingStart& start) {
    if (!ServiceManager::GetInstance()->IsUDMMode()) {
        return true;
    }
    AgentService* agent = AgentService::GetInstance();
    TupalClient* client = TupalClient::GetInstance();
    // With a desktop or an application already running, no new sign-on happens: a start for a
    // different VDC is refused with tray message 258 and reported as success, while one for the
    // same VDC, or with no VDC recorded, goes on.
    if (agent->GetSessionPid() > 0 || agent->AnyRappRunning()) {
        std::string current = client->GetCurVdcAccessKey();
        if (!current.empty() && current != start.accessKey) {
            TupalClient::SendErrorMsg2Tray(std::string(), 258, false);
            return EndStart(start, START_RESULT_OK);
        }
        return true;
    }
    TupalClient::NotifyStartProgress(0);
    int code = UDMAuthVDCByRcId(start.rcId, start.accessKey, start.eventId);
    if (code != 0) {
        // The tray answers an offered update with this start's event id itself.
        if (code != 5) {
            // Codes up to 4, such as 3, are reported as they are, while 6 and 7 are reported as
            // START_RESULT_OK; the progress is closed for every failure, code 5 included.
            Report(start.eventId, code <= 4 ? code : START_RESULT_OK);
        }
        TupalClient::NotifyCloseProgress(-1);
        return false;
    }
    client->SetTitle(start.rcId);
    return true;
}

bool ReadResource(PendingStart& start) {
    ServiceManager* manager = ServiceManager::GetInstance();
    TupalClient* client = TupalClient::GetInstance();
    // In UDM mode ids are looked up per VDC: access key "k" and id 12 give the key "k12",
    // otherwise just "12".
    std::string key =
        (manager->IsUDMMode() ? start.accessKey : std::string()) + std::to_string(start.rcId);
    start.attributes = RcParser::GetInstance()->GetRcById(key);
    if (start.attributes.empty()) {
        TupalClient::ShowErrMsg(manager->GetStartType() == "pendra" ? 7 : 3);
        MV_LOGE("start remote session, get rcMap failed");
        client->SetTitle(start.rcId);
        return EndStart(start, START_RESULT_FAILED);
    }
    start.svc = Attr(start.attributes, "svc");
    start.rappsType = Attr(start.attributes, "rapps_type");
    client->SetTitle(start.rcId);
    // Written as "0" on every start so that a value from an earlier start does not remain;
    // FillApplication sets it to "1" only when a local file is given.
    client->InsertMap("usefilepath", "0");
    return true;
}

// The records of a local file to open and of a desktop-pool application,
// into the session parameters.
bool FillApplication(PendingStart& start) {
    TupalClient* client = TupalClient::GetInstance();
    if (!start.filePath.empty()) {
        FillFileAppRecord(start.filePath, Attr(start.attributes, "rapps_path"), XdgUserHomeDir(),
                          start.fileApp);
        // A local file always marks the session parameters with rctype 1, whatever kind the
        // resource is.
        client->InsertMap("rctype", static_cast<uint64_t>(1));
        client->InsertMap("usefilepath", "1");
        client->InsertMap("fileapppath", start.fileApp.appPath.c_str());
        client->InsertMap("relatefilepath", start.fileApp.relateFilePath.c_str());
        client->InsertMap("mappath", start.fileApp.mapPath.c_str());
    }
    if (start.svc == "REMOTEAPP" && start.rappsType == "1") {
        // rapps_type "1" is a Windows Server application (rc type 2), started through lomacy by
        // StartResource; "2" is a desktop-pool application (rc type 1), whose resource id is
        // replaced by its rapps_id.
        start.rcType = 2;
    }
    if (start.svc != "REMOTEAPP" || start.rappsType != "2") {
        return true;
    }
    start.rcType = 1;
    start.rcId = torvin::LeadingIntOrZero(Attr(start.attributes, "rapps_id"));
    MV_LOGI("start remoteAPP ,id change to %d", start.rcId);
    RemoteAppRecord& app = start.app;
    // attr 0x300 (768) sets both flags; 0x100 (256) sets only showAppMax.
    int attr = torvin::LeadingIntOrZero(Attr(start.attributes, "attr"));
    app.showAppMax = (attr & kAttrShowAppMax) ? 1 : 0;
    app.singleInstance = (attr & kAttrSingleInstance) ? 1 : 0;
    app.appPath = Attr(start.attributes, "rapps_path").substr(0, RemoteAppRecord::kAppPathMax);
    app.appParam = Attr(start.attributes, "rapps_param").substr(0, RemoteAppRecord::kAppParamMax);
    app.appDirectory = Attr(start.attributes, "app_path").substr(0, RemoteAppRecord::kAppPathMax);
    client->InsertMap("rctype", static_cast<uint64_t>(1));
    client->InsertMap("showappmax", static_cast<uint64_t>(app.showAppMax));
    client->InsertMap("singleinstance", static_cast<uint64_t>(app.singleInstance));
    client->InsertMap("apppath", app.appPath.c_str());
    client->InsertMap("appparam", app.appParam.c_str());
    client->InsertMap("appdir", app.appDirectory.c_str());
    // Without a file, the file keys are written empty so that a file from an earlier start is not
    // opened with this application.
    if (start.filePath.empty()) {
        client->InsertMap("fileapppath", "");
        client->InsertMap("relatefilepath", "");
        client->InsertMap("mappath", "");
    }
    return true;
}

// A running desktop session: shown again (opening the application or file
// in it) when it is this resource's, else the bar asks to switch when the
// kinds allow it.
bool UseRunningSession(PendingStart& start) {
    AgentService* agent = AgentService::GetInstance();
    int32_t sessionPid = agent->GetSessionPid();
    if (sessionPid <= 0) {
        return true;
    }
    // With only one resource in the list, the running session is always taken for this one,
    // whatever the id.
    if (RcParser::GetInstance()->GetRcCount() == 1 || start.rcId == agent->GetCurRcId()) {
        if (!start.filePath.empty()) {
            StartUpRemoteFileApp(start.fileApp);
        } else if (start.rcType == 1) {
            StartUpRemoteApp(start.app);
        }
        NotifySessionExternalShow();
        return EndStart(start, START_RESULT_OK);
    }
    // Recorded even when no switch follows; QueryAndStart reads it to mark the next start as a
    // switch.
    agent->SetSwitchSrcPid(sessionPid);
    // A new rc type of 2 gives SWITCH_RC_UNKOWN, so such a start goes on to the later steps; a
    // running desktop (0) and a pool application (1) give SWITCH_RC_VDI2SBC, and the bar is asked
    // to switch instead.
    int switchType = GetSwitchRcType(agent->GetCurRcType(), start.rcType);
    if (switchType != SWITCH_RC_UNKOWN) {
        agent->SetFutureRc(start.rcId, start.rcType);
        NotifyBarSwitchRc(switchType);
        return EndStart(start, START_RESULT_OK);
    }
    return true;
}

bool CheckStartAllowed(PendingStart& start) {
    bool knownType =
        start.svc == "VIRTUALDESK" ||
        (start.svc == "REMOTEAPP" && (start.rappsType == "1" || start.rappsType == "2"));
    // In UDM mode any svc and rapps_type pass this check.
    if (!ServiceManager::GetInstance()->IsUDMMode() && !knownType) {
        MV_LOGE("start remote session,rc's type is invalid:%s %s", start.svc.c_str(),
                start.rappsType.c_str());
        return EndStart(start, START_RESULT_BAD_TYPE);
    }
    if (!AgentService::GetInstance()->OpenIntervalElapsed()) {
        MV_LOGE("start remote session is too fast");
        return EndStart(start, START_RESULT_TOO_FAST);
    }
    return true;
}

// A Windows Server application through lomacy, anything else as a desktop.
bool StartResource(PendingStart& start) {
    // For rc types 0 and 1 the result follows StartVdesktop, which returns only once corvel has
    // its parameters or has been ended.
    if (start.rcType != 2) {
        if (StartVdesktop(start.rcId, start.rcType) < 0) {
            MV_LOGE("start remote session,query vm state failed");
            return EndStart(start, START_RESULT_FAILED);
        }
        Report(start.eventId, START_RESULT_OK);
        return true;
    }
    if (StartWinServerRemoteApp(start.rcId, start.filePath) < 0) {
        MV_LOGE("start remote app session failed");
        return EndStart(start, START_RESULT_FAILED);
    }
    Report(start.eventId, START_RESULT_OK);
    AgentService* agent = AgentService::GetInstance();
    pid_t lomacy = agent->GetLomacyPid(TupalClient::GetInstance()->GetRappServerId());
    // The lomacy pid is looked up by the rapp server id; 0 is recorded when none is found.
    agent->AddUsedResInfo(static_cast<uint32_t>(start.rcId), 2, lomacy > 0 ? lomacy : 0);
    return true;
}

// The order matters: the resource id is chosen before sign-on and lookup, FillApplication may
// replace it before UseRunningSession compares it with the current one, and the type and interval
// checks come only after a running session was reused, so showing it again is never refused as too
// fast.
const StartStep kStartSteps[] = {ChooseResource,  SignOnToUdmVdc,    ReadResource,
                                 FillApplication, UseRunningSession, CheckStartAllowed,
                                 StartResource};

}  // namespace

bool StartRemoteSession(const torvin::AgentStartSession* request, const std::string& filePath) {
    if (request == nullptr) {
        MV_LOGE("start remote session failed,param err");
        return false;
    }
    MV_LOGI("start remote session, start type:%s",
            ServiceManager::GetInstance()->GetStartType().c_str());
    PendingStart start(*request, filePath);
    // Returns true even when a step ended the start, since that step already reported; false comes
    // only for a null request.
    for (StartStep step : kStartSteps) {
        if (!step(start)) {
            return true;
        }
    }
    // The no-input watch is set up only when StartResource succeeded.
    StartNoInputWatch();
    MV_LOGI("end start session");
    return true;
}
