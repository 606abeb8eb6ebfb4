#include "SuperSocket.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "CallerGuard.h"
#include "CellSweeper.h"
#include "NamePlacer.h"
#include "Torvin/BoundedLog.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/Redact.h"
#include "Torvin/UpdateMark.h"

namespace wardeck {

namespace {

// How often the accept loop looks for ended children when no SIGCHLD woke it.
constexpr int kPollMs = 200;
// Descriptors kept free of held connections: the log, the children's pipes,
// the files a request opens before it forks.
constexpr rlim_t kSpareFiles = 64;
// The uids whose connection rate is kept before full ones are forgotten.
constexpr size_t kRateTableSize = 64;

bool ParamsObject(const _MvJsonParamsObj& request, uid_t uid) {
    if (!request.params.IsObject()) {
        MV_LOGE_BOUNDED(uid, "local message params type is not object");
        return false;
    }
    return true;
}

// A JSON integer in the signed 32-bit range.
bool Int32Member(const rapidjson::Value& params, const char* key, int& value, uid_t uid) {
    const rapidjson::Value& member = params[key];
    if (!member.IsInt()) {
        MV_LOGE_BOUNDED(uid, "the member [%s] is not a 32-bit integer", key);
        return false;
    }
    value = member.GetInt();
    return true;
}

// The outcome of a script run for uid: 0, the exit status, or -1 when it did
// not end normally or did not start.
int CommandOutcome(const std::string& command, const torvin::CommandResult& result, uid_t uid) {
    if (!result.started) {
        MV_LOGI_BOUNDED(uid, "[SYSTEM] cmd(%s) status(-1) errorno(not started)", command.c_str());
        return -1;
    }
    if (!WIFEXITED(result.waitStatus)) {
        MV_LOGI_BOUNDED(uid, "[SYSTEM] cmd(%s) status(%d) WIFEXITED false", command.c_str(),
                        result.waitStatus);
        return -1;
    }
    if (result.exitCode != 0) {
        MV_LOGI_BOUNDED(uid, "[SYSTEM] cmd(%s) status(%d) WEXITSTATUS false", command.c_str(),
                        result.exitCode);
    }
    return result.exitCode;
}

}  // namespace

void AnswerHardware(garvo::RpcAnswer& answer, const HardwareIdentity& identity) {
    MvJsonRpc& builder = answer.OpenResult();
    builder.StartObject();
    builder.Add("sn", identity.sn);
    builder.Add("mac", identity.macAddr);
    builder.Add("hardid", identity.hardId);
    builder.Add("allhardid", identity.allHardId);
    builder.Add("clientip", identity.clientIp);
    builder.EndObject();
}

SuperSocket& SuperSocket::GetInstance() {
    static SuperSocket instance;
    return instance;
}

SuperSocket::SuperSocket() : source_(MachineHardwareSource()) {}

SuperSocket::~SuperSocket() {
    MV_LOGI("~supersocket");
}

void SuperSocket::SetHardwareSource(std::shared_ptr<HardwareSource> source) {
    source_ = std::move(source);
}

void SuperSocket::InitHandlerMap() {
    using namespace std::placeholders;
    const std::pair<const char*, Handler> methods[] = {
        {"shortcuts", std::bind(&SuperSocket::HandlerShortCuts, this, _1, _2, _3)},
        {"hwfeature", std::bind(&SuperSocket::HandlerHardWareFeature, this, _1, _2, _3)},
        {"killsignal", std::bind(&SuperSocket::HandlerSignalSend, this, _1, _2, _3)},
        {"clear_bar", std::bind(&SuperSocket::HandlerSignalClearBar, this, _1, _2, _3)},
        {"do_update", std::bind(&SuperSocket::HandlerDoUpdate, this, _1, _2, _3)},
        {"exec_shell_cmd", std::bind(&SuperSocket::HandlerExecShellCmd, this, _1, _2, _3)},
        {"place_name",
         [this](const _MvJsonParamsObj& request, const torvin::PeerCredentials& caller,
                garvo::RpcAnswer& answer) {
             NameTurn turn(std::exchange(turnChannel_, -1));
             return HandlePlaceName(request, caller, answer, &afterReply_, &turn);
         }},
    };
    methods_ = garvo::RpcMethodTable();
    // Any local user may call: a refusal is its handler's one line, and what
    // the table logs of a caller's input is bounded per uid.
    methods_.ServeEveryUser();
    for (const auto& method : methods) {
        SetHandler(method.first, method.second);
    }
}

void SuperSocket::SetHandler(const std::string& method, Handler handler) {
    methods_.Add(method, std::move(handler));
}

bool SuperSocket::LoadHardwareInfo() {
    return identity_.Load(*source_);
}

void SuperSocket::LogCurSysInfo() {
    identity_.LogCurSysInfo(*source_);
}

int SuperSocket::ProcessMsg(const std::string& message, const torvin::PeerCredentials& caller,
                            std::string& reply) {
    garvo::RpcOutcome outcome = methods_.Dispatch(message, caller, reply);
    RunAfterReply();
    return outcome == garvo::RpcOutcome::kHandled || outcome == garvo::RpcOutcome::kHandlerFailed
               ? 0
               : -1;
}

int SuperSocket::HandlerShortCuts(const _MvJsonParamsObj& request,
                                  const torvin::PeerCredentials& caller, garvo::RpcAnswer&) {
    if (!ParamsObject(request, caller.uid)) {
        return -1;
    }
    // The shortcuts are the caller's: the script runs with the caller's rights
    // (this request's child takes them on for good).
    if (!BecomeCaller(caller.uid, caller.gid)) {
        return -1;
    }
    const std::string script = torvin::paths::Bin("desktop_tray.sh");
    if (CommandOutcome(script, torvin::Runner().Run({script}, false), caller.uid) != 0) {
        MV_LOGW_BOUNDED(caller.uid, "system do cmd [%s]failed", script.c_str());
        return -1;
    }
    MV_LOGI_BOUNDED(caller.uid, "create desktop shortcuts success !");
    return 0;
}

int SuperSocket::HandlerHardWareFeature(const _MvJsonParamsObj&,
                                        const torvin::PeerCredentials& caller,
                                        garvo::RpcAnswer& answer) {
    // Only this request's child sees a reload: a terminal whose network came
    // up late reports its MAC here while the parent keeps the zero one.
    if (identity_.macAddr == kZeroMac && !identity_.Load(*source_)) {
        MV_LOGE_BOUNDED(caller.uid, "update hardware info failed!");
        return -1;
    }
    if (identity_.sn.empty() || identity_.macAddr.empty()) {
        MV_LOGE_BOUNDED(caller.uid, "obj is empty");
        return -1;
    }
    AnswerHardware(answer, identity_);
    MV_LOGI_BOUNDED(caller.uid, "get hardware feature success !");
    return 0;
}

int SuperSocket::HandlerSignalSend(const _MvJsonParamsObj& request,
                                   const torvin::PeerCredentials& caller, garvo::RpcAnswer&) {
    if (!ParamsObject(request, caller.uid)) {
        return -1;
    }
    if (!request.params.HasMember("pid") || !request.params.HasMember("signal")) {
        MV_LOGE_BOUNDED(caller.uid, "there are no objects in the local message");
        return -1;
    }
    int signal = 0, pid = 0;
    if (!Int32Member(request.params, "signal", signal, caller.uid) ||
        !Int32Member(request.params, "pid", pid, caller.uid)) {
        return -1;
    }
    if (SignalOwnProcess(pid, signal, caller.uid) != 0) {
        return -1;
    }
    MV_LOGI_BOUNDED(caller.uid, "kill [%d] %d success !", pid, signal);
    return 0;
}

int SuperSocket::HandlerSignalClearBar(const _MvJsonParamsObj&,
                                       const torvin::PeerCredentials& caller, garvo::RpcAnswer&) {
    int failed = 0;
    for (pid_t pid : FindOwnPrograms(caller.uid, "kimbal")) {
        if (SignalOwnProcess(pid, SIGKILL, caller.uid, "kimbal") != 0) {
            ++failed;
        }
    }
    if (failed != 0) {
        MV_LOGE_BOUNDED(caller.uid, "clear kimbal failed for %d processes", failed);
        return -1;
    }
    MV_LOGI_BOUNDED(caller.uid, "clear kimbal success !");
    return 0;
}

int SuperSocket::HandlerDoUpdate(const _MvJsonParamsObj& request,
                                 const torvin::PeerCredentials& caller, garvo::RpcAnswer&) {
    if (!ParamsObject(request, caller.uid)) {
        return -1;
    }
    auto vdc = request.params.FindMember("vdc");
    auto port = request.params.FindMember("port");
    if (vdc == request.params.MemberEnd() || port == request.params.MemberEnd() ||
        !vdc->value.IsString() || !port->value.IsString()) {
        MV_LOGE_BOUNDED(caller.uid, "there are no objects in the local message");
        return -1;
    }
    const std::string host(vdc->value.GetString(), vdc->value.GetStringLength());
    const std::string number(port->value.GetString(), port->value.GetStringLength());
    // The address only ever reaches a URL, after this check.
    if (!UpdateInstaller::ValidTarget(host, number)) {
        MV_LOGE_BOUNDED(caller.uid, "refuse update from vdc [%s] port [%s] for uid %u",
                        torvin::RedactJson(host.substr(0, 300)).c_str(),
                        torvin::RedactJson(number.substr(0, 300)).c_str(), caller.uid);
        return -1;
    }
    UpdateSettings settings = updateSettings_;
    // A user's request must not teach root to trust a server of the user's
    // choosing; root's own request may pin as any client does.
    settings.mayPinCertificate = caller.uid == 0;
    settings.requester = caller.uid;
    UpdateInstaller installer(identity_, settings);
    return installer.Run(host, number) ? 0 : -1;
}

int SuperSocket::HandlerExecShellCmd(const _MvJsonParamsObj& request,
                                     const torvin::PeerCredentials& caller, garvo::RpcAnswer&) {
    if (!ParamsObject(request, caller.uid)) {
        return -1;
    }
    auto cmd = request.params.FindMember("cmd");
    if (cmd == request.params.MemberEnd()) {
        MV_LOGE_BOUNDED(caller.uid, "there are no objects in the local message");
        return -1;
    }
    if (!cmd->value.IsString()) {
        MV_LOGE_BOUNDED(caller.uid, "the member [cmd] is not a string");
        return -1;
    }
    // The one command served is the tray's log export: the log packer and
    // the file to pack into, one blank between. Nothing else runs.
    const std::string text(cmd->value.GetString(), cmd->value.GetStringLength());
    const std::string packer = torvin::paths::Bin("brastel.sh");
    if (text.compare(0, packer.size() + 1, packer + " ") != 0) {
        MV_LOGE_BOUNDED(caller.uid, "refuse command [%s] of uid %u: only the log export is served",
                        torvin::RedactJson(text).c_str(), caller.uid);
        return -1;
    }
    std::string folder, name;
    if (!CheckExportPath(text.substr(packer.size() + 1), caller.uid, folder, name)) {
        return -1;
    }
    // The logs are collected, and the packed file written, with the caller's
    // rights alone: a caller gets the logs of its own programs and never
    // those of other users or of root (this request's child takes the
    // caller's identity for good).
    if (!BecomeCaller(caller.uid, caller.gid)) {
        return -1;
    }
    torvin::CommandResult packed = torvin::Runner().Run({packer}, true);
    if (CommandOutcome(packer, packed, caller.uid) != 0) {
        MV_LOGE_BOUNDED(caller.uid, "pack logs failed");
        return -1;
    }
    if (!WriteNewFile(folder, name, packed.output)) {
        return -1;
    }
    MV_LOGI_BOUNDED(caller.uid, "logs packed into [%s/%s] for uid %u", folder.c_str(), name.c_str(),
                    caller.uid);
    return 0;
}

bool SuperSocket::Init() {
    if (!listener_.Listen(torvin::paths::Shared(morvane::shared::kWardeckSocket),
                          torvin::PeerPolicy::kAnyLocalUser, SOMAXCONN)) {
        MV_LOGE("create socket failed!");
        return false;
    }
    MV_LOGD(" socket service begin listen. fd:%d", listener_.fd());
    return true;
}

int SuperSocket::ReapChildren() {
    int ended = 0;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return ended;
        }
        if (pid == importPid_) {
            importPid_ = -1;
            torvin::CommandResult result;
            result.started = true;
            result.waitStatus = status;
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (CommandOutcome(torvin::paths::Etc("import_cert.sh"), result, 0) != 0) {
                MV_LOGE("import browser cert failed");
            } else {
                MV_LOGI("import browser cert success.");
            }
            continue;
        }
        if (pid == sweeperPid_) {
            // Started again at its next time: a sweep that keeps failing
            // costs one fork a round of sweeps.
            MV_LOGW("the sweep of root's cells ended: status %d", status);
            sweeperPid_ = -1;
            continue;
        }
        if (childOwners_.erase(pid) != 0) {
            ++ended;
            // An installer that died leaves the update mark: sessions would
            // wait for an installation that no longer runs.
            torvin::RemoveUpdateMarkOf(pid);
        }
    }
}

int SuperSocket::ServingFor(uid_t uid) const {
    int serving = 0;
    for (const auto& child : childOwners_) {
        serving += child.second == uid ? 1 : 0;
    }
    return serving;
}

int SuperSocket::HeldBy(uid_t uid) const {
    int count = 0;
    for (const auto& entry : held_) {
        count += entry.second.peer.uid == uid ? 1 : 0;
    }
    return count;
}

void SuperSocket::Run(const ServeOptions& given, const torvin::WakeEvent& stop) {
    ServeOptions options = given;
    // The held connections stay within the descriptors this process may
    // open, with room for the rest: an accept that fails for want of one
    // would leave the listener ready and the loop turning.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t room =
            files.rlim_cur > 2 * kSpareFiles ? files.rlim_cur - kSpareFiles : files.rlim_cur / 2;
        options.maxHeld = static_cast<int>(std::min<rlim_t>(options.maxHeld, room));
    }
    std::vector<struct pollfd> fds;
    for (;;) {
        // The first call makes the bound that the request children share;
        // later ones write the counts of uids that went quiet.
        torvin::FlushLogBound();
        childEnded_.Clear();
        children_ -= ReapChildren();
        KeepSweeper(options);
        StartWaiting(options);
        const int waitMs = CloseExpired(options);
        fds.clear();
        fds.push_back({stop.fd(), POLLIN, 0});
        fds.push_back({childEnded_.fd(), POLLIN, 0});
        // At the cap the next connection waits in the listen queue until a
        // held one is served or closed.
        const bool listening = held_.size() < static_cast<size_t>(options.maxHeld);
        fds.push_back({listening ? listener_.fd() : -1, POLLIN, 0});
        for (const auto& entry : held_) {
            // A whole request is only watched for its sender going away.
            fds.push_back({entry.first, static_cast<short>(entry.second.whole ? 0 : POLLIN), 0});
        }
        const size_t heldEnd = fds.size();
        turns_.Watch(&fds);
        int ready = poll(fds.data(), fds.size(), waitMs);
        if (ready < 0 && errno != EINTR) {
            MV_LOGE("poll failed: %d, %s", errno, strerror(errno));
        }
        if ((fds[0].revents & POLLIN) != 0) {
            DropAll();
            StopSweeper();
            return;
        }
        if (ready <= 0) {
            continue;
        }
        for (size_t i = 3; i < heldEnd; ++i) {
            if (fds[i].revents != 0) {
                ReadHeld(fds[i].fd);
            }
        }
        turns_.Serve(fds.data() + heldEnd, fds.size() - heldEnd);
        if (listening && (fds[2].revents & POLLIN) != 0) {
            AcceptWaiting(options);
        }
    }
}

void SuperSocket::AcceptWaiting(const ServeOptions& options) {
    // Everything queued, down to EAGAIN: taking one connection a wake-up let
    // one user's connect-and-close loop fill the queue, and another user's
    // connect waited for room past its time-out. Bounded by the queue's
    // length, so that the loop still gets back to its stop event, its held
    // connections and ended children under a flood that never pauses.
    for (int taken = 0; taken < SOMAXCONN && held_.size() < static_cast<size_t>(options.maxHeld);
         ++taken) {
        int fd = -1;
        torvin::PeerCredentials peer;
        torvin::SocketStatus status = listener_.AcceptPending(&fd, &peer);
        if (status == torvin::SocketStatus::kTimeout || status == torvin::SocketStatus::kError) {
            return;
        }
        if (status == torvin::SocketStatus::kOk) {
            HoldOrClose(fd, peer, options);
        }
    }
}

void SuperSocket::HoldOrClose(int fd, const torvin::PeerCredentials& peer,
                              const ServeOptions& options) {
    if (!rate_.Admit(peer.uid, options)) {
        close(fd);
        return;
    }
    if (peer.uid != 0 && HeldBy(peer.uid) >= options.maxHeldPerUser) {
        // Closed unread: the others' requests go on being read and served.
        MV_LOGE_BOUNDED(peer.uid, "uid %u has %d connections waiting already: connection closed",
                        peer.uid, options.maxHeldPerUser);
        close(fd);
        return;
    }
    held_.emplace(std::piecewise_construct, std::forward_as_tuple(fd),
                  std::forward_as_tuple(peer, options.maxRequest, Clock::now()));
}

void SuperSocket::ReadHeld(int fd) {
    auto found = held_.find(fd);
    if (found == held_.end()) {
        return;
    }
    Held& held = found->second;
    const uid_t uid = held.peer.uid;
    if (held.whole) {
        // POLLHUP: the sender has gone; nobody waits for the answer.
        MV_LOGW_BOUNDED(uid, "uid %u closed before its request was served", uid);
        Drop(fd);
        return;
    }
    switch (held.reader.ReadAvailable(fd)) {
        case garvo::RpcRequestReader::Status::kNeedMore:
            held.begun = true;
            return;
        case garvo::RpcRequestReader::Status::kComplete:
            held.whole = true;
            waiting_.push_back(fd);
            return;
        case garvo::RpcRequestReader::Status::kClosed:
            MV_LOGE_BOUNDED(uid, "no whole request from uid %u: it closed after %zu bytes", uid,
                            held.reader.request().size());
            break;
        case garvo::RpcRequestReader::Status::kBadFraming:
            MV_LOGE_BOUNDED(uid, "%s request of uid %u refused, connection closed",
                            held.reader.tooDeep() ? "too deeply nested" : "not a JSON", uid);
            break;
        case garvo::RpcRequestReader::Status::kTooLarge:
            MV_LOGE_BOUNDED(uid, "request of uid %u over its size cap refused, connection closed",
                            uid);
            break;
        case garvo::RpcRequestReader::Status::kError:
            MV_LOGE_BOUNDED(uid, "read from uid %u failed: %d, %s", uid, errno, strerror(errno));
            break;
    }
    Drop(fd);
}

int SuperSocket::CloseExpired(const ServeOptions& options) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::milliseconds(kPollMs);
    for (auto it = held_.begin(); it != held_.end();) {
        const Held& held = it->second;
        const Clock::time_point deadline =
            held.accepted +
            std::chrono::milliseconds(held.begun ? options.receiveMs : options.firstByteMs);
        if (held.whole || now < deadline) {
            next = held.whole ? next : std::min(next, deadline);
            ++it;
            continue;
        }
        if (held.begun) {
            MV_LOGE_BOUNDED(held.peer.uid, "no whole request within %d ms from uid %u: closed",
                            options.receiveMs, held.peer.uid);
        } else {
            MV_LOGE_BOUNDED(held.peer.uid, "no request within %d ms from uid %u: closed",
                            options.firstByteMs, held.peer.uid);
        }
        close(it->first);
        it = held_.erase(it);
    }
    // Rounded up, so that the loop does not wake a moment before a deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::max<long long>(0, left) + 1);
}

void SuperSocket::StartWaiting(const ServeOptions& options) {
    const int most = options.maxChildren + options.firstRequestChildren;
    for (auto it = waiting_.begin(); it != waiting_.end() && children_ < most;) {
        auto found = held_.find(*it);
        if (found == held_.end()) {
            it = waiting_.erase(it);  // its sender went away meanwhile
            continue;
        }
        const int serving = ServingFor(found->second.peer.uid);
        if (serving >= options.maxPerUser || (children_ >= options.maxChildren && serving > 0)) {
            // Waits for a child of its own uid to end, or, past the
            // children every uid shares, for its uid's only one; the others
            // go ahead.
            ++it;
            continue;
        }
        const int fd = *it;
        it = waiting_.erase(it);
        const std::string request = found->second.reader.request();
        const torvin::PeerCredentials peer = found->second.peer;
        held_.erase(found);
        ServeInChild(fd, request, peer, options);
    }
}

void SuperSocket::ServeInChild(int fd, const std::string& request,
                               const torvin::PeerCredentials& peer, const ServeOptions& options) {
    const int channel = turns_.Open();
    pid_t child = fork();
    if (child < 0) {
        MV_LOGE("fork error: %d, %s", errno, strerror(errno));
        turns_.CloseChildEnd(channel);
        close(fd);
        return;
    }
    if (child == 0) {
        // The request's own process: whatever it changes, or takes on
        // (the caller's identity), ends with it.
        LeaveParent();
        turnChannel_ = channel;
        {
            torvin::LocalConnection connection(fd, peer);
            torvin::LocalTimeouts timeouts;
            timeouts.sendMs = options.sendMs;
            timeouts.receiveMs = options.receiveMs;
            connection.SetTimeouts(timeouts);
            garvo::RpcServeOptions serve;
            serve.maxRequest = options.maxRequest;
            garvo::AnswerRpcRequest(methods_, connection, request, serve);
        }
        RunAfterReply();
        _exit(0);
    }
    turns_.CloseChildEnd(channel);
    close(fd);
    ++children_;
    childOwners_[child] = peer.uid;
}

void SuperSocket::KeepSweeper(const ServeOptions& options) {
    const Clock::time_point now = Clock::now();
    if (sweeperPid_ >= 0 || now < nextSweeper_) {
        return;
    }
    nextSweeper_ = now + std::chrono::milliseconds(options.sweepMs);
    const pid_t child = fork();
    if (child < 0) {
        MV_LOGE("fork of the sweep failed: %d, %s", errno, strerror(errno));
        return;
    }
    if (child == 0) {
        LeaveParent();
        RunCellSweeper(options.sweepMs);
    }
    sweeperPid_ = child;
}

void SuperSocket::LeaveParent() {
    // Signals the loop takes on its thread end a child as they would any
    // process, and no caller's connection stays open in it but its own.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close(listener_.fd());
    for (const auto& entry : held_) {
        close(entry.first);
    }
    turns_.CloseLoopEnds();
}

void SuperSocket::StopSweeper() {
    if (sweeperPid_ < 0) {
        return;
    }
    if (torvin::SignalChild(sweeperPid_, SIGTERM)) {
        int status = 0;
        while (waitpid(sweeperPid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    sweeperPid_ = -1;
}

void SuperSocket::RunAfterReply() {
    AfterReply work;
    work.swap(afterReply_);
    for (const auto& step : work) {
        step();
    }
}

void SuperSocket::Drop(int fd) {
    if (held_.erase(fd) != 0) {
        close(fd);
    }
}

void SuperSocket::DropAll() {
    for (const auto& entry : held_) {
        close(entry.first);
    }
    held_.clear();
    waiting_.clear();
}

bool UserConnectionRate::Admit(uid_t uid, const ServeOptions& options, Clock::time_point now) {
    if (uid == 0) {
        return true;  // root may end the daemon anyway
    }
    const double burst = options.userBurst;
    auto refill = [&](Budget& budget) {
        const double elapsed = std::chrono::duration<double>(now - budget.refilled).count();
        budget.tokens = std::min(burst, budget.tokens + elapsed * options.userPerSecond);
        budget.refilled = now;
    };
    auto found = budgets_.find(uid);
    if (found == budgets_.end()) {
        // A budget back at its full burst tells nothing: forgotten, so that
        // the table holds only the users who connect now.
        for (auto it = budgets_.begin();
             budgets_.size() >= kRateTableSize && it != budgets_.end();) {
            refill(it->second);
            it = it->second.tokens >= burst && it->second.refused == 0 ? budgets_.erase(it)
                                                                       : std::next(it);
        }
        found = budgets_.emplace(uid, Budget{burst, now, 0}).first;
    }
    Budget& budget = found->second;
    refill(budget);
    if (budget.tokens >= 1) {
        budget.tokens -= 1;
        if (budget.refused != 0) {
            MV_LOGW_BOUNDED(uid, "uid %u: %llu connections beyond its rate were closed unread", uid,
                            budget.refused);
            budget.refused = 0;
        }
        return true;
    }
    if (budget.refused++ == 0) {
        MV_LOGE_BOUNDED(
            uid, "uid %u opens connections faster than %d a second: closed unread while it does",
            uid, options.userPerSecond);
    }
    return false;
}

int StartImportBrowserCert(SuperSocket& server) {
    const std::string script = torvin::paths::Etc("import_cert.sh");
    pid_t pid = torvin::Runner().Spawn({script}, torvin::SpawnOptions());
    if (pid < 0) {
        MV_LOGE("import browser cert failed");
        return -1;
    }
    server.importPid_ = pid;
    return 0;
}

}  // namespace wardeck
