/*
 * Tests the intrusive reference counting of AtomicCount and baseobj. Tracked is a baseobj whose
 * destructor bumps an atomic owned by the test, so the test can see whether the object was deleted
 * without touching freed memory. A fresh object holds one reference, ref hands back the object
 * itself, and unref returns the count left and deletes at zero. Deleting directly while references
 * remain still runs the destructor but writes an error and a backtrace to stderr.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zentak/baseobj.h"

namespace {

// Counts how often an object of this kind was destroyed.
struct Tracked : baseobj {
    explicit Tracked(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~Tracked() override { ++*destroyed_; }
    std::atomic<int>* destroyed_;
};

TEST(AtomicCountTest, IncrementDecrementAndReadGiveTheNewValue) {
    struct Step {
        char op;  // '+', '-' or '='
        int expected;
    };
    const std::vector<Step> steps = {{'=', 5}, {'+', 6}, {'+', 7}, {'-', 6},
                                     {'-', 5}, {'-', 4}, {'=', 4}};
    AtomicCount count(5);
    for (const Step& step : steps) {
        // Each step reads the value the operator yields: from 5, '+' gives 6 then 7, and '-' gives
        // 6, 5, 4, so the prefix operators return the new value.
        int value = step.op == '+' ? ++count : step.op == '-' ? --count : static_cast<int>(count);
        EXPECT_EQ(step.expected, value) << step.op;
    }
}

TEST(BaseobjTest, ReferenceSequencesDeleteExactlyAtTheLastUnref) {
    struct Case {
        const char* name;
        int refs;          // ref calls after construction
        int expectedPeak;  // getrefs after them
    };
    // The expected peak is always refs plus one, because construction itself holds the first
    // reference.
    const Case cases[] = {{"fresh object", 0, 1}, {"one ref", 1, 2}, {"three refs", 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> destroyed{0};
        auto* obj = new Tracked(&destroyed);
        for (int i = 0; i < c.refs; ++i) {
            EXPECT_EQ(obj, obj->ref());
        }
        EXPECT_EQ(c.expectedPeak, obj->getrefs());
        // Counts down to 1 without deleting; for "three refs" the peak is 4, so the unrefs return
        // 3, 2 and 1, and only the next one deletes.
        for (int left = c.expectedPeak - 1; left > 0; --left) {
            EXPECT_EQ(static_cast<unsigned>(left), obj->unref());
            EXPECT_EQ(0, destroyed.load());
        }
        // After this unref obj is freed, so only the outside counter may be read.
        EXPECT_EQ(0u, obj->unref());
        EXPECT_EQ(1, destroyed.load());
    }
}

TEST(BaseobjTest, CountsFromManyThreadsStayExact) {
    std::atomic<int> destroyed{0};
    auto* obj = new Tracked(&destroyed);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's ref is paired with an unref, so once all threads have joined the count
        // must be back at the single construction reference.
        threads.emplace_back([obj] {
            for (int i = 0; i < kRounds; ++i) {
                obj->ref();
                obj->unref();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(1, obj->getrefs());
    EXPECT_EQ(0, destroyed.load());
    EXPECT_EQ(0u, obj->unref());
    EXPECT_EQ(1, destroyed.load());
}

TEST(BaseobjTest, DeletingAnObjectStillSharedIsReportedNotFatal) {
    std::atomic<int> destroyed{0};
    auto* obj = new Tracked(&destroyed);
    obj->ref();
    // Capture starts before the delete, because the destructor writes its report at that moment.
    testing::internal::CaptureStderr();
    delete obj;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, destroyed.load());
    EXPECT_NE(std::string::npos, err.find("[E][baseobj]"));
    EXPECT_NE(std::string::npos, err.find("ref and unref must one by one"));
    EXPECT_NE(std::string::npos, err.find("[E]backtrace() returned"));
}

}  // namespace
