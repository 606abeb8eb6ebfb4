/*
 * Drives pelgrim's progress window from the agent. ShowUpdate launches pelgrim as a separate
 * process and does not wait for it; later messages reach that process over its local socket. Every
 * call shares the one connection_: SendMessage opens it on demand through ConnectPelgrim and
 * leaves it open between messages, and DismissProgress closes it. Cancel, called from another
 * thread, ends the retry loop before its next try.
 */
#include "AuthProgressClient.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "Torvin/CommandRunner.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/MvJsonRpc.h"

namespace {
// The status pelgrim's child ends with when it cannot be executed.
constexpr int kExecFailureStatus = 127;
}  // namespace

void AuthProgressClient::SetConnectTries(int tries, int intervalMs) {
    tries_ = tries;
    intervalMs_ = intervalMs;
}

// A pid of zero or less means the spawn itself failed. A program that cannot be executed shows up
// only later, as a child exiting with kExecFailureStatus, and nothing here waits for that.
void AuthProgressClient::ShowUpdate(const std::string& address, const std::string& port) {
    torvin::SpawnOptions options;
    options.execFailureStatus = kExecFailureStatus;
    pid_t pid = torvin::Runner().Spawn(
        {torvin::paths::Bin("pelgrim"), "-h", address, "-p", port, "-i", "3"}, options);
    if (pid <= 0) {
        MV_LOGE("do fork failed");
        return;
    }
    MV_LOGI("start show auth progress bar");
}

bool AuthProgressClient::ConnectPelgrim() {
    const std::string path = torvin::paths::Shared(morvane::shared::kPelgrimSocket);
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = 5000;
    timeouts.sendMs = 60000;
    timeouts.receiveMs = 60000;
    // A pause follows each failed try. With the defaults (100 tries of 600 ms) the pauses alone
    // come to 60 s, and each try may add up to 5 s of connect timeout. A socket file that does not
    // exist yet skips the connect.
    for (int attempt = 0; attempt < tries_ && !cancelled_; ++attempt) {
        // Only pelgrim of this user (or root) is told anything.
        if (access(path.c_str(), F_OK) == 0) {
            connection_ = torvin::LocalConnection::Connect(path, timeouts);
            if (connection_.IsOpen() && !torvin::CheckServerOwner(connection_.fd(), path)) {
                connection_.Close();
            }
        }
        if (connection_.IsOpen()) {
            MV_LOGI("[ConnectPelgrim] connect success!");
            return true;
        }
        MV_LOGW("[ConnectPelgrim] failed errno:%d, %s, retryTimes:%d", errno, strerror(errno),
                attempt);
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs_));
    }
    return false;
}

bool AuthProgressClient::SendMessage(const std::string& text) {
    MV_LOGI("SendMessage msgInfo:%s", text.c_str());
    if (!connection_.IsOpen() && !ConnectPelgrim()) {
        MV_LOGE("connect is failed, can not send message!");
        return false;
    }
    // The size check comes after the connect, so a message that is too long still opens the
    // connection. A message of 1023 bytes is sent and one of 1024 bytes is refused.
    if (text.size() >= kMaxMessage) {
        MV_LOGE("msgLen:%zu too long", text.size());
        return false;
    }
    if (!connection_.SendAll(text)) {
        MV_LOGE("write msg errno:%d, %s", errno, strerror(errno));
        return false;
    }
    return true;
}

void AuthProgressClient::NotifyUpdateProcess(const std::string& method, int status) {
    const std::string text = JsonRpcRequestText(method, kMvJsonNoId, [status](MvJsonRpc& b) {
        b.Add("status", static_cast<int32_t>(status));
    });
    if (!SendMessage(text)) {
        MV_LOGE("Send message to pelgrim failed");
    }
}

void AuthProgressClient::DismissProgress(bool passed) {
    MV_LOGI("DismissProgress");
    NotifyUpdateProcess("auth_finish", passed ? 1 : 0);
    // The connection is closed even when the message failed, so a later SendMessage connects again
    // from scratch.
    connection_.Close();
}
