/*
 * Turns each message that arrives on pelgrim.sock into a Notice and hands it to the handler given
 * at construction. The constructor registers one shared lambda under all nine method names, so the
 * server's dispatcher refuses malformed JSON, wrong versions and unknown names before Handle runs;
 * Handle then applies the checks of each method. Listen must succeed before ServePending, which
 * resets the server's options on every call.
 */
#include "UpdaterSocket.h"

#include "Torvin/LogFile.h"
#include "Torvin/Paths.h"

namespace pelgrim {

namespace {

// Every sender writes one short notice.
constexpr size_t kMaxNotice = 64 * 1024;

}  // namespace

const char* const UpdaterSocket::kMethods[9] = {
    "client_inuse",   "check_space",         "wget_status", "install_status",   "update_step",
    "install_depend", "import_browser_cert", "auth_finish", "install_dpkg_lock"};

// Every name reaches Handle, which tells them apart by request.method; the credentials and answer
// arguments go unused.
UpdaterSocket::UpdaterSocket(NoticeHandler onNotice) : onNotice_(std::move(onNotice)) {
    for (const char* method : kMethods) {
        server_.methods().Add(
            method, [this](const _MvJsonParamsObj& request, const torvin::PeerCredentials&,
                           garvo::RpcAnswer&) { return Handle(request); });
    }
}

int UpdaterSocket::ProcessMessage(const std::string& text, std::string& reply) {
    garvo::RpcOutcome outcome = server_.methods().Dispatch(text, torvin::PeerCredentials(), reply);
    // A refusal by the dispatcher gives -1; a handler that ran gives 0 even when Handle dropped
    // the notice.
    return outcome == garvo::RpcOutcome::kHandled ? 0 : -1;
}

int UpdaterSocket::Handle(const _MvJsonParamsObj& request) {
    Notice notice;
    notice.method = request.method;
    // update_step reads no params, so it passes with none at all and its status stays 0.
    if (notice.method != "update_step") {
        if (!request.params.IsObject()) {
            MV_LOGE("local message params type is not object");
            return 0;
        }
        auto status = request.params.FindMember("status");
        if (status == request.params.MemberEnd()) {
            MV_LOGE("there are no objects in the local message");
            return 0;
        }
        // install_dpkg_lock only needs "status" to exist; its type is not checked and the notice
        // keeps status 0.
        if (notice.method != "install_dpkg_lock") {
            if (!status->value.IsInt()) {
                MV_LOGE("[%s] status is not an integer", notice.method.c_str());
                return 0;
            }
            notice.status = status->value.GetInt();
        }
        // A reason is required only on failure: {"status":1} passes without one, while
        // {"status":0} without a string reason is dropped.
        if (notice.status == 0 &&
            (notice.method == "install_depend" || notice.method == "import_browser_cert")) {
            auto reason = request.params.FindMember("reason");
            if (reason == request.params.MemberEnd() || !reason->value.IsString()) {
                MV_LOGE("[%s] reason is not a string", notice.method.c_str());
                return 0;
            }
            notice.reason.assign(reason->value.GetString(), reason->value.GetStringLength());
        }
    }
    MV_LOGI("[%s] status %d", notice.method.c_str(), notice.status);
    onNotice_(notice);
    return 0;
}

bool UpdaterSocket::Listen() {
    return server_.Listen(torvin::paths::Shared(morvane::shared::kPelgrimSocket),
                          torvin::PeerPolicy::kSameUser);
}

// Options are set on each call, so the receive wait and keepOpen of one batch never carry over to
// the next.
void UpdaterSocket::ServePending(int receiveMs, bool keepOpen) {
    garvo::RpcServeOptions options;
    options.maxRequest = kMaxNotice;
    options.timeouts.receiveMs = receiveMs;
    options.keepOpen = keepOpen;
    server_.SetOptions(options);
    server_.ServePending();
}

}  // namespace pelgrim
