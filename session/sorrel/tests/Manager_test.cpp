// The manager between the channel and the operation, against the clipboard
// test peer: records sent with their user data, outcomes, and received
// records routed to the operation or released.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClipboardPeer.h"
#include "ClipdrManager.h"
#include "SorrelTestUtil.h"

using namespace sorreltest;

namespace {

// An operation that records each record it is handed and gives it back.
class RecordingOperation : public CLIPDR::IProcessOperation {
public:
    // Keeps a pointer to the fixture's sender_ pointer, which is still null at construction and is
    // filled in by GetSendOperation in SetUp; it is read at call time.
    explicit RecordingOperation(CLIPDR::ISendOperation** sender) : sender_(sender) {}
    // Copies the whole record, then hands it back to the sender to release, and returns 0.
    uint32_t ProcessOperation(CLIPDR::Message* record, void* userPtr) override {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // 8 covers the two 32-bit header words (type and body size); for example, Record(3,
            // 12) copies 20 bytes.
            records_.emplace_back(bytes, bytes + 8 + record->size);
            userPtrs_.push_back(userPtr);
        }
        (*sender_)->ReleaseMessageOperation(record);
        return 0;
    }
    std::vector<Bytes> Records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<void*> UserPtrs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return userPtrs_;
    }

private:
    CLIPDR::ISendOperation** sender_;
    std::mutex mutex_;
    std::vector<Bytes> records_;
    std::vector<void*> userPtrs_;
};

class ManagerFixture : public ::testing::Test {
protected:
    // The peer is attached only after the operation and its user pointer are registered, so
    // records in the tests find the registration in place.
    void SetUp() override {
        ASSERT_TRUE(host_.Start());
        ASSERT_EQ(manager_.Init(&host_.channel), 0u);
        ASSERT_EQ(manager_.GetSendOperation(&sender_), 0u);
        ASSERT_EQ(sender_->SetProcessOperation(&operation_, &operationUserPtr_), 0u);
        host_.Attach();
    }
    void TearDown() override {
        // UnInit comes before WaitThreadExit, which joins the manager's thread.
        manager_.UnInit();
        manager_.WaitThreadExit();
    }

    size_t PendingSends() {
        // One status line per send still awaiting its acknowledgement; the UnInit test expects 2
        // after two held sends.
        return StatusLines(log_, host_.channel, "m_pAsyncNotifyMap mask key").size();
    }

    SorrelLogCapture log_;
    PeerHost host_;
    ClipboardPeer& peer_ = host_.peer;
    CLIPDR::CClipdrManagerClient manager_;
    CLIPDR::ISendOperation* sender_ = nullptr;
    RecordingOperation operation_{&sender_};
    int operationUserPtr_ = 0;
};

// Builds a record: type and body-size words followed by bodySize fill bytes. Record(3, 100) is 108
// bytes.
Bytes Record(uint32_t type, uint32_t bodySize, uint8_t fill = 0x5A) {
    return Words({type, bodySize}, Bytes(bodySize, fill));
}

TEST_F(ManagerFixture, ARecordGoesAsOnePayloadAndItsUserDataIsFreedOnTheAcknowledgement) {
    Bytes record = Record(3, 100);
    // The test expects 1 for an accepted send.
    EXPECT_EQ(sender_->SendOperation(reinterpret_cast<CLIPDR::Message*>(record.data())), 1u);
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "payload"; }));
    PeerEvent payload = peer_.Matching([](const PeerEvent& e) { return e.ev == "payload"; })[0];
    // 108 = 8 header bytes + 100 body bytes; the hash checks that the content is unchanged.
    EXPECT_EQ(payload.size, 108);
    EXPECT_EQ(payload.fnv, Fnv1a(record.data(), record.size()));
    // The acknowledgement reached the channel and the manager's loop: no
    // registration is left, and the user data was freed (the leak checker
    // would say otherwise).
    ASSERT_TRUE(peer_.RoundTrip());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return PendingSends() == 0; }, kWaitMs));
    EXPECT_FALSE(log_.Has(3, "send message failed"));
}

TEST_F(ManagerFixture, ALargeRecordIsSlicedAndFreedWhenTheLastSliceIsAcknowledged) {
    // The body is sized so that the whole record is 600000 bytes; the peer sees it arrive as three
    // type-2 messages.
    Bytes record = Record(5, 600000 - 8, 0x33);
    EXPECT_EQ(sender_->SendOperation(reinterpret_cast<CLIPDR::Message*>(record.data())), 1u);
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "payload"; }));
    EXPECT_EQ(peer_.Matching([](const PeerEvent& e) { return e.ev == "in" && e.type == 2; }).size(),
              3u);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return PendingSends() == 0; }, kWaitMs));
}

TEST_F(ManagerFixture, AFailedSendIsLoggedWithTheRecordType) {
    // With host sends failing, SendOperation still returns 1, and the failure appears later in a
    // log line that names record type 3.
    peer_.SetHostSends(false);
    Bytes record = Record(3, 100);
    EXPECT_EQ(sender_->SendOperation(reinterpret_cast<CLIPDR::Message*>(record.data())), 1u);
    ASSERT_TRUE(log_.WaitFor(3, "send message failed 3 3"));
}

TEST_F(ManagerFixture, SendsThatCannotGoAreRefusedAtOnce) {
    // A null record is refused with 5 and logged.
    EXPECT_EQ(sender_->SendOperation(nullptr), 5u);
    EXPECT_TRUE(log_.Has(3, "null pointer"));
    // This manager is never Init'ed. GetSendOperation still succeeds, but a send through it is
    // refused with 19.
    CLIPDR::CClipdrManagerClient unattached;
    CLIPDR::ISendOperation* unattachedSender = nullptr;
    ASSERT_EQ(unattached.GetSendOperation(&unattachedSender), 0u);
    Bytes record = Record(3, 4);
    EXPECT_EQ(unattachedSender->SendOperation(reinterpret_cast<CLIPDR::Message*>(record.data())),
              19u);
    EXPECT_TRUE(log_.Has(3, "not set channel for manager"));
    EXPECT_EQ(sender_->ReleaseMessageOperation(nullptr), 5u);
    // A null release and a null out pointer are also refused with 5.
    EXPECT_EQ(manager_.GetSendOperation(nullptr), 5u);
}

// Received payloads: which reach the operation, and which are released
// (with an error line when malformed).
struct ReceiveCase {
    const char* name;
    Bytes payload;
    bool reachesOperation;
    bool logsError;
};

class ManagerReceive : public ManagerFixture, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ManagerReceive, RoutesOrReleasesEachPayload) {
    const ReceiveCase& c = GetParam();
    size_t errorsBefore = log_.ErrorCount();
    // The marker follows on the same path. Records are handled in order, so once the marker is
    // recorded the first payload has been dealt with.
    peer_.SendPayloadBytes(c.payload);
    // A record of type 3 after it shows that the first has been dealt with.
    Bytes marker = Record(3, 2, 0xEE);
    peer_.SendPayloadBytes(marker);
    // Either the payload and the marker reach the operation, or only the marker does.
    size_t expected = c.reachesOperation ? 2 : 1;
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return operation_.Records().size() >= expected; }, kWaitMs));
    std::vector<Bytes> records = operation_.Records();
    ASSERT_EQ(records.size(), expected);
    if (c.reachesOperation) {
        EXPECT_EQ(records[0], c.payload);
    }
    EXPECT_EQ(records.back(), marker);
    // Each record arrives with the user pointer registered in SetUp.
    EXPECT_EQ(operation_.UserPtrs().back(), &operationUserPtr_);
    // Only malformed payloads add an error line; records of types 0 and 1 are dropped quietly.
    EXPECT_EQ(log_.ErrorCount() > errorsBefore, c.logsError);
}

// SixBytes is shorter than the 8-byte header. BodyShorterThanItsSize declares 10 bytes but carries
// 9. SizeNearFourGiB declares 0xFFFFFFF9, and adding the 8 header bytes in 32 bits wraps to 1; the
// record is still released with an error.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ManagerReceive,
    ::testing::Values(
        ReceiveCase{"ManagerRecordType0", Record(0, 4), false, false},
        ReceiveCase{"ManagerRecordType1", Record(1, 0), false, false},
        ReceiveCase{"FormatList", Record(3, 12), true, false},
        ReceiveCase{"EmptyBody", Record(9, 0), true, false},
        ReceiveCase{"SixBytes", Bytes{3, 0, 0, 0, 0, 0}, false, true},
        ReceiveCase{"BodyShorterThanItsSize", Words({3, 10}, Bytes(9, 1)), false, true},
        ReceiveCase{"SizeNearFourGiB", Words({4, 0xFFFFFFF9}, Bytes(4, 1)), false, true}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerFixture, TheOperationRegistrationIsKeptWhenANullOneIsOffered) {
    // A null registration is refused with 5, and the earlier operation and user pointer stay in
    // use.
    EXPECT_EQ(sender_->SetProcessOperation(nullptr, nullptr), 5u);
    Bytes record = Record(4, 12);
    peer_.SendPayloadBytes(record);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return operation_.Records().size() == 1; }, kWaitMs));
    EXPECT_EQ(operation_.UserPtrs()[0], &operationUserPtr_);
}

// With no operation registered, a received record is released and an error is logged.
TEST(Manager, WithoutAnOperationARecordIsReleasedWithAnError) {
    SorrelLogCapture log;
    PeerHost host;
    ASSERT_TRUE(host.Start());
    CLIPDR::CClipdrManagerClient manager;
    ASSERT_EQ(manager.Init(&host.channel), 0u);
    host.Attach();
    host.peer.SendPayloadBytes(Record(3, 4));
    EXPECT_TRUE(log.WaitFor(3, "HandleRecvData: ASSERT m_pProcessOperation failed"));
    manager.UnInit();
    manager.WaitThreadExit();
}

TEST_F(ManagerFixture, AfterUnInitNothingReachesTheManagerAndPendingUserDataIsFreed) {
    // The round trip makes sure the hold is in effect before anything is sent.
    peer_.HoldAcks(true);
    ASSERT_TRUE(peer_.RoundTrip());
    Bytes record = Record(3, 20);
    ASSERT_EQ(sender_->SendOperation(reinterpret_cast<CLIPDR::Message*>(record.data())), 1u);
    ASSERT_EQ(sender_->SendOperation(reinterpret_cast<CLIPDR::Message*>(record.data())), 1u);
    // Both sends are waited for at the peer, so both are registered as pending (2) before UnInit.
    ASSERT_TRUE(peer_.WaitFor([](const PeerEvent& e) { return e.ev == "in" && e.type == 3; }, 2));
    EXPECT_EQ(PendingSends(), 2u);

    manager_.UnInit();
    // UnInit empties the pending map at once, freeing the user data of both sends without their
    // acknowledgements.
    EXPECT_EQ(PendingSends(), 0u);
    // Late acknowledgements and new payloads find nobody to tell.
    peer_.ReleaseAcks();
    peer_.HoldAcks(false);
    peer_.SendPayloadBytes(Record(3, 4));
    // The released acknowledgements and the new payload are each logged as finding no receiver,
    // and the operation gets nothing.
    ASSERT_TRUE(log_.WaitFor(3, "no recive notify process"));
    EXPECT_TRUE(log_.Has(3, "not find mask in sync or async map maybe error"));
    EXPECT_TRUE(operation_.Records().empty());
}

TEST(Manager, InitRefusesANullChannelAndReports17WhenItsThreadCannotStart) {
    SorrelLogCapture log;
    CLIPDR::CClipdrManagerClient manager;
    // A null channel is refused with 5.
    EXPECT_EQ(manager.Init(nullptr), 5u);
    EXPECT_TRUE(log.Has(3, "pchannel is null"));

    CLIPDR::CChannelDvcClient channel;
    SorrelThreadCreate saved = g_sorrel_thread_create.load();
    g_sorrel_thread_create.store(
        [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    // When the manager's thread cannot start, Init returns 17 and undoes itself, as the log line
    // shows.
    EXPECT_EQ(manager.Init(&channel), 17u);
    g_sorrel_thread_create.store(saved);
    EXPECT_TRUE(log.Has(3, "init failed 17 now uninit"));
    EXPECT_EQ(manager.ReservedOperation(), 2u);
}

}  // namespace
