// The reader the receiving private channels share: chunks become whole
// messages, handed to the channel's handler one at a time in arrival order,
// on the reader's own thread or, for fuzzing, on the delivering thread.
#include <freerdp/svc.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "xf_channel_reader.h"

namespace {

const ChannelReaderTexts kTexts = {"com.morvane.test.reader",
                                   "test-reader",
                                   "read error",
                                   "open event error",
                                   "thread error",
                                   "init event error",
                                   "disconnect failed with error %u!",
                                   CHANNEL_RC_NO_MEMORY};

// Records what the handler received and on which thread, one entry per call in call order. The
// handler may run on the reader's thread while the test polls Count, so both take the mutex.
struct Handled {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<std::thread::id> threads;

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

// Hands chunks over as a virtual channel does: every call carries the sum of all chunk sizes as
// its total, the first call is flagged FIRST and the last LAST. For {"hel", "lo"} the total is 5
// and the flags go FIRST, then LAST; a single chunk would carry both.
void Deliver(ChannelMessageReader& reader, const std::vector<std::string>& chunks) {
    UINT32 total = 0;
    for (const std::string& chunk : chunks) {
        total += static_cast<UINT32>(chunk.size());
    }
    for (size_t i = 0; i < chunks.size(); i++) {
        UINT32 flags = 0;
        flags |= i == 0 ? CHANNEL_FLAG_FIRST : 0;
        flags |= i + 1 == chunks.size() ? CHANNEL_FLAG_LAST : 0;
        reader.OnData(chunks[i].data(), static_cast<UINT32>(chunks[i].size()), total, flags);
    }
}

TEST(ChannelMessageReader, WholeMessagesReachTheHandlerInOrderOnTheChosenThread) {
    for (bool handleInline : {false, true}) {
        SCOPED_TRACE(handleInline ? "inline" : "on the reader's thread");
        Handled handled;
        ChannelMessageReader reader(kTexts, nullptr);
        // Inline handling is switched on only around Start and off again before any data arrives,
        // so the mode is fixed when the reader starts. The switch is reset before the assert, so a
        // failed Start still leaves it off.
        xf_channel_readers_handle_inline(handleInline);
        const UINT started = reader.Start([&handled](std::vector<BYTE>& message) {
            std::lock_guard<std::mutex> lock(handled.mutex);
            handled.messages.emplace_back(message.begin(), message.end());
            handled.threads.push_back(std::this_thread::get_id());
        });
        xf_channel_readers_handle_inline(false);
        ASSERT_EQ(started, static_cast<UINT>(CHANNEL_RC_OK));

        Deliver(reader, {"hel", "lo"});
        if (handleInline) {
            EXPECT_EQ(handled.Count(), 1u);  // before the next chunk arrives
        }
        // The last chunk is empty: it adds nothing to the total of 6 and only carries LAST, which
        // completes "world!".
        Deliver(reader, {"world", "!", ""});
        ASSERT_TRUE(testsupport::WaitUntil([&] { return handled.Count() == 2; }, 30000));
        // Stopped before the vectors below are read without the lock.
        reader.Stop();

        EXPECT_EQ(handled.messages, (std::vector<std::string>{"hello", "world!"}));
        // Each call ran on the test's own thread exactly when handling was inline.
        for (const std::thread::id& thread : handled.threads) {
            EXPECT_EQ(thread == std::this_thread::get_id(), handleInline);
        }
    }
}

}  // namespace
