// The process entry of ostrel: the log, the child reaper and the threads of
// the agent.
#pragma once

#include <sys/types.h>

#include "Torvin/SignalWatcher.h"

class Agent;

int OstrelMain(int argc, char** argv);

// Opens the agent's log.
void InitLog();
// Starts the endpoint and waits while it listens; returns 0.
int RunWebServer();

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

    bool Start();
    void Stop();

private:
    Agent& agent_;
    torvin::SignalWatcher watcher_;
};
