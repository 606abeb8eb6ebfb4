// What fennig sends to the other programs' sockets, and its one question to
// the local agent: the configuration document.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Morvane/SharedNames.h"
#include "garvo/MvJsonRpc.h"

namespace fennig {

// Sends one message to a socket of the run folder (with its number, for a
// numbered one) and does not wait for an answer. A missing receiver loses
// the message (logged).
void SendSocketMessage(const std::string& message, const morvane::shared::Name& socket,
                       unsigned long long number = 0);
// A notice of the method, without params, to the socket.
void SendNotify(const std::string& method, const morvane::shared::Name& socket);

// The longest configuration reply taken from the agent.
constexpr size_t kMaxConfReply = 1024 * 1024;

// Asks ostrel.sock for the configuration document (waits are in
// milliseconds) and returns the child elements of its <RemoteApp>, each as
// its XML text, in document order; only an agent of our own user or root is
// asked. Every failure is logged and gives none.
std::vector<std::string> QueryRemoteAppConfig(int timeoutMs = 5000);

}  // namespace fennig
