/*
 * Checks that ECLock lets one thread in at a time, that a nested Lock by the owner is not counted,
 * and that an Unlock from a thread that does not own the lock is ignored. Contender holds the lock
 * on its own thread until it is destroyed, so a test can watch whether a second thread gets in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Torvin/ECLock.h"

namespace {

// Takes the lock on another thread; Acquired tells when it got it.
class Contender {
public:
    // The thread starts inside the initializer, but acquired_ and release_ are declared before
    // thread_, so both are already false when the lambda first reads them.
    explicit Contender(ECLock& lock)
        : thread_([this, &lock] {
              lock.Lock();
              acquired_ = true;
              while (!release_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              lock.Unlock();
          }) {}
    // Joining waits for the thread to take and then drop the lock, so the lock must be free by the
    // time a Contender goes out of scope.
    ~Contender() {
        release_ = true;
        thread_.join();
    }
    bool Acquired() const { return acquired_; }
    bool WaitAcquired() const {
        return testsupport::WaitUntil([this] { return acquired_.load(); }, 2000);
    }

private:
    std::atomic<bool> acquired_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

}  // namespace

TEST(ECLock, ExcludesOtherThreads) {
    ECLock lock;
    ASSERT_TRUE(lock.IsInited());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.Lock();
                // Reading and writing in two steps means any overlap between threads would lose
                // increments: 4 threads times 20000 gives exactly 80000 only under exclusion.
                long value = counter;
                counter = value + 1;
                lock.Unlock();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 80000);
}

TEST(ECLock, NestedLockIsNotCountedAndOneUnlockFrees) {
    ECLock lock;
    lock.Lock();
    lock.Lock();  // the owner's nested Lock returns at once
    lock.Unlock();
    Contender other(lock);
    EXPECT_TRUE(other.WaitAcquired());
}

TEST(ECLock, UnlockByAnotherThreadIsIgnored) {
    ECLock lock;
    lock.Lock();
    // A second thread calls Unlock while the main thread still owns the lock.
    std::thread([&] { lock.Unlock(); }).join();
    {
        Contender other(lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(other.Acquired());
        lock.Unlock();
        EXPECT_TRUE(other.WaitAcquired());
    }
    // Released by its owner, the lock is free again.
    lock.Lock();
    lock.Unlock();
}
