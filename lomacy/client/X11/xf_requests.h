// lomacy's requests to hastor (hastor.sock) and fennig (fennig.sock): one
// JSON-RPC text per connection, optionally one reply.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct xf_context;

// 0 when the request was written (and, with reply, a reply read: the text up
// to its first zero byte, at most 8191 bytes, empty when the server closed
// without one); -1 otherwise. Requests over 1023 bytes are refused.
int send_unixsocket_message(const std::string& request, const std::string& path,
                            std::string* reply);

// Where the shared JSON-RPC checks report: the client's log under tag.
// (a JsonRpcLog; the garvo header is kept out of the X11 units that include this one)
std::function<void(int level, const std::string& text)> xf_jsonrpc_log(const char* tag);

std::string xf_hastor_socket_path();
std::string xf_fennig_socket_path();

// Tells hastor that this session's windows are all gone.
void handle_all_window_closed();
// The outcome of an application start, to fennig.
void send_tray_winserversbc_report(const char* message, int err_code);
// The err_code of rapp_winserversbc_report for a socket name another user's
// session serves: its message is the path, "holder_uid" the holder.
constexpr int kReportNameHeld = -2;
// That report, which fennig words in the user's language.
void send_tray_name_held(const std::string& path, uid_t holder);
// A tray bubble of the given kind, from fennig.
void send_tray_bubble_msg(unsigned msg_type);
// The end of the start fennig shows progress for.
void send_tray_end_progress(xf_context* xfc);
// 0 when the reply is a JSON-RPC 2.0 answer of request `id` whose result
// holds "success" under key, -1 otherwise.
int parse_tray_progress_rep(const char* key, int id, const std::string& reply);
