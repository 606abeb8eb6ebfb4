// The controller's bounded queue: order, the wait for room of a full queue,
// and a stop that ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "xf_transport_queue.h"

namespace {

// Wraps a type in a new message; the tests tell messages apart by type alone.
std::shared_ptr<TransportMsg> Msg(UINT32 type) {
    return std::make_shared<TransportMsg>(type);
}

TEST(TransportQueue, MessagesComeOutInTheirOrder) {
    // Holds at most three messages.
    TransportQueue queue(3);
    // The second argument bounds how long a sender waits for room. There is room here, so each
    // send succeeds at once.
    ASSERT_TRUE(queue.send_msg(Msg(0), 2));
    ASSERT_TRUE(queue.send_msg(Msg(1), 2));
    ASSERT_TRUE(queue.send_msg(Msg(7), 2));
    std::vector<UINT32> types;
    for (int i = 0; i < 3; i++) {
        std::shared_ptr<TransportMsg> msg;
        ASSERT_TRUE(queue.get_msg_wait(msg));
        types.push_back(msg->type);
    }
    EXPECT_EQ(types, (std::vector<UINT32>{0, 1, 7}));
}

TEST(TransportQueue, AFourthSenderFailsWhenNothingIsTaken) {
    TransportQueue queue(3);
    for (UINT32 i = 0; i < 3; i++) {
        ASSERT_TRUE(queue.send_msg(Msg(i), 1));
    }
    // With three messages in and none taken, the fourth send waits out its limit and fails,
    // leaving the size at three.
    EXPECT_FALSE(queue.send_msg(Msg(3), 1));
    EXPECT_EQ(queue.size(), 3u);
}

TEST(TransportQueue, AWaitingSenderGetsInWhenAMessageIsTaken) {
    TransportQueue queue(1);
    ASSERT_TRUE(queue.send_msg(Msg(0), 1));
    std::atomic<int> sent{-1};
    // The sender waits with a longer limit, and taking the one queued message makes room for it.
    std::thread sender([&] { sent = queue.send_msg(Msg(1), 60) ? 1 : 0; });
    std::shared_ptr<TransportMsg> msg;
    ASSERT_TRUE(queue.get_msg_wait(msg));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sent != -1; }, 30000));
    sender.join();
    EXPECT_EQ(sent, 1);
    ASSERT_TRUE(queue.get_msg_wait(msg));
    EXPECT_EQ(msg->type, 1u);
}

TEST(TransportQueue, StopEndsTheWaitsOfBothSides) {
    TransportQueue queue(1);
    std::atomic<int> taken{-1};
    std::thread consumer([&] {
        std::shared_ptr<TransportMsg> msg;
        taken = queue.get_msg_wait(msg) ? 1 : 0;
    });
    // A second queue, already full, so that a sender is waiting when stop() runs.
    TransportQueue full(1);
    ASSERT_TRUE(full.send_msg(Msg(0), 1));
    std::atomic<int> sent{-1};
    std::thread sender([&] { sent = full.send_msg(Msg(1), 600) ? 1 : 0; });
    // Stopping wakes both the consumer of the empty queue and the sender to the full one, and both
    // report failure.
    queue.stop();
    full.stop();
    full.stop();  // harmless
    ASSERT_TRUE(testsupport::WaitUntil([&] { return taken != -1 && sent != -1; }, 30000));
    consumer.join();
    sender.join();
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(sent, 0);
    // A stopped queue refuses new messages and hands none out, not even the one already in full.
    EXPECT_FALSE(queue.send_msg(Msg(0), 1));
    std::shared_ptr<TransportMsg> msg;
    EXPECT_FALSE(full.get_msg_wait(msg));  // a stopped queue hands nothing out
}

}  // namespace
