/*
 * A single AgentService runs the link to the local agent on its own thread. Run connects and
 * queues a hello, then loops: it sends heartbeats, checks the reply timeout and runs one
 * RecvAndSend step. OnFrame passes each frame to ProcessMessage. Handlers store device data and
 * configuration text under stateMutex_ for getters on other threads. Answers that other threads
 * produce are queued and pushed out by FlushMsg. InitService must build socket_ before the thread
 * starts, and UninitService stops the thread and the notice threads before it drops the socket.
 * HandleLogout and RecordTray share one lock to decide between signalling the tray and stopping
 * the service.
 */
#include "AgentService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>

#include "ClientState.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "Shortcuts.h"
#include "StartSession.h"
#include "TimeQryService.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/FileRead.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "TupalClient.h"
#include "garvo/MvJsonRpc.h"
#include "Torvin/ProcessSignal.h"

namespace {

// Passed to the socket as its connect timeout.
constexpr long kConnectTimeoutMs = 5000;
// A notice thread waits up to this long for NotifyIconThread, then goes on anyway.
constexpr int kNoticeWaitSeconds = 5;
// How long a started corvel may take to fetch its session parameters, and
// how often the wait looks whether it has ended meanwhile.
constexpr int kSessionParamsWaitMs = torvin::kDesktopParamsWaitMs;
// WaitSessionParamsFetched wakes at least this often to look at sessionPid_, which nothing
// notifies.
constexpr int kSessionParamsPollMs = 100;

}  // namespace

// Built on the first call; a function-local static is initialised once even when several threads
// call at the same time.
AgentService* AgentService::GetInstance() {
    static AgentService instance;
    return &instance;
}

AgentService::AgentService() : ECThread("AgentService"), paramsWaitMs_(kSessionParamsWaitMs) {}

// Stops and joins everything before the members go away.
AgentService::~AgentService() {
    UninitService();
}

// ---- service start and stop ----------------------------------------------

bool AgentService::InitService() {
    // A new socket is built at each start, and a half-built one is dropped, because Run uses
    // socket_ without checking it.
    socket_.reset(new (std::nothrow) CSAgentClientSocket(kConnectTimeoutMs));
    if (!socket_ || !socket_->IsInited()) {
        MV_LOGE("init csagent socket client failed");
        socket_.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        // Cleared so that notice threads can start again after an earlier UninitService.
        noticeStop_ = false;
    }
    ShortcutService::GetInstance()->Start();
    // The thread starts last, once socket_ and the shortcut service exist.
    return Start(0);
}

bool AgentService::Init() {
    int fds[2];
    // Non-blocking, so PipeWrite never stalls on a full pipe; close-on-exec, so started children
    // do not inherit the ends.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        MV_LOGE("create event pipe failed, errno=%d, %s", errno, strerror(errno));
        return false;
    }
    pipeRead_ = fds[0];
    pipeWrite_ = fds[1];
    return true;
}

void AgentService::Uninit() {
    // exchange(-1) closes each end once, even when Uninit runs twice. A PipeWrite that runs
    // afterwards reads -1 and does not write.
    for (std::atomic<int>* end : {&pipeRead_, &pipeWrite_}) {
        int fd = end->exchange(-1);
        if (fd >= 0) {
            close(fd);
        }
    }
    // Wake the link loop from its wait for the socket.
    if (socket_ && socket_->IsOpen()) {
        // shutdown rather than close, so the descriptor still belongs to socket_ while the wait
        // wakes up.
        shutdown(socket_->GetSocket(), SHUT_RDWR);
    }
}

void AgentService::UninitService() {
    Stop();
    ShortcutService::GetInstance()->Stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        noticeStop_ = true;
        // The list is swapped out under the lock, and the joins happen outside it, because the
        // threads need noticeMutex_ to leave their wait.
        threads.swap(noticeThreads_);
    }
    noticeCond_.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
    // Dropped last; the next InitService builds a new one.
    socket_.reset();
}

// ---- the link loop ---------------------------------------------------------

void AgentService::Run() {
    // A link that never starts ends the session through HandleLogout but sends no LOGOUT_CLIENT.
    if (!socket_->Connect()) {
        MV_LOGE("connect to agent socket failed");
        HandleLogout();
        return;
    }
    if (!SendHello()) {
        MV_LOGE("send hello msg failed");
        HandleLogout();
        return;
    }
    while (running_ && IsServiceRunning()) {
        int64_t now = getNowTime();
        int64_t interval = heartbeatInterval_.load();
        // An interval of 0, which holds until the hello reply sets one, sends no heartbeats. With
        // an interval of 10000 ms and the last beat at t=50000, the next one is queued at t=60000
        // or later.
        if (interval != 0 && now - lastHeartbeatSent_.load() >= interval) {
            if (!SendHeartBeart(now)) {
                MV_LOGE("send heartbeat msg failed");
                break;
            }
        }
        int64_t timeout = heartbeatTimeout_.load();
        // A timeout of 0 turns the check off. With 30000 ms and the last reply at t=100000, the
        // loop ends at t=130001.
        if (timeout != 0 && now - lastHeartbeatReply_.load() > timeout) {
            MV_LOGE("agent heartbeat timeout, last reply %lld ms ago",
                    static_cast<long long>(now - lastHeartbeatReply_.load()));
            break;
        }
        // An idle step returns within about two seconds, so both checks above run again at least
        // that often.
        if (!socket_->RecvAndSend(this, &AgentService::OnFrame)) {
            MV_LOGE("Agent service recv or send data failed");
            break;
        }
    }
    // Every way out of the loop tells the tray or stops the service, then tells the login client.
    HandleLogout();
    LogoutQuorin();
}

// Static so it fits the socket's plain function pointer; context is the AgentService that Run
// passes in.
void AgentService::OnFrame(void* context, uint16_t type, const void* payload, uint32_t length) {
    static_cast<AgentService*>(context)->ProcessMessage(type, payload, length);
}

bool AgentService::SendHello() {
    return socket_->SendMsgData(torvin::AGT_MSG_HELLO, nullptr, 0);
}

bool AgentService::SendHeartBeart(int64_t now) {
    // The time is stamped before the send; a failed send ends the loop in Run anyway.
    lastHeartbeatSent_ = now;
    return socket_->SendMsgData(torvin::AGT_MSG_HEARTBEAT, nullptr, 0);
}

bool AgentService::HandleTrayStart() {
    // Called from other threads; when there is no socket it returns false.
    if (!socket_ || !socket_->SendMsgData(torvin::AGT_MSG_TRAY_STARTED, nullptr, 0)) {
        return false;
    }
    // Called from hastor.sock's thread: send now rather than at the link
    // thread's next readiness wait, which can be two seconds away.
    FlushMsg();
    return true;
}

// Only queued; it goes out at the link thread's next step or at a FlushMsg.
void AgentService::Logout() {
    if (socket_) {
        socket_->SendMsgData(torvin::AGT_MSG_LOGOUT, nullptr, 0);
    }
}

bool AgentService::SendStartResult(uint32_t eventId, int32_t result) {
    torvin::AgentStartResult message;
    message.eventId = eventId;
    message.result = result;
    std::vector<uint8_t> payload = message.Encode();
    if (!socket_ || !socket_->SendMsgData(torvin::AGT_MSG_START_SESSION_RES, payload.data(),
                                          static_cast<uint32_t>(payload.size()))) {
        return false;
    }
    FlushMsg();  // ostrel's caller waits for this answer
    return true;
}

void AgentService::FlushMsg() {
    // Only the sending half: the link thread may be reading at the same time.
    if (socket_ && socket_->IsOpen() && !socket_->SendFromBuffer()) {
        MV_LOGE("Agent service recv or send data failed");
    }
}

// ---- frames from ostrel ----------------------------------------------------

void AgentService::ProcessMessage(uint16_t type, const void* payload, uint32_t length) {
    // Only a decode or send failure in a handler clears this, and that ends the session.
    bool handled = true;
    switch (type) {
        case torvin::AGT_MSG_HELLO_RES:
            handled = HandleHelloRes(payload, length);
            break;
        case torvin::AGT_MSG_BROWSER_TYPE:
            handled = HandleBrowser(payload, length);
            break;
        case torvin::AGT_MSG_HEARTBEAT_RES:
            // Refreshing this time is all a heartbeat reply does; Run's timeout check measures
            // from it.
            lastHeartbeatReply_ = getNowTime();
            break;
        case torvin::AGT_MSG_AGENT_LOGOUT:
            // The logout is marked as coming from the agent before the session ends.
            ServiceManager::GetInstance()->SetActiveLogout(true);
            HandleLogout();
            break;
        case torvin::AGT_MSG_HARD_INFO:
            handled = HandleHardInfo(payload, length);
            break;
        case torvin::AGT_MSG_START_REMOTE_SESSION:
            handled = HandleStartRemoteSession(payload, length);
            break;
        case torvin::AGT_MSG_RC_LIST:
            handled = HandleRcConf(payload, length);
            break;
        case torvin::AGT_MSG_CONF_XML:
            handled = HandleConfXml(payload, length);
            break;
        case torvin::AGT_MSG_ACK_DONE:
            // Each ACK_DONE starts one more notice thread.
            StartNoticeThread();
            break;
        case torvin::AGT_MSG_VDC_LOGOUT:
            LogoutVDC();
            break;
        default:  // other types are not for hastor
            break;
    }
    if (!handled) {
        MV_LOGD("handle msg err,exit");
        HandleLogout();
    }
}

bool AgentService::HandleHelloRes(const void* payload, uint32_t length) {
    torvin::AgentHelloReply reply;
    if (!torvin::AgentHelloReply::Decode(payload, length, reply)) {
        MV_LOGE("recv hello res is nul");
        return false;
    }
    // These two values turn on the heartbeat and timeout checks in Run. The reply time is stamped
    // now, so the timeout counts from the hello reply.
    heartbeatInterval_ = reply.heartbeatIntervalMs;
    heartbeatTimeout_ = reply.heartbeatTimeoutMs;
    lastHeartbeatReply_ = getNowTime();
    MV_LOGI("agent hello reply, heartbeat interval:%lld ms, timeout:%lld ms",
            static_cast<long long>(reply.heartbeatIntervalMs),
            static_cast<long long>(reply.heartbeatTimeoutMs));
    // A failed HELLO_ACK queue makes ProcessMessage end the session.
    return socket_ && socket_->SendMsgData(torvin::AGT_MSG_HELLO_ACK, nullptr, 0);
}

bool AgentService::HandleBrowser(const void* payload, uint32_t length) {
    // Web pages open with xdg-open whatever the type, so a type that cannot
    // be read costs nothing and does not end the session.
    torvin::AgentBrowserType browser;
    if (torvin::AgentBrowserType::Decode(payload, length, browser)) {
        MV_LOGI("browser type:%d", browser.browserType);
    } else {
        MV_LOGW("browser type frame of %u bytes cannot be read, ignored", length);
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Set to xdg-open whether or not the type could be read.
    browserCmd_ = "xdg-open";
    return true;
}

bool AgentService::HandleHardInfo(const void* payload, uint32_t length) {
    torvin::AgentHardInfo info;
    // Missing sn or mac counts as a bad frame and ends the session; the IP fields may be empty.
    if (!torvin::AgentHardInfo::Decode(payload, length, info) || info.sn.empty() ||
        info.mac.empty()) {
        MV_LOGE("recv hardinfo  is nul");
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    sn_ = info.sn;
    mac_ = info.mac;
    realIp_ = info.realIp;
    realIpv6_ = info.realIpv6;
    return true;
}

bool AgentService::HandleStartRemoteSession(const void* payload, uint32_t length) {
    torvin::AgentStartSession order;
    if (!torvin::AgentStartSession::Decode(payload, length, order)) {
        return false;
    }
    // The access key reaches the log only in masked form.
    MV_LOGI("start remote session, rc id:%d, event id:%u, access key:%s", order.rcId, order.eventId,
            torvin::MaskSecret(order.accessKey).c_str());
    return StartRemoteSession(&order, std::string());
}

bool AgentService::HandleRcConf(const void* payload, uint32_t length) {
    std::string text;
    if (!torvin::DecodeAgentText(torvin::AGT_MSG_RC_LIST, payload, length, text) || text.empty()) {
        MV_LOGE("recv rconf is null");
        return false;
    }
    MV_LOGI("begin receive resource xml");
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Stored before parsing, so GetRcListText returns it even when parsing fails.
        rcListText_ = text;
    }
    if (!RcParser::GetInstance()->ParseRcList(text, ServiceManager::GetInstance()->IsUDMMode())) {
        MV_LOGE("init rclist failed");
        // A list that cannot be parsed keeps the session alive but starts neither query.
        return true;
    }
    // UDM mode runs the heartbeat with UDM; any other mode runs the time query thread.
    if (ServiceManager::GetInstance()->IsUDMMode()) {
        TimeQryService::GetInstance()->StartHeartBeatWithUDM();
    } else {
        TimeQryService::GetInstance()->StartTimeQueryThread();
    }
    return true;
}

bool AgentService::HandleConfXml(const void* payload, uint32_t length) {
    std::string text;
    if (!torvin::DecodeAgentText(torvin::AGT_MSG_CONF_XML, payload, length, text) || text.empty()) {
        MV_LOGE("recv xmlconf is null");
        return false;
    }
    ApplyConfXml(text);
    return true;
}

void AgentService::ApplyConfXml(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Stored before parsing, so GetConfXmlText has it even when parsing fails.
        confXmlText_ = text;
    }
    if (!RcParser::GetInstance()->ParseConfXml(text)) {
        MV_LOGE("init xmlconflist failed");
        return;
    }
    // These run only after a successful parse.
    isShowSetupPhoneHint();
    RecordResetShortcutNotice();
    ShortcutService::GetInstance()->StartShortCutThread();
}

std::string AgentService::GetVersion() {
    // Worked out on the first call and kept for the life of the process.
    static const std::string version = GetCurrentClientVersion();
    return version;
}

// ---- the end of the session -----------------------------------------------

namespace {
// The link's end and the tray's start meet under this lock: each reads what
// the other wrote in one step, so an end that comes while the tray starts
// is seen by one side and the tray is told.
std::mutex& TrayHandOff() {
    static std::mutex handOff;
    return handOff;
}
}  // namespace

void AgentService::HandleLogout() {
    pid_t tray;
    {
        std::lock_guard<std::mutex> lock(TrayHandOff());
        // With no tray (pid below 1) the service stops here. Otherwise the tray gets SIGTERM after
        // the lock is released, and the running state is left as it is.
        tray = ClientState::GetInstance()->GetTrayPid();
        if (tray < 1) {
            SetServiceRunning(false);
        }
    }
    if (tray >= 1) {
        MV_LOGI("agent link ended, ask the tray [%d] to quit", tray);
        torvin::SignalChild(tray, SIGTERM);
    }
}

bool AgentService::RecordTray(pid_t tray) {
    // Under the same lock as HandleLogout, so an end that came first is returned as true and the
    // caller tells the tray. An end that comes later finds the pid and signals the tray.
    std::lock_guard<std::mutex> lock(TrayHandOff());
    ClientState::GetInstance()->SetTrayPid(tray);
    return !IsServiceRunning();
}

void AgentService::LogoutQuorin() {
    // Does not wait for an answer; the result is only logged.
    int result = TupalClient::SendLocalMessageNoBlock(JsonRpcRequestText("LOGOUT_CLIENT"),
                                                      TupalClient::QuorinSocketPath());
    MV_LOGI("send LOGOUT_CLIENT to the login client, result:%d", result);
}

void AgentService::LogoutVDC() {
    TupalClient::LogoutVDC(false, false);
}

// ---- pending tray notices --------------------------------------------------

void AgentService::NotifyIconThread() {
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        // Set under the lock so a waiter's predicate cannot miss it between its check and its
        // sleep.
        noticeFlag_ = true;
    }
    noticeCond_.notify_all();
}

void AgentService::StartNoticeThread() {
    std::lock_guard<std::mutex> lock(noticeMutex_);
    // After UninitService sets the stop flag no thread is added, so the list it joins stays
    // complete.
    if (noticeStop_) {
        return;
    }
    noticeThreads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "notifyTrd");
        {
            std::unique_lock<std::mutex> wait(noticeMutex_);
            // Wakes on the flag, on stop or after five seconds; a timeout still goes on to flush.
            noticeCond_.wait_for(wait, std::chrono::seconds(kNoticeWaitSeconds),
                                 [this] { return noticeFlag_ || noticeStop_; });
            // Stop wins over the flag, so shutdown never runs the work below.
            if (noticeStop_) {
                return;
            }
        }
        // Runs outside the lock, so other notice threads and NotifyIconThread are not held up.
        TupalClient::FlushPendingTrayNotices();
        if (!ShortcutService::GetInstance()->UpdateCurrentUserAllAppIcon()) {
            MV_LOGE("UpdateCurrentUserAllAppIcon failed!");
        }
    });
}

// ---- state -----------------------------------------------------------------

std::string AgentService::GetSN() const {
    // Each getter returns a copy taken under the lock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    return sn_;
}

std::string AgentService::GetMac() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return mac_;
}

std::string AgentService::GetRealIp() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return realIp_;
}

std::string AgentService::GetRealIpv6() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return realIpv6_;
}

void AgentService::SetSN(const std::string& sn) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sn_ = sn;
}

std::string AgentService::GetBrowserCmd() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return browserCmd_;
}

std::string AgentService::GetRcListText() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return rcListText_;
}

std::string AgentService::GetConfXmlText() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return confXmlText_;
}

void AgentService::PipeWrite(pid_t pid, int status) {
    // One 8-byte record per write. POSIX makes pipe writes up to PIPE_BUF atomic, so records from
    // several threads never interleave.
    int32_t record[2] = {static_cast<int32_t>(pid), static_cast<int32_t>(status)};
    int fd = pipeWrite_.load();
    // A closed pipe (fd -1), a full pipe or a short write is only logged, and that record is lost.
    ssize_t written = fd >= 0 ? write(fd, record, sizeof(record)) : -1;
    if (written != static_cast<ssize_t>(sizeof(record))) {
        MV_LOGE("write child status failed, errno=%d, fd=%d", errno, fd);
    }
}

// ---- the desktop session and the resources in use --------------------------

void AgentService::ClearSessionPid() {
    // -1 means no desktop session; WaitSessionParamsFetched gives up when it sees a different pid.
    sessionPid_ = -1;
    MV_LOGI("Clear spicec pid");
}

void AgentService::SetCurrentRc(int32_t rcId, uint64_t vmId, uint32_t rcType) {
    curRcId_ = rcId;
    vmId_ = vmId;
    curRcType_ = rcType;
}

void AgentService::SetFutureRc(int32_t rcId, uint32_t rcType) {
    futureRcId_ = rcId;
    futureRcType_ = rcType;
}

void AgentService::ForgetSessionParamsFetch() {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    // Cleared so that a fetch from an earlier session cannot satisfy a new wait.
    paramsFetchedPid_ = -1;
}

void AgentService::NoteSessionParamsFetched(int32_t pid) {
    {
        std::lock_guard<std::mutex> lock(paramsMutex_);
        paramsFetchedPid_ = pid;
    }
    // Notified after the lock is released, so the woken waiter can take it at once.
    paramsCond_.notify_all();
}

// Returns true only when the fetch for this pid was noted. It returns false once the session pid
// changes, the service stops or the deadline passes. With a 1000 ms wait it sleeps at most about
// ten times at 100 ms each.
bool AgentService::WaitSessionParamsFetched(int32_t pid) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(paramsWaitMs_.load());
    std::unique_lock<std::mutex> lock(paramsMutex_);
    for (;;) {
        if (paramsFetchedPid_ == pid) {
            return true;
        }
        // corvel's end clears the session pid without waking this wait.
        if (sessionPid_.load() != pid || !IsServiceRunning()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Never sleeps past the deadline or longer than the poll interval.
        paramsCond_.wait_for(lock,
                             std::min<std::chrono::steady_clock::duration>(
                                 deadline - now, std::chrono::milliseconds(kSessionParamsPollMs)));
    }
}

bool AgentService::OpenIntervalElapsed() {
    int64_t now = getNowTime();
    // Stores now even when it returns false, so each call restarts the interval. The absolute
    // difference also covers a clock that goes back. With the last call at 5000 and this one at
    // 5600, 600 ms gives false.
    int64_t last = lastOpenTime_.exchange(now);
    int64_t elapsed = now >= last ? now - last : last - now;
    return elapsed >= 1000;
}

void AgentService::AddUsedResInfo(uint32_t rcId, uint32_t rcType, int32_t pid) {
    std::lock_guard<std::mutex> lock(usedResMutex_);
    usedRes_.push_back({rcId, rcType, pid});
}

void AgentService::ClearResInfo(int32_t pid) {
    std::lock_guard<std::mutex> lock(usedResMutex_);
    for (auto it = usedRes_.begin(); it != usedRes_.end();) {
        // erase returns the next element, so every entry with this pid goes and no element is
        // skipped.
        it = it->pid == pid ? usedRes_.erase(it) : it + 1;
    }
}

std::vector<AgentService::UsedResInfo> AgentService::GetUsedResInfo() const {
    std::lock_guard<std::mutex> lock(usedResMutex_);
    return usedRes_;
}

void AgentService::ReportUpgradeCanceled(uint32_t eventId) {
    // The user chose in the tray's own dialog: nothing more to report.
    MV_LOGI("report upgrade canceled, event id:%u", eventId);
    SendStartResult(eventId, 0);
}

void AgentService::ResetSessionForTesting() {
    // Brings everything back to the values of a new service: -1 for the current rc and the pids, 0
    // for the rest.
    lastOpenTime_ = 0;
    curRcId_ = -1;
    futureRcId_ = 0;
    vmId_ = 0;
    curRcType_ = 0;
    futureRcType_ = 0;
    switchSrcPid_ = -1;
    sessionPid_ = -1;
    paramsWaitMs_ = kSessionParamsWaitMs;
    ForgetSessionParamsFetch();
    std::lock_guard<std::mutex> lock(usedResMutex_);
    usedRes_.clear();
}

// ---- desktop integration ---------------------------------------------------

int AgentService::GetOsType() {
    // The value of the first "ID=" line of os-release.
    std::istringstream release(torvin::ReadOsRelease());
    std::string line;
    std::string id;
    while (std::getline(release, line)) {
        // Only lines that start with ID= match, not VERSION_ID=. The value is kept as written,
        // quotes included, up to 255 characters.
        if (line.compare(0, 3, "ID=") == 0) {
            id = line.substr(3, 255);
            break;
        }
    }
    // A substring search, so quoted values still match. Returns 1 for deepin or uos and 2 for
    // kylin. It returns 0 for anything else, including a file with no ID line.
    if (id.find("deepin") != std::string::npos || id.find("uos") != std::string::npos) {
        return 1;
    }
    return id.find("kylin") != std::string::npos ? 2 : 0;
}

static void SetDockForceQuit(const char* value) {
    std::vector<std::string> argv = {"gsettings", "set", "com.deepin.dde.dock", "force-quit-app",
                                     value};
    torvin::CommandResult result = torvin::Runner().Run(argv, false);
    // A failure, whether the command never started or exited nonzero, is only logged.
    if (!result.started || result.exitCode != 0) {
        MV_LOGE("gsettings set com.deepin.dde.dock force-quit-app %s failed", value);
    }
}

void AgentService::uos_disable_force_quit() {
    SetDockForceQuit("disabled");
}

void AgentService::uos_enable_force_quit() {
    SetDockForceQuit("enabled");
}
