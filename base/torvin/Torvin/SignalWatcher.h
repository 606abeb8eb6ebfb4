// Signals handled on a normal thread: the signals are blocked and read from a
// signalfd by a thread of their own, so that their handling may log, allocate
// and start threads. Start it in the main thread before any other thread, so
// that every thread inherits the blocked mask; children started through the
// command runner get an empty mask back.
#pragma once

#include <functional>
#include <initializer_list>
#include <thread>

#include "Torvin/WakeEvent.h"

namespace torvin {

class SignalWatcher {
public:
    // Called on the watcher's thread once for every signal taken (signals of
    // one kind that arrive together may be merged into one call).
    typedef std::function<void(int signo)> Handler;

    SignalWatcher() = default;
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    bool Start(std::initializer_list<int> signals, Handler handler);
    // Blocks signals in the calling thread, as Start does, for a program
    // whose handler needs objects that are made after other threads have
    // started (a Qt application): called first in main, every later thread
    // inherits the mask, so none takes a signal before Start reads it.
    static void Block(std::initializer_list<int> signals);
    // Ends and joins the thread; the signals stay blocked.
    void Stop();

private:
    void Loop();

    Handler handler_;
    int signalFd_ = -1;
    WakeEvent wake_;  // ends the loop
    std::thread thread_;
};

// Ends the process as the default action of signo does, from any thread: its
// parent sees it killed by that signal. For a program that ended in order on
// a stop signal whose callers read how it ended, or that must end at once
// (after torvin::RemoveServedSocketFiles). A signal whose default action
// would not end the process ends it with 128 + signo.
[[noreturn]] void EndBySignal(int signo);

}  // namespace torvin
