// Times of the agent that tests shorten: each has its value in service and
// may be overridden by an environment variable holding milliseconds.
#pragma once

#include <cstdint>

namespace ostrel {

// How long START_SERVICE and the key sign-in wait for hastor's tray agent.
constexpr int64_t kServiceWaitMs = 10 * 1000;
constexpr const char* kServiceWaitEnv = "MORVANE_OSTREL_SERVICE_WAIT_MS";
// How long START_REMOTE_SESSION waits for hastor's answer.
constexpr int64_t kRemoteSessionWaitMs = 120 * 1000;
constexpr const char* kRemoteSessionWaitEnv = "MORVANE_OSTREL_REMOTE_WAIT_MS";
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

}  // namespace ostrel
