#include "zentak/os_thread.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "check.h"

namespace tos {

thread_specific<thread*> thread::_tls_this_thread;

int gettid() {
    return static_cast<int>(syscall(SYS_gettid));
}

thread* get_current_thread() {
    return thread::_tls_this_thread.get();
}

thread::~thread() {
    join();
    // Calls still queued never run: their thread is gone.
    unique_lock<mutex> lock(_apc_mutex);
    for (baseobj* apc : _apc_queue) {
        apc->unref();
    }
    _apc_queue.clear();
}

void thread::set_tid(int tid) {
    _tid.store(tid);
}

int thread::get_tid() {
    return _tid.load();
}

void thread::create_finished() {
    unique_lock<mutex> lock(_start_mutex);
    _start_cond.notify_one();
}

void thread::wait_started() {
    if (get_tid() != 0) {
        return;
    }
    unique_lock<mutex> lock(_start_mutex);
    while (get_tid() == 0) {
        _start_cond.wait(lock);
    }
}

void thread::run_finished() {
    unique_lock<mutex> lock(_apc_mutex);
    _finished = true;
}

bool thread::joinable() {
    return _handle != 0;
}

void thread::join() {
    if (_handle != 0) {
        pthread_join(static_cast<pthread_t>(_handle), nullptr);
    }
    _handle = 0;
    _started = false;
}

void thread::block_apc_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, apc_signal());
    int ret = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    detail::check(ret == 0, "os_thread", "ret == 0");
}

void thread::enqueue_apc(baseobj* apc) {
    if (!detail::check(apc != nullptr, "os_thread", "apc != NULL")) {
        return;
    }
    unique_lock<mutex> lock(_apc_mutex);
    _apc_queue.push_back(apc);
}

bool thread::post_apc(baseobj* apc, bool* refused) {
    unique_lock<mutex> lock(_apc_mutex);
    // While the lock is held a started, unfinished thread is still alive, so
    // its kernel id cannot have passed to another thread.
    *refused = _finished || get_tid() == 0;
    if (*refused) {
        return false;
    }
    _apc_queue.push_back(apc);
    return tkill(get_tid(), apc_signal()) == 0;
}

baseobj* thread::dequeue_apc() {
    // Another thread taking an entry would run a call meant for this one.
    if (!detail::check(_tls_this_thread.get() == this, "os_thread",
                       "thread::_tls_this_thread == this")) {
        return nullptr;
    }
    unique_lock<mutex> lock(_apc_mutex);
    if (_apc_queue.empty()) {
        return nullptr;
    }
    baseobj* apc = _apc_queue.front();
    _apc_queue.pop_front();
    return apc;
}

unsigned int thread::get_queue_size() {
    unique_lock<mutex> lock(_apc_mutex);
    return static_cast<unsigned int>(_apc_queue.size());
}

int tkill(int tid, int sig) {
    // Thread-directed within this process only: an id that has passed to a
    // thread of another process is never signalled.
    return static_cast<int>(syscall(SYS_tgkill, getpid(), tid, sig));
}

}  // namespace tos
