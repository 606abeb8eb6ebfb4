#include "WebServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "EndpointCert.h"
#include "OstrelTuning.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "Torvin/Redact.h"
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
// The kit's limits: connections at once, and the idle time of one.
constexpr unsigned kConnectionLimit = 64;
constexpr unsigned kConnectionTimeoutS = 30;
// Only TLS 1.2 is spoken.
const char* const kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.2";

const char* const kPath = "/CSAgent?";
const size_t kPathLength = 9;

// The request context: the raw target as the client sent it.
struct RequestContext {
    std::string target;
    bool answered = false;
};

void LogFromKit(void*, const char* format, va_list args) {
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

void OnCompleted(void*, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode) {
    if (requestContext != nullptr) {
        delete static_cast<RequestContext*>(*requestContext);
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
    context->answered = true;
    std::string reply = static_cast<WebServer*>(cls)->HandlerHttpRequest(
        method != nullptr ? method : "", context->target);
    return SendReply(connection, reply);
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

// Binds a TCP socket to 127.0.0.1:port; the socket, or -1.
int BindLoopback(uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

WebServer* WebServer::GetInstance() {
    static WebServer instance;
    return &instance;
}

WebServer::WebServer()
    : ECThread("WebServer"),
      serviceWaitMs_(ostrel::MillisecondsFromEnv(ostrel::kServiceWaitEnv, ostrel::kServiceWaitMs)),
      remoteWaitMs_(
          ostrel::MillisecondsFromEnv(ostrel::kRemoteSessionWaitEnv, ostrel::kRemoteSessionWaitMs)),
      startGapMs_(ostrel::MillisecondsFromEnv(ostrel::kRemoteSessionMinGapEnv,
                                              ostrel::kRemoteSessionMinGapMs)) {
    basePort_ = BasePortFromEnvironment();
}

void WebServer::SetWaitTimes(int64_t serviceMs, int64_t remoteMs) {
    serviceWaitMs_ = serviceMs;
    remoteWaitMs_ = remoteMs;
}

WebServer::~WebServer() {
    UninitMongoose();
    for (int* fd : {&wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// ---- Start and stop

bool WebServer::Init() {
    InitMsgHandlerMap();
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        eventResult_ = -1;
    }
    if (agent_.Initialize() != 0) {
        MV_LOGE("[WebServer] Agent initialize failed");
        return false;
    }
    if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        MV_LOGE("[WebServer] wake pipe failed: %s", strerror(errno));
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
    Wake();
    agent_.UnInitial();
}

void WebServer::Run() {
    while (listening_ && daemon_ != nullptr) {
        const union MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
        int timeout = kPollTimeoutMs;
        MHD_UNSIGNED_LONG_LONG kitTimeout = 0;
        if (MHD_get_timeout(daemon_, &kitTimeout) == MHD_YES &&
            kitTimeout < static_cast<MHD_UNSIGNED_LONG_LONG>(timeout)) {
            timeout = static_cast<int>(kitTimeout);
        }
        struct pollfd fds[2] = {{info != nullptr ? info->epoll_fd : -1, POLLIN, 0},
                                {wake_[0], POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            MV_LOGE("[WebServer] poll failed: %s", strerror(errno));
        }
        if (ready > 0 && fds[1].revents != 0) {
            char drain[64];
            while (read(wake_[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (!listening_) {
            break;
        }
        MHD_run(daemon_);
    }
    MV_LOGI("[WebServer] stop run loop");
    UninitMongoose();
    Notify();
}

void WebServer::StopListen() {
    listening_ = false;
    Wake();
}

void WebServer::Wake() {
    if (wake_[1] >= 0) {
        char byte = 0;
        ssize_t ignored = write(wake_[1], &byte, 1);
        (void)ignored;
    }
}

// ---- Listener

bool WebServer::IsPortUsable(uint16_t port) {
    int fd = BindLoopback(port, true);
    if (fd < 0) {
        MV_LOGI("[WebServer] port %d can not use", port);
        return false;
    }
    close(fd);
    return true;
}

uint16_t WebServer::DetectUsablePort(uint16_t base, uint16_t step, uint16_t extra) {
    for (unsigned i = 0; i <= extra; ++i) {
        unsigned port = base + i * static_cast<unsigned>(step);
        if (port == 0 || port > 65535) {
            break;
        }
        if (IsPortUsable(static_cast<uint16_t>(port))) {
            return static_cast<uint16_t>(port);
        }
    }
    for (int i = 0; i < kSystemPortTries; ++i) {
        int fd = BindLoopback(0, false);
        if (fd < 0) {
            continue;
        }
        struct sockaddr_in address;
        socklen_t length = sizeof(address);
        uint16_t port = 0;
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        close(fd);
        if (port != 0) {
            return port;
        }
    }
    return 0;
}

uint16_t WebServer::DetectUsablePort() {
    return DetectUsablePort(basePort_, portStep_, extraPorts_);
}

int WebServer::InitMongoose() {
    uint16_t port = DetectUsablePort();
    if (port == 0) {
        MV_LOGE("[WebServer] detect useable port failed");
        return -1;
    }
    MV_LOGI("[WebServer] listen port:%u", port);

    std::string pem;
    std::string path = torvin::paths::Etc("cert.crt");
    if (!ostrel::ReadFileData(path, pem)) {
        MV_LOGE("[WebServer] read cert file failed");
        return -1;
    }
    std::string error;
    bool split = ostrel::SplitServerPem(pem, certPem_, keyPem_, error);
    ostrel::WipeText(pem);
    if (!split) {
        MV_LOGE("[WebServer] web agent certs set failed. %s", error.c_str());
        return -1;
    }

    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned flags =
        MHD_USE_TLS | MHD_USE_EPOLL | MHD_USE_SUPPRESS_DATE_NO_CLOCK | MHD_USE_ERROR_LOG;
    daemon_ = MHD_start_daemon(
        flags, port, nullptr, nullptr, &OnAccess, this, MHD_OPTION_EXTERNAL_LOGGER, &LogFromKit,
        this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<struct sockaddr*>(&address),
        MHD_OPTION_URI_LOG_CALLBACK, &OnUri, this, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this,
        MHD_OPTION_HTTPS_MEM_CERT, certPem_.c_str(), MHD_OPTION_HTTPS_MEM_KEY, keyPem_.c_str(),
        MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        MV_LOGE("[WebServer] mongoose bind failed");
        ostrel::WipeText(keyPem_);
        certPem_.clear();
        return -1;
    }
    port_ = port;
    return 0;
}

void WebServer::UninitMongoose() {
    if (daemon_ != nullptr) {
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

std::string WebServer::HandlerHttpRequest(const std::string& method, const std::string& target) {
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
        } else {
            auto entry = CSAgentOpTable.find(params.op);
            if (entry == CSAgentOpTable.end() || entry->second == nullptr) {
                MV_LOGE("op(%s) can't find handler!", params.op.c_str());
                failure = "can't find handle for the op";
            } else if ((this->*(entry->second))(params, reply) == -1) {
                failure = "handle return failed";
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

void WriteRecord(const std::string& type, bool success, const std::string& msg,
                 const int64_t* result, int64_t errCode, std::string& json) {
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
    if (params.callback.empty()) {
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
    bool woken;
    if (timeoutMs == std::numeric_limits<int64_t>::max()) {
        eventCond_.wait(lock, notified);
        woken = true;
    } else if (timeoutMs < 0) {
        woken = notified();
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        woken = eventCond_.wait_until(lock, deadline, notified);
    }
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
    wait.server_ = nullptr;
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
