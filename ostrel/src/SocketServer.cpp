/*
 * Serves the agent's local socket, ostrel.sock: one loop thread waits in a selector on a listener,
 * a wake-up descriptor and every accepted connection, and after each round it checks the hastor
 * link's heartbeat and whether the socket name is still held. The listener accepts a peer, records
 * its credentials and whether its pid is the hastor the agent started, and hands it to a
 * SocketServer. That connection feeds the bytes it reads to a frame reader, vets each head and
 * message against per-type limits and the hastor generation, and dispatches the message to a
 * handler. Replies are framed into a send buffer under sendLock_ and written by the loop once the
 * socket is writable, and other threads wake the loop through WakeLoop. SocketServerThread keeps
 * connections by id, and the current hastor link in mSocketServer, under linkMutex_ for senders on
 * other threads. Init must come before Run, and Uninit waits for the loop to leave before Teardown
 * frees the selector and every socket object it holds.
 */
#include "SocketServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <vector>

#include "Agent.h"
#include "OstrelTuning.h"
#include "Torvin/AgentProtocol.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/TcpPeer.h"
#include "WebServer.h"

namespace {

// The longest wait of one select round: the heartbeat watch runs after each.
// The loop wakes by itself only to look for a stopped heartbeat: a tenth of
// the heartbeat's time-out, within these bounds, so that an idle session
// costs next to nothing and a stopped heartbeat is still seen in time. Every
// other event wakes the loop (its sockets, or WakeLoop from another thread);
// a wake-up of an idle process costs a few tenths of a millisecond, so the
// cap keeps them rare: with the four-hour time-out, one a minute.
constexpr int64_t kSelectTimeoutMinMs = 50;
constexpr int64_t kSelectTimeoutMaxMs = 60000;
// The loop looks at ostrel.sock by itself at most this often: a look is one
// lstat, but taking the name back from a holder probes the holder's socket.
constexpr int64_t kNameCheckGapMs = 10000;
// Bytes taken from a connection in one read.
constexpr size_t kReadChunk = 2048;
constexpr int kListenBacklog = 5;
// The longest path a unix socket address holds.
constexpr size_t kMaxSocketPath = 107;
// Payload limits of the client messages that carry one.
constexpr long kMaxIgnoredPayload = 64;

// A steady clock, so a change of the wall clock moves neither heartbeat deadlines nor the gap
// between name checks.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Built afresh at each call, so the listener, the name check and the log lines all use the same
// shared-directory path.
std::string OstrelSocketPath() {
    return torvin::paths::Shared(morvane::shared::kOstrelSocket);
}

// The loop's wake-up in the selector. The selector closes the descriptors it
// holds, so it is given its own duplicate of the WakeEvent's.
class LoopWaker : public SocketBase {
public:
    // The descriptor passed in is the selector's own duplicate; wake_ refers to the thread's
    // WakeEvent, which lives as long as the thread object does.
    LoopWaker(Selector* selector, torvin::WakeEvent& wake, int fd)
        : SocketBase(selector, fd), wake_(wake) {
        snprintf(name, sizeof(name), "%s", "CSAGENTWAKE");
    }
    // Clearing the event is what stops a signalled, still-readable descriptor from making every
    // later select return at once; returning 0 keeps the waker registered.
    int OnRead() override {
        wake_.Clear();
        return 0;
    }
    // Returning 0 keeps the waker in the selector after an error.
    int OnError() override { return 0; }

private:
    torvin::WakeEvent& wake_;
};

}  // namespace

// ---- Listener --------------------------------------------------------------

SocketListen::SocketListen(Selector* selector, SocketServerThread& owner, const std::string& path)
    : SocketBase(selector), owner_(owner), path_(path) {
    snprintf(name, sizeof(name), "%s", "CSAGENTSOCKET");
}

SocketListen::~SocketListen() {
    // Close gives up fd, the duplicate that was handed to the selector; the listener's own
    // descriptor is closed separately on the next line.
    Close();
    listener_.Close();  // removes ostrel.sock while it is still the one made here
}

int SocketListen::Init() {
    // A unix socket address holds 108 bytes including the terminating NUL, so a path of 108
    // characters or more is refused here, before anything is bound.
    if (path_.size() > kMaxSocketPath) {
        MV_LOGE("Ostrel socket service host is invalid. len:%d", static_cast<int>(path_.size()));
        return -1;
    }
    if (!torvin::EnsureRunDir()) {
        MV_LOGE("Ostrel socket service bind address failed! %s", "no run folder");
        return -1;
    }
    // Listen through the suite's local-socket module: mode 0600, and a socket
    // file already there is replaced only when it is our own and dead.
    if (!listener_.Listen(path_, torvin::PeerPolicy::kSameUser, kListenBacklog)) {
        MV_LOGE("Ostrel socket service bind address failed! %s", path_.c_str());
        return -1;
    }
    // The selector closes the descriptor it holds: it gets a duplicate, the
    // listener keeps its own for accepting.
    fd = fcntl(listener_.fd(), F_DUPFD_CLOEXEC, 0);
    // On this failure listener_ is still listening; OpenListener deletes the object, and its
    // destructor closes both.
    if (fd < 0) {
        MV_LOGE("Ostrel socket service bind address failed! %s", strerror(errno));
        return -1;
    }
    // Non-blocking, so that AcceptPending returns at once when the pending client has already gone
    // away.
    if (!SetSocketBlock(false)) {
        MV_LOGE("Ostrel socket service set no_block failed.");
        return -1;
    }
    // Only read interest: a readable listener means a client waits to be accepted.
    events = SOCK_EVENT_READ;
    if (!selector->Register(this)) {
        MV_LOGE("SocketListen service register failed!");
        return -1;
    }
    MV_LOGI("Ostrel socket service listening on %s", path_.c_str());
    // 1 is the success value; OpenListener treats any other result as failure.
    return 1;
}

// Takes at most one pending client per readiness; any others keep the listener readable, so the
// next round accepts them. Statuses other than kOk and kError pass without a log, and every path
// returns 0, so the listener stays registered.
int SocketListen::OnRead() {
    int accepted = -1;
    torvin::PeerCredentials peer;
    torvin::SocketStatus status = listener_.AcceptPending(&accepted, &peer);
    if (status == torvin::SocketStatus::kOk) {
        AdoptConnection(accepted, peer);
    } else if (status == torvin::SocketStatus::kError) {
        MV_LOGW("accept failed");
    }
    return 0;
}

// Returning 0 keeps the listener registered after an error.
int SocketListen::OnError() {
    MV_LOGE("SocketListen err");
    return 0;
}

// Prefers the listener module's own reason; the generic text is used only when it gives none.
std::string SocketListen::Failure() const {
    return listener_.failure().empty() ? path_ + " cannot be served" : listener_.failure();
}

bool SocketListen::KeepName(std::string* why) {
    // The file at the path is still the socket made here: nothing to do.
    if (listener_.StillHoldsName()) {
        return true;
    }
    // Retake makes a new socket at the path; when it fails, the caller drops the listener and
    // retries later through ListenAgain.
    if (!listener_.Retake()) {
        *why = Failure();
        return false;
    }
    // The selector's descriptor stands for the new socket from here on.
    if (dup3(listener_.fd(), fd, O_CLOEXEC) < 0) {
        *why = path_ + " taken back, but not served: " + strerror(errno);
        MV_LOGE("%s", why->c_str());
        return false;
    }
    // dup3 reused the same descriptor number, so the selector keeps polling without the listener
    // being registered again.
    MV_LOGI("Ostrel socket service took %s back", path_.c_str());
    return true;
}

// Whether the peer is the hastor is decided once, at accept, from its pid. The generation is also
// captured now, so a later start supersedes it. Example: a hastor started as pid 4242 in
// generation 3 connects; that connection has fromHastor true and generation_ 3, and once a new
// start moves the agent to generation 4, Permitted refuses its session messages.
bool SocketListen::AdoptConnection(int accepted, const torvin::PeerCredentials& peer) {
    Agent& agent = owner_.agent();
    pid_t hastor = agent.GetStartedHastorPid();
    // A pid of zero or below means no hastor was started, so no peer counts as one.
    bool fromHastor = hastor > 0 && peer.pid == hastor;
    uint64_t generation = agent.GetHastorGeneration();
    uint64_t id = owner_.NextConnectionId();
    auto* connection = new (std::nothrow)
        SocketServer(selector, accepted, owner_, peer, fromHastor, generation, id);
    if (connection == nullptr) {
        MV_LOGE("SocketListen service create Runtime socket failed.");
        // Nothing owns the descriptor yet, so it is closed here.
        close(accepted);
        return false;
    }
    if (connection->Init() != 1) {
        MV_LOGE("SocketListen service runtime socket init failed.");
        delete connection;  // closes the descriptor
        return false;
    }
    if (!selector->Register(connection)) {
        MV_LOGE("SocketListen service runtime socket register failed.");
        delete connection;
        return false;
    }
    // Added to the registry only after it is registered, so a lookup by id never reaches a
    // connection the loop does not serve.
    owner_.AddConnection(connection);
    MV_LOGI("ostrel.sock peer pid:%d uid:%u connected, fd:%d%s", static_cast<int>(peer.pid),
            static_cast<unsigned>(peer.uid), accepted, fromHastor ? " (hastor)" : "");
    return true;
}

// ---- Connection ------------------------------------------------------------

long SocketServer::MaxPayload(uint16_t type) {
    // The largest payload each client message may carry; -1 marks a type the agent does not take,
    // and Permitted refuses it. Example: a heartbeat head declaring one payload byte is over its
    // limit of 0, so AcceptHead refuses it.
    switch (type) {
        case torvin::AGT_MSG_HELLO:
        case torvin::AGT_MSG_HELLO_ACK:
        case torvin::AGT_MSG_HEARTBEAT:
        case torvin::AGT_MSG_LOGOUT:
        case torvin::AGT_MSG_TRAY_STARTED:
        case torvin::AGT_MSG_PENDRA_LOGOUT:
        case torvin::AGT_MSG_DOWNLOAD_ERROR:
            return 0;
        case torvin::AGT_MSG_TWFID:
            // Fixed-size records: the head must declare no more than the record's size.
            return static_cast<long>(torvin::AgentTwfidReport::kSize);
        case torvin::AGT_MSG_START_SESSION_RES:
            return static_cast<long>(torvin::AgentStartResult::kSize);
        case torvin::AGT_MSG_TEST_RES:
        case torvin::AGT_MSG_CONF_QUERY:
            // These payloads, up to 64 bytes, are accepted but never read.
            return kMaxIgnoredPayload;
        case torvin::AGT_MSG_KEY_AUTH:
            return static_cast<long>(kMaxClientPayload);
        default:
            return -1;
    }
}

// AcceptHead is handed to the reader, so each head is vetted before its payload is buffered: a
// head that declares an oversized length ends the connection before those bytes are stored. The
// lambda captures this, and the reader is a member, so it cannot outlive the connection.
SocketServer::SocketServer(Selector* selector, int handle, SocketServerThread& owner,
                           const torvin::PeerCredentials& peer, bool fromHastor,
                           uint64_t generation, uint64_t id)
    : SocketBase(selector, handle),
      owner_(owner),
      peer_(peer),
      fromHastor_(fromHastor),
      generation_(generation),
      id_(id),
      reader_(torvin::AgentHead::kClient,
              [this](uint16_t type, uint32_t length) { return AcceptHead(type, length); }) {
    snprintf(name, sizeof(name), "csagent-%llu", static_cast<unsigned long long>(id));
}

SocketServer::~SocketServer() {
    // Every path out of the loop has already left the registry; this only
    // covers a connection the selector frees on its own.
    owner_.Forget(this);
    Close();
}

// Returns 1 on success; the caller registers the connection with the selector afterwards.
int SocketServer::Init() {
    if (!sendBuff_.Init()) {
        MV_LOGE("Ostrel service sendbuff init failed.");
        return -1;
    }
    if (!SetSocketBlock(false)) {
        return -1;
    }
    events = SOCK_EVENT_READ;
    return 1;
}

// Each -1 return ends the connection, and each is preceded by Forget so that lookups from other
// threads stop reaching it.
int SocketServer::OnRead() {
    // Set by RequestDrop or by a failed buffer resize; checked first so that a dropped connection
    // reads nothing more.
    if (dropRequested_) {
        owner_.Forget(this);
        return -1;
    }
    uint8_t bytes[kReadChunk];
    ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
    if (n > 0) {
        reader_.Feed(bytes, static_cast<size_t>(n));
        if (ProcessRecvData() < 0) {
            MV_LOGW("[session socket] recv a invalid msg. name: %s", GetName());
            owner_.Forget(this);
            return -1;
        }
        return 0;
    }
    // A zero-byte read is an orderly close by the peer.
    if (n == 0) {
        MV_LOGI("[Ostrel] select peer socket:%d close.", fd);
        return OnPeerClosed();
    }
    // Interrupted or would-block reads keep the connection for the next round.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        return 0;
    }
    MV_LOGW("[Ostrel] read peer socket:%d failed: %s", fd, strerror(errno));
    return OnPeerClosed();
}

// Example: 5000 bytes are fed as 2048, 2048 and 904, with every complete frame handled after each
// piece. The drop check before each piece stops the rest once a handler has asked for a drop.
int SocketServer::ReceiveBytes(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Fed in pieces of one read, so that the reader never holds more than
    // one read and one small frame.
    while (size > 0) {
        if (dropRequested_) {
            owner_.Forget(this);
            return -1;
        }
        size_t piece = size < kReadChunk ? size : kReadChunk;
        reader_.Feed(bytes, piece);
        bytes += piece;
        size -= piece;
        if (ProcessRecvData() < 0) {
            MV_LOGW("[session socket] recv a invalid msg. name: %s", GetName());
            owner_.Forget(this);
            return -1;
        }
    }
    return 0;
}

int SocketServer::OnPeerClosed() {
    // Marked unusable first, so senders going through WithLink skip this connection from here on.
    usable_ = false;
    // True only when this connection was the current link, which is cleared at the same time.
    bool wasLink = owner_.SetSocketServerUngister(this);
    MV_LOGI("CheckLogout m_fd:%d mHastorFd:%d", fd, mHastorFd);
    // Only the live link of the hastor started last ends the session: the
    // close of a link that a newer hello replaced, of a hastor a newer start
    // superseded, or of one that already reported its logout changes nothing.
    if (wasLink && mHastorFd != -1 && mHastorFd == fd &&
        generation_ == owner_.agent().GetHastorGeneration()) {
        owner_.agent().Logout();
        // Passing this connection's generation ends only the waits tied to this hastor.
        owner_.server().EndHastorWaits(generation_, "its link closed");
    }
    owner_.Forget(this);
    return -1;
}

// Types numbered from AGT_MSG_HELLO to AGT_MSG_TEST_RES are session messages: they need the
// started hastor's pid and its current generation. Any other type passes when it has a known
// limit.
bool SocketServer::Permitted(uint16_t type) const {
    long limit = MaxPayload(type);
    if (limit < 0) {
        MV_LOGW("unknow msg type:%x", static_cast<unsigned>(type));
        return false;
    }
    bool session = type >= torvin::AGT_MSG_HELLO && type <= torvin::AGT_MSG_TEST_RES;
    if (session && !fromHastor_) {
        MV_LOGW("msg type:%x refused: peer pid %d is not the hastor this agent started",
                static_cast<unsigned>(type), static_cast<int>(peer_.pid));
        return false;
    }
    if (session && generation_ != owner_.agent().GetHastorGeneration()) {
        MV_LOGW("msg type:%x refused: hastor pid %d has been superseded",
                static_cast<unsigned>(type), static_cast<int>(peer_.pid));
        return false;
    }
    return true;
}

// Called by the reader for each head; the cast below is safe because Permitted has already refused
// the types whose limit is -1.
bool SocketServer::AcceptHead(uint16_t type, uint32_t length) const {
    if (!Permitted(type)) {
        return false;
    }
    if (length > static_cast<uint32_t>(MaxPayload(type))) {
        MV_LOGW("packet length err: type:%x length:%u above %ld", static_cast<unsigned>(type),
                length, MaxPayload(type));
        return false;
    }
    return true;
}

// Drains every complete frame the reader holds; kNeedMore keeps a partial frame buffered for the
// next read.
int SocketServer::ProcessRecvData() {
    torvin::AgentFrame frame;
    for (;;) {
        switch (reader_.Next(frame)) {
            case torvin::AgentFrameReader::Result::kNeedMore:
                return 0;
            case torvin::AgentFrameReader::Result::kBadFrame:
                // A refused head has already been logged by AcceptHead, so only other bad frames
                // are logged here.
                if (reader_.error() != torvin::AgentHeadStatus::kRefused) {
                    MV_LOGW("[Ostrel] selector not contain header.");
                }
                return -1;
            case torvin::AgentFrameReader::Result::kFrame:
                break;
        }
        if (!ProcessMessage(frame.type, frame.payload.data(),
                            static_cast<uint32_t>(frame.payload.size()))) {
            MV_LOGW("process message failed,close this socket");
            return -1;
        }
        // A handler may have asked for a drop, for example through a failed send-buffer resize; no
        // further frames are handled after that.
        if (dropRequested_) {
            return -1;
        }
    }
}

bool SocketServer::ProcessMessage(uint16_t type, const uint8_t* payload, uint32_t length) {
    MV_LOGD("Process message : %d", type);
    // The generation may have moved on while the frame was arriving.
    if (!Permitted(type)) {
        return false;
    }
    switch (type) {
        case torvin::AGT_MSG_HELLO:
            return HandleHello();
        case torvin::AGT_MSG_HELLO_ACK:
            return HandleAck();
        case torvin::AGT_MSG_HEARTBEAT:
            return HandleHeartbeat();
        case torvin::AGT_MSG_TWFID:
            return HandleTwfid(payload, length);
        case torvin::AGT_MSG_LOGOUT:
            return HandleLogout();
        case torvin::AGT_MSG_START_SESSION_RES:
            return HandleStartRemoteSessionRes(payload, length);
        case torvin::AGT_MSG_TRAY_STARTED:
            return HandleStartTrayEvent();
        case torvin::AGT_MSG_TEST_RES:
            return HandleAutoTestRes();
        case torvin::AGT_MSG_KEY_AUTH:
            return HandleKeyAuth(payload, length);
        case torvin::AGT_MSG_CONF_QUERY:
            return HandleConfXML();
        case torvin::AGT_MSG_PENDRA_LOGOUT:
            return HandlePendraLogout();
        case torvin::AGT_MSG_DOWNLOAD_ERROR:
            return HandleDownloadError();
        default:
            MV_LOGW("unknow msg type:%x", static_cast<unsigned>(type));
            return false;
    }
}

// Makes this connection the hastor link, replacing any earlier one, whose later close then ends
// nothing. mHastorFd lets OnPeerClosed recognise the live link. The reply carries the heartbeat
// times, but the watch on them starts only at the ack.
bool SocketServer::HandleHello() {
    MV_LOGI("recv hastor hello msg. m_fd:%d", fd);
    owner_.UpdateHastorServer(this);
    mHastorFd = fd;
    torvin::AgentHelloReply reply;
    reply.heartbeatIntervalMs = owner_.heartbeatIntervalMs();
    reply.heartbeatTimeoutMs = owner_.heartbeatTimeoutMs();
    std::vector<uint8_t> payload = reply.Encode();
    return SendMessage(torvin::AGT_MSG_HELLO_RES, payload.data(), payload.size());
}

bool SocketServer::HandleAck() {
    MV_LOGI("recv client ack msg");
    Agent& agent = owner_.agent();
    // The timeout counts from the ack: CheckHeartbeatTimeout ignores a connection until this is
    // set.
    acknowledged_ = true;
    lastHeartbeat_ = NowMs();

    torvin::AgentBrowserType browser;
    browser.browserType = agent.GetBrowserType();
    std::vector<uint8_t> payload = browser.Encode();
    if (!SendMessage(torvin::AGT_MSG_BROWSER_TYPE, payload.data(), payload.size())) {
        MV_LOGE("send browser type failed");
        return false;
    }
    torvin::AgentHardInfo info;
    info.sn = agent.GetSN();
    info.mac = agent.GetMac();
    info.realIp = agent.GetRealIp();
    info.realIpv6 = agent.GetRealIpv6();
    payload = info.Encode();
    if (!SendMessage(torvin::AGT_MSG_HARD_INFO, payload.data(), payload.size())) {
        MV_LOGE("send sn failed");
        return false;
    }
    // The rc list's result is only logged inside SendRcList and does not fail the ack.
    SendRcList();
    if (!agent.IsUdmMode() && !SendConfXml()) {
        MV_LOGE("send rcconf failed");
        return false;
    }
    std::vector<uint8_t> done = torvin::EncodeAgentText(torvin::kAgentAckDone);
    if (!SendMessage(torvin::AGT_MSG_ACK_DONE, done.data(), done.size())) {
        MV_LOGE("send rcconf failed");
        return false;
    }
    // A tray that reported its start before this ack is announced again now that the handshake is
    // done.
    if (trayStarted_) {
        owner_.server().NotifyEvent(kEventServiceStarted, -1);
    }
    return true;
}

bool SocketServer::HandleHeartbeat() {
    MV_LOGD("recv client heartbeat");
    // Each heartbeat moves the deadline forward and is answered with an empty reply.
    lastHeartbeat_ = NowMs();
    return SendMessage(torvin::AGT_MSG_HEARTBEAT_RES, nullptr, 0);
}

bool SocketServer::HandleTwfid(const uint8_t* payload, uint32_t length) {
    torvin::AgentTwfidReport report;
    // A payload that does not decode returns false, which closes the connection.
    if (!torvin::AgentTwfidReport::Decode(payload, length, report)) {
        return false;
    }
    MV_LOGI("recv twfid report:%s", torvin::MaskSecret(report.twfid).c_str());
    owner_.agent().SetSessionId(report.twfid);
    return true;
}

bool SocketServer::HandleLogout() {
    MV_LOGI("recv hastor logout msg fd:%d", fd);
    // Cleared so that the later close of this link does not log the session out a second time.
    mHastorFd = -1;
    owner_.agent().Logout();
    trayStarted_ = false;
    owner_.server().NotifyEvent(kEventLogout, -1);
    // Only waits tied to this connection's generation are ended.
    owner_.server().EndHastorWaits(generation_, "it logged out");
    return true;
}

bool SocketServer::HandleStartRemoteSessionRes(const uint8_t* payload, uint32_t length) {
    torvin::AgentStartResult result;
    if (!torvin::AgentStartResult::Decode(payload, length, result)) {
        return false;
    }
    // The result word is taken without its sign.
    int64_t value = static_cast<int64_t>(static_cast<uint32_t>(result.result));
    MV_LOGI("rcv start remote sesson res:%ld, event:%u", static_cast<long>(value), result.eventId);
    owner_.server().NotifyEvent(kEventStartResult, value, result.eventId);
    return true;
}

bool SocketServer::HandleStartTrayEvent() {
    MV_LOGI("receive fennig start event");
    owner_.server().NotifyEvent(kEventServiceStarted, -1);
    // The flag lets HandleAck send the event again, and it is cleared by a logout.
    trayStarted_ = true;
    return true;
}

// The payload, up to kMaxIgnoredPayload bytes, is not read.
bool SocketServer::HandleAutoTestRes() {
    MV_LOGI("rcv auto test res");
    owner_.server().NotifyEvent(kEventAutoTest, -1);
    return true;
}

bool SocketServer::IsKeySignInCaller(const torvin::PeerCredentials& peer) const {
    // The whole peer: this user or root, and the launcher's own program.
    if (!torvin::IsSessionPeerUid(peer.uid) || peer.pid <= 0) {
        MV_LOGE("key sign-in refused: peer uid:%u is not of this session",
                static_cast<unsigned>(peer.uid));
        return false;
    }
    char link[64];
    // The peer's pid as recorded at accept is resolved through /proc to the program it runs.
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(peer.pid));
    char exe[PATH_MAX + 1] = {};
    // readlink does not terminate the string, so only n bytes are compared; the configured program
    // is resolved with realpath first, so a configured path that runs through symlinks still
    // matches.
    ssize_t n = readlink(link, exe, PATH_MAX);
    char expected[PATH_MAX] = {};
    if (n <= 0 || realpath(owner_.KeySignInProgram().c_str(), expected) == nullptr ||
        std::string(exe, static_cast<size_t>(n)) != expected) {
        MV_LOGE("key sign-in refused: peer pid:%d is not the launcher", static_cast<int>(peer.pid));
        return false;
    }
    return true;
}

bool SocketServer::HandleKeyAuth(const uint8_t* payload, uint32_t length) {
    // The address is taken only when it ends inside the frame.
    std::string address;
    bool present = length > 0 &&
                   torvin::DecodeAgentText(torvin::AGT_MSG_KEY_AUTH, payload, length, address) &&
                   !address.empty();
    MV_LOGI("recv key auth request, vdc address:%s", present ? address.c_str() : "(none)");
    // A caller that is refused gets a negative reply, and the connection stays open as long as
    // that reply can be queued.
    if (!IsKeySignInCaller(peer_)) {
        return ReplyVDIShort(false);
    }
    // True means a handler took the request; it gets id_ so the answer can come later through
    // SocketServerThread::ReplyVDIShort, which finds the connection by id. With no address or no
    // handler, the reply is negative at once.
    if (present && owner_.DispatchKeyAuth(id_, address)) {
        return true;
    }
    return ReplyVDIShort(false);
}

bool SocketServer::HandleConfXML() {
    if (!SendConfXml()) {
        MV_LOGE("send xmlconf failed");
        return false;
    }
    return true;
}

bool SocketServer::HandlePendraLogout() {
    MV_LOGI("recv hastor logout msg from pendra fd:%d", fd);
    // For a pendra start, the logout goes to the current hastor link, which may be another
    // connection than this one.
    if (owner_.agent().GetStartType() == "pendra") {
        owner_.server().SetVersionErrorShown(0);
        owner_.SendLogoutMsg();
        return true;
    }
    // Otherwise the sender is told it is not pendra; a failed send is only logged and the
    // connection is kept.
    if (!SendMessage(torvin::AGT_MSG_NOT_PENDRA, nullptr, 0)) {
        MV_LOGE("send not pendra msg failed");
    }
    return true;
}

bool SocketServer::HandleDownloadError() {
    MV_LOGI("recv pelgrim download error notice");
    owner_.server().SetDownloadError(true);
    return true;
}

// Callable from any thread. The frame is built outside the lock; under sendLock_ it is appended
// and write interest is set, and OnWrite sends it later.
bool SocketServer::SendMessage(uint16_t type, const void* data, size_t length) {
    if (data == nullptr && length > 0) {
        MV_LOGE("SendMessage param err");
        return false;
    }
    std::vector<uint8_t> frame;
    if (!torvin::BuildAgentFrame(torvin::AgentHead::kAgent, type, data, length, frame)) {
        MV_LOGE("alloc mem failed,size %lu", static_cast<unsigned long>(length));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        if (dropRequested_ || fd < 0) {
            return false;
        }
        long need = static_cast<long>(frame.size());
        // The buffer grows by the frame plus 1024 bytes. Example: 100 bytes free and a 300-byte
        // frame resize it to Size() + 1324.
        if (sendBuff_.FreeSize() < need && !sendBuff_.Resize(sendBuff_.Size() + need + 1024)) {
            MV_LOGE("[cms] send buffer resize failed.");
            // On a failed resize the frame is lost; the write interest set below brings the loop
            // to OnWrite, which drops the connection.
            dropRequested_ = true;
        } else {
            sendBuff_.Put(frame.data(), need);
        }
        // Write interest: the loop writes the frame, or drops the connection.
        events = SOCK_EVENT_READ | SOCK_EVENT_WRITE;
        selector->ChangeEvent(this);
    }
    // Without a wake-up, a sender on another thread would wait up to a full select round, as long
    // as 60 s, before the loop saw the write interest.
    if (!owner_.OnLoopThread()) {
        owner_.WakeLoop();
    }
    return !dropRequested_;
}

// Writes at most the one span GetRPtr reports per call. A short or would-block write leaves the
// rest for the next writable round. Only an empty buffer drops write interest and resets the
// buffer.
int SocketServer::OnWrite() {
    if (dropRequested_) {
        owner_.Forget(this);
        return -1;
    }
    bool failed = false;
    bool emptied = false;
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        long span = 0;
        char* from = sendBuff_.GetRPtr(span);
        if (from != nullptr && span > 0) {
            ssize_t n = send(fd, from, static_cast<size_t>(span), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sendBuff_.Erase(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                MV_LOGW("[Ostrel] write peer socket:%d failed: %s", fd, strerror(errno));
                failed = true;
            }
        }
        if (!failed && sendBuff_.DataSize() == 0) {
            sendBuff_.Reset();
            events = SOCK_EVENT_READ;
            selector->ChangeEvent(this);
            emptied = true;
        }
    }
    if (failed) {
        usable_ = false;
        owner_.Forget(this);
        return -1;
    }
    // NotifyFlushed takes linkMutex_, and it is called only after sendLock_ is released.
    if (emptied) {
        owner_.NotifyFlushed();
    }
    return 0;
}

// Returning -1 ends the connection; the destructor's Forget removes it from the registry.
int SocketServer::OnError() {
    return -1;
}

// Callable from any thread, and a second call does nothing. Write interest brings the loop to
// OnWrite, where the flag ends the connection.
void SocketServer::RequestDrop() {
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        if (dropRequested_ || fd < 0) {
            return;
        }
        dropRequested_ = true;
        events = SOCK_EVENT_READ | SOCK_EVENT_WRITE;
        selector->ChangeEvent(this);
    }
    if (!owner_.OnLoopThread()) {
        owner_.WakeLoop();
    }
}

bool SocketServer::ReplyVDIShort(bool passed) {
    MV_LOGI("ReplyVDIShort passed:%d", passed ? 1 : 0);
    torvin::AgentKeyAuthResult result;
    result.passed = passed;
    std::vector<uint8_t> payload = result.Encode();
    return SendMessage(torvin::AGT_MSG_KEY_AUTH_RES, payload.data(), payload.size());
}

// The xml lock is held across encoding and queueing, so the text is not changed while it is
// copied; it is released whether or not the send succeeded.
bool SocketServer::SendRcList() {
    Agent& agent = owner_.agent();
    agent.LockXml();
    std::vector<uint8_t> payload = torvin::EncodeAgentText(agent.GetRcXml());
    bool sent = SendMessage(torvin::AGT_MSG_RC_LIST, payload.data(), payload.size());
    agent.UnlockXml();
    if (!sent) {
        MV_LOGE("send rcconf failed");
    }
    return sent;
}

// No log here: HandleAck and HandleConfXML log the failure themselves.
bool SocketServer::SendConfXml() {
    Agent& agent = owner_.agent();
    agent.LockXml();
    std::vector<uint8_t> payload = torvin::EncodeAgentText(agent.GetConfXml());
    bool sent = SendMessage(torvin::AGT_MSG_CONF_XML, payload.data(), payload.size());
    agent.UnlockXml();
    return sent;
}

void SocketServer::LogoutClient() {
    // Sent only once the hastor has acknowledged; before that no logout message goes out, but the
    // tray flag is still cleared.
    if (acknowledged_ && !SendMessage(torvin::AGT_MSG_AGENT_LOGOUT, nullptr, 0)) {
        MV_LOGE("send logout msg failed");
    }
    trayStarted_ = false;
}

// FlushLink calls this while holding linkMutex_, so the lock order is linkMutex_ before sendLock_.
size_t SocketServer::PendingBytes() {
    std::lock_guard<std::mutex> lock(sendLock_);
    return static_cast<size_t>(sendBuff_.DataSize());
}

// Example: with a time-out of 14,400,000 ms and the last heartbeat at time t, this returns true at
// the first check after t + 14,400,000.
bool SocketServer::CheckHeartbeatTimeout(int64_t nowMs, int64_t timeoutMs) const {
    if (!acknowledged_) {
        return false;
    }
    if (nowMs - lastHeartbeat_ > timeoutMs) {
        MV_LOGW("heartbeat timeout");
        return true;
    }
    return false;
}

// ---- Thread ----------------------------------------------------------------

SocketServerThread* SocketServerThread::GetInstance() {
    // A function-local static is built once, on the first call, and C++ makes that first
    // construction thread-safe.
    static SocketServerThread instance(*WebServer::GetInstance());
    return &instance;
}

SocketServerThread::SocketServerThread(WebServer& server)
    : ECThread("CSAGENT_SOCKET_SERVER"),
      server_(server),
      heartbeatIntervalMs_(ostrel::kHeartbeatIntervalMs),
      heartbeatTimeoutMs_(
          ostrel::MillisecondsFromEnv(ostrel::kHeartbeatTimeoutEnv, ostrel::kHeartbeatTimeoutMs)) {
    // The WebServer reaches this thread through the pointer set here, and the destructor clears
    // it.
    server_.SetSocketServer(this);
}

SocketServerThread::~SocketServerThread() {
    Teardown();
    server_.SetSocketServer(nullptr);
}

Agent& SocketServerThread::agent() {
    return server_.GetAgent();
}

// The select round is computed in Init from the time-out, so a change made after Init affects
// hello replies and the watch, but not how often the loop wakes.
void SocketServerThread::SetHeartbeat(int64_t intervalMs, int64_t timeoutMs) {
    heartbeatIntervalMs_ = intervalMs;
    heartbeatTimeoutMs_ = timeoutMs;
}

// Teardown first, so a repeated Init starts from nothing.
bool SocketServerThread::Init() {
    Teardown();
    // Example: a four-hour time-out, 14,400,000 ms, gives 1,440,000 and is capped at 60,000; a 200
    // ms time-out gives 20, which is raised to 50.
    const int64_t roundMs =
        std::min(kSelectTimeoutMaxMs, std::max(kSelectTimeoutMinMs, heartbeatTimeoutMs_ / 10));
    selector_ = new (std::nothrow) Selector(1000, static_cast<long>(roundMs));
    if (selector_ == nullptr) {
        MV_LOGE("[csagent] service selector is null.");
        return false;
    }
    if (!selector_->Init()) {
        MV_LOGE("[csagent] service selector init failed.");
        Teardown();
        return false;
    }
    // The waker needs its own duplicate, since the selector closes the descriptors it holds.
    int wakeFd = wake_.IsValid() ? fcntl(wake_.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (wakeFd < 0) {
        MV_LOGE("[csagent] wake event failed: %s", strerror(errno));
        Teardown();
        return false;
    }
    auto* waker = new (std::nothrow) LoopWaker(selector_, wake_, wakeFd);
    if (waker == nullptr) {
        MV_LOGE("[csagent] wake socket create failed.");
        // The waker was never made, so its duplicate is closed here.
        close(wakeFd);
        Teardown();
        return false;
    }
    waker->events = SOCK_EVENT_READ;
    if (!selector_->Register(waker)) {
        MV_LOGE("[csagent] wake socket register failed.");
        delete waker;
        Teardown();
        return false;
    }
    std::string why;
    if (!OpenListener(&why)) {
        MV_LOGE("[csagent] service server init failed.");
        Teardown();
        return false;
    }
    // loopDone_ is reset under the lock, so Uninit waits for this run's loop and not a past one.
    std::lock_guard<std::mutex> lock(loopMutex_);
    loopDone_ = false;
    return true;
}

void SocketServerThread::Run() {
    // Recorded so that OnLoopThread can tell the loop's own calls from those of other threads.
    loopThread_ = pthread_self();
    MV_LOGI("SocketServerThread start");
    while (running_) {
        // Waits on the sockets and the wake-up, at most one select round.
        if (!selector_->Process()) {
            MV_LOGE("select process err");
            running_ = false;
            break;
        }
        // Both checks run after every round, whether it ended on an event or on the select
        // time-out.
        CheckSocketServerHeartbeatTiemout();
        CheckName();
    }
    MV_LOGI("SocketServerThread end");
    {
        // Set under the lock and then signalled, so that Uninit frees nothing while the loop is
        // still running.
        std::lock_guard<std::mutex> lock(loopMutex_);
        loopDone_ = true;
    }
    loopEnded_.notify_all();
}

bool SocketServerThread::OpenListener(std::string* why) {
    // The path is read afresh, so a retry through ListenAgain listens at the current path.
    auto* listener = new (std::nothrow) SocketListen(selector_, *this, OstrelSocketPath());
    if (listener == nullptr) {
        *why = OstrelSocketPath() + " cannot be served: out of memory";
        MV_LOGE("[csagent] service server create failed.");
        return false;
    }
    if (listener->Init() != 1) {
        *why = listener->Failure();
        // Registering is the last step of Init: a listener that failed is
        // not in the selector.
        delete listener;
        return false;
    }
    listener_ = listener;
    return true;
}

void SocketServerThread::DropListener(const std::string& why) {
    // The listener has closed its own descriptor of the socket it lost, but
    // the selector still holds a copy: polled on, its waiting clients would
    // wake every turn with nobody to accept them. Gone, the socket closes.
    selector_->Unregister(listener_);
    // With no listener, the next CheckName calls ListenAgain instead of KeepName.
    listener_ = nullptr;
    MV_LOGE("ostrel.sock is served no more until it can be taken back: %s", why.c_str());
}

void SocketServerThread::ListenAgain(std::string* why) {
    // While another user's server keeps the name it stays theirs: the look
    // names them, as a start refused at a held name does, without a socket
    // made and a failure logged at each look.
    *why = torvin::NameHeldByAnother(OstrelSocketPath());
    // why stays empty on success, which CheckName publishes as the name being held.
    if (!why->empty() || !OpenListener(why)) {
        return;
    }
    MV_LOGI("Ostrel socket service took %s back", OstrelSocketPath().c_str());
}

// Runs only on the loop thread. It looks at the name when a caller has asked (nameAsked_ ahead of
// nameAnswered_) or when 10 s have passed. Example: KeepName raises nameAsked_ to 5; this run
// reads 5 before looking, then publishes nameAnswered_ = 5, waking the caller holding ticket 5. A
// request made during the look gets a round of its own.
void SocketServerThread::CheckName() {
    uint64_t asked;
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        asked = nameAsked_;
    }
    const int64_t now = NowMs();
    if (asked == nameAnswered_ && now < nextNameCheckMs_) {
        return;
    }
    nextNameCheckMs_ = now + kNameCheckGapMs;
    std::string why;
    if (listener_ == nullptr) {
        ListenAgain(&why);
    } else if (!listener_->KeepName(&why)) {
        DropListener(why);
    }
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        nameFailure_ = why;
        nameAnswered_ = asked;
    }
    nameChecked_.notify_all();
}

// Each caller takes a ticket. On the loop thread the check runs at once; on another thread the
// loop is woken and the caller waits up to waitMs. When the wait runs out, the result is true and
// why is left as it was.
bool SocketServerThread::KeepName(std::string* why, int64_t waitMs) {
    std::unique_lock<std::mutex> lock(nameMutex_);
    const uint64_t ticket = ++nameAsked_;
    if (OnLoopThread()) {
        lock.unlock();
        CheckName();
        lock.lock();
    } else {
        lock.unlock();
        WakeLoop();
        lock.lock();
        if (!nameChecked_.wait_for(lock, std::chrono::milliseconds(waitMs),
                                   [&] { return nameAnswered_ >= ticket; })) {
            MV_LOGW("the socket loop did not look at ostrel.sock within %lld ms",
                    static_cast<long long>(waitMs));
            return true;
        }
    }
    *why = nameFailure_;
    return why->empty();
}

void SocketServerThread::Uninit() {
    // The wake-up makes the current Process return at once instead of at the end of its round.
    running_ = false;
    WakeLoop();
    // The loop may still be in its last round: free nothing before it has left.
    if (started_ && !exited_) {
        std::unique_lock<std::mutex> lock(loopMutex_);
        loopEnded_.wait(lock, [this] { return loopDone_; });
    }
    Teardown();
}

void SocketServerThread::Teardown() {
    {
        // The registry and the link are emptied before the selector frees the connections, so
        // lookups from other threads find nothing instead of freed objects.
        std::lock_guard<std::mutex> lock(linkMutex_);
        connections_.clear();
        mSocketServer = nullptr;
    }
    if (selector_ != nullptr) {
        selector_->Uninit();
        delete selector_;  // frees the listener, the waker and every connection once
        selector_ = nullptr;
    }
    listener_ = nullptr;
    // A signal left over here would otherwise wake the next run's loop at once.
    wake_.Clear();
}

void SocketServerThread::WakeLoop() {
    // This makes the waker's descriptor readable, so the selector's Process returns.
    wake_.Signal();
}

void SocketServerThread::NotifyFlushed() {
    // Notifying under linkMutex_ means a FlushLink waiter between its check and its wait cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(linkMutex_);
    flushed_.notify_all();
}

bool SocketServerThread::OnLoopThread() const {
    // Zero until Run records the loop thread, so before that every caller counts as outside the
    // loop.
    pthread_t loop = loopThread_;
    return loop != 0 && pthread_equal(loop, pthread_self());
}

void SocketServerThread::AddConnection(SocketServer* connection) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    connections_[connection->id()] = connection;
}

// The entry is erased only when the map holds this very object under its id. The notify lets
// FlushLink look again once the link has gone.
void SocketServerThread::Forget(SocketServer* connection) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    auto it = connections_.find(connection->id());
    if (it != connections_.end() && it->second == connection) {
        connections_.erase(it);
    }
    if (mSocketServer == connection) {
        mSocketServer = nullptr;
    }
    flushed_.notify_all();
}

void SocketServerThread::UpdateHastorServer(SocketServer* connection) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (connection == nullptr) {
        MV_LOGE("error. mSocketServer is NULL");
        return;
    }
    mSocketServer = connection;
    MV_LOGI("update mSocketServer sucess!");
}

// Returns whether this connection was the current link, which OnPeerClosed needs before it may end
// the session.
bool SocketServerThread::SetSocketServerUngister(SocketServer* connection) {
    bool wasLink = false;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        if (mSocketServer == connection) {
            mSocketServer = nullptr;
            wasLink = true;
        }
    }
    MV_LOGI("SetSocketServerUngister");
    return wasLink;
}

bool SocketServerThread::IsHastorLink(const SocketServer* connection) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    return mSocketServer == connection;
}

// f runs while linkMutex_ is held, so the link can be neither forgotten nor torn down during it; f
// must not take linkMutex_ again, since std::mutex is not recursive.
bool SocketServerThread::WithLink(const std::function<bool(SocketServer&)>& f) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (mSocketServer == nullptr) {
        return false;
    }
    return f(*mSocketServer);
}

bool SocketServerThread::StartRemoteSession(int32_t rcId, const std::string& accessKey,
                                            uint32_t eventId) {
    torvin::AgentStartSession order;
    order.rcId = rcId;
    order.eventId = eventId;
    order.accessKey = accessKey;
    std::vector<uint8_t> payload = order.Encode();
    bool usable = false;
    // usable is kept apart from sent so the log tells an absent or unusable link from a failed
    // send. True means the order was queued, not that it was delivered.
    bool sent = WithLink([&](SocketServer& link) {
        usable = link.IsUsable();
        return usable && link.SendMessage(torvin::AGT_MSG_START_REMOTE_SESSION, payload.data(),
                                          payload.size());
    });
    if (!usable) {
        MV_LOGW("Has no valid client");
        return false;
    }
    if (!sent) {
        MV_LOGE("send start remote session msg failed");
    } else {
        MV_LOGI("start order of rc id:%d queued for hastor, event:%u", rcId, eventId);
    }
    return sent;
}

bool SocketServerThread::SendLogLevel(int level, int module) {
    torvin::AgentLogLevel message;
    message.level = level;
    message.module = module;
    std::vector<uint8_t> payload = message.Encode();
    bool usable = false;
    // As with StartRemoteSession: no link, or an unusable one, returns false before any send is
    // tried.
    bool sent = WithLink([&](SocketServer& link) {
        usable = link.IsUsable();
        return usable &&
               link.SendMessage(torvin::AGT_MSG_LOG_LEVEL, payload.data(), payload.size());
    });
    if (!usable) {
        MV_LOGW("Has no valid client");
        return false;
    }
    if (!sent) {
        MV_LOGE("send log level to morvanehastor failed");
    }
    return sent;
}

void SocketServerThread::SendLogoutMsg() {
    // LogoutClient sends the message only after the ack, so an unacknowledged link gets nothing.
    WithLink([](SocketServer& link) {
        link.LogoutClient();
        return true;
    });
}

void SocketServerThread::SendLogoutVdcMsg() {
    MV_LOGI("[UDM] send logoutVdcMsg to hastor");
    WithLink([](SocketServer& link) {
        // The result of the send is not reported to the caller.
        return link.SendMessage(torvin::AGT_MSG_VDC_LOGOUT, nullptr, 0);
    });
}

void SocketServerThread::SendRcList() {
    WithLink([](SocketServer& link) { return link.SendRcList(); });
}

// The link is cleared and leaves the registry under the lock, then is asked to drop; the loop ends
// it on a later round. A close of this connection after that finds no link and does not log out
// again.
void SocketServerThread::CloseSocketServer() {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (mSocketServer != nullptr) {
        SocketServer* link = mSocketServer;
        mSocketServer = nullptr;
        connections_.erase(link->id());
        link->RequestDrop();
    }
}

// Waits on flushed_ until the link's buffer is empty, the link has gone or is unusable, or the
// deadline passes; NotifyFlushed and Forget wake it. Example: with 500 ms and 120 bytes still
// queued at the deadline, it logs 120 and returns false.
bool SocketServerThread::FlushLink(int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t pending = 0;
    auto written = [&] {
        pending = mSocketServer != nullptr && mSocketServer->IsUsable()
                      ? mSocketServer->PendingBytes()
                      : 0;
        return pending == 0;
    };
    std::unique_lock<std::mutex> lock(linkMutex_);
    if (flushed_.wait_until(lock, deadline, written)) {
        return true;
    }
    MV_LOGW("%zu bytes for hastor not written in time", pending);
    return false;
}

bool SocketServerThread::ReplyVDIShort(uint64_t connection, bool passed) {
    // The requesting connection may have closed between the dispatch and the answer, so it is
    // looked up by id under the lock.
    std::lock_guard<std::mutex> lock(linkMutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) {
        MV_LOGW("ReplyVDIShort: the requesting connection has gone");
        return false;
    }
    return it->second->ReplyVDIShort(passed);
}

void SocketServerThread::SetKeySignInProgram(const std::string& path) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    keySignInProgram_ = path;
}

std::string SocketServerThread::KeySignInProgram() {
    std::lock_guard<std::mutex> lock(linkMutex_);
    // Without a configured program, the default in the suite's binary directory is used.
    return keySignInProgram_.empty() ? torvin::paths::Bin("dunmoor") : keySignInProgram_;
}

void SocketServerThread::SetKeyAuthHandler(KeyAuthHandler handler) {
    std::lock_guard<std::mutex> lock(linkMutex_);
    keyAuth_ = std::move(handler);
}

// The handler is copied under the lock and called outside it, so it can call back into methods
// that take linkMutex_, such as ReplyVDIShort. An empty handler returns false, and HandleKeyAuth
// then replies negatively.
bool SocketServerThread::DispatchKeyAuth(uint64_t connection, const std::string& address) {
    KeyAuthHandler handler;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        handler = keyAuth_;
    }
    return handler && handler(connection, address);
}

void SocketServerThread::CheckSocketServerHeartbeatTiemout() {
    bool timedOut = false;
    {
        // The check runs under linkMutex_; CloseSocketServer takes the lock itself, so it is
        // called only after the lock is released.
        std::lock_guard<std::mutex> lock(linkMutex_);
        if (mSocketServer != nullptr &&
            mSocketServer->CheckHeartbeatTimeout(NowMs(), heartbeatTimeoutMs_)) {
            timedOut = true;
        }
    }
    if (timedOut) {
        MV_LOGW("client heartbeat timeout ,close it");
        CloseSocketServer();
        agent().Logout();
        // The current generation is used here, since the link that stopped is the one started
        // last.
        server_.EndHastorWaits(agent().GetHastorGeneration(), "its heartbeat stopped");
    }
}
