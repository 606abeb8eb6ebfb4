/*
 * Keeps the time-query link to the VDC alive for the session's lifetime. Run reads host, port and
 * session id once. It then connects and performs the fixed handshake, ending with a TIMQ_CONNECT
 * exchange. Process then sends a query each cycle, plus an update while update_ is set and a
 * VDC-time request at most about once a minute. Every reply goes through ProcessServerMsg, which
 * can stop the thread, log out, switch the session or forward text to local programs. A failed
 * exchange closes the socket and reconnects, and a status of -12 ends the thread with a logout.
 */
#include "TimeQry.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "AgentService.h"
#include "ClientState.h"
#include "RcParser.h"
#include "ServiceManager.h"
#include "SockCommon.h"
#include "TimeQryService.h"
#include "Torvin/ECHttpRequest.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "Torvin/VDIConn.h"
#include "TupalClient.h"
#include "Torvin/ProcessSignal.h"
#include "garvo/MvJsonRpc.h"

namespace {

constexpr int32_t kConnectTimeoutStatus = -12;
constexpr size_t kVdcTimeMax = 512;
constexpr int kVdcTimeTries = 10;

// A JSON-RPC notification with one text member, sent once.
int NotifyProgram(const char* method, const char* key, const std::string& value,
                  const std::string& path) {
    // kMvJsonNoId makes this a notification, so no reply is awaited; the caller gets
    // SendLocalMessage's result, and the VDC-time delivery below treats 0 as delivered.
    const std::string message =
        JsonRpcRequestText(method, kMvJsonNoId, [&](MvJsonRpc& b) { b.Add(key, value); });
    return TupalClient::SendLocalMessage(message, path);
}

}  // namespace

TimeQry::TimeQry() : ECThread("TimeQry") {}

TimeQry::~TimeQry() {
    CloseSocket();
}

bool TimeQry::Init() {
    // Once raised, update_ stays set, and every cycle of Process then sends TIMQ_UPDATE before its
    // query.
    if (AgentService::GetInstance()->IsExistActiveSession()) {
        update_ = true;
        MV_LOGI("IsExistActiveSession -> SetTimeQryUpdate ...");
    }
    cancel_ = 0;
    stopWake_.Clear();
    MV_LOGI("[timeqry] init success.");
    return true;
}

void TimeQry::Uninit() {
    cancel_ = 1;
    stopWake_.Signal();
}

void TimeQry::SetTimingForTesting(int cycleMs, int reconnectMs, int retryMs, int ioSeconds) {
    cycleMs_ = cycleMs;
    reconnectMs_ = reconnectMs;
    retryMs_ = retryMs;
    ioSeconds_ = ioSeconds;
}

bool TimeQry::Pause(int ms) {
    // One wait for the whole pause: the link sits idle between its cycles for
    // the whole session, and Uninit ends the wait at once.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!running_ || cancel_.load() != 0) {
            return false;
        }
        // duration_cast truncates, so under 1 ms left counts as done; the +1 keeps a wait from
        // ending just short of the deadline and looping on a zero-length wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            return true;
        }
        // The wait is repeated because a signal or early return only rechecks the stop conditions
        // and the remaining time.
        stopWake_.Wait(static_cast<int>(left.count()) + 1);
    }
}

void TimeQry::CloseSocket() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool TimeQry::ConnectServer() {
    CloseSocket();
    // The connect watches cancel_, so Uninit can cut it short.
    int fd = tcp_connect_host_nonblock(host_.c_str(), port_, ioSeconds_.load(), &cancel_);
    if (fd < 0) {
        MV_LOGE("[timeqry] sock client connect failed.");
        // The reconnect pause happens here, so Run's retry loop can simply continue after a failed
        // connect.
        Pause(reconnectMs_.load());
        return false;
    }
    fd_ = fd;
    return true;
}

bool TimeQry::HandShakeServer() {
    const std::string twfid = TupalClient::GetInstance()->GetVdcSessionId();
    unsigned char hello[VD_CLIENT_HELLO_LEN];
    memcpy(hello, vdHelloTemplate(0), sizeof(hello));
    // Fixed but for the session id: no clock, nothing random.
    memset(hello + VD_HELLO_SESSION_OFFSET, 0, 32);
    // The session id takes at most 16 bytes of the 32 zeroed ones; a shorter id leaves zero
    // padding.
    memcpy(hello + VD_HELLO_SESSION_OFFSET, twfid.data(), std::min<size_t>(twfid.size(), 16));
    const int io = ioSeconds_.load();
    if (send_data_nonblock(fd_, hello, sizeof(hello), io, &cancel_) !=
        static_cast<int>(sizeof(hello))) {
        MV_LOGE("client send client_fixed_v3 failed.");
        return false;
    }
    unsigned char serverHello[VD_SERVER_HELLO_LEN];
    // The server hello must arrive whole; its contents are not read.
    int ret = recv_data_nonblock(fd_, serverHello, sizeof(serverHello), io, &cancel_);
    if (ret != static_cast<int>(sizeof(serverHello))) {
        MV_LOGE("client recv failed, iRet:%d.", ret);
        return false;
    }
    if (send_data_nonblock(fd_, vdAckTemplate(), VD_CLIENT_ACK_LEN, io, &cancel_) !=
        static_cast<int>(VD_CLIENT_ACK_LEN)) {
        MV_LOGE("client send client ack v3 failed.");
        return false;
    }
    // The handshake counts as done only when the connect message's reply also parses and is
    // accepted by ProcessServerMsg.
    if (!SendAndRecvMsg(TIMQ_CONNECT)) {
        MV_LOGE("client sendandrecv conn msg failed.");
        return false;
    }
    return true;
}

bool TimeQry::SendAndRecvMsg(uint32_t type) {
    uint8_t message[kTimqLength];
    BuildTimqMessage(type, static_cast<uint32_t>(getSinceStartedUpS()), sessionId_, message);
    const int io = ioSeconds_.load();
    int ret = send_data_nonblock(fd_, message, sizeof(message), io, &cancel_);
    if (ret != static_cast<int>(sizeof(message))) {
        MV_LOGE("[timeqry]client send msg failed, iRet:%d rtype:%d.", ret, static_cast<int>(type));
        return false;
    }
    uint8_t raw[kAckqHeadLength];
    ret = recv_data_nonblock(fd_, raw, sizeof(raw), io, &cancel_);
    AckqHead head;
    bool ok = ret == static_cast<int>(sizeof(raw));
    if (!ok) {
        MV_LOGE("[timeqry] client recv msg header failed, len:%d.", ret);
    } else {
        // ReadAckqHead rejects a payload length above kAckqPayloadMax, which is what lets the
        // fixed body buffer below hold any accepted payload.
        ok = ReadAckqHead(raw, head);
    }
    std::string payload;
    if (ok && head.payloadLength > 0) {
        uint8_t body[kAckqPayloadMax];
        ret = recv_data_nonblock(fd_, body, static_cast<int>(head.payloadLength), io, &cancel_);
        if (ret != static_cast<int>(head.payloadLength)) {
            MV_LOGE("[timeqry] client recv msg failed, len:%d.", ret);
            ok = false;
        } else {
            // The payload is kept only up to its first zero byte.
            payload = AckqPayloadText(body, head.payloadLength);
        }
    }
    if (!ok) {
        MV_LOGE("[timeqry] client recv msg failed, type:%d.", static_cast<int>(type));
        return false;
    }
    // A reply that ProcessServerMsg refuses, such as type 1 with status 0 or below, fails the
    // exchange just like a transfer error.
    if (!ProcessServerMsg(head, payload)) {
        MV_LOGE("[timeqry] client parse msg failed, type:%d.", static_cast<int>(type));
        return false;
    }
    return true;
}

bool TimeQry::ProcessServerMsg(const AckqHead& head, const std::string& payload) {
    MV_LOGD("[timeqry] recv a msg, type=%d", static_cast<int>(head.type));
    // Any reply with text, except VDC-time replies (type 6), has that text shown as a broadcast
    // before its type is handled.
    if (head.payloadLength > 0 && head.type != 6 && !payload.empty()) {
        NotifyProgram("display_broadcast_msg", "broadcast", payload,
                      TupalClient::FennigSocketPath());
    }
    switch (head.type) {
        case 1:
            status_ = head.status;
            if (head.status > 0) {
                fluxUp_ = head.fluxUp;
                fluxDown_ = head.fluxDown;
                return true;
            }
            // A status of 0 or below stops the thread; Run then leaves its loop because running_
            // is false, and a status of -12 also triggers the logout at the end of Run.
            running_ = false;
            return false;
        case 2:
            MV_LOGD("[timeqry] update time ok.");
            fluxUp_ = head.fluxUp;
            fluxDown_ = head.fluxDown;
            return true;
        case 3:
            MV_LOGI("logout client, session is running(%d)",
                    static_cast<int>(AgentService::GetInstance()->GetSessionPid()));
            ProcessShutDown();
            return true;
        case 4:
            return ProcessNewSession(head.newSessionId);
        case 5:
            MV_LOGI("[timeqry] connect server ok.");
            return true;
        case 6: {
            const std::string text = payload.substr(0, kVdcTimeMax);
            const std::string path =
                TupalClient::SpiceSocketPath(AgentService::GetInstance()->GetVmId());
            // Each attempt is one notification, with up to 10 tries spaced by retryMs_; a stop
            // during the pause ends the retries, and the reply is accepted whether or not delivery
            // succeeded.
            for (int attempt = 0; attempt < kVdcTimeTries; ++attempt) {
                if (NotifyProgram("display_vdc_time", "vdc_time", text, path) == 0) {
                    break;
                }
                MV_LOGE("Send Vdc Time failed, send once again!");
                if (!Pause(retryMs_.load())) {
                    break;
                }
            }
            return true;
        }
        default:
            MV_LOGW("[timeqry] unkown type %d.", static_cast<int>(head.type));
            return true;
    }
}

void TimeQry::ProcessShutDown() {
    MV_LOGI("ProcessShutDown");
    if (ServiceManager::GetInstance()->IsUDMMode()) {
        TupalClient::LogoutVDC(false, true);
        // serverLogout_ lets IsServerLogout report that the VDC asked for this logout.
        serverLogout_ = true;
        running_ = false;
        return;
    }
    pid_t tray = ClientState::GetInstance()->GetTrayPid();
    // The tray agent is our child; a pid already reaped is left alone.
    if (tray > 0) {
        torvin::SignalChild(tray, SIGTERM);
    }
}

bool TimeQry::ProcessNewSession(const std::string& newId) {
    const std::string oldId = sessionId_;
    // The new id is compared with ServiceManager's id, not with sessionId_; when they match,
    // nothing changes and no new-session message is sent.
    if (newId == ServiceManager::GetInstance()->GetSessionId()) {
        MV_LOGE("[timeqry] new session equal old session.");
        return true;
    }
    MV_LOGI("[timeqry] %s to %s", torvin::MaskSecret(oldId).c_str(),
            torvin::MaskSecret(newId).c_str());
    // sessionId_ must change before the TIMQ_NEW_SESSION exchange so that message carries the new
    // id.
    sessionId_ = newId;
    LogoutOldSession(oldId, newId);
    if (!ServiceManager::GetInstance()->SetSessionId(newId)) {
        MV_LOGE("Sysynchronizationnc new session id failed.");
    }
    NotifyProgram("sync_session_id", "session_id", newId, TupalClient::FennigSocketPath());
    // This exchange runs inside the reply handling of the current one; a type-4 reply to it would
    // nest once more.
    return SendAndRecvMsg(TIMQ_NEW_SESSION);
}

void TimeQry::LogoutOldSession(const std::string& oldId, const std::string& newId) {
    const std::string url =
        "https://" + TupalClient::GetInstance()->GetVdcHost() + ":" + std::to_string(port_) +
        "/por/timequery.csp?msg=logout&oldsessid=" + ECHttpRequest::EscapeUrl(oldId) +
        "&allocateVip=" + ECHttpRequest::EscapeUrl(RcParser::GetInstance()->GetAllocateVip()) +
        "&fluxup=" + std::to_string(fluxUp_.load()) +
        "&fluxdown=" + std::to_string(fluxDown_.load());
    MV_LOGD("logout session:%s", torvin::MaskSecret(oldId).c_str());
    std::string out, err;
    long code = 0;
    // The old session is logged out with the new id as TWFID; the result is only logged and never
    // changes the flow.
    int ret = ECHttpRequest::SendSynRequest(url, {{"TWFID", newId}}, 1, out, code, err);
    MV_LOGD("logout send result:%d httpcontent:%s", ret, out.c_str());
}

void TimeQry::Process() {
    TimeQryService* service = TimeQryService::GetInstance();
    while (running_ && cancel_.load() == 0) {
        if (update_ && !SendAndRecvMsg(TIMQ_UPDATE)) {
            MV_LOGW("send or recv time query update msg failed , exit");
            return;
        }
        bool ok = SendAndRecvMsg(TIMQ_QUERY);
        const int64_t now = time(nullptr);
        // The test is strictly greater than 59 seconds: with the last request at 1000 and now at
        // 1059 nothing is sent, while at 1060 it is.
        if (ok && service->IsVdcTimeWanted() && now - service->GetLastVdcTimeQuery() > 59) {
            ok = SendAndRecvMsg(TIMQ_VDC_TIME);
            if (!ok) {
                MV_LOGW("send or recv time query vdc time msg failed , exit");
            }
            // The time is stored even after a failed request, so the next attempt waits out the
            // same interval.
            service->SetLastVdcTimeQuery(now);
        }
        if (!ok) {
            MV_LOGW("send or recv time query msg failed , exit");
            return;
        }
        // Status -12 from a type-1 reply ends the cycle loop without a pause, and Run then logs
        // out.
        if (status_.load() == kConnectTimeoutStatus || !Pause(cycleMs_.load())) {
            return;
        }
    }
}

void TimeQry::Run() {
    MV_LOGI("[timeqry]time query thread started.");
    TupalClient* client = TupalClient::GetInstance();
    host_ = client->GetVdcConnectHost();
    port_ = client->GetVdcPort();
    sessionId_ = client->GetVdcSessionId();
    // Without a host, a session id or a port, the thread ends before any connection attempt.
    if (host_.empty() || sessionId_.empty() || port_ == -1) {
        MV_LOGE("[timeqry] get host/port failed.");
        return;
    }
    for (;;) {
        bool connected = false;
        while (running_ && cancel_.load() == 0) {
            MV_LOGD("[timeqry] try to connect server, cur time %u.",
                    static_cast<unsigned>(time(nullptr)));
            if (!ConnectServer()) {
                MV_LOGE("[timeqry] sock connect failed,cur time %u",
                        static_cast<unsigned>(time(nullptr)));
                // ConnectServer has already paused, so this retries at once.
                continue;
            }
            if (HandShakeServer()) {
                connected = true;
                break;
            }
            // A failed handshake retries without a pause; the next ConnectServer closes this
            // socket first.
            MV_LOGE("[timeqry] shake handle failed,cur time %u.",
                    static_cast<unsigned>(time(nullptr)));
        }
        if (!connected || client->GetVdcSessionId().empty()) {
            MV_LOGE("[timeqry] sock connect failed. session is empty? %d",
                    client->GetVdcSessionId().empty() ? 1 : 0);
            break;
        }
        MV_LOGI("[timeqry] Hand Shake success.");
        Process();
        CloseSocket();
        // After an exchange fails, the link reconnects unless the thread is stopping, the service
        // is no longer running, or the status was -12.
        if (!running_ || !IsServiceRunning() || status_.load() == kConnectTimeoutStatus) {
            break;
        }
    }
    CloseSocket();
    if (status_.load() == kConnectTimeoutStatus) {
        MV_LOGI("[timeqry] connect timeout.");
        // In UDM mode the VDC logout is done directly; otherwise the agent's own logout handling
        // runs.
        if (ServiceManager::GetInstance()->IsUDMMode()) {
            TupalClient::LogoutVDC(false, true);
        } else {
            AgentService::HandleLogout();
        }
        return;
    }
    MV_LOGI("[timeqry]time query thread stop.");
}
