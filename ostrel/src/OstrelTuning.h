// Times of the agent that tests shorten: each has its value in service and
// may be overridden by an environment variable holding milliseconds.
#pragma once

#include <cstdint>

#include "Torvin/AgentProtocol.h"

namespace ostrel {

// How long START_SERVICE and the key sign-in wait for hastor's tray agent.
constexpr int64_t kServiceWaitMs = 10 * 1000;
constexpr const char* kServiceWaitEnv = "MORVANE_OSTREL_SERVICE_WAIT_MS";
// How long START_REMOTE_SESSION waits for hastor's answer: hastor's own limits
// on a desktop start (the machine becoming ready, then the desktop program
// fetching its parameters), as hastor counts them, plus a margin for the request in
// flight when that limit passes and for the answer's way back. A wait that
// ended with hastor's limit dropped the answer that came a moment later.
constexpr int64_t kDesktopStartLimitMs =
    int64_t{torvin::kDesktopStartLimitMs} + torvin::kDesktopParamsWaitMs;
constexpr const char* kDesktopStartLimitEnv = "MORVANE_OSTREL_DESKTOP_START_LIMIT_MS";
constexpr int64_t kRemoteSessionWaitMarginMs = 15 * 1000;
constexpr int64_t kRemoteSessionWaitMs = kDesktopStartLimitMs + kRemoteSessionWaitMarginMs;
// Sets the whole wait, whatever the limit.
constexpr const char* kRemoteSessionWaitEnv = "MORVANE_OSTREL_REMOTE_WAIT_MS";
// How long an accepted connection of the endpoint may take to deliver its
// request (TLS handshake included) before it is closed.
constexpr int64_t kRequestDeadlineMs = 5000;
constexpr const char* kRequestDeadlineEnv = "MORVANE_OSTREL_REQUEST_DEADLINE_MS";
// Two resource starts closer than this are refused.
constexpr int64_t kRemoteSessionMinGapMs = 1000;
constexpr const char* kRemoteSessionMinGapEnv = "MORVANE_OSTREL_START_GAP_MS";
// The heartbeat settings of the hastor link (sent to hastor in the hello
// reply; the time-out is also the agent's own watch).
constexpr int64_t kHeartbeatIntervalMs = 5000;
constexpr int64_t kHeartbeatTimeoutMs = 15001000;
constexpr const char* kHeartbeatTimeoutEnv = "MORVANE_OSTREL_HEARTBEAT_TIMEOUT_MS";
// How long a new hastor start gives the one started before it to end.
constexpr int64_t kHastorExitWaitMs = 5000;
constexpr const char* kHastorExitWaitEnv = "MORVANE_OSTREL_HASTOR_EXIT_WAIT_MS";

// The value of the variable when it holds a positive decimal number of
// milliseconds, else fallback (a value that is set but unusable is logged).
int64_t MillisecondsFromEnv(const char* name, int64_t fallback);
// The START_REMOTE_SESSION wait: the whole wait when set, else hastor's limit
// (as set) plus the margin.
int64_t RemoteSessionWaitMs();

}  // namespace ostrel
