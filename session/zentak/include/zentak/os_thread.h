// Threads that can be handed asynchronous procedure calls (see zentak.h).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <deque>

#include "zentak/baseobj.h"
#include "zentak/os_mutex.h"

namespace tos {

// The doorbell of a procedure call; blocked in every thread that can be a
// target, so it is only ever read from the signal descriptor.
inline int apc_signal() {
    return SIGRTMIN + 13;
}

// The kernel thread id of the caller.
int gettid();
// Sends sig to one thread of this process by its kernel id.
int tkill(int tid, int sig);

class thread;
// The tos::thread of the caller; null in threads not started as one.
thread* get_current_thread();

class thread {
public:
    // Starts fn(arg) on a new thread and returns once that thread has
    // recorded its kernel id, so calls may be queued to it at once. fn takes
    // one argument of type A and returns a value that is dropped.
    template <class F, class A>
    thread(F fn, A arg);
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;
    // Joins; calls still queued are dropped without running.
    ~thread();

    void set_tid(int tid);
    int get_tid();
    void create_finished();
    bool joinable();
    void join();

    bool queue_apc(void (*fn)(void*), void* arg);
    void enqueue_apc(baseobj* apc);
    // Only the queue's own thread takes entries out.
    baseobj* dequeue_apc();
    unsigned int get_queue_size();

    static thread_specific<thread*> _tls_this_thread;

private:
    friend class apc_manager;

    template <class F, class A>
    struct CallbackParam {
        F _fn;
        A _arg;
        thread* _thread;
        void operator()() {
            _thread->set_tid(gettid());
            _tls_this_thread = _thread;
            _thread->create_finished();
            (void)_fn(_arg);
            _thread->run_finished();
        }
    };

    template <class F, class A>
    static uint64_t _create(CallbackParam<F, A>* param);
    template <class F, class A>
    static void* _callback(void* param);

    void wait_started();
    // The thread function has returned: no call can run on it any more.
    void run_finished();
    static void block_apc_signal();
    // Under the queue lock: appends and rings the target's doorbell, unless
    // the thread never started or has finished its function.
    bool post_apc(baseobj* apc, bool* refused);

    std::atomic<int> _tid;  // 0 until the new thread has recorded its id
    uint64_t _handle;
    bool _started;
    std::deque<baseobj*> _apc_queue;
    mutex _apc_mutex;
    mutex _start_mutex;
    condition_variable _start_cond;
    bool _finished;  // guarded by _apc_mutex
};

template <class F, class A>
thread::thread(F fn, A arg) : _tid(0), _handle(0), _started(false), _finished(false) {
    auto* param = new CallbackParam<F, A>{fn, arg, this};
    _handle = _create(param);
    if (_handle == 0) {
        delete param;
        run_finished();
    } else {
        wait_started();
    }
    _started = true;
}

template <class F, class A>
uint64_t thread::_create(CallbackParam<F, A>* param) {
    block_apc_signal();
    pthread_t handle;
    if (pthread_create(&handle, nullptr, &thread::_callback<F, A>, param) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(handle);
}

template <class F, class A>
void* thread::_callback(void* param) {
    auto* p = static_cast<CallbackParam<F, A>*>(param);
    (*p)();
    delete p;
    return nullptr;
}

}  // namespace tos
