#include "WebServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "EndpointCert.h"
#include "OstrelTuning.h"
#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
#include "Torvin/TcpPeer.h"
#include "Torvin/Util.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// Tries of a port the system picks, when none of the fixed ports is free.
constexpr int kSystemPortTries = 10;
// The token: 128 random bits.
constexpr size_t kTokenBytes = 16;
// The longest callback name a reply may carry.
constexpr size_t kMaxCallbackName = 64;
// The kit's limits: connections at once, and the idle time of one after its
// request has come (before it, the request deadline holds).
constexpr unsigned kConnectionLimit = 128;
constexpr unsigned kConnectionTimeoutS = 30;
// How long a stop gives the replies of the ended long operations, and the
// poll step meanwhile.
constexpr int64_t kStopReplyMs = 2000;
constexpr int kStopPollMs = 20;
// Only TLS 1.2 is spoken.
const char* const kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.2";

const char* const kPath = "/CSAgent?";
const size_t kPathLength = 9;

// The request context: the raw target as the client sent it, and the reply
// of a long operation, written by its thread before the connection resumes.
struct RequestContext {
    std::string target;
    bool answered = false;
    bool queued = false;
    bool done = false;
    std::string reply;
};

int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set when the kit has just read the end of a connection the endpoint shut
// in the middle of its handshake (endpoint thread).
thread_local bool kitReadAShutHandshake = false;

// The transport under the handshake of a connection the endpoint has shut:
// its end, told to the kit's next line.
ssize_t ReadOfAShutHandshake(gnutls_transport_ptr_t, void*, size_t) {
    kitReadAShutHandshake = true;
    return 0;
}

void LogFromKit(void*, const char* format, va_list args) {
    if (kitReadAShutHandshake) {
        // The kit's account of a handshake the endpoint cut short itself
        // ("received handshake message out of context") would blame the
        // client; the endpoint's own line has said why it was shut.
        kitReadAShutHandshake = false;
        return;
    }
    // The kit's lines have no call-site prefix and may lack the newline.
    char line[1024];
    vsnprintf(line, sizeof(line), format, args);
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
    MV_LOGW("[WebServer] http: %s", line);
}

void* OnUri(void*, const char* uri, MHD_Connection*) {
    auto* context = new (std::nothrow) RequestContext();
    if (context != nullptr && uri != nullptr) {
        context->target = uri;
    }
    return context;
}

void OnCompleted(void* cls, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode) {
    if (requestContext != nullptr) {
        auto* context = static_cast<RequestContext*>(*requestContext);
        if (context != nullptr && context->queued && cls != nullptr) {
            static_cast<WebServer*>(cls)->OnLongRequestEnded();
        }
        delete context;
        *requestContext = nullptr;
    }
}

MHD_Result SendReply(MHD_Connection* connection, const std::string& body) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        MV_LOGE("[WebServer] create response failed");
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            "text/javascript; charset=UTF-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

// Closes a connection of another user before anything of it is read.
MHD_Result OnConnect(void* cls, const struct sockaddr* peer, socklen_t) {
    return static_cast<WebServer*>(cls)->AcceptsPeer(peer) ? MHD_YES : MHD_NO;
}

MHD_Result NoteSecFetch(void* cls, MHD_ValueKind, const char* key, const char*) {
    if (key != nullptr && strncasecmp(key, "Sec-Fetch-", 10) == 0) {
        *static_cast<bool*>(cls) = true;
        return MHD_NO;  // one is enough
    }
    return MHD_YES;
}

// What the browser's headers tell of the page that made the request.
ostrel::PageOrigin PageOf(MHD_Connection* connection) {
    bool secFetch = false;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &NoteSecFetch, &secFetch);
    return ostrel::PageOriginFromHeaders(
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN),
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_REFERER),
        secFetch);
}

MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char*, const char* method,
                    const char*, const char*, size_t* uploadDataSize, void** requestContext) {
    auto* context = static_cast<RequestContext*>(*requestContext);
    if (context == nullptr) {
        return MHD_NO;
    }
    if (cls == nullptr) {
        MV_LOGE("[WebServer] mg conn user_data is null");
        return MHD_NO;
    }
    // The body of a request is never read: the reply goes out at once, and
    // the connection closes after it.
    *uploadDataSize = 0;
    if (context->answered) {
        return MHD_YES;
    }
    if (context->done) {
        context->answered = true;
        return SendReply(connection, context->reply);
    }
    if (context->queued) {
        return MHD_YES;
    }
    auto* server = static_cast<WebServer*>(cls);
    server->OnConnectionRequest(connection);
    std::string verb = method != nullptr ? method : "";
    std::string op;
    // Read on this thread: the headers belong to the kit's connection.
    const ostrel::PageOrigin page = PageOf(connection);
    if (server->IsLongRequest(verb, context->target, op)) {
        // Suspended before it is queued: the long-operation thread may
        // resume it as soon as it has it.
        context->queued = true;
        server->OnLongRequestQueued();
        server->OnRequestSuspended();
        MHD_suspend_connection(connection);
        auto finish = [server, connection, context, verb, page](bool run) {
            if (run) {
                context->reply = server->HandlerHttpRequest(verb, context->target, page);
            } else {
                WebServer::FormatResponse("", false, "", 1, Params(), context->reply);
            }
            context->done = true;
            server->OnRequestResuming();
            MHD_resume_connection(connection);
            // The kit takes the resumed connection up at its next run.
            server->WakeLoop();
        };
        if (!server->RunLong(op, finish)) {
            finish(false);
        }
        return MHD_YES;
    }
    context->answered = true;
    return SendReply(connection, server->HandlerHttpRequest(verb, context->target, page));
}

void OnConnection(void* cls, MHD_Connection* connection, void**,
                  enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<WebServer*>(cls);
    if (server == nullptr) {
        return;
    }
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const union MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        server->OnConnectionOpened(connection, info != nullptr ? info->connect_fd : -1);
    } else {
        server->OnConnectionClosed(connection);
    }
}

// The value of the environment variable that moves the first port, read once.
uint16_t BasePortFromEnvironment() {
    const char* text = getenv(WebServer::kBasePortEnv);
    if (text == nullptr || *text == '\0') {
        return WebServer::kBasePort;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 65535) {
        MV_LOGW("[WebServer] ignored %s=%s", WebServer::kBasePortEnv, text);
        return WebServer::kBasePort;
    }
    return static_cast<uint16_t>(value);
}

// A non-blocking TCP socket listening on 127.0.0.1:port; the socket, or -1.
int ListenLoopback(uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (reuse) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            MV_LOGW("[WebServer] port %d set reuse failed", port);
        }
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Two sockets that both asked for reuse may both bind one port; only the
    // first to listen keeps it.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

thread_local std::string WebServer::replySecret_;

WebServer* WebServer::GetInstance() {
    static WebServer instance;
    return &instance;
}

WebServer::WebServer()
    : ECThread("WebServer"),
      serviceWaitMs_(ostrel::MillisecondsFromEnv(ostrel::kServiceWaitEnv, ostrel::kServiceWaitMs)),
      remoteWaitMs_(ostrel::RemoteSessionWaitMs()),
      startGapMs_(ostrel::MillisecondsFromEnv(ostrel::kRemoteSessionMinGapEnv,
                                              ostrel::kRemoteSessionMinGapMs)) {
    basePort_ = BasePortFromEnvironment();
    idle_.reset(new IdleConnections(
        ostrel::MillisecondsFromEnv(ostrel::kRequestDeadlineEnv, ostrel::kRequestDeadlineMs),
        kIdleConnectionCap, kIdleConnectionGraceMs,
        [this](const void* connection) { OnConnectionShut(connection); }));
}

void WebServer::SetWaitTimes(int64_t serviceMs, int64_t remoteMs) {
    serviceWaitMs_ = serviceMs;
    remoteWaitMs_ = remoteMs;
}

WebServer::~WebServer() {
    UninitMongoose();
}

// ---- Start and stop

bool WebServer::Init() {
    InitMsgHandlerMap();
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        eventResult_ = -1;
        waitsClosed_ = false;
    }
    if (agent_.Initialize() != 0) {
        MV_LOGE("[WebServer] Agent initialize failed");
        return false;
    }
    agent_.SetHastorEndHandler(
        [this](uint64_t generation) { EndHastorWaits(generation, "it ended"); });
    if (!wake_.IsValid()) {
        MV_LOGE("[WebServer] no wake event");
        return false;
    }
    if (InitMongoose() != 0) {
        MV_LOGE("[WebServer] mongoose init failed");
        return false;
    }
    listening_ = true;
    InitRequestTables();
    return true;
}

void WebServer::Uninit() {
    // Runs beside a run loop that may still be ending: only wake it here.
    listening_ = false;
    EndAllWaits("the endpoint stops");
    Wake();
    agent_.UnInitial();
}

void WebServer::Run() {
    while (listening_ && daemon_ != nullptr) {
        const union MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
        int timeout = kPollTimeoutMs;
        MHD_UNSIGNED_LONG_LONG kitTimeout = 0;
        if (MHD_get_timeout(daemon_, &kitTimeout) == MHD_YES &&
            kitTimeout < static_cast<MHD_UNSIGNED_LONG_LONG>(timeout) &&
            (kitTimeout > 0 || KitHasWork())) {
            timeout = static_cast<int>(kitTimeout);
        }
        int64_t nextDeadline = idle_->Sweep(SteadyNowMs());
        if (nextDeadline >= 0 && nextDeadline < timeout) {
            timeout = static_cast<int>(nextDeadline);
        }
        struct pollfd fds[2] = {{info != nullptr ? info->epoll_fd : -1, POLLIN, 0},
                                {wake_.fd(), POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            MV_LOGE("[WebServer] poll failed: %s", strerror(errno));
        }
        if (ready > 0 && fds[1].revents != 0) {
            wake_.Clear();
        }
        if (!listening_) {
            break;
        }
        MHD_run(daemon_);
        // A shut connection's end that no line of the kit followed.
        kitReadAShutHandshake = false;
    }
    MV_LOGI("[WebServer] stop run loop");
    UninitMongoose();
    Notify();
}

bool WebServer::KitHasWork() const {
    // The kit asks for a run at once (a time-out of 0) while any connection
    // is on its list of ready ones. A connection in its TLS handshake stays
    // on that list after a read found nothing (only the record layer's empty
    // reads take a connection off), so that answer alone kept this loop
    // spinning through empty reads until the client's next records came.
    // A request in hand that is not suspended may have work at any time.
    if (requestsInHand_.size() > static_cast<size_t>(std::max(0, suspendedRequests_.load()))) {
        return true;
    }
    // A connection without a request can move only on a reply of the kit's
    // own to send (to a request it refused), or on bytes to read, or an end
    // to see, in its socket or the TLS layer's buffer; else it waits for its
    // socket, whose readiness wakes the poll of the kit's epoll descriptor.
    // (A handshake that waits to write wakes it the same way.)
    return !idle_->All([](const void* key, int fd) {
        auto* connection = static_cast<MHD_Connection*>(const_cast<void*>(key));
        if (MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS) != nullptr) {
            return false;
        }
        const union MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        if (info != nullptr && info->tls_session != nullptr &&
            gnutls_record_check_pending(static_cast<gnutls_session_t>(info->tls_session)) > 0) {
            return false;
        }
        char byte;
        ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    });
}

void WebServer::StopListen() {
    listening_ = false;
    EndAllWaits("the endpoint stops");
    Wake();
}

void WebServer::WakeLoop() {
    Wake();
}

void WebServer::Wake() {
    wake_.Signal();
}

// ---- Listener

int WebServer::ListenOnUsablePort(uint16_t base, uint16_t step, uint16_t extra, uint16_t* chosen) {
    // The port is held from the first bind on: a probe that closed its socket
    // again let two agents starting together pick the same port, and the
    // second then failed to bind it.
    for (unsigned i = 0; i <= extra; ++i) {
        unsigned port = base + i * static_cast<unsigned>(step);
        if (port == 0 || port > 65535) {
            break;
        }
        int fd = ListenLoopback(static_cast<uint16_t>(port), true);
        if (fd >= 0) {
            *chosen = static_cast<uint16_t>(port);
            return fd;
        }
        MV_LOGI("[WebServer] port %u can not use", port);
    }
    for (int i = 0; i < kSystemPortTries; ++i) {
        int fd = ListenLoopback(0, false);
        if (fd < 0) {
            continue;
        }
        struct sockaddr_in address;
        socklen_t length = sizeof(address);
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0 &&
            address.sin_port != 0) {
            *chosen = ntohs(address.sin_port);
            return fd;
        }
        close(fd);
    }
    return -1;
}

int WebServer::InitMongoose() {
    uint16_t port = 0;
    int listenFd = ListenOnUsablePort(basePort_, portStep_, extraPorts_, &port);
    if (listenFd < 0) {
        MV_LOGE("[WebServer] detect useable port failed");
        return -1;
    }
    MV_LOGI("[WebServer] listen port:%u", port);
    if (port != basePort_) {
        // quorin calls only the first port: it will not find this endpoint.
        MV_LOGW("[WebServer] port %u is taken, the endpoint listens on port %u instead", basePort_,
                port);
    }

    std::string pem;
    // The key is the user's own: a key that every local user could read
    // would let any of them serve this port, trusted by the user's browsers
    // and login client.
    const std::string path = torvin::paths::AgentCertFile();
    ostrel::EndpointFile found = ostrel::LoadOrMakeEndpointPem(path, pem);
    if (found == ostrel::EndpointFile::kFailed) {
        MV_LOGE("[WebServer] read cert file failed");
        close(listenFd);
        return -1;
    }
    std::string error;
    bool split = ostrel::SplitServerPem(pem, certPem_, keyPem_, error);
    ostrel::WipeText(pem);
    if (!split) {
        MV_LOGE("[WebServer] web agent certs set failed. %s", error.c_str());
        close(listenFd);
        return -1;
    }
    if (found == ostrel::EndpointFile::kMade) {
        // Now, whatever follows: a later start finds the file and imports
        // nothing.
        ImportBrowserCert(certPem_);
    }

    unsigned flags = MHD_USE_TLS | MHD_USE_EPOLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK |
                     MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
    listenPort_ = port;
    daemon_ = MHD_start_daemon(
        flags, port, &OnConnect, this, &OnAccess, this, MHD_OPTION_EXTERNAL_LOGGER, &LogFromKit,
        this, MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_URI_LOG_CALLBACK, &OnUri, this,
        MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION,
        &OnConnection, this, MHD_OPTION_HTTPS_MEM_CERT, certPem_.c_str(), MHD_OPTION_HTTPS_MEM_KEY,
        keyPem_.c_str(), MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities, MHD_OPTION_CONNECTION_LIMIT,
        kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        // The kit closes a socket it was given only once it started.
        close(listenFd);
        MV_LOGE("[WebServer] mongoose bind failed");
        ostrel::WipeText(keyPem_);
        certPem_.clear();
        return -1;
    }
    if (!longOperations_.Start()) {
        UninitMongoose();
        return -1;
    }
    port_ = port;
    return 0;
}

void WebServer::ImportBrowserCert(const std::string& certPem) {
    // The certificate goes as the script's input, never as a file the script
    // would open by name later: what is imported is what this agent serves.
    // The one fixed argument asks for the user's browsers, not the system.
    const std::string script = torvin::paths::Etc("import_cert.sh");
    torvin::CommandResult result =
        torvin::Runner().RunWithInput({script, "--user"}, certPem, false);
    if (!result.started || result.exitCode != 0) {
        MV_LOGE("[WebServer] import browser cert failed (%s, status %d)", script.c_str(),
                result.exitCode);
        return;
    }
    MV_LOGI("[WebServer] import browser cert success.");
}

void WebServer::UninitMongoose() {
    if (daemon_ != nullptr) {
        // Every suspended connection is resumed before the kit stops: the
        // operation in hand ends (its wait ends at once), the queued ones
        // are answered with the failure record.
        EndAllWaits("the endpoint stops");
        longOperations_.Stop();
        SendLongReplies();
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    ostrel::WipeText(keyPem_);
    certPem_.clear();
}

// ---- Requests

void WebServer::InitRequestTables() {
    InitMsgHandlerMap();
    whiteList_ = {"CHECK_ALIVE", "STOP",      "CHECK_LOGIN",  "CHECK_VER",
                  "GET_TOKEN",   "LOG_LEVEL", "SET_LANGUAGE", "GET_CLIENT_INFO"};
    // Every other operation may wait on hastor, the VDC or a program.
    shortOps_ = {"CHECK_ALIVE",  "CHECK_LOGIN",    "GET_TOKEN",     "SET_SERVER", "SET_BROWSER",
                 "CHECK_LOGOUT", "GET_SESSIONID",  "LOGOUT",        "GET_HID",    "GET_ALL_HID",
                 "LOG_LEVEL",    "GET_CLIENT_VER", "SET_START_TYPE"};
    InitSceneHandlers();
}

bool WebServer::RunLong(const std::string& op, LongOperations::Job job) {
    if (longOperations_.Busy()) {
        MV_LOGI("[WebServer] %s waits for the long operation in hand", op.c_str());
    }
    return longOperations_.Post(std::move(job));
}

bool WebServer::IsLongRequest(const std::string& method, const std::string& target,
                              std::string& op) const {
    if (method.compare(0, 7, "OPTIONS") == 0 || target.compare(0, kPathLength, kPath) != 0) {
        return false;
    }
    Params params;
    std::string query = target.substr(kPathLength);
    if (params.ParseQuery(query) != 0) {
        return false;
    }
    op = params.op;
    return CSAgentOpTable.count(params.op) != 0 && shortOps_.count(params.op) == 0;
}

void WebServer::SendLongReplies() {
    // The kit sends what it holds only while it runs: a short while for the
    // replies of the long operations the stop has just ended.
    const int64_t until = SteadyNowMs() + kStopReplyMs;
    const union MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    while (longRequests_ > 0 && SteadyNowMs() < until) {
        struct pollfd fd = {info != nullptr ? info->epoll_fd : -1, POLLIN, 0};
        poll(&fd, 1, kStopPollMs);
        MHD_run(daemon_);
        kitReadAShutHandshake = false;
    }
}

void WebServer::OnConnectionOpened(const void* connection, int fd) {
    if (fd >= 0) {
        idle_->Opened(connection, fd, SteadyNowMs());
    }
}

void WebServer::OnConnectionShut(const void* connection) {
    const union MHD_ConnectionInfo* info =
        MHD_get_connection_info(static_cast<MHD_Connection*>(const_cast<void*>(connection)),
                                MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (info == nullptr || info->tls_session == nullptr) {
        return;
    }
    auto session = static_cast<gnutls_session_t>(info->tls_session);
    // A finished handshake ends quietly in the kit; one under way fails, and
    // the kit's line on it is told apart by the reads of its end. Nothing
    // more of the connection is read: it is over.
    if (gnutls_handshake_get_last_in(session) != GNUTLS_HANDSHAKE_FINISHED) {
        gnutls_transport_set_pull_function(session, &ReadOfAShutHandshake);
    }
}

void WebServer::OnConnectionRequest(const void* connection) {
    idle_->RequestSeen(connection);
    requestsInHand_.insert(connection);
}

void WebServer::OnConnectionClosed(const void* connection) {
    idle_->Closed(connection);
    requestsInHand_.erase(connection);
}

void WebServer::InitMsgHandlerMap() {
    CSAgentOpTable.clear();
    CSAgentOpTable["CHECK_ALIVE"] = &WebServer::CheckALive;
    CSAgentOpTable["CHECK_LOGIN"] = &WebServer::CheckIsLogin;
    CSAgentOpTable["CHECK_VER"] = &WebServer::CheckVer;
    CSAgentOpTable["GET_TOKEN"] = &WebServer::GetToken;
    CSAgentOpTable["SET_SERVER"] = &WebServer::SetServer;
    CSAgentOpTable["SET_BROWSER"] = &WebServer::SetBrower;
    CSAgentOpTable["SET_TWFID"] = &WebServer::SetTWFID;
    CSAgentOpTable["START_SERVICE"] = &WebServer::StartService;
    CSAgentOpTable["CHECK_LOGOUT"] = &WebServer::CheckLogout;
    CSAgentOpTable["GET_SESSIONID"] = &WebServer::GetSessionID;
    CSAgentOpTable["LOGOUT"] = &WebServer::Logout;
    CSAgentOpTable["GET_HID"] = &WebServer::GetHID;
    CSAgentOpTable["GET_ALL_HID"] = &WebServer::GetAllHID;
    CSAgentOpTable["START_REMOTE_SESSION"] = &WebServer::StartRemoteSession;
    CSAgentOpTable["LOG_LEVEL"] = &WebServer::SetLogLevel;
    CSAgentOpTable["SET_LANGUAGE"] = &WebServer::SetLanguage;
    CSAgentOpTable["GET_CLIENT_INFO"] = &WebServer::GetClientInfo;
    CSAgentOpTable["GET_CLIENT_VER"] = &WebServer::GetClientVer;
    CSAgentOpTable["SET_START_TYPE"] = &WebServer::SetStartType;
}

bool WebServer::HardwareIdentityUsable() {
    if (agent_.GetMac() != kZeroMac) {
        return true;
    }
    if (!agent_.LocalCurrentHWFeature()) {
        MV_LOGE("[WebServer] LocalCurrentHWFeature failed!");
        return false;
    }
    if (agent_.GetMac() == kZeroMac) {
        MV_LOGE("[WebServer] LocalCurrentHWFeature got a invalid mac!");
        return false;
    }
    return true;
}

bool WebServer::AcceptsPeer(const struct sockaddr* peer) {
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(listenPort_);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uid_t uid = static_cast<uid_t>(-1);
    if (!torvin::TcpPeerUid(peer, reinterpret_cast<struct sockaddr*>(&local), &uid)) {
        MV_LOGW("[WebServer] refused a connection whose owner is unknown");
        return false;
    }
    if (!torvin::IsSessionPeerUid(uid)) {
        MV_LOGW("[WebServer] refused a connection of uid %u", static_cast<unsigned>(uid));
        return false;
    }
    return true;
}

std::string WebServer::HandlerHttpRequest(const std::string& method, const std::string& target,
                                          const ostrel::PageOrigin& origin) {
    Params params;
    std::string reply;
    int64_t errCode = 1;
    const char* failure = nullptr;
    std::string failureDetail;
    replySecret_.clear();

    if (!HardwareIdentityUsable()) {
        failure = "hardware identity unusable";
    } else if (target.compare(0, kPathLength, kPath) != 0) {
        MV_LOGE("[WebServer] http target is error,%s", torvin::RedactQuery(target).c_str());
        failure = "mongoose server error";
    } else if (method.compare(0, 7, "OPTIONS") == 0) {
        FormatResponse("", true, "", 0, params, reply);
    } else {
        std::string query = target.substr(kPathLength);
        if (query.empty()) {
            failure = "http query is empty";
        } else if (params.ParseQuery(query) != 0) {
            failure = "parse http query error : ";
            failureDetail = torvin::RedactQuery(query);
        } else if (!params.callback.empty() && !IsScriptIdentifier(params.callback)) {
            params.callback.clear();
            failure = "callback name refused";
        } else if (CheckRequestToken(params) != 0) {
            errCode = 5;
            failure = "request token check error";
        } else if (!PageMayRun(params, origin)) {
            errCode = 5;
            failure = "page origin refused";
        } else {
            auto entry = CSAgentOpTable.find(params.op);
            std::string hostBefore = agent_.GetVdcHost();
            if (entry == CSAgentOpTable.end() || entry->second == nullptr) {
                MV_LOGE("op(%s) can't find handler!", params.op.c_str());
                failure = "can't find handle for the op";
            } else if ((this->*(entry->second))(params, reply) == -1) {
                failure = "handle return failed";
            } else {
                NoteVdcHostNamed(params, hostBefore);
            }
        }
    }

    if (failure != nullptr) {
        MV_LOGI("[WebServer] http query failed debug is %s%s", failure, failureDetail.c_str());
        reply.clear();
        replySecret_.clear();
        FormatResponse(params.op, false, "", errCode, params, reply);
    }
    if (params.op != "CHECK_ALIVE") {
        std::string shown = reply;
        if (!replySecret_.empty()) {
            shown = ECStringUtil::Replace(shown, replySecret_, torvin::MaskSecret(replySecret_));
        }
        MV_LOGD("[WebServer] reply: %s", shown.c_str());
    }
    ostrel::WipeText(replySecret_);
    return reply;
}

bool WebServer::PageMayRun(const Params& params, const ostrel::PageOrigin& origin) {
    if (!origin.fromPage) {
        return true;  // one of the suite's own programs
    }
    std::string named;
    if (ostrel::NamesVdcHost(params, named)) {
        if (origin.host.empty() || ostrel::ComparableHost(named) != origin.host) {
            MV_LOGW("[WebServer] a page of \"%s\" may not name the VDC \"%s\"", origin.host.c_str(),
                    named.c_str());
            return false;
        }
        // Moved elsewhere, the session's own requests would carry its cookie there.
        if (!agent_.GetSessionId().empty() && !IsVdcPageHost(origin.host)) {
            MV_LOGW("[WebServer] a page of \"%s\" may not move the VDC of the session",
                    origin.host.c_str());
            return false;
        }
    }
    if (ostrel::GivesSessionSecret(params.op) && !IsVdcPageHost(origin.host)) {
        MV_LOGW("[WebServer] a page of \"%s\" is no page of the VDC: %s refused",
                origin.host.c_str(), params.op.c_str());
        return false;
    }
    return true;
}

bool WebServer::IsVdcPageHost(const std::string& host) {
    if (host.empty()) {
        return false;
    }
    std::string current = agent_.GetVdcHost();
    if (host == ostrel::ComparableHost(current)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(pageMutex_);
    return host == namedVdcHost_ && current == namedVdcHostNow_;
}

void WebServer::NoteVdcHostNamed(const Params& params, const std::string& hostBefore) {
    std::string now = agent_.GetVdcHost();
    std::string named;
    std::lock_guard<std::mutex> lock(pageMutex_);
    if (ostrel::NamesVdcHost(params, named)) {
        named = ostrel::ComparableHost(named);
        // Taken when the operation set the address: the host changed, or it
        // is the one named (also when it was already set).
        if (!named.empty() && (now != hostBefore || ostrel::ComparableHost(now) == named)) {
            namedVdcHost_ = named;
            namedVdcHostNow_ = now;
        }
    } else if (now != hostBefore && hostBefore == namedVdcHostNow_) {
        // This request put the address for the name (the session report).
        namedVdcHostNow_ = now;
    }
}

int WebServer::CheckRequestToken(const Params& params) {
    if (IsWhiteOPOrCMD(params.op)) {
        return 0;
    }
    return TokenEquals(params.token, GetCurrentToken()) ? 0 : -1;
}

bool WebServer::IsWhiteOPOrCMD(const std::string& op) {
    for (const std::string& entry : whiteList_) {
        if (entry.size() == op.size() && strncasecmp(entry.c_str(), op.c_str(), op.size()) == 0) {
            return true;
        }
    }
    MV_LOGD("iswhite:%s", op.c_str());
    return false;
}

bool WebServer::TokenEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool WebServer::IsScriptIdentifier(const std::string& name) {
    if (name.empty() || name.size() > kMaxCallbackName) {
        return false;
    }
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '$' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// ---- Replies

namespace {

// The texts may echo what a request or a peer sent: the record stays valid
// UTF-8 whatever they hold.
void WriteRecord(const std::string& rawType, bool success, const std::string& rawMsg,
                 const int64_t* result, int64_t errCode, std::string& json) {
    const std::string type = ValidUtf8(rawType);
    const std::string msg = ValidUtf8(rawMsg);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String(type.data(), static_cast<rapidjson::SizeType>(type.size()));
    writer.Key("success");
    writer.Bool(success);
    writer.Key("msg");
    writer.String(msg.data(), static_cast<rapidjson::SizeType>(msg.size()));
    if (result != nullptr) {
        writer.Key("result");
        writer.Int64(*result);
    }
    writer.Key("errCode");
    writer.Int64(errCode);
    writer.EndObject();
    json.assign(buffer.GetString(), buffer.GetSize());
}

}  // namespace

void WebServer::FormatResponse(const std::string& type, bool success, const std::string& msg,
                               int64_t errCode, const Params& params, std::string& reply) {
    std::string json;
    WriteRecord(type, success, msg, nullptr, errCode, json);
    PackResponse(json, params, reply);
}

void WebServer::FormatPendraResponse(const std::string& type, bool success, const std::string& msg,
                                     int64_t result, int64_t errCode, const Params& params,
                                     std::string& reply) {
    std::string json;
    WriteRecord(type, success, msg, &result, errCode, json);
    PackResponse(json, params, reply);
}

void WebServer::PackResponse(const std::string& json, const Params& params, std::string& reply) {
    // A name that is not a script identifier is never echoed, whichever
    // path the reply took.
    if (params.callback.empty() || !IsScriptIdentifier(params.callback)) {
        reply = json;
        return;
    }
    std::string escaped = json;
    EscapeJSON(escaped);
    reply = params.callback + "(\"" + escaped + "\")";
}

int WebServer::DumbHandler(const Params& params, std::string& reply) {
    FormatResponse(params.op, true, "", 0, params, reply);
    return 0;
}

// ---- Wait and notify

EventWait::~EventWait() {
    if (server_ != nullptr) {
        server_->ForgetWait(*this);
    }
}

void WebServer::LockEvent(EventWait& wait, int tag, uint32_t eventId) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    wait.server_ = this;
    wait.tag_ = tag;
    wait.eventId_ = eventId;
    wait.result = -1;
    wait.hastorGeneration_ = 0;
    wait.ended = waitsClosed_;
    waits_.insert(&wait);
    if (tag == kEventStartResult) {
        awaitedStarts_[eventId] = std::make_pair(false, int64_t{-1});
    } else if (tag > 0 && tag < kEventTags) {
        wait.seen_ = eventCounts_[tag];
    }
}

bool WebServer::WaitEvent(EventWait& wait, int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(eventMutex_);
    if (wait.server_ != this || wait.tag_ <= 0 || wait.tag_ >= kEventTags) {
        return false;
    }
    auto notified = [&] {
        if (wait.tag_ == kEventStartResult) {
            auto it = awaitedStarts_.find(wait.eventId_);
            return it != awaitedStarts_.end() && it->second.first;
        }
        return eventCounts_[wait.tag_] != wait.seen_;
    };
    auto over = [&] { return notified() || wait.ended; };
    if (timeoutMs == std::numeric_limits<int64_t>::max()) {
        eventCond_.wait(lock, over);
    } else if (timeoutMs >= 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        eventCond_.wait_until(lock, deadline, over);
    }
    // An answer that came together with the end of its hastor still counts.
    bool woken = notified();
    if (woken) {
        if (wait.tag_ == kEventStartResult) {
            wait.result = awaitedStarts_[wait.eventId_].second;
        } else {
            wait.result = eventResults_[wait.tag_];
            wait.seen_ = eventCounts_[wait.tag_];
        }
    }
    return woken;
}

void WebServer::ForgetWait(EventWait& wait) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (wait.tag_ == kEventStartResult) {
        awaitedStarts_.erase(wait.eventId_);
    }
    waits_.erase(&wait);
    wait.server_ = nullptr;
}

void WebServer::BindToHastor(EventWait& wait, uint64_t generation) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (wait.server_ != this) {
        return;
    }
    wait.hastorGeneration_ = generation;
    if (generation != 0 && generation <= endedHastorGeneration_) {
        wait.ended = true;
    }
}

void WebServer::EndHastorWaits(uint64_t generation, const char* why) {
    size_t ended = 0;
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        if (generation > endedHastorGeneration_) {
            endedHastorGeneration_ = generation;
        }
        for (EventWait* wait : waits_) {
            if (wait->hastorGeneration_ != 0 && wait->hastorGeneration_ <= generation &&
                !wait->ended) {
                wait->ended = true;
                ++ended;
            }
        }
    }
    if (ended > 0) {
        MV_LOGW("hastor's session ended (%s): %zu pending wait(s) end now", why, ended);
        eventCond_.notify_all();
    }
}

void WebServer::EndAllWaits(const char* why) {
    size_t ended = 0;
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        waitsClosed_ = true;
        for (EventWait* wait : waits_) {
            if (!wait->ended) {
                wait->ended = true;
                ++ended;
            }
        }
    }
    if (ended > 0) {
        MV_LOGW("%s: %zu pending wait(s) end now", why, ended);
    }
    eventCond_.notify_all();
}

void WebServer::NotifyEvent(int tag, int64_t result, uint32_t eventId) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    eventResult_ = result;
    if (tag <= 0 || tag >= kEventTags) {
        return;
    }
    ++eventCounts_[tag];
    eventResults_[tag] = result;
    if (tag == kEventStartResult) {
        auto it = awaitedStarts_.find(eventId);
        if (it == awaitedStarts_.end()) {
            MV_LOGW("start result %lld for event %u that nobody waits for",
                    static_cast<long long>(result), eventId);
            return;
        }
        it->second = std::make_pair(true, result);
    }
    eventCond_.notify_all();
}

int64_t WebServer::GetEventResult() {
    std::lock_guard<std::mutex> lock(eventMutex_);
    return eventResult_;
}

uint32_t WebServer::NextEventId() {
    uint32_t id;
    do {
        id = ++lastEventId_;
    } while (id == 0);
    return id;
}

// ---- Operations

std::string WebServer::GetCurrentToken() {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    return token_;
}

int WebServer::CheckALive(const Params& params, std::string& reply) {
    if (!params.args.empty()) {
        agent_.SetVDCAddress(params.args[0]);
    }
    return DumbHandler(params, reply);
}

int WebServer::GetToken(const Params& params, std::string& reply) {
    unsigned char random[kTokenBytes];
    size_t filled = 0;
    while (filled < sizeof(random)) {
        ssize_t n = getrandom(random + filled, sizeof(random) - filled, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            MV_LOGE("[WebServer] no random bytes for the token: %s", strerror(errno));
            OPENSSL_cleanse(random, sizeof(random));
            return -1;
        }
        filled += static_cast<size_t>(n);
    }
    // Upper-case digits: the request's token is upper-cased before it is compared.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string token;
    for (unsigned char byte : random) {
        token += kDigits[byte >> 4];
        token += kDigits[byte & 0x0F];
    }
    OPENSSL_cleanse(random, sizeof(random));
    {
        std::lock_guard<std::mutex> lock(tokenMutex_);
        ostrel::WipeText(token_);
        token_ = token;
    }
    replySecret_ = token;
    FormatResponse(params.op, true, token, 0, params, reply);
    ostrel::WipeText(token);
    return 0;
}

int WebServer::SetServer(const Params& params, std::string& reply) {
    if (params.args.size() != 2 || params.args[0].empty() || params.args[1].empty() ||
        !agent_.SetVDCAddress(params.args[0] + " " + params.args[1])) {
        FormatResponse(params.op, false, "", 1, params, reply);
        return 0;
    }
    FormatResponse(params.op, true, "", 0, params, reply);
    return 0;
}
