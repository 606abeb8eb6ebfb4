/*
 * Checks the PDU queue. Elements leave in append order, and the queue keeps counts of elements and
 * of body bytes. A dequeued element has its links set to poison values, and freeing or destroying
 * the queue releases what is left. Appends signal a readable event that consumers on other threads
 * wait on. Destroy logs a warning when elements remain and a separate line when handed null.
 */
#include "qiro_queue.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "QiroTestUtil.h"
#include "TestSupport.h"
#include "qiro_pdu.h"

namespace {

using qirotest::LogCatcher;
using qirotest::MakePdu;

TEST(QiroQueueTest, ElementsLeaveInAppendOrderAndEmptyAnswersNull) {
    qiro_queue* queue = qiro_queue_alloc();
    EXPECT_EQ(nullptr, qiro_dequeue(queue));
    EXPECT_EQ(0u, qiro_queue_get_elements(queue));
    EXPECT_FALSE(qiro_in_queue_have(queue));

    qiro_pdu* added[3] = {MakePdu(9, "a"), MakePdu(4, "bcd"), MakePdu(9, "")};
    for (qiro_pdu* pdu : added) {
        qiro_enqueue(queue, pdu);
    }
    EXPECT_EQ(3u, qiro_queue_get_elements(queue));
    // Bytes are body bytes only: 1 + 3 + 0 = 4 for three elements, and the empty body still counts
    // as one element.
    EXPECT_EQ(4u, qiro_queue_get_bytes(queue));
    EXPECT_TRUE(qiro_in_queue_have(queue));
    for (qiro_pdu* expected : added) {
        qiro_pdu* got = qiro_dequeue(queue);
        ASSERT_EQ(expected, got);
        // A taken element no longer points into the queue.
        EXPECT_EQ(QIRO_LIST_POISON_NEXT, reinterpret_cast<uintptr_t>(got->node.next));
        EXPECT_EQ(QIRO_LIST_POISON_PREV, reinterpret_cast<uintptr_t>(got->node.prev));
        free(got);
    }
    EXPECT_EQ(nullptr, qiro_dequeue(queue));
    EXPECT_EQ(0u, qiro_queue_get_elements(queue));
    EXPECT_EQ(0u, qiro_queue_get_bytes(queue));
    qiro_queue_destroy(queue);
}

TEST(QiroQueueTest, DestroyFreesWhatIsLeftAndWarnsOnce) {
    LogCatcher log;
    qiro_queue* queue = qiro_queue_alloc();
    for (int i = 0; i < 5; ++i) {
        qiro_enqueue(queue, MakePdu(9, qirotest::Pattern(100, i)));
    }
    qiro_queue_destroy(queue);  // the sanitizer reports any element left behind
    // The count is printed padded to five places.
    EXPECT_EQ(1, log.Count("element_in_queue[    5], qiro_free_queue_elements")) << log.All();

    log.Clear();
    qiro_queue* empty = qiro_queue_alloc();
    qiro_queue_destroy(empty);
    EXPECT_EQ(0, log.Count("element_in_queue"));
    qiro_queue_destroy(nullptr);
    EXPECT_EQ(1, log.Count("NULL == queue"));
}

TEST(QiroQueueTest, FreeingElementsEmptiesTheQueueForReuse) {
    qiro_queue* queue = qiro_queue_alloc();
    qiro_enqueue(queue, MakePdu(1, "x"));
    qiro_enqueue(queue, MakePdu(1, "y"));
    // Drops both elements without destroying the queue, which takes appends again afterwards.
    qiro_free_queue_elements(queue);
    EXPECT_EQ(0u, qiro_queue_get_elements(queue));
    qiro_pdu* again = MakePdu(2, "z");
    qiro_enqueue(queue, again);
    EXPECT_EQ(again, qiro_dequeue(queue));
    free(again);
    qiro_queue_destroy(queue);
}

TEST(QiroQueueTest, AWaitingConsumerIsWokenByALaterAppend) {
    qiro_queue* queue = qiro_queue_alloc();
    std::atomic<bool> waiting{false};
    std::atomic<bool> timedOut{true};
    std::thread consumer([&] {
        // Set just before the wait starts, so the append may land first; the expectation then
        // relies on the event staying set until the wait sees it.
        waiting = true;
        timedOut = qiro_queue_get_readable_event(queue)->wait_test(60000);
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting.load(); }, 30000));
    qiro_enqueue(queue, MakePdu(9, "late"));
    consumer.join();
    EXPECT_FALSE(timedOut.load());
    qiro_queue_destroy(queue);
}

TEST(QiroQueueTest, ProducersAndConsumersShareAQueue) {
    constexpr int kProducers = 3;
    constexpr int kEach = 500;
    qiro_queue* queue = qiro_queue_alloc();
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        // Drains on every wake-up: one signal can stand for many appends.
        while (!done.load() || qiro_in_queue_have(queue)) {
            // The 20 ms bound makes the loop recheck done even when no signal comes.
            qiro_queue_get_readable_event(queue)->wait_test(20);
            while (qiro_pdu* pdu = qiro_dequeue(queue)) {
                free(pdu);
                ++taken;
            }
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                qiro_enqueue(queue, MakePdu(9, "p"));
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    // Set only after every producer has joined, so all 1500 appends come before it.
    done = true;
    consumer.join();
    EXPECT_EQ(kProducers * kEach, taken.load());
    EXPECT_EQ(0u, qiro_queue_get_elements(queue));
    qiro_queue_destroy(queue);
}

}  // namespace
