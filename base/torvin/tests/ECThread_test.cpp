#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "TestSupport.h"
#include "Torvin/ECThread.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A worker in the usual shape: one pass per loop, pausing on the condition.
class Worker : public ECThread {
public:
    explicit Worker(const char* name = nullptr, bool initResult = true)
        : ECThread(name), initResult_(initResult) {}

    bool Init() override {
        initThread = pthread_self();
        ++inits;
        return initResult_;
    }
    void Uninit() override {
        uninitThread = pthread_self();
        ++uninits;
    }
    void Run() override {
        runThread = pthread_self();
        ++runs;
        while (running_) {
            if (blockUntilReleased) {
                // Ignores the running flag until the test lets it go.
                while (!released) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                break;
            }
            LockCondition();
            if (!running_) {
                UnlockCondition();
                break;
            }
            Wait(30);
        }
    }

    void UnlockCondition() { pthread_mutex_unlock(&mutex_); }
    bool Running() const { return running_; }

    std::atomic<int> inits{0};
    std::atomic<int> uninits{0};
    std::atomic<int> runs{0};
    std::atomic<pthread_t> initThread{0};
    std::atomic<pthread_t> uninitThread{0};
    std::atomic<pthread_t> runThread{0};
    std::atomic<bool> blockUntilReleased{false};
    std::atomic<bool> released{false};

private:
    bool initResult_;
};

}  // namespace

TEST(ECThread, FailedInitStartsNoThread) {
    Worker worker("w", false);
    EXPECT_FALSE(worker.Start(0));
    EXPECT_EQ(worker.inits, 1);
    EXPECT_FALSE(worker.Running());
    EXPECT_EQ(worker.GetThreadId(), pthread_t(0));
    EXPECT_TRUE(worker.IsExit());
    EXPECT_FALSE(worker.IsAlive());
    EXPECT_EQ(worker.runs, 0);
}

TEST(ECThread, JoinableStartAndStop) {
    Worker worker("JoinMe");
    EXPECT_STREQ(worker.GetName(), "JoinMe");
    EXPECT_TRUE(worker.IsExit());

    ASSERT_TRUE(worker.Start(0));
    // Init in the caller's thread, Run in a new one.
    EXPECT_TRUE(pthread_equal(worker.initThread.load(), pthread_self()));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return worker.runs == 1; }, 20000));
    EXPECT_FALSE(pthread_equal(worker.runThread.load(), pthread_self()));
    EXPECT_TRUE(pthread_equal(worker.runThread.load(), worker.GetThreadId()));
    EXPECT_TRUE(worker.Running());
    EXPECT_FALSE(worker.IsExit());

    // Run sleeps in a 30 s wait; Stop wakes it through the condition and joins.
    auto start = Clock::now();
    worker.Stop();
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(worker.uninits, 1);
    EXPECT_TRUE(pthread_equal(worker.uninitThread.load(), pthread_self()));
    EXPECT_TRUE(worker.IsExit());
    EXPECT_FALSE(worker.Running());
    EXPECT_EQ(worker.GetThreadId(), pthread_t(0));

    // A second stop has nothing left to join.
    worker.Stop();
    EXPECT_EQ(worker.uninits, 2);

    // The object can be started again after a stop.
    ASSERT_TRUE(worker.Start(0));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return worker.runs == 2; }, 20000));
    worker.Stop();
    EXPECT_TRUE(worker.IsExit());
}

TEST(ECThread, DetachedStopDoesNotWaitForRun) {
    Worker worker;
    EXPECT_STREQ(worker.GetName(), "");
    worker.blockUntilReleased = true;
    ASSERT_TRUE(worker.Start(1));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return worker.runs == 1; }, 20000));

    auto start = Clock::now();
    worker.Stop();
    EXPECT_LT(SecondsSince(start), 10.0);  // Run stays blocked until released below
    EXPECT_EQ(worker.uninits, 1);
    EXPECT_FALSE(worker.Running());
    // Run has not ended: nothing was joined.
    EXPECT_FALSE(worker.IsExit());

    worker.released = true;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return worker.IsExit(); }, 20000));
}

TEST(ECThread, IsAliveNeedsARunningBodyAndAFreeMutex) {
    Worker worker;
    EXPECT_FALSE(worker.IsAlive());
    ASSERT_TRUE(worker.Start(0));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return worker.IsAlive(); }, 20000));

    // While the mutex is held elsewhere the thread does not count as alive.
    worker.LockCondition();
    EXPECT_FALSE(worker.IsAlive());
    worker.UnlockCondition();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return worker.IsAlive(); }, 20000));

    worker.Stop();
    EXPECT_FALSE(worker.IsAlive());
}

TEST(ECThread, NamesAndNullEntry) {
    Worker worker("first");
    worker.SetName("second");
    EXPECT_STREQ(worker.GetName(), "second");
    worker.SetName(nullptr);
    EXPECT_STREQ(worker.GetName(), "");
    EXPECT_EQ(ECThread::ThreadFunc(nullptr), nullptr);
}

// The kernel knows each worker by its name (cut to its 15 characters), so
// that top, perf and /proc tell the threads of a daemon apart.
TEST(ECThread, TheRunningThreadCarriesItsName) {
    const struct {
        const char* name;
        const char* kernelName;
    } cases[] = {{"TimeQry", "TimeQry"}, {"CSAGENT_SOCKET_SERVER", "CSAGENT_SOCKET_"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Worker worker(c.name);
        ASSERT_TRUE(worker.Start(0));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return worker.runs.load() > 0; }, 20000));
        char name[16] = {0};
        EXPECT_EQ(pthread_getname_np(worker.runThread.load(), name, sizeof(name)), 0);
        EXPECT_STREQ(name, c.kernelName);
        worker.Stop();
    }
}

// A signal sent while nobody waits is lost, so each of these waits times out.
TEST(ECThread, WaitTimesOutInWholeSeconds) {
    struct Case {
        long seconds;
        double minElapsed;
        double maxElapsed;
    };
    const Case cases[] = {
        {-1, 0.0, 0.3},  // returns at once
        {0, 0.0, 1.5},   // counts as one second: the next second boundary
        {2, 0.9, 3.0},   // between one and two seconds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        Worker worker;
        worker.Notify();
        worker.LockCondition();
        auto start = Clock::now();
        EXPECT_FALSE(worker.Wait(c.seconds));
        double elapsed = SecondsSince(start);
        EXPECT_GE(elapsed, c.minElapsed);
        EXPECT_LT(elapsed, c.maxElapsed);
        // Wait released the mutex.
        std::atomic<bool> locked{false};
        std::thread other([&] {
            worker.LockCondition();
            locked = true;
            worker.UnlockCondition();
        });
        EXPECT_TRUE(testsupport::WaitUntil([&] { return locked.load(); }, 20000));
        other.join();
    }
}

// Notify after the waiter's LockCondition blocks until Wait releases the mutex,
// so the signal arrives, for a bounded wait and for a wait without limit.
TEST(ECThread, NotifyAfterLockConditionWakesTheWaiter) {
    for (long seconds : {30L, std::numeric_limits<long>::max()}) {
        SCOPED_TRACE(seconds);
        Worker worker;
        std::atomic<bool> locked{false};
        std::atomic<bool> done{false};
        std::atomic<bool> result{false};
        std::thread waiter([&] {
            worker.LockCondition();
            locked = true;
            result = worker.Wait(seconds);
            done = true;
        });
        ASSERT_TRUE(testsupport::WaitUntil([&] { return locked.load(); }, 20000));
        EXPECT_FALSE(done);
        auto start = Clock::now();
        worker.Notify();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, 5000));
        EXPECT_LT(SecondsSince(start), 5.0);
        if (!done) {
            // Do not leave the waiter hanging when the wake-up was lost.
            while (!done) {
                worker.Notify();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        waiter.join();
        EXPECT_TRUE(result);
    }
}
