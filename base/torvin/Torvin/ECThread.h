// Base of the long-lived worker threads: a derived class supplies Init, Uninit
// and the thread body Run; the base starts, wakes and stops the thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

class ECThread {
public:
    explicit ECThread(const char* name = nullptr);
    // Does not stop a running thread: the owner calls Stop first.
    virtual ~ECThread();
    ECThread(const ECThread&) = delete;
    ECThread& operator=(const ECThread&) = delete;

    // Runs in the thread that calls Start; false makes Start fail.
    virtual bool Init();
    // Runs in the thread that calls Stop, possibly beside a Run that is still
    // finishing.
    virtual void Uninit();
    // The thread body; loops while running_ is set.
    virtual void Run() = 0;

    // Calls Init, then starts Run in a new thread (detached when mode is 1,
    // joinable otherwise) and waits up to 3 s for it to begin. Returns whether
    // the thread has begun.
    bool Start(int mode);
    // Detached: clears the running flag and calls Uninit. Joinable: Join.
    void Stop();
    // Clears the running flag, wakes the thread, calls Uninit and joins.
    void Join();
    // As Join without the wait: the one way a thread stops itself, or asks a
    // thread to end that may be waiting for the caller. A later Join waits.
    void RequestStop();

    // True while the body runs and the thread's mutex is free at this moment.
    bool IsAlive();
    bool IsExit() const { return exited_; }
    pthread_t GetThreadId() const { return threadId_; }
    void SetName(const char* name);
    const char* GetName() const { return name_.c_str(); }

    // First half of a wait: takes the thread's mutex. The caller checks its
    // state and then calls Wait, so that a Notify sent in between is not lost.
    void LockCondition();
    // Waits on the condition with the mutex LockCondition took, then releases
    // the mutex. Counts seconds (0 counts as 1) up to the wall-clock deadline
    // time(NULL) + seconds; std::numeric_limits<long>::max() waits without limit.
    // True when woken by a signal, false on time-out, error or a negative value.
    bool Wait(long seconds);
    // Signals the condition once under the mutex; lost when nobody waits.
    void Notify();

    // The pthread entry; its argument is the object.
    static void* ThreadFunc(void* arg);

protected:
    std::atomic<bool> running_{false};
    std::atomic<bool> exited_{true};
    // The thread's condition; derived classes may guard their own data with it.
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    std::atomic<pthread_t> threadId_{0};
    std::string name_;
    std::atomic<bool> started_{false};
    int mode_ = 0;

private:
    // Start waits on these for the new thread to begin.
    std::mutex startMutex_;
    std::condition_variable startCond_;
};
