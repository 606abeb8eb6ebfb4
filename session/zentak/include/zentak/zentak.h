// Asynchronous procedure calls: any thread queues a call to a tos::thread,
// which runs it on its own stack during one of the alertable waits below.
// The call waits in the target's FIFO queue; the real-time signal
// SIGRTMIN+13, sent to the target's kernel thread, is only its doorbell and is
// read from a signal descriptor, never delivered to a handler that works.
#pragma once

#include "zentak/baseobj.h"
#include "zentak/os_event.h"
#include "zentak/os_log.h"
#include "zentak/os_thread.h"
#include "zentak/os_timer.h"

namespace tos {

typedef void (*apc_fn)(void*);

class apc_info : public baseobj {
public:
    apc_info(apc_fn fn, void* arg) : _arg(arg), _fn(fn) {}

    void* _arg;
    apc_fn _fn;
};

class apc_manager : public baseobj {
public:
    static apc_manager* instance();

    bool init_signal();
    bool queue_apc(thread* target, apc_fn fn, void* arg);
    unsigned int get_queue_apc_size(thread* target);
    bool wait_apc();
    bool wait_apc_ex();
    int wait_apc_and_one_fd(int fd);
    int wait_apc_and_fds(const int* fds, int* ready, int n);
    bool sleep_apc(int ms);

private:
    apc_manager();
    // The caller may serve calls: it is a tos::thread and the descriptor exists.
    bool may_wait(const char* what);
    // Reads one doorbell (when one is pending for the caller) and runs the
    // first queued call; false when nothing could be read.
    bool serve_one();

    int _signal_fd;  // -1 until the signal descriptor exists
};

// true when the call was queued and its doorbell rung. Refused (false, with
// an error on standard error) for a null target or function and for a
// thread that never started or has finished its function.
bool queue_user_apc(thread* target, apc_fn fn, void* arg);
unsigned int get_user_queue_apc_size(thread* target);

// Waits up to ms for a call: true when the time passed without one, false
// when one call ran (or the wait failed; see get_last_error).
bool sleep_ex_wrap(int ms);
// Blocks until one doorbell was read; true.
bool wait_apc();
// Runs one call when one is pending, without blocking.
bool wait_apc_ex();
// Blocks until fd is readable (IO_SUCCEED, also when a call ran meanwhile)
// or a call ran (IO_OCCUR_APC); IO_SELECT_FAILED or IO_FAILED otherwise.
int wait_apc_and_one_fd(int fd);
// Blocks until a descriptor is readable or a call ran. The readable ones are
// listed in ready (n + 1 entries) in the order of fds, followed by -1.
int wait_apc_and_fds(const int* fds, int* ready, int n);

}  // namespace tos
