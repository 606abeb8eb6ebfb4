/*
 * Sends JSON-RPC texts over local Unix sockets to the hastor and fennig servers, with one request
 * per connection and, only when the caller asks for it, one reply. Callers build a text with
 * JsonRpcRequestText, pick a path from xf_hastor_socket_path or xf_fennig_socket_path, and hand
 * both to send_unixsocket_message, which is the only transport here. send_tray_end_progress is the
 * one caller that reads a reply, and parse_tray_progress_rep checks it. Failures are logged and
 * returned as -1, and the notification senders here drop that result.
 */
#include "xf_requests.h"

#include <winpr/wlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "Torvin/LocalSocket.h"
#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"
#include "garvo/JsonRpcRequest.h"
#include "garvo/MvJsonRpc.h"
#include "rapidjson/document.h"
#include "xf_config.h"

#define TAG "com.freerdp.client.shell"

namespace {

// Sizes in bytes. A request is checked against the first before any connection is made. A reply is
// cut to the second after it has been read whole.
constexpr size_t kMaxRequest = 1023;
constexpr size_t kMaxReply = 8191;

}  // namespace

// Only the tag pointer is captured, so the string it points to must outlive the returned function.
// Levels at or above error go to ERR and exactly warn goes to WARN; every lower level, debug
// included, goes to INFO.
JsonRpcLog xf_jsonrpc_log(const char* tag) {
    return [tag](int level, const std::string& text) {
        if (level >= LOG_LEVEL_ERROR) {
            WLog_ERR(tag, "%s", text.c_str());
        } else if (level == LOG_LEVEL_WARN) {
            WLog_WARN(tag, "%s", text.c_str());
        } else {
            WLog_INFO(tag, "%s", text.c_str());
        }
    };
}

std::string xf_hastor_socket_path() {
    return torvin::paths::Shared(morvane::shared::kHastorSocket);
}

std::string xf_fennig_socket_path() {
    return torvin::paths::Shared(morvane::shared::kFennigSocket);
}

int send_unixsocket_message(const std::string& request, const std::string& path,
                            std::string* reply) {
    // A request of exactly 1023 bytes still passes. Anything longer is refused with nothing sent.
    if (request.size() > kMaxRequest) {
        WLog_ERR(TAG, "request of %zu bytes to %s refused", request.size(), path.c_str());
        return -1;
    }
    torvin::LocalTimeouts timeouts;
    timeouts.sendMs = 5000;
    timeouts.receiveMs = 5000;
    std::string text;
    // The reply is read whole (within libtorvin's bound), then cut to what
    // lomacy takes of it.
    switch (torvin::SendLocalRequest(path, request, timeouts, reply != nullptr ? &text : nullptr)) {
        // Passing a null target when the caller wants no reply lets the request finish once it is
        // written.
        case torvin::LocalRequestStatus::kOk:
            break;
        case torvin::LocalRequestStatus::kNotConnected:
            WLog_ERR(TAG, "unix socket connect error: %d, %s", errno, strerror(errno));
            return -1;
        case torvin::LocalRequestStatus::kSendFailed:
            WLog_ERR(TAG, "unix socket write error: %d, %s", errno, strerror(errno));
            return -1;
        case torvin::LocalRequestStatus::kReadFailed:
            WLog_ERR(TAG, "unix socket read error: %d, %s", errno, strerror(errno));
            return -1;
    }
    // find returns npos when there is no zero byte, so min falls back to 8191. A 10000-byte reply
    // without a zero keeps its first 8191 bytes, "ok\0rest" keeps "ok", and an empty read stays
    // empty.
    if (reply != nullptr) {
        *reply = text.substr(0, std::min(text.find('\0'), kMaxReply));
    }
    return 0;
}

void handle_all_window_closed() {
    // Request id 0, with seqence_num read at the moment of the call; no reply is awaited.
    const std::string request = JsonRpcRequestText(
        "vdi_close_all_rapps_window", 0,
        [](MvJsonRpc& b) { b.Add("vdi_msg_rapp_sequence", static_cast<int32_t>(seqence_num)); });
    send_unixsocket_message(request, xf_hastor_socket_path(), nullptr);
}

// A null message is refused before anything is built. The info line below is written whatever
// send_unixsocket_message returned.
void send_tray_winserversbc_report(const char* message, int err_code) {
    if (message == nullptr) {
        WLog_ERR(TAG, "null pointer");
        return;
    }
    const std::string request =
        JsonRpcRequestText("rapp_winserversbc_report", 1, [&](MvJsonRpc& b) {
            b.Add("err_code", static_cast<int32_t>(err_code));
            b.Add("message", std::string(message));
        });
    send_unixsocket_message(request, xf_fennig_socket_path(), nullptr);
    WLog_INFO(TAG,
              "connect tray winsbc report progress success errorcode is %d, errormessage is %s",
              err_code, message);
}

// Same method and id as the report above, with err_code fixed to kReportNameHeld and the holder's
// uid sent as unsigned.
void send_tray_name_held(const std::string& path, uid_t holder) {
    const std::string request =
        JsonRpcRequestText("rapp_winserversbc_report", 1, [&](MvJsonRpc& b) {
            b.Add("err_code", static_cast<int32_t>(kReportNameHeld));
            b.Add("message", path);
            b.Add("holder_uid", static_cast<uint32_t>(holder));
        });
    send_unixsocket_message(request, xf_fennig_socket_path(), nullptr);
}

// The kind number is passed through as "msg_type"; no reply is read.
void send_tray_bubble_msg(unsigned msg_type) {
    const std::string request = JsonRpcRequestText("vdi_send_bubble_msg", 1, [&](MvJsonRpc& b) {
        b.Add("msg_type", static_cast<uint32_t>(msg_type));
    });
    send_unixsocket_message(request, xf_fennig_socket_path(), nullptr);
}

void send_tray_end_progress(xf_context* xfc) {
    if (xfc == nullptr) {
        WLog_ERR(TAG, "invalid xfc");
        return;
    }
    WLog_INFO(TAG, "send_tray_end_progress");
    std::string reply;
    // The request id 1 here must match the id passed to parse_tray_progress_rep below. On a failed
    // send the reply is cleared, so the parse sees empty text, returns -1 and the cancel line is
    // logged.
    if (send_unixsocket_message(JsonRpcRequestText("end_progress", 1), xf_fennig_socket_path(),
                                &reply) != 0) {
        reply.clear();
    }
    if (parse_tray_progress_rep("end_progress", 1, reply) == 0) {
        WLog_INFO(TAG, "connect tray end progress success");
    } else {
        WLog_ERR(TAG, "fennig progressdlg has cancel");
    }
}

// Returns 0 only if every check passes: key is non-null, the text parses as the answer to request
// id, it is not an error, result is an object holding key, and that member is the string
// "success". For example, {"result":{"end_progress":"success"}} with id 1 gives 0, while "failed"
// or a number under the key gives -1.
int parse_tray_progress_rep(const char* key, int id, const std::string& reply) {
    if (key == nullptr) {
        WLog_ERR(TAG, "null ptr");
        return -1;
    }
    WLog_INFO(TAG, "receive respose %s", reply.c_str());
    JsonRpcReply answer;
    if (!ParseJsonRpcReply(reply, id, answer, xf_jsonrpc_log(TAG))) {
        return -1;
    }
    const rapidjson::Value& result = answer.result;
    if (answer.isError || !result.IsObject() || !result.HasMember(key)) {
        WLog_ERR(TAG, "local message params not have %s params", key);
        return -1;
    }
    const rapidjson::Value& state = result[key];
    if (!state.IsString() || strcmp(state.GetString(), "success") != 0) {
        WLog_ERR(TAG, "%s progress state failed!", key);
        return -1;
    }
    return 0;
}
