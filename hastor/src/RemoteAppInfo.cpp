// The remote-application information request: which application server
// serves a remote application, with which account and which program. One
// connection to the VDC's SSL VPN service per request.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "RcParser.h"
#include "RemoteAppProtocol.h"
#include "SslVpn.h"
#include "Torvin/LogFile.h"
#include "Torvin/Redact.h"
#include "Torvin/Util.h"
#include "TupalClient.h"
#include "VdcExchange.h"

namespace {

// The overall limit of one query, in seconds.
constexpr int64_t kQueryLimitS = 120;
// Milliseconds QueryAppRes pauses before returning a -2 result from the query.
constexpr int kTimeoutPauseMs = 5;

// Closes the connection on every way out of the request.
class ScopedFd {
public:
    // Takes ownership of the descriptor. A negative value is kept but never closed.
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Connects, sends one masked request listing the shortcut remote applications, reads one reply,
// and stores its JSON form, program parameter and server id. It returns -1 when the connection,
// the request or the reply length fails, and 0 on success. Any non-zero code from the exchange is
// passed through.
int TupalClient::QueryAppResInternal(int resid) {
    int sfd = ConnectSSLVpn(true);
    if (sfd < 0) {
        MV_LOGE("ConnectSSLVpn fail[ %d ]", sfd);
        return -1;
    }
    ScopedFd connection(sfd);

    // The ids follow the order of RcParser's shortcut list. An empty list still makes a valid
    // 59-byte request.
    std::vector<int32_t> ids;
    for (const ShortcutRc& rc : RcParser::GetInstance()->GetShortcutRcList()) {
        ids.push_back(rc.id);
    }
    MV_LOGI("resName:%s", "");

    const std::string twfid = GetVdcSessionId();
    std::vector<unsigned char> record;
    if (!RAPP_BuildRequest(resid, twfid, ids, record)) {
        return -1;  // logged
    }
    // The record is masked in place from offset 5, and the 5-byte record head stays plain.
    RAPP_MaskRecord(record.data(), record.size());

    const int timeout = GetVdcIoTimeout();
    const int length = static_cast<int>(record.size());
    VdcExchange io(sfd, timeout, &queryCancel_);
    int ret = io.Send(kVdcRequest, record.data(), length);
    if (ret != 0) {
        return ret;
    }

    std::vector<unsigned char> reply(RAPP_REPLY_LEN, 0);
    int received = 0;
    ret = io.Receive(kVdcAppReply, reply.data(), static_cast<int>(reply.size()), &received);
    if (ret != 0) {
        return ret;
    }
    // The threshold is 1753 bytes, so a reply missing only the optional 2-byte second port is
    // still accepted.
    if (received < static_cast<int>(RAPP_REPLY_MIN_LEN)) {
        // Closed by the server before the record was complete: without its
        // account and application there is nothing to start.
        MV_LOGE("recv fail, recvbuf, short reply, ret=%d of %zu bytes", received, RAPP_REPLY_LEN);
        return -1;
    }

    WINSBC_REMOTEAPP_INFO info;
    RAPP_ParseReply(reply.data(), static_cast<size_t>(received), &info);
    // The account and password are logged only through MaskSecret.
    MV_LOGI(
        "remote app info: ResId:%u, Version:%u, MvLogonAvailable:%u, ErrorId:%u, SvpnId:%u, "
        "ServerId:%u, ServerIp:%s, Port:%u, User:%s, Pwd:%s, AppPath:%s, AppParam:%s, "
        "AppDirectory:%s, body length:%u",
        info.ResId, info.Version, info.MvLogonAvailable, info.ErrorId, info.SvpnId, info.ServerId,
        RAPP_DottedIPv4(info.ServerIp).c_str(), info.Port, torvin::MaskSecret(info.User).c_str(),
        torvin::MaskSecret(info.Pwd).c_str(), info.AppPath.c_str(), info.AppParam.c_str(),
        info.AppDirectory.c_str(), info.BodyLength);
    // The error id is stored whatever its value, before the JSON is built.
    SetAppResError(info.ErrorId);

    const std::string json = RAPP_BuildInfoJson(info, twfid);
    {
        // Each of the two texts is replaced under rappMutex_, which GetRappRcInfo and GetAppParam
        // also take, so neither reader sees a half-written string. rappServerId_ is set outside
        // this lock.
        std::lock_guard<std::mutex> lock(rappMutex_);
        rappRcInfo_ = json;
        appParam_ = info.AppParam;
    }
    rappServerId_ = info.ServerId;
    return 0;
}

// Time is measured with the injected clock, or with getSinceStartedUpS when none is set. A query
// that overruns returns -4 even if it succeeded, and the stored results remain in place. Example:
// a start at 1000 s gives a deadline of 1120, so a return at 1121 gives -4.
int TupalClient::QueryAppRes(int resid) {
    int64_t (*clock)() = appResClock_.load();
    if (clock == nullptr) {
        clock = getSinceStartedUpS;
    }
    const int64_t deadline = clock() + kQueryLimitS;
    // queryCancel_ is cleared before each query, since the exchange receives its address.
    SetQueryCancel(0);
    int ret = QueryAppResInternal(resid);
    if (clock() > deadline) {
        MV_LOGE("query remote app took more than %lld s", static_cast<long long>(kQueryLimitS));
        return -4;
    }
    if (ret == -2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutPauseMs));
    }
    return ret;
}

std::string TupalClient::GetRappRcInfo() const {
    std::lock_guard<std::mutex> lock(rappMutex_);
    return rappRcInfo_;
}

void TupalClient::SetRappRcInfo(const std::string& info) {
    std::lock_guard<std::mutex> lock(rappMutex_);
    rappRcInfo_ = info;
}

std::string TupalClient::GetAppParam() const {
    std::lock_guard<std::mutex> lock(rappMutex_);
    return appParam_;
}

// Passing nullptr brings back getSinceStartedUpS.
void TupalClient::SetAppResClockForTesting(int64_t (*clock)()) {
    appResClock_ = clock;
}

// Clears the texts under their lock, then resets the server id, the error id and the clock hook.
void TupalClient::ResetRappStateForTesting() {
    {
        std::lock_guard<std::mutex> lock(rappMutex_);
        rappRcInfo_.clear();
        appParam_.clear();
    }
    rappServerId_ = 0;
    appResError_ = 0;
    appResClock_ = nullptr;
}
