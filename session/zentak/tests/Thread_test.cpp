/*
 * Tests tos::thread: both body shapes, one returning a pointer and one an unsigned 32-bit number,
 * run on a new thread. That thread records its own id, what get_current_thread returns and whether
 * the APC signal is blocked. The constructor returns only once the thread id is known. join is
 * done once, and threads started any other way have no current tos::thread.
 */
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZentakTestUtil.h"
#include "zentak/os_thread.h"

namespace {

bool ApcSignalBlocked() {
    sigset_t current;
    // A null new set makes pthread_sigmask only report the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    // sigismember gives 1 for a member, 0 for none and -1 on error, so the comparison treats an
    // error as not blocked.
    return sigismember(&current, tos::apc_signal()) == 1;
}

// What the new thread saw of itself.
struct Seen {
    std::atomic<int> tid{0};
    std::atomic<tos::thread*> self{nullptr};
    std::atomic<bool> signalBlocked{false};
};

void* RecordPointerResult(Seen* seen) {
    seen->tid = tos::gettid();
    seen->self = tos::get_current_thread();
    seen->signalBlocked = ApcSignalBlocked();
    return nullptr;
}

// The other function shape users give: an unsigned 32-bit result.
uint32_t RecordNumberResult(Seen* seen) {
    RecordPointerResult(seen);
    return 7;
}

TEST(ThreadTest, ConstructorReturnsOnceTheThreadHasRecordedItself) {
    struct Case {
        const char* name;
        std::function<tos::thread*(Seen*)> start;
    };
    const Case cases[] = {
        {"pointer result", [](Seen* s) { return new tos::thread(&RecordPointerResult, s); }},
        {"number result", [](Seen* s) { return new tos::thread(&RecordNumberResult, s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Many starts, so that a missed wake-up of the handshake would show as a hang.
        for (int round = 0; round < 50; ++round) {
            Seen seen;
            tos::thread* t = c.start(&seen);
            EXPECT_NE(0, t->get_tid());
            // The id is read right after construction, before join, and must be the new thread's,
            // not the creator's.
            EXPECT_NE(tos::gettid(), t->get_tid());
            EXPECT_TRUE(t->joinable());
            t->join();
            EXPECT_EQ(seen.tid.load(), t->get_tid());
            EXPECT_EQ(t, seen.self.load());
            EXPECT_TRUE(seen.signalBlocked.load());
            delete t;
        }
    }
    // The creator keeps the doorbell blocked too.
    EXPECT_TRUE(ApcSignalBlocked());
}

TEST(ThreadTest, JoinIsDoneOnceAndTheDestructorDoesNotJoinAgain) {
    Seen seen;
    tos::thread t(&RecordPointerResult, &seen);
    t.join();
    EXPECT_FALSE(t.joinable());
    // A second join on a thread already joined must return without blocking.
    t.join();
    EXPECT_FALSE(t.joinable());
}

TEST(ThreadTest, ThreadsNotStartedAsTosThreadsHaveNoCurrentThread) {
    EXPECT_EQ(nullptr, tos::get_current_thread());
    // Starts non-null so the check below proves the plain thread actually stored nullptr.
    std::atomic<tos::thread*> fromStdThread{reinterpret_cast<tos::thread*>(1)};
    std::thread plain([&] { fromStdThread = tos::get_current_thread(); });
    plain.join();
    EXPECT_EQ(nullptr, fromStdThread.load());
}

}  // namespace
