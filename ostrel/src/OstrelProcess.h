// The process entry of ostrel: the log, the child reaper and the threads of
// the agent.
#pragma once

#include <sys/types.h>

#include "Torvin/SignalWatcher.h"

class Agent;

int OstrelMain(int argc, char** argv);

// Opens the agent's log.
void InitLog();
// Starts the endpoint and the socket server and waits while the endpoint
// listens; 0 after a stop, 1 when the agent could not start.
int RunWebServer();
// Stops the agent in order (any thread): RunWebServer then asks hastor to
// end its session, removes the agent's sockets and returns 0.
void RequestStop(int signo);

// Reaps every child that has ended and tells the agent of each; returns how
// many were reaped.
int ReapChildren(Agent& agent);

// Takes SIGCHLD on a thread of its own and reaps every ended child each time
// it wakes. Start before any other thread of the process, so that
// every thread inherits the blocked signal.
class ChildReaper {
public:
    explicit ChildReaper(Agent& agent) : agent_(agent) {}
    ~ChildReaper() { Stop(); }
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // With onStop, SIGTERM, SIGINT and SIGHUP are taken on the same thread and
    // given to it: one watcher for all, so that no thread leaves one of them
    // open to its default action, which would leave ostrel.sock behind.
    bool Start(torvin::SignalWatcher::Handler onStop = nullptr);
    void Stop();

private:
    Agent& agent_;
    torvin::SignalWatcher watcher_;
};
