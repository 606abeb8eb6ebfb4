// Thin pthread wrappers: mutexes, a scoped lock, a condition and a
// thread-specific pointer.
#pragma once

#include <pthread.h>

namespace tos {

class _base_mutex {
public:
    _base_mutex();  // recursive
    _base_mutex(const _base_mutex&) = delete;
    _base_mutex& operator=(const _base_mutex&) = delete;
    ~_base_mutex();

    void lock();
    void unlock();
    pthread_mutex_t* native_handle();

protected:
    explicit _base_mutex(int type);
    pthread_mutex_t _mutex;
};

// Never recursive: a second lock by the same thread is a programming error.
class mutex : public _base_mutex {
public:
    mutex();
};

template <class M>
class unique_lock {
public:
    explicit unique_lock(M& m) : _mutex(&m) { _mutex->lock(); }
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;
    ~unique_lock() { _mutex->unlock(); }
    M* mutex() const { return _mutex; }

private:
    M* _mutex;
};

class condition_variable {
public:
    condition_variable();
    condition_variable(const condition_variable&) = delete;
    condition_variable& operator=(const condition_variable&) = delete;
    ~condition_variable();

    void notify_one();
    void wait(unique_lock<mutex>& lock);

private:
    pthread_cond_t _cond;
};

template <class T>
class thread_specific {
public:
    thread_specific() { pthread_key_create(&_key, nullptr); }
    thread_specific(const thread_specific&) = delete;
    thread_specific& operator=(const thread_specific&) = delete;
    ~thread_specific() { pthread_key_delete(_key); }

    T get() const { return static_cast<T>(pthread_getspecific(_key)); }
    void set(T value) { pthread_setspecific(_key, value); }
    operator T() const { return get(); }
    T operator->() const { return get(); }
    thread_specific& operator=(T value) {
        set(value);
        return *this;
    }

private:
    pthread_key_t _key;
};

}  // namespace tos
