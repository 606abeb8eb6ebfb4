// The control socket lomacy.sock.<n>: hastor hands further applications to a
// running session, asks whether it is idle, logs it off and changes the log
// level. One thread, "xf_uds", serves one connection at a time; each carries
// one JSON-RPC 2.0 request and at most one reply. Only our own user and root
// may connect.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

struct xf_context;
struct rapp_start_req;

// The largest request taken; a longer one is refused, not cut.
constexpr size_t kControlRequestMax = 8191;
// How long one connection may take to send its request and take the reply.
constexpr int kControlPeerTimeoutMs = 60000;

// What the handlers do to the session. satrt_uds_thread fills them from the
// client context; tests give their own.
struct xf_control_hooks {
    // Queues a start with the controller; false when it was refused.
    std::function<bool(const std::shared_ptr<rapp_start_req>&)> startApp;
    // Ends the session: reconnection off, log-off to the server, connection
    // aborted.
    std::function<void()> logOff;
    std::function<bool()> isIdle;
    // Another user's session serves the socket's name (path), as holder:
    // hastor could reach this session no more, so the user is told and the
    // session ends, as the session's other programs end.
    std::function<void(const std::string& path, uid_t holder)> nameHeld;
};

// Starts the "xf_uds" thread at lomacy.sock.<seqence_num> for the context;
// false when it could not start (logged).
bool satrt_uds_thread(xf_context* xfc);
// The same at any path with the given hooks.
bool xf_uds_start_at(const std::string& path, const xf_control_hooks& hooks);
void stop_uds_thread();
void join_uds_thread();

// One request's text as the socket thread handles it: 0 when a handler took
// it (reply then holds what to answer, possibly nothing), negative otherwise.
int xf_control_process_msg(const std::string& text, std::string& reply,
                           const xf_control_hooks& hooks);

// The exit code the client thread's end becomes when hastor logged the
// session off before the shell handshake (2), or `threadCode` otherwise.
unsigned long xf_uds_session_exit_code(unsigned long threadCode);
