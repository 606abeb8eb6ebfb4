/*
 * Keeps one long link to the terminal manager on its own thread. A connect opens the socket
 * through each resolved address, then runs hello, logon, the time query hook and a client-name
 * request in that order; each later DealWork turn sends a due heartbeat, any pending client-name
 * change, and reads and dispatches at most one message. The atomic vdcConnected_ flag ties it
 * together: any send, receive or protocol failure clears it, and the next turn reconnects, while
 * each real change is announced to the spice socket. File requests from the manager are answered
 * by packing logs or network history into a private temporary folder and streaming the file back
 * in chunks; at the end of Run a stop message is sent and the socket drained before closing.
 */
#include "TcmgrdWorker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "AgentService.h"
#include "ServiceManager.h"
#include "Torvin/BigEndian.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Util.h"
#include "TupalClient.h"
#include "garvo/conf.h"
#include "nadrel/NetRecord.h"
#include "nadrel/RingBufferInterface.h"

namespace {

// Offsets in the hello reply.
constexpr size_t kNetdetFlagOffset = 34;
constexpr size_t kExceptionFlagOffset = 38;
constexpr size_t kThresholdOffset = 50;
constexpr uint32_t kFlagBit = 2;
constexpr size_t kClientNameMax = 255;

// The first hello after hastor's start says so.
std::atomic<bool> g_firstHello{true};

// Latencies count when strictly between 30 and 120, jitters between 20 and 120.
bool InRange(size_t index, uint16_t value) {
    // Even indices hold latencies and odd ones jitters. Example: a latency of 25 at index 0 fails
    // (not above 30) and keeps the default, while a jitter of 25 at index 1 is taken.
    const uint16_t low = index % 2 == 0 ? 30 : 20;
    return value > low && value < 120;
}

// A steady clock, so heartbeat intervals are not moved by changes of the wall clock.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A private folder of this user for one diagnostic file (0700, a name
// nobody can guess); empty on failure.
std::string MakePrivateFolder() {
    const char* base = getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; mkdtemp replaces the X's and creates the
    // folder with mode 0700.
    std::string pattern =
        std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/hastor-file.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        MV_LOGE("make a private folder failed, err:%d", errno);
        return std::string();
    }
    return buffer.data();
}

// The file goes first because rmdir removes only an empty folder; errors of either call are
// ignored.
void RemoveFolder(const std::string& folder, const std::string& file) {
    if (!file.empty()) {
        unlink(file.c_str());
    }
    if (!folder.empty()) {
        rmdir(folder.c_str());
    }
}

}  // namespace

// Gives the static constexpr array storage, which indexing it needs before C++17.
constexpr uint16_t CLongConnTcmgrdWorker::kDefaultThresholds[kThresholdCount];

CLongConnTcmgrdWorker::CLongConnTcmgrdWorker() : ECThread("TcmgrdWorker") {
    ResetSettings();
}

CLongConnTcmgrdWorker::~CLongConnTcmgrdWorker() {
    CloseLink();
    if (addresses_ != nullptr) {
        freeaddrinfo(addresses_);
    }
}

bool CLongConnTcmgrdWorker::Init() {
    // A cleared wake event lets WaitReadable and Pause wait their full time; Uninit signals it so
    // a waiting turn ends at once.
    wake_.Clear();
    return true;
}

void CLongConnTcmgrdWorker::Uninit() {
    wake_.Signal();
}

void CLongConnTcmgrdWorker::ResetFirstHelloForTesting() {
    g_firstHello = true;
}

void CLongConnTcmgrdWorker::SetTimeQueryHooks(std::function<bool()> start,
                                              std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    startTimeQuery_ = std::move(start);
    stopTimeQuery_ = std::move(stop);
}

void CLongConnTcmgrdWorker::SetTimingForTesting(const Timing& timing) {
    std::lock_guard<std::mutex> lock(timingMutex_);
    timing_ = timing;
}

CLongConnTcmgrdWorker::Timing CLongConnTcmgrdWorker::GetTiming() {
    std::lock_guard<std::mutex> lock(timingMutex_);
    return timing_;
}

// The hook is copied under the lock and called outside it, so a hook may call SetTimeQueryHooks
// without deadlock; with no hook set the query counts as started.
bool CLongConnTcmgrdWorker::StartTimeQuery() {
    std::function<bool()> start;
    {
        std::lock_guard<std::mutex> lock(hooksMutex_);
        start = startTimeQuery_;
    }
    return !start || start();
}

void CLongConnTcmgrdWorker::StopTimeQuery() {
    std::function<void()> stop;
    {
        std::lock_guard<std::mutex> lock(hooksMutex_);
        stop = stopTimeQuery_;
    }
    if (stop) {
        stop();
    }
}

// ---- settings ----------------------------------------------------------------

void CLongConnTcmgrdWorker::ResetSettings() {
    supportNetdet_ = false;
    needReportException_ = false;
    for (size_t i = 0; i < kThresholdCount; ++i) {
        thresholds_[i] = kDefaultThresholds[i];
    }
}

bool CLongConnTcmgrdWorker::ReadHelloReply(const uint8_t* reply, size_t length) {
    // Defaults are restored first, so a refused or short reply leaves the defaults in force rather
    // than values of an earlier link.
    ResetSettings();
    const size_t needed = kThresholdOffset + 2 * kThresholdCount;
    if (reply == nullptr || length < needed || length > tccm::kHeadLength + kHelloReplyMaxBody) {
        MV_LOGE("hello reply of %zu bytes refused", length);
        return false;
    }
    // The offsets count from the start of the message, head included; only bit 1 (value 2) of each
    // 32-bit flag word is read.
    supportNetdet_ = (torvin::GetBe32(reply + kNetdetFlagOffset) & kFlagBit) != 0;
    needReportException_ = (torvin::GetBe32(reply + kExceptionFlagOffset) & kFlagBit) != 0;
    // Thresholds are read only when network detection is on, and each one outside its range keeps
    // its default.
    if (supportNetdet_) {
        for (size_t i = 0; i < kThresholdCount; ++i) {
            uint16_t value = torvin::GetBe16(reply + kThresholdOffset + 2 * i);
            if (InRange(i, value)) {
                thresholds_[i] = value;
            }
        }
    }
    return true;
}

uint16_t CLongConnTcmgrdWorker::GetThreshold(size_t index) const {
    return index < kThresholdCount ? thresholds_[index].load() : 0;
}

void CLongConnTcmgrdWorker::SetChangeClientName() {
    needUpdateClientName_ = true;
    MV_LOGI("set m_isNeedUpdateClientName TRUE");
}

void CLongConnTcmgrdWorker::SetVdcConnected(bool connected) {
    // exchange returns the previous value, so only an actual change sends the line to the spice
    // socket of the current login's vmid.
    if (vdcConnected_.exchange(connected) == connected) {
        return;
    }
    const uint64_t vmid = TupalClient::GetInstance()->GetLoginArgs().vmid;
    const std::string line =
        connected ? "{\"method\":\"vdc_connected\"}\n" : "{\"method\":\"vdc_disconnected\"}\n";
    TupalClient::LocalMessageSendOnly(line, TupalClient::SpiceSocketPath(vmid));
}

// ---- client name ---------------------------------------------------------------

std::string CLongConnTcmgrdWorker::GetClientName(const std::string& serial) {
    const std::string path = torvin::paths::Etc("clientname.conf");
    // A saved name wins; otherwise the serial is saved as the name, so later calls read it from
    // the file.
    if (access(path.c_str(), F_OK) == 0) {
        char value[CONF_GET_BUFFER_SIZE] = {0};
        conf_file_get(path.c_str(), "hastor", "clientname", value, sizeof(value));
        std::string name(value);
        return name.size() > kClientNameMax ? name.substr(0, kClientNameMax) : name;
    }
    SetClientName(serial);
    return serial.size() > kClientNameMax ? serial.substr(0, kClientNameMax) : serial;
}

bool CLongConnTcmgrdWorker::SetClientName(const std::string& name) {
    const std::string path = torvin::paths::Etc("clientname.conf");
    // An existing file is opened so other keys in it survive; a new empty configuration is the
    // fallback.
    void* conf = conf_new_ex(path.c_str());
    if (conf == nullptr) {
        conf = conf_new();
    }
    if (conf == nullptr) {
        return false;
    }
    conf_set(conf, "hastor", "clientname", name.c_str());
    const bool saved = conf_save(conf, path.c_str());
    conf_delete(conf);
    if (!saved) {
        MV_LOGE("save client name to %s failed", path.c_str());
    }
    return saved;
}

// ---- the socket ----------------------------------------------------------------

void CLongConnTcmgrdWorker::CloseLink() {
    // The keys are cleared with the socket so the next link starts from fresh key state.
    vdClose(&ctx_);
    ctx_.sendKey.Clear();
    ctx_.recvKey.Clear();
}

void CLongConnTcmgrdWorker::ResetHeartbeat() {
    lastHeartbeatMs_ = 0;
    sendHeartBeatId_ = 0;
    recvHeartBeatId_ = 0;
    missedTurns_ = 0;
}

int CLongConnTcmgrdWorker::SendRequest(const std::vector<uint8_t>& message) {
    if (ctx_.fd < 0) {
        return -5;
    }
    // Encrypting a copy keeps the caller's message readable; -5 means no socket, 0 a key or send
    // failure, otherwise the message length.
    std::vector<uint8_t> copy(message);
    if (!ctx_.sendKey.Process(copy.data(), copy.data(), copy.size())) {
        return 0;
    }
    const int sent = sendEx(ctx_.fd, copy.data(), static_cast<int>(copy.size()),
                            GetTiming().ioSeconds, MSG_NOSIGNAL);
    return sent == 1 ? static_cast<int>(message.size()) : 0;
}

int CLongConnTcmgrdWorker::RecvAnswer(uint8_t* buffer, size_t length) {
    if (ctx_.fd < 0) {
        return -5;
    }
    if (length == 0) {
        return 0;
    }
    const int got = recvEx(ctx_.fd, buffer, static_cast<int>(length), GetTiming().ioSeconds, 0);
    // -12 is a time-out and -11 a short read; only a whole read is decrypted, keeping the receive
    // key in step with the bytes taken.
    if (got == -2) {
        MV_LOGE("recv data timeout");
        return -12;
    }
    if (got != static_cast<int>(length)) {
        MV_LOGE("recv data failed");
        return -11;
    }
    ctx_.recvKey.Process(buffer, buffer, length);
    return got;
}

bool CLongConnTcmgrdWorker::WaitReadable(int timeoutMs) {
    struct pollfd fds[2] = {{ctx_.fd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    // Waits on the socket and the wake event; a wake alone returns false, so the turn ends as if
    // the link were quiet.
    int ready = poll(fds, wake_.IsValid() ? 2 : 1, timeoutMs);
    return ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void CLongConnTcmgrdWorker::DrainBeforeClose() {
    // A socket closed with unread answers in its buffer resets the link, and
    // the reset can throw away the stop before the server has read it. End
    // our side first, then read until the server closes (or a short wait ends).
    shutdown(ctx_.fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    uint8_t scratch[512];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        struct pollfd fd = {ctx_.fd, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
            return;
        }
        // Anything still arriving is read and dropped; a read error or the server's close ends the
        // wait.
        if (recv(ctx_.fd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0) {
            return;
        }
    }
}

bool CLongConnTcmgrdWorker::Pause(int ms) {
    // True when the worker should go on; an Uninit signal cuts the wait short and then stops it.
    wake_.Wait(ms);
    return running_ && IsServiceRunning();
}

int CLongConnTcmgrdWorker::RecvHead(uint8_t head[tccm::kHeadLength]) {
    // Only a quiet link ends the turn quietly: once a head has begun, it
    // must arrive whole within the receive time-out.
    if (!WaitReadable(GetTiming().headWaitMs)) {
        return 0;
    }
    // 0 for a quiet link, 1 for a whole head, -1 when the head breaks off or times out.
    return RecvAnswer(head, tccm::kHeadLength) == static_cast<int>(tccm::kHeadLength) ? 1 : -1;
}

// ---- connecting ------------------------------------------------------------------

int CLongConnTcmgrdWorker::OpenLink() {
    TupalClient* client = TupalClient::GetInstance();
    const std::string host = client->GetVdcConnectHost();
    const int port = client->GetVdcPort();
    const std::string twfid = client->GetVdcSessionId();
    CloseLink();
    // -2 for a bad port or an unresolvable host, -7 when no address opens; an earlier address list
    // is freed before resolving again.
    if (port < 0 || port > 65535) {
        MV_LOGE("convert port from uint16_t to char* failed. ret=%d", port);
        return -2;
    }
    if (addresses_ != nullptr) {
        freeaddrinfo(addresses_);
        addresses_ = nullptr;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses_);
    if (rc != 0) {
        MV_LOGE("getaddrinfo: %s", gai_strerror(rc));
        addresses_ = nullptr;
        return -2;
    }
    memset(ctx_.session, 0, sizeof(ctx_.session));
    // The session id takes at most 16 bytes; a shorter one is zero-padded by the memset.
    memcpy(ctx_.session, twfid.data(), twfid.size() < 16 ? twfid.size() : 16);
    ctx_.connectType = 1;
    SetVdcConnected(false);
    // Tries the resolved addresses in order until one opens; a stop request ends the search early.
    for (const struct addrinfo* entry = addresses_; entry != nullptr; entry = entry->ai_next) {
        ctx_.addr = entry;
        if (vdOpen(&ctx_, static_cast<uint32_t>(GetTiming().ioSeconds))) {
            return 0;
        }
        CloseLink();
        if (!running_) {
            break;
        }
    }
    return -7;
}

int CLongConnTcmgrdWorker::ConnectServer() {
    int rc = OpenLink();
    if (rc != 0) {
        return rc;
    }
    // Set as soon as the socket is open, before the hello and logon have run.
    SetVdcConnected(true);

    AgentService* agent = AgentService::GetInstance();
    uint8_t mac[6];
    if (!tccm::ParseMac(agent->GetMac(), mac)) {
        MV_LOGE("Get MacAddress failed!");
        return -2;
    }
    serial_ = agent->GetSN();
    if (serial_.empty()) {
        MV_LOGE("Get hardsn failed!");
        return -2;
    }
    const std::string versionText = GetCurrentClientVersion();
    const uint32_t version = tccm::ClientVersionFromText(versionText);
    if (versionText.empty()) {
        MV_LOGE("load client version info failed");
    } else if (version == 0) {
        MV_LOGE("get error hastor version info %s", versionText.c_str());
    }
    // Only the first hello since hastor started carries the flag, even when that connect fails
    // later.
    const bool first = g_firstHello.exchange(false);
    if (SendRequest(tccm::MakeHello(first, serial_, mac, version)) <= 0) {
        MV_LOGE("[TcmgrdWorker]send request fail.");
        return -1;
    }
    uint8_t reply[tccm::kHeadLength + tccm::kHelloReplyMaxBody];
    // The head is read alone so its size field can bound the body to the 46 bytes left in the
    // buffer.
    if (RecvAnswer(reply, tccm::kHeadLength) != static_cast<int>(tccm::kHeadLength)) {
        return -1;
    }
    tccm::Head head = tccm::ReadHead(reply);
    if (head.size > tccm::kHelloReplyMaxBody) {
        MV_LOGE("hello reply size %u too large", head.size);
        return -1;
    }
    if (RecvAnswer(reply + tccm::kHeadLength, head.size) != static_cast<int>(head.size)) {
        return -1;
    }
    // The head is checked after the body has been read, so the whole reply is taken off the link
    // first.
    if (!tccm::EkamRepHeaderEX(head, tccm::kHello, 0)) {
        MV_LOGE("[TcmgrdWorker]ekam rep head fail.");
        return -8;
    }
    ReadHelloReply(reply, tccm::kHeadLength + head.size);

    // Logon with the address this socket goes out from.
    uint32_t local = 0;
    struct sockaddr_storage name;
    socklen_t nameLength = sizeof(name);
    // Only an IPv4 local address is reported; otherwise the logon carries 0.
    if (getsockname(ctx_.fd, reinterpret_cast<struct sockaddr*>(&name), &nameLength) == 0 &&
        name.ss_family == AF_INET) {
        local = reinterpret_cast<struct sockaddr_in*>(&name)->sin_addr.s_addr;
    }
    if (SendRequest(tccm::MakeLogon(local, serial_, mac, version)) <= 0) {
        MV_LOGE("[TcmgrdWorker]send logon request fail.");
        SetVdcConnected(false);
        return -1;
    }
    uint8_t logonHead[tccm::kHeadLength];
    if (RecvAnswer(logonHead, sizeof(logonHead)) != static_cast<int>(sizeof(logonHead))) {
        SetVdcConnected(false);
        return -1;
    }
    head = tccm::ReadHead(logonHead);
    // The largest logon reply is 41 + 99 × 68 = 6773 bytes.
    const size_t logonMax =
        tccm::kLogonReplyBody + tccm::kLogonMaxPackages * tccm::kLogonPackageLength;
    if (!tccm::EkamRepHeaderEX(head, tccm::kLogon, 0) || head.size < tccm::kLogonReplyBody ||
        head.size > logonMax) {
        MV_LOGE("recv logon reply fail, cmd=%u size=%u", head.cmd, head.size);
        SetVdcConnected(false);
        return -1;
    }
    std::vector<uint8_t> body(head.size);
    uint32_t vdcVersion = 0;
    uint32_t packages = 0;
    // The size must match the package count exactly. Example: 2 packages need a body of 41 + 2 ×
    // 68 = 177 bytes.
    if (RecvAnswer(body.data(), body.size()) != static_cast<int>(body.size()) ||
        !tccm::ReadLogonReply(body.data(), body.size(), vdcVersion, packages) ||
        tccm::kLogonReplyBody + packages * tccm::kLogonPackageLength != head.size) {
        MV_LOGE("recv logon reply fail.");
        SetVdcConnected(false);
        return -1;
    }
    // Logged as a.b.c.d with 8, 4, 4 and 16 bits.
    MV_LOGI("[UDM] vdc rom version[%d.%d.%d.%d]", vdcVersion >> 24, (vdcVersion >> 20) & 0xF,
            (vdcVersion >> 16) & 0xF, vdcVersion & 0xFFFF);

    if (!StartTimeQuery()) {
        MV_LOGE("[TcmgrdWorker] startTimeQry failed.");
        SetVdcConnected(false);
        return -1;
    }
    if (!SendClientNameReq(0)) {
        SetVdcConnected(false);
        return -1;
    }
    ResetHeartbeat();
    return 0;
}

// ---- the turns ---------------------------------------------------------------------

void CLongConnTcmgrdWorker::Run() {
    MV_LOGI("CLongConnTcmgrdWorker Run");
    // The first connect is made once here; after a failure Run ends without looping, and later
    // reconnects happen only inside DealWork.
    int rc = ConnectServer();
    if (rc != 0) {
        MV_LOGE("Connect Server failed");
        SetVdcConnected(false);
    } else {
        while (running_ && IsServiceRunning()) {
            DealWork();
        }
    }
    // A stop is sent only on an open socket, and draining first keeps unread data from resetting
    // the link before the stop is read.
    if (ctx_.fd >= 0) {
        SendRequest(tccm::MakeStop());
        DrainBeforeClose();
    }
    CloseLink();
    ResetHeartbeat();
    MV_LOGI("TcmgrdWorker Stoped");
}

bool CLongConnTcmgrdWorker::IsTimerToHeartBeatTime() {
    const int64_t now = NowMs();
    // A zero last time makes the first turn after a connect send at once; otherwise a heartbeat is
    // due only once heartbeatMs has passed since the last one.
    if (lastHeartbeatMs_ != 0 && now - lastHeartbeatMs_ < GetTiming().heartbeatMs) {
        return false;
    }
    lastHeartbeatMs_ = now;
    return true;
}

void CLongConnTcmgrdWorker::DealWork() {
    if (!vdcConnected_) {
        // The time query is stopped before each reconnect because ConnectServer starts it again.
        StopTimeQuery();
        int rc = ConnectServer();
        if (rc != 0) {
            MV_LOGE("Long Connection Build fail,err=%d", rc);
            CloseLink();
            Pause(GetTiming().reconnectMs);
            return;
        }
        MV_LOGI("Long Connection Build Succeed");
        SetVdcConnected(true);
    }
    // Order per turn: heartbeat, then a pending name change, then at most one message.
    if (IsTimerToHeartBeatTime() && !SendHeartBeat()) {
        return;
    }
    if (TakeChangeClientName() && !SendClientNameReq(1)) {
        SetVdcConnected(false);
        return;
    }
    uint8_t raw[tccm::kHeadLength];
    int got = RecvHead(raw);
    if (got == 0) {
        return;
    }
    if (got < 0) {
        SetVdcConnected(false);
        return;
    }
    const tccm::Head head = tccm::ReadHead(raw);
    if (head.version != tccm::kVersion) {
        MV_LOGE("recv err request head.");
        SetVdcConnected(false);
        return;
    }
    // A size above 4096 drops the link rather than reading the body, since the stream can no
    // longer be trusted to stay aligned.
    if (head.size > tccm::kMaxBody) {
        MV_LOGE("recv err package.");
        SetVdcConnected(false);
        return;
    }
    std::vector<uint8_t> body(head.size);
    if (head.size > 0 && RecvAnswer(body.data(), body.size()) != static_cast<int>(body.size())) {
        SetVdcConnected(false);
        return;
    }
    const uint16_t code = head.cmd & 0x0FFF;
    // Without the reply bit the message is a request from the manager; only file requests are
    // served.
    if ((head.cmd & tccm::kReplyBit) == 0) {
        if (code == tccm::kFile) {
            RecvGetLogsCompression(head, body);
        } else {
            MV_LOGW("unknown request %u from the terminal manager ignored", code);
        }
        return;
    }
    switch (code) {
        case tccm::kException:
            MV_LOGI("exception log reply, count %u", body.empty() ? 0u : body[0]);
            break;
        case tccm::kClientName:
            RecvClientNameReply(head, body);
            break;
        case tccm::kHeartbeat:
            RecvHeartBeat(head);
            if (!vdcConnected_) {
                return;
            }
            // After a good heartbeat reply, exception logs are sent in batches until the ring
            // buffer is empty or a send fails.
            while (SendExceptionLog() > 0) {
            }
            break;
        default:
            MV_LOGW("unknown reply %u from the terminal manager ignored", code);
            break;
    }
}

bool CLongConnTcmgrdWorker::SendHeartBeat() {
    // At most two heartbeats go unanswered; a turn that would send a third counts as missed
    // instead, and maxMissedTurns such turns drop the link.
    if (sendHeartBeatId_ - recvHeartBeatId_ < 2) {
        if (SendRequest(tccm::MakeHeartbeat(sendHeartBeatId_)) <= 0) {
            MV_LOGE("send heart beat fail.");
            SetVdcConnected(false);
            return false;
        }
        ++sendHeartBeatId_;
        return true;
    }
    ++missedTurns_;
    MV_LOGW("heartbeat turn %d without a reply", missedTurns_);
    if (missedTurns_ >= GetTiming().maxMissedTurns) {
        MV_LOGE("Heartbeat timeout exceeded the maximum number of times.");
        SetVdcConnected(false);
        return false;
    }
    return true;
}

void CLongConnTcmgrdWorker::RecvHeartBeat(const tccm::Head& head) {
    // The reply must carry the oldest unanswered id. Example: after sending 0 and 1 (send id 2,
    // receive id 0), a reply with id 0 makes the receive id 2, while a reply with id 1 drops the
    // link.
    if (!tccm::EkamRepHeaderEX(head, tccm::kHeartbeat, recvHeartBeatId_)) {
        MV_LOGE("ekam heart beat fail.");
        SetVdcConnected(false);
        return;
    }
    recvHeartBeatId_ = sendHeartBeatId_;
    missedTurns_ = 0;
}

int CLongConnTcmgrdWorker::SendExceptionLog() {
    void* pointer = nullptr;
    // count goes in as the most wanted and comes back as the number available; the batch is still
    // capped at 30.
    uint64_t count = tccm::kMaxExceptionBatch;
    if (RingBufferGet(&pointer, &count) != 0 || count == 0) {
        return 0;
    }
    if (count > tccm::kMaxExceptionBatch) {
        count = tccm::kMaxExceptionBatch;
    }
    if (SendRequest(tccm::MakeExceptionLog(static_cast<const uint8_t*>(pointer), count)) <= 0) {
        MV_LOGE("send exception log fail.");
        SetVdcConnected(false);
        return -1;
    }
    // Records are released only after a successful send, so a failed send leaves them for the next
    // link.
    RingBufferSync(pointer, count);
    return 1;
}

bool CLongConnTcmgrdWorker::SendClientNameReq(uint16_t kind) {
    // Kind 0 is sent at connect and kind 1 after SetChangeClientName; before the first connect the
    // serial is taken fresh from the agent.
    const std::string name =
        GetClientName(serial_.empty() ? AgentService::GetInstance()->GetSN() : serial_);
    if (SendRequest(tccm::MakeClientName(kind, name)) <= 0) {
        MV_LOGE("send client name fail.");
        return false;
    }
    return true;
}

void CLongConnTcmgrdWorker::RecvClientNameReply(const tccm::Head& head,
                                                const std::vector<uint8_t>& body) {
    if (!tccm::EkamRepHeaderEX(head, tccm::kClientName, 0)) {
        MV_LOGE("recv clientname reply head fail.");
        return;
    }
    uint32_t code = 0;
    std::string name;
    if (!tccm::ReadClientNameReply(body.data(), body.size(), code, name)) {
        MV_LOGE("recv clientname reply fail.");
        return;
    }
    if (code != 0) {
        MV_LOGE("recv clientname fail. code is %d", static_cast<int>(code));
        return;
    }
    if (!name.empty()) {
        MV_LOGI("client name assigned by the server");
        // The saved name is what GetClientName returns from then on.
        SetClientName(name.size() > kClientNameMax ? name.substr(0, kClientNameMax) : name);
    }
}

// ---- diagnostic files ---------------------------------------------------------------

void CLongConnTcmgrdWorker::RecvGetLogsCompression(const tccm::Head& head,
                                                   const std::vector<uint8_t>& body) {
    tccm::FileRequest request;
    if (!tccm::ReadFileRequest(head, body.data(), body.size(), request)) {
        return;
    }
    // Each request gets its own folder, removed at the end whether or not the file was made or
    // sent.
    const std::string folder = MakePrivateFolder();
    if (folder.empty()) {
        MV_LOGE("send logs compression fail");
        return;
    }
    const std::string path = GenLogsCompression(request, folder);
    if (path.empty() || !SendLogsCompression(head.msgid, request.index, path)) {
        MV_LOGE("send logs compression fail");
    }
    // Removed in every case, whatever the packer left there.
    RemoveFolder(folder, path.empty() ? folder + "/vdi_log.zip" : path);
    RemoveFolder(folder, folder + "/net_state_up_tmp.bin");
}

std::string CLongConnTcmgrdWorker::GenLogsCompression(const tccm::FileRequest& request,
                                                      const std::string& folder) {
    if (request.index == tccm::kIndexLogs) {
        const std::string path = folder + "/vdi_log.zip";
        torvin::CommandResult result =
            torvin::Runner().Run({torvin::paths::Bin("brastel.sh"), path}, false);
        MV_LOGI("log packer ended, exit code %d", result.exitCode);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            MV_LOGE("Compression logs fail.");
            return std::string();
        }
        return path;
    }
    if (request.index == tccm::kIndexNetStatus) {
        const std::string path = folder + "/net_state_up_tmp.bin";
        // The request's total size is passed to the network-history writer.
        if (NetRecordGetHistoryNetStatus(path.c_str(), request.totalSize) < 0) {
            MV_LOGE("NetRecordGetHistoryNetStatus fail.");
            return std::string();
        }
        return path;
    }
    MV_LOGE("unknown file index %u", request.index);
    return std::string();
}

bool CLongConnTcmgrdWorker::SendLogsCompression(uint32_t msgid, uint16_t index,
                                                const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the path, and fstat checks the opened file itself.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        MV_LOGE("open %s failed", path.c_str());
        return false;
    }
    // Closes the descriptor on every return path.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > tccm::kMaxFileSize) {
        MV_LOGE("file size %llu too large", static_cast<unsigned long long>(size));
        return false;
    }
    // The file info reply announces the total size before any data is sent.
    if (SendRequest(tccm::MakeFileInfo(msgid, index, static_cast<uint32_t>(size))) <= 0) {
        MV_LOGE("Send file info reply fail.");
        SetVdcConnected(false);
        return false;
    }
    uint64_t left = size;
    uint8_t chunk[tccm::kFileChunk];
    // do-while, so an empty file still sends one zero-length chunk marked last. Example: 7000
    // bytes go as 3072, 3072 and a last chunk of 856.
    do {
        const size_t want = left < sizeof(chunk) ? static_cast<size_t>(left) : sizeof(chunk);
        size_t got = 0;
        // Retries after EINTR and short reads; a file that ends before its stated size fails the
        // send.
        while (got < want) {
            ssize_t n = read(fd, chunk + got, want - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                MV_LOGE("read %s failed before its end", path.c_str());
                return false;
            }
            got += static_cast<size_t>(n);
        }
        left -= got;
        int sent = SendRequest(tccm::MakeFileData(msgid, left == 0, chunk, got));
        if (sent <= 0) {
            MV_LOGE("Send file data reply fail,iSendRet=%d.uLeftsize:%u", sent,
                    static_cast<unsigned>(left));
            SetVdcConnected(false);
            return false;
        }
    } while (left > 0);
    return true;
}
