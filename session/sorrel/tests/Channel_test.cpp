// The channel against the clipboard test peer: framing, slices sent
// stop-and-wait, acknowledgements, reassembly, pings, refused input and the
// outcomes reported to senders and the receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <memory>
#include <string>

#include "ClipboardPeer.h"
#include "SorrelTestUtil.h"

using namespace sorreltest;

namespace {

// Each test gets a fresh peer process, listener and started client channel through host_; members
// are built in declaration order, so the recorders can be given channel_ and peer_ only because
// they are declared after host_.
class ChannelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The peer must have reported ready and Init must have returned 0; otherwise the test ends
        // before the channel is used.
        ASSERT_TRUE(host_.Start());
        // The receiver is registered before Attach, so no message from the peer can reach the
        // channel while it has no receiver.
        channel_->SetReciveNotify(receiver_.get(), nullptr);
        host_.Attach();
    }
    // The recorders go before the channel does: nothing may reach them after.
    void TearDown() override {
        // Clearing the receiver and withdrawing the sender keep the channel from calling into the
        // recorders, which are destroyed before host_ stops the channel.
        channel_->SetReciveNotify(nullptr, nullptr);
        channel_->WithdrawSendNotify(sender_.get());
    }

    // Messages the peer received of a channel type, in order.
    std::vector<PeerEvent> PeerIn(int64_t type) {
        // Messages the peer got are "in" events carrying the channel type; the result is a
        // snapshot of the event log at the time of the call.
        return peer_.Matching(
            [type](const PeerEvent& e) { return e.ev == "in" && e.type == type; });
    }
    // Acknowledgements the peer received, other than those of its pings.
    size_t DataAcks() {
        // Acknowledgements of pings carry ack type 0, while those of data carry the type of the
        // message they answer (3 for a whole payload), so only the latter are counted.
        return peer_
            .Matching(
                [](const PeerEvent& e) { return e.ev == "in" && e.type == 1 && e.ackType != 0; })
            .size();
    }
    std::vector<std::string> Status(const std::string& words) {
        // Only lines that printStatus logs during this call are returned, so an empty result means
        // the dump shows no entry of that map.
        return StatusLines(log_, *channel_, words);
    }

    SorrelLogCapture log_;
    PeerHost host_;
    ClipboardPeer& peer_ = host_.peer;
    CLIPDR::CChannelDvcClient* channel_ = &host_.channel;
    std::unique_ptr<RecordingNotify> receiver_ =
        std::make_unique<RecordingNotify>(channel_, &peer_);
    std::unique_ptr<RecordingNotify> sender_ = std::make_unique<RecordingNotify>(channel_, &peer_);
};

// ---- Sending -----------------------------------------------------------

struct SendCase {
    const char* name;
    size_t size;
    int64_t messageType;           // how it travels
    std::vector<int64_t> lengths;  // the channel messages the peer receives
};

class ChannelSend : public ChannelFixture, public ::testing::WithParamInterface<SendCase> {};

TEST_P(ChannelSend, APayloadReachesThePeerWholeAndItsSenderHearsWhenDone) {
    const SendCase& c = GetParam();
    // A seeded pattern, so the peer's checksum can be compared with one computed here.
    Bytes payload = Pattern(c.size, 7);
    int userData = 0;
    // A send with a notify object is queued: Send returns 1 at once and the outcome comes later
    // through sender_.
    EXPECT_EQ(channel_->Send(static_cast<uint32_t>(payload.size()), payload.data(), sender_.get(),
                             &userData),
              1u);
    ASSERT_TRUE(peer_.WaitFor([&](const PeerEvent& e) { return e.ev == "payload"; }));
    // The peer reports the reassembled payload once, with its size and FNV-1a checksum.
    PeerEvent got = peer_.Matching([](const PeerEvent& e) { return e.ev == "payload"; })[0];
    EXPECT_EQ(got.size, static_cast<int64_t>(c.size));
    EXPECT_EQ(got.fnv, Fnv1a(payload.data(), payload.size()));

    ASSERT_TRUE(sender_->WaitFor(NOTIFY_SEND_DONE));
    // The user pointer given to Send comes back unchanged, so a sender can tell its sends apart.
    EXPECT_EQ(sender_->Of(NOTIFY_SEND_DONE)[0].userPtr, &userData);
    EXPECT_EQ(sender_->Types(), std::vector<uint32_t>{NOTIFY_SEND_DONE});

    // A whole message (type 3) is the payload plus 12 bytes, so 1 byte travels as 13; a slice
    // (type 2) is its part plus 20 bytes, so 263169 bytes go as 263168+20 = 263188 and then 1+20 =
    // 21.
    std::vector<PeerEvent> messages = PeerIn(c.messageType);
    std::vector<int64_t> lengths;
    for (const PeerEvent& e : messages) {
        lengths.push_back(e.len);
        // Every slice of one payload carries that payload's mask.
        EXPECT_EQ(e.mask, got.mask);
        if (c.messageType == 2) {
            // Each slice announces the size of the whole payload, not of its part.
            EXPECT_EQ(e.all, static_cast<int64_t>(c.size));
        }
    }
    EXPECT_EQ(lengths, c.lengths);
    // The outcome is delivered once: nothing stays registered.
    EXPECT_TRUE(Status("m_pAsyncNotifyMap mask key").empty());
    EXPECT_TRUE(Status("m_pSendSliceDataMap mask key").empty());
}

// The sizes straddle the slice limit: 263168 bytes still go whole, one byte more splits, and
// 2×263168+5 gives two full slices and a 5-byte tail (25 = 5+20).
INSTANTIATE_TEST_SUITE_P(
    Sizes, ChannelSend,
    ::testing::Values(SendCase{"OneByte", 1, 3, {13}},
                      SendCase{"AtTheSliceLimit", 263168, 3, {263180}},
                      SendCase{"OneOverTheLimit", 263169, 2, {263188, 21}},
                      SendCase{"ThreeSlices", 2 * 263168 + 5, 2, {263188, 263188, 25}}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelFixture, TheNextSliceWaitsForTheAcknowledgementOfThePrevious) {
    // The hold is confirmed by a round trip before sending, so it is already in place when the
    // first slice reaches the peer.
    peer_.HoldAcks(true);
    ASSERT_TRUE(peer_.RoundTrip());
    // One byte over the limit, so exactly two slices.
    Bytes payload = Pattern(263169, 3);
    ASSERT_EQ(channel_->Send(263169, payload.data(), sender_.get(), nullptr), 1u);
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "in" && e.type == 2; }));
    // A ping sent now is answered after anything the channel would have sent
    // along with the first slice: a second slice would show up before it.
    // (Acknowledgements stay held: the peer decides on holding one only after
    // it has reported the slice, so switching it off here would race.)
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_EQ(PeerIn(2).size(), 1u);
    // The sender hears nothing until the last slice is acknowledged.
    EXPECT_TRUE(sender_->Types().empty());

    peer_.ReleaseAcks();
    ASSERT_TRUE(sender_->WaitFor(NOTIFY_SEND_DONE));
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "payload"; }));
    std::vector<PeerEvent> slices = PeerIn(2);
    ASSERT_EQ(slices.size(), 2u);
    // Slices are numbered from 0; the second one goes out only after the release.
    EXPECT_EQ(slices[1].slice, 1);
}

TEST_F(ChannelFixture, SendsWithoutAPayloadAreRefusedAndQueueNothing) {
    uint8_t byte = 1;
    // A zero length and a null data pointer both get 5 straight from Send, and neither queues a
    // message or a notification.
    EXPECT_EQ(channel_->Send(0, &byte, sender_.get(), nullptr), 5u);
    EXPECT_EQ(channel_->Send(4, nullptr, sender_.get(), nullptr), 5u);
    EXPECT_TRUE(log_.Has(3, "illegal param size 0"));
    // The round trip shows that nothing was sent before it, rather than nothing yet.
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_TRUE(PeerIn(3).empty());
    EXPECT_TRUE(sender_->Types().empty());
}

TEST_F(ChannelFixture, ASynchronousSendReturnsOnceThePeerAcknowledged) {
    // Acknowledgements are held so the synchronous send can be watched while it blocks.
    peer_.HoldAcks(true);
    ASSERT_TRUE(peer_.RoundTrip());
    Bytes payload = Pattern(300000, 9);
    std::atomic<uint32_t> result{99};
    // A null notify makes Send synchronous: it blocks its caller until the outcome is known, so it
    // runs on a thread of its own.
    std::thread sender([&] {
        result.store(channel_->Send(static_cast<uint32_t>(payload.size()), payload.data(), nullptr,
                                    nullptr));
    });
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "in" && e.type == 2; }));
    // While blocked, the send has one entry in the sync wait map and has not returned, since
    // result still holds 99.
    EXPECT_EQ(Status("m_pSyncHandleMap mask key").size(), 1u);
    EXPECT_EQ(result.load(), 99u);
    peer_.ReleaseAcks();
    sender.join();
    // 0 is the synchronous success result, returned once both slices (300000 > 263168) are
    // acknowledged.
    EXPECT_EQ(result.load(), 0u);
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "payload"; }));
    EXPECT_EQ(PeerIn(2).size(), 2u);
    // The wait entry is gone once the send has returned.
    EXPECT_TRUE(Status("m_pSyncHandleMap mask key").empty());
}

TEST_F(ChannelFixture, ASynchronousSenderStillWaitingWhenTheChannelStopsIsToldItFailed) {
    peer_.HoldAcks(true);
    ASSERT_TRUE(peer_.RoundTrip());
    Bytes payload = Pattern(16, 2);
    std::atomic<uint32_t> result{99};
    std::thread sender([&] { result.store(channel_->Send(16, payload.data(), nullptr, nullptr)); });
    // A 16-byte payload goes whole as type 3; it has reached the peer but its acknowledgement is
    // held.
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "in" && e.type == 3; }));
    // Stopping the channel and waiting for its thread wakes the blocked sender with 15, the same
    // code a failed host send gives.
    channel_->UnInit();
    channel_->WaitThreadExit();
    sender.join();
    EXPECT_EQ(result.load(), 15u);
}

// A receiver that answers every payload from inside its notification, on
// the channel thread, with a send that asks for no notification.
class AnsweringReceiver : public CLIPDR::IChannel::IChannelNotify {
public:
    explicit AnsweringReceiver(CLIPDR::IChannel* channel) : channel_(channel) {}
    uint32_t Notify(ChannnelNotifyData* data) override {
        if (data->type == NOTIFY_RECV_DATA) {
            // A send with a null notify made on the channel thread, which is also the thread that
            // would have to handle its acknowledgement; the test expects it to be queued.
            result.store(channel_->Send(data->size, data->data, nullptr, nullptr));
        }
        // The data of every notification is released, whatever its type.
        channel_->ReleaseNotifyData(data);
        return 0;
    }
    // Stays 99 until a payload has been answered.
    std::atomic<uint32_t> result{99};

private:
    CLIPDR::IChannel* channel_;
};

TEST_F(ChannelFixture, ASendFromTheChannelThreadNeverWaitsForItself) {
    AnsweringReceiver answering(channel_);
    // Replaces receiver_ for this test; answering is unregistered again before it goes out of
    // scope.
    channel_->SetReciveNotify(&answering, nullptr);
    Bytes payload = Words({3, 4}, {1, 2, 3, 4});
    peer_.SendPayloadBytes(payload);
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "payload"; }));
    // 1 means the send was queued instead of waited on, so the notification could return and the
    // echo reach the peer.
    EXPECT_EQ(answering.result.load(), 1u);
    PeerEvent echoed = peer_.Matching([](const PeerEvent& e) { return e.ev == "payload"; })[0];
    EXPECT_EQ(echoed.fnv, Fnv1a(payload.data(), payload.size()));
    // answering lives on this stack frame, so it must be unregistered before the test returns and
    // destroys it.
    channel_->SetReciveNotify(nullptr, nullptr);
}

struct HostFailureCase {
    const char* name;
    size_t size;
};

class ChannelHostFailure : public ChannelFixture,
                           public ::testing::WithParamInterface<HostFailureCase> {};

TEST_P(ChannelHostFailure, AFailedHostSendIsReportedToTheSenderWithCode15) {
    // With host sends off, the listener's sendDvcData records each message but returns false.
    peer_.SetHostSends(false);
    Bytes payload = Pattern(GetParam().size, 1);
    int userData = 0;
    // The queued send still returns 1; the failure arrives later as a notification.
    ASSERT_EQ(channel_->Send(static_cast<uint32_t>(payload.size()), payload.data(), sender_.get(),
                             &userData),
              1u);
    ASSERT_TRUE(sender_->WaitFor(NOTIFY_SEND_FAILED));
    // 15 is the failure result for both the whole (100 bytes) and the sliced (263169 bytes)
    // payload.
    EXPECT_EQ(sender_->Of(NOTIFY_SEND_FAILED)[0].result, 15u);
    EXPECT_EQ(sender_->Of(NOTIFY_SEND_FAILED)[0].userPtr, &userData);
    EXPECT_TRUE(log_.Has(3, "send data failed"));
    // A failed send leaves neither slice data nor a pending notification behind.
    EXPECT_TRUE(Status("m_pSendSliceDataMap mask key").empty());
    EXPECT_TRUE(Status("m_pAsyncNotifyMap mask key").empty());
    // A synchronous send gets the same result.
    EXPECT_EQ(
        channel_->Send(static_cast<uint32_t>(payload.size()), payload.data(), nullptr, nullptr),
        15u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChannelHostFailure,
                         ::testing::Values(HostFailureCase{"Whole", 100},
                                           HostFailureCase{"Sliced", 263169}),
                         [](const ::testing::TestParamInfo<HostFailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ChannelFixture, AWithdrawnSenderHearsNothingMore) {
    peer_.HoldAcks(true);
    ASSERT_TRUE(peer_.RoundTrip());
    Bytes payload = Pattern(10, 1);
    int first = 1;
    int second = 2;
    // Two whole 10-byte sends; both reach the peer but stay unacknowledged.
    ASSERT_EQ(channel_->Send(10, payload.data(), sender_.get(), &first), 1u);
    ASSERT_EQ(channel_->Send(10, payload.data(), sender_.get(), &second), 1u);
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "in" && e.type == 3; }, 2));
    // Withdrawing returns the user pointers of the sender's pending sends, in the order they were
    // sent.
    std::vector<void*> withdrawn = channel_->WithdrawSendNotify(sender_.get());
    EXPECT_EQ(withdrawn, (std::vector<void*>{&first, &second}));
    peer_.ReleaseAcks();
    // Holding is switched off after the release so the round trip's own acknowledgement is not
    // held.
    peer_.HoldAcks(false);
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_TRUE(sender_->Types().empty());
    // The late acknowledgements find no owner for their mask and are logged as an error instead of
    // notifying anyone.
    EXPECT_TRUE(log_.Has(3, "not find mask in sync or async map maybe error"));
}

// ---- Pings -------------------------------------------------------------

TEST_F(ChannelFixture, PingsAreAcknowledgedByteForByte) {
    // The clocks include 0 and values with the high bit set; the last ping also carries a
    // five-byte body.
    struct {
        uint32_t clock;
        Bytes body;
    } pings[] = {{0, {}}, {1, {}}, {0xDEADBEEF, {}}, {0x12345678, {9, 8, 7, 6, 5}}};
    for (const auto& ping : pings) {
        peer_.Ping(ping.clock, ping.body);
        // The expected reply is 20 bytes: type 1, the clock as mask, length 8, ack type 0 and the
        // clock again; a ping body is not echoed.
        std::string expected = Hex(Words({1, ping.clock, 8, 0, ping.clock}));
        ASSERT_TRUE(peer_.WaitFor([&](const PeerEvent& e) {
            // Replies are matched by mask, since by the later pings several are in the log.
            return e.ev == "in" && e.type == 1 && e.mask == ping.clock;
        })) << ping.clock;
        EXPECT_EQ(peer_
                      .Matching([&](const PeerEvent& e) {
                          return e.ev == "in" && e.type == 1 && e.mask == ping.clock;
                      })[0]
                      .hex,
                  expected);
    }
    // Pings are answered inside the channel and never delivered to the receiver.
    EXPECT_TRUE(receiver_->Of(NOTIFY_RECV_DATA).empty());
}

TEST_F(ChannelFixture, TheAcknowledgementOfAPingGivesHalfTheRoundTrip) {
    // An acknowledgement of a ping the channel sent at sentAt; backdating by 40 ms makes the
    // measured round trip at least 40 ms.
    uint32_t sentAt = GetTickMs() - 40;
    peer_.SendRaw(Words({1, sentAt, 8, 0, sentAt}));
    ASSERT_TRUE(peer_.RoundTrip());
    std::vector<std::string> lines = Status("m_dDelay:");
    ASSERT_EQ(lines.size(), 1u);
    double delay = -1;
    // The value is parsed from where "m_dDelay:" starts in the status line.
    ASSERT_EQ(sscanf(lines[0].c_str() + lines[0].find("m_dDelay:"), "m_dDelay:%lf", &delay), 1);
    // Half of 40 ms, plus half of however long the message took on its way.
    EXPECT_GE(delay, 20.0);
    EXPECT_LT(delay, 20.0 + kWaitMs);
}

// ---- Receiving ---------------------------------------------------------

TEST_F(ChannelFixture, UserDataIsAcknowledgedBeforeItIsDelivered) {
    Bytes payload = Words({3, 4}, {0xAA, 0xBB, 0xCC, 0xDD});
    peer_.SendPayloadBytes(payload);
    ASSERT_TRUE(receiver_->WaitFor(NOTIFY_RECV_DATA));
    RecordingNotify::Entry got = receiver_->Of(NOTIFY_RECV_DATA)[0];
    EXPECT_EQ(got.data, payload);
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "in" && e.type == 1; }));
    PeerEvent ack = PeerIn(1)[0];
    // The acknowledgement repeats the payload's mask and carries ack type 3, the type of the
    // message it answers.
    EXPECT_EQ(
        ack.hex,
        Hex(Words({1, static_cast<uint32_t>(ack.mask), 8, 3, static_cast<uint32_t>(ack.mask)})));
    // The acknowledgement was the host's last message when it was delivered.
    std::vector<Bytes> sent = peer_.HostSent();
    // hostSentBefore was sampled inside the notification, so sent[hostSentBefore-1] is the last
    // message the host sent before the delivery.
    ASSERT_GE(got.hostSentBefore, 1u);
    EXPECT_EQ(Hex(sent[got.hostSentBefore - 1]), ack.hex);
}

TEST_F(ChannelFixture, SlicedPayloadsAreReassembledAndEverySliceAcknowledged) {
    struct {
        size_t size;
        uint32_t seed;
        size_t slices;
    } cases[] = {{263169, 5, 2}, {600000, 6, 3}, {263168 * 2, 8, 2}};
    size_t expectedPayloads = 0;
    size_t expectedAcks = 0;
    for (const auto& c : cases) {
        peer_.SendPayload(c.size, c.seed);
        ++expectedPayloads;
        expectedAcks += c.slices;
        // Counts are cumulative because the receiver keeps the entries of earlier payloads.
        ASSERT_TRUE(receiver_->WaitFor(NOTIFY_RECV_DATA, expectedPayloads));
        Bytes expected = Pattern(c.size, c.seed);
        EXPECT_EQ(receiver_->Of(NOTIFY_RECV_DATA).back().data, expected) << c.size;
        // "send_done" means the peer has its last acknowledgement, so the count is final for this
        // payload.
        ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "send_done"; },
                                  expectedPayloads));
        EXPECT_EQ(DataAcks(), expectedAcks);
    }
    // Every completed reassembly is removed.
    EXPECT_TRUE(Status("m_pRecvSliceDataMap mask key").empty());
}

// Input the channel must drop: never acknowledged, never delivered, logged
// as an error.
struct MalformedCase {
    const char* name;
    Bytes message;
};

class ChannelMalformed : public ChannelFixture,
                         public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(ChannelMalformed, IsDroppedWithoutAcknowledgementAndLogged) {
    // A first round trip lets errors from setting up land before the baseline count is taken.
    ASSERT_TRUE(peer_.RoundTrip());
    size_t errorsBefore = log_.ErrorCount();
    peer_.SendRaw(GetParam().message);
    ASSERT_TRUE(peer_.RoundTrip());
    // DataAcks counts from the start of the test, so 0 means the bad input got no acknowledgement.
    EXPECT_EQ(DataAcks(), 0u);
    EXPECT_GT(log_.ErrorCount(), errorsBefore);
    EXPECT_TRUE(receiver_->Of(NOTIFY_RECV_DATA).empty());
    EXPECT_TRUE(Status("m_pRecvSliceDataMap mask key").empty());
    // The channel goes on working.
    peer_.SendPayloadBytes(Words({3, 0}));
    ASSERT_TRUE(receiver_->WaitFor(NOTIFY_RECV_DATA));
}

// Each message breaks one framing rule: 11 bytes are short of a whole message's 12-byte head; a
// size of 100 exceeds a 50-byte body; a slice of three words lacks its 20-byte head; a part length
// of 50 exceeds a 10-byte body; type 7 is unknown; an acknowledgement of length 4 lacks its ack
// mask.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ChannelMalformed,
    ::testing::Values(MalformedCase{"ElevenBytes", Bytes{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
                      MalformedCase{"EmptyMessage", Bytes{}},
                      MalformedCase{"SizeBeyondTheBody", Words({3, 1, 100}, Bytes(50, 0x11))},
                      MalformedCase{"SliceWithoutItsHead", Words({2, 1, 4}, Bytes(4, 0))},
                      MalformedCase{"SliceLongerThanItsBody",
                                    Words({2, 1, 18, 100, 50}, Bytes(10, 0))},
                      MalformedCase{"UnknownType", Words({7, 1, 0})},
                      MalformedCase{"ShortAcknowledgement", Words({1, 1, 4, 3})}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(ChannelFixture, SlicesPastTheAnnouncedLengthAreDiscardedAndTheMaskStartsAfresh) {
    // Two 6-byte slices of mask 77 announcing a 10-byte whole: together 12 > 10, so the reassembly
    // is dropped with the logged "12 10".
    peer_.SendRaw(Words({2, 77, 14, 10, 6}, Bytes(6, 0x11)));
    peer_.SendRaw(Words({2, 77, 14, 10, 6}, Bytes(6, 0x22)));
    ASSERT_TRUE(log_.WaitFor(3, "data size unexpect 12 10"));
    // The same mask now starts a new 4-byte payload in one slice, delivered alone; all three
    // slices were acknowledged.
    peer_.SendRaw(Words({2, 77, 12, 4, 4}, Bytes{1, 2, 3, 4}));
    ASSERT_TRUE(receiver_->WaitFor(NOTIFY_RECV_DATA));
    EXPECT_EQ(receiver_->Of(NOTIFY_RECV_DATA).size(), 1u);
    EXPECT_EQ(receiver_->Of(NOTIFY_RECV_DATA)[0].data, (Bytes{1, 2, 3, 4}));
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_EQ(DataAcks(), 3u);
}

TEST_F(ChannelFixture, OnlyABoundedNumberOfReassembliesIsOpenAtOnce) {
    for (uint32_t mask = 1; mask <= kMaxOpenReassemblies; ++mask) {
        // Each mask opens a reassembly holding the first 10 of 20 announced bytes.
        peer_.SendRaw(Words({2, mask, 18, 20, 10}, Bytes(10, static_cast<uint8_t>(mask))));
    }
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_EQ(DataAcks(), kMaxOpenReassemblies);
    EXPECT_EQ(Status("m_pRecvSliceDataMap mask key").size(), kMaxOpenReassemblies);

    // One more is refused, but its sender is answered slice by slice so that
    // its send ends; its second slice does not start a reassembly of a tail.
    uint32_t extra = kMaxOpenReassemblies + 1;
    // The refused slice is still acknowledged so the remote sender's stop-and-wait can go on.
    peer_.SendRaw(Words({2, extra, 18, 20, 10}, Bytes(10, 0)));
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_EQ(DataAcks(), kMaxOpenReassemblies + 1);
    EXPECT_TRUE(log_.Has(3, "reassemblies open already"));

    // Completing one frees its place.
    peer_.SendRaw(Words({2, 1, 18, 20, 10}, Bytes(10, 1)));
    ASSERT_TRUE(receiver_->WaitFor(NOTIFY_RECV_DATA));
    EXPECT_EQ(receiver_->Of(NOTIFY_RECV_DATA)[0].data, Bytes(20, 1));
    // Three more acknowledgements than the open slices: the extra first slice, mask 1's second and
    // this one, which opens no reassembly, leaving one place fewer in use.
    peer_.SendRaw(Words({2, extra, 18, 20, 10}, Bytes(10, 0)));
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_EQ(DataAcks(), kMaxOpenReassemblies + 3);
    EXPECT_EQ(Status("m_pRecvSliceDataMap mask key").size(), kMaxOpenReassemblies - 1);

    // The refused payload is over: the mask starts afresh.
    peer_.SendRaw(Words({2, extra, 18, 20, 10}, Bytes(10, 9)));
    peer_.SendRaw(Words({2, extra, 18, 20, 10}, Bytes(10, 9)));
    ASSERT_TRUE(receiver_->WaitFor(NOTIFY_RECV_DATA, 2));
    EXPECT_EQ(receiver_->Of(NOTIFY_RECV_DATA)[1].data, Bytes(20, 9));
}

TEST_F(ChannelFixture, APayloadOverTheCapIsAnsweredButNeverHeld) {
    struct Case {
        const char* name;
        uint32_t allSize;
        uint32_t mask;
    };
    // Announced totals over the cap, up to the largest 32-bit value.
    const Case cases[] = {
        {"one byte over the cap", kMaxReassemblySize + 1, 31},
        {"four GiB announced", 0xFFFFFFFF, 32},
    };
    for (const Case& c : cases) {
        const size_t acks = DataAcks();
        const size_t errors = log_.ErrorCount();
        // Two 4-byte slices announcing allSize; both are acknowledged, but only the first is
        // logged.
        peer_.SendRaw(Words({2, c.mask, 12, c.allSize, 4}, Bytes(4, 0)));
        peer_.SendRaw(Words({2, c.mask, 12, c.allSize, 4}, Bytes(4, 0)));
        ASSERT_TRUE(peer_.RoundTrip()) << c.name;
        EXPECT_EQ(DataAcks(), acks + 2) << c.name;
        // One refusal, not one per slice.
        EXPECT_EQ(log_.ErrorCount(), errors + 1) << c.name;
        EXPECT_TRUE(log_.Has(3, "above the cap")) << c.name;
        EXPECT_TRUE(Status("m_pRecvSliceDataMap mask key").empty()) << c.name;
        EXPECT_TRUE(receiver_->Of(NOTIFY_RECV_DATA).empty()) << c.name;
    }
    // The channel goes on working.
    peer_.SendPayloadBytes(Words({3, 0}));
    ASSERT_TRUE(receiver_->WaitFor(NOTIFY_RECV_DATA));
}

TEST_F(ChannelFixture, WithoutAReceiverAPayloadIsReleasedAfterAnError) {
    // With no receiver the payload is still acknowledged, then logged and released without
    // delivery.
    channel_->SetReciveNotify(nullptr, nullptr);
    peer_.SendPayloadBytes(Words({3, 0}));
    ASSERT_TRUE(log_.WaitFor(3, "no recive notify process"));
    // Acknowledged all the same.
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_EQ(DataAcks(), 1u);
    // receiver_ may hold only the notification it got when registered in SetUp.
    EXPECT_TRUE(receiver_->Types().size() <= 1);
}

// ---- Connection state and the receiver ---------------------------------

TEST_F(ChannelFixture, TheReceiverLearnsTheConnectionStateAtOnceAndOnEveryChange) {
    // Registered while disconnected in SetUp.
    EXPECT_EQ(receiver_->Types(), std::vector<uint32_t>{NOTIFY_DISCONNECT});
    // Connect returns 0 and tells the current receiver.
    ASSERT_EQ(channel_->Connect(), 0u);
    ASSERT_TRUE(receiver_->WaitFor(NOTIFY_CONNECT));
    RecordingNotify late(channel_);
    int userPtr = 0;
    // A receiver registered while connected gets NOTIFY_CONNECT at once, with the user pointer
    // given here.
    channel_->SetReciveNotify(&late, &userPtr);
    ASSERT_EQ(late.Types(), std::vector<uint32_t>{NOTIFY_CONNECT});
    EXPECT_EQ(late.Of(NOTIFY_CONNECT)[0].userPtr, &userPtr);
    ASSERT_EQ(channel_->Disconnect(), 0u);
    ASSERT_TRUE(late.WaitFor(NOTIFY_DISCONNECT));
    // The earlier receiver was replaced and hears nothing more.
    EXPECT_EQ(receiver_->Types(), (std::vector<uint32_t>{NOTIFY_DISCONNECT, NOTIFY_CONNECT}));
    // The state gates nothing: payloads still arrive.
    peer_.SendPayloadBytes(Words({3, 0}));
    ASSERT_TRUE(late.WaitFor(NOTIFY_RECV_DATA));
    EXPECT_EQ(late.Of(NOTIFY_RECV_DATA)[0].userPtr, &userPtr);
    // late is a local, so it is unregistered before it is destroyed.
    channel_->SetReciveNotify(nullptr, nullptr);
}

TEST(Channel, InitReports17WhenItsThreadCannotStart) {
    SorrelLogCapture log;
    // Thread creation goes through a replaceable global hook; it is made to fail with EAGAIN and
    // restored right after Init so later channels can start theirs.
    SorrelThreadCreate saved = g_sorrel_thread_create.load();
    g_sorrel_thread_create.store(
        [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    CLIPDR::CChannelDvcClient channel;
    // 17 is what Init returns when its thread cannot start, after it has uninitialised itself.
    EXPECT_EQ(channel.Init(), 17u);
    g_sorrel_thread_create.store(saved);
    EXPECT_TRUE(log.Has(3, "start inner thread failed"));
    EXPECT_TRUE(log.Has(3, "init failed 17 now uninit"));
}

TEST(Channel, WithoutAListenerTheClientChannelCannotSend) {
    SorrelLogCapture log;
    // With no listener installed, the channel has no host to send through.
    g_sorrel_listener.store(nullptr);
    CLIPDR::CChannelDvcClient channel;
    ASSERT_EQ(channel.Init(), 0u);
    RecordingNotify sender(&channel);
    uint8_t byte = 0;
    // The send is still queued (1); it fails later on the channel thread with 15.
    ASSERT_EQ(channel.Send(1, &byte, &sender, nullptr), 1u);
    ASSERT_TRUE(sender.WaitFor(NOTIFY_SEND_FAILED));
    EXPECT_EQ(sender.Of(NOTIFY_SEND_FAILED)[0].result, 15u);
    EXPECT_TRUE(log.Has(3, "get clip instance failed"));
    // No PeerHost owns this channel, so the test stops its thread itself.
    channel.UnInit();
    channel.WaitThreadExit();
}

}  // namespace
