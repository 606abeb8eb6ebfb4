/*
 * Checks that WakeEvent's Signal, from any thread, makes both Wait and a poll on fd() see
 * readiness until Clear. A thousand Signals still clear with one Clear.
 */
#include "Torvin/WakeEvent.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

TEST(WakeEvent, SignalFromAnotherThreadEndsTheWait) {
    torvin::WakeEvent wake;
    ASSERT_TRUE(wake.IsValid());
    // Wait(0) returns at once, so nothing is pending yet.
    EXPECT_FALSE(wake.Wait(0));
    std::thread signaller([&] { wake.Signal(); });
    EXPECT_TRUE(wake.Wait(-1));
    signaller.join();
    // A wake-up stays until it is cleared.
    EXPECT_TRUE(wake.Wait(0));
    wake.Clear();
    EXPECT_FALSE(wake.Wait(0));
}

TEST(WakeEvent, ManySignalsAreOneWakeUpForPoll) {
    torvin::WakeEvent wake;
    for (int i = 0; i < 1000; ++i) {
        wake.Signal();
    }
    struct pollfd pfd = {wake.fd(), POLLIN, 0};
    // One readable descriptor, however many Signals came before.
    ASSERT_EQ(poll(&pfd, 1, 0), 1);
    wake.Clear();
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    // A Clear with nothing pending returns rather than waiting.
    wake.Clear();  // nothing to take: must not block
    EXPECT_FALSE(wake.Wait(10));
}

}  // namespace
