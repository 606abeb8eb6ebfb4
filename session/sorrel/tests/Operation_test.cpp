// The operation engine: records routed by type, errors and notices, its
// life cycle, and data requests answered at once, late, never, or not as a
// data response, matched to their requesters by key.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "OperationTestUtil.h"

using namespace sorreltest;

namespace {

using CLIPDR::FormatEtcRequest;
using CLIPDR::FormatRequestResult;

FormatEtcRequest Descriptor(uint32_t serial, uint32_t formatId) {
    FormatEtcRequest request;
    // Zeroes every field first, so only the serial and the format id are set.
    memset(&request, 0, sizeof(request));
    request.uProviderClipSerialNum = serial;
    request.uProviderFormatId = formatId;
    return request;
}

// One FormatRequest on a thread of its own, so that the test can act while
// it waits.
class RequestThread {
public:
    // descriptor_ is declared before thread_ and so is initialised before the thread starts using
    // it. The destructor joins, so the engine must outlive this object.
    RequestThread(CLIPDR::CClipdrOperation& engine, uint32_t serial, uint32_t formatId)
        : descriptor_(Descriptor(serial, formatId)) {
        thread_ = std::thread([this, &engine] {
            code_ = engine.FormatRequest(&descriptor_, &result_);
            // done_ is written after code_, and its atomic store makes code_ and result_ visible
            // to a thread that sees done_ true.
            done_ = true;
        });
    }
    ~RequestThread() { thread_.join(); }
    bool WaitDone() {
        return testsupport::WaitUntil([this] { return done_.load(); }, kWaitMs);
    }
    uint32_t Code() const { return code_; }
    // Takes ownership of the result, so call it once; the data buffer inside is freed separately
    // with delete[].
    std::unique_ptr<FormatRequestResult> Result() {
        return std::unique_ptr<FormatRequestResult>(result_);
    }

private:
    FormatEtcRequest descriptor_;
    FormatRequestResult* result_ = nullptr;
    // Stays 999 until FormatRequest returns.
    uint32_t code_ = 999;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// An engine whose request waits in steps of stepNs, sent to a peer that
// holds its answers; the request is on its way when this returns.
class HeldRequest : public EngineFixture {
protected:
    // Starts a mode-2 engine with the given step length and count, holds the peer's answers, and
    // returns once the peer has seen the type-4 request, with key_ read from it.
    std::unique_ptr<RequestThread> Start(uint64_t stepNs, uint32_t steps) {
        StartEngine(2);
        engine_.SetResponseWait(stepNs, steps);
        if (!peer_.AnswerWith("hold")) {
            ADD_FAILURE() << "the peer did not take the answer mode";
        }
        auto request = std::make_unique<RequestThread>(engine_, 3, 13);
        if (!peer_.WaitForOp(4)) {
            ADD_FAILURE() << "no request reached the peer";
        }
        key_ = static_cast<uint32_t>(peer_.Ops(4).at(0).key);
        return request;
    }
    uint32_t key_ = 0;
};

// Answers to one data request, as the peer gives them.
struct AnswerCase {
    const char* name;
    std::string mode;
    Bytes data;
    uint32_t errClass;
    uint32_t errCode;
    // FormatRequest's return code, which the result's status does not always match.
    uint32_t code;  // FormatRequest's result
    bool hasResult;
    uint32_t resultStatus;
};

class Answer : public EngineFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answer, EndsTheRequestWithItsClass) {
    const AnswerCase& c = GetParam();
    // The answer mode must be set before the request goes out, because FormatRequest blocks until
    // the request ends.
    StartEngine(2);
    ASSERT_TRUE(peer_.AnswerWith(c.mode, c.data, c.errClass, c.errCode));
    FormatEtcRequest descriptor = Descriptor(0x51, 49382);
    FormatRequestResult* raw = nullptr;
    // From the table: data gives 0 with status 0. Classes 0, 1 and 3 give 34, 8 and 33 with status
    // 4, while class 2 gives 8 and carries its error code 9 into the status. An answer without its
    // fields gives 12 and no result.
    EXPECT_EQ(engine_.FormatRequest(&descriptor, &raw), c.code);
    std::unique_ptr<FormatRequestResult> result(raw);
    ASSERT_EQ(result != nullptr, c.hasResult);
    if (result != nullptr) {
        EXPECT_EQ(result->status, c.resultStatus);
        if (c.code == 0) {
            ASSERT_EQ(result->size, c.data.size());
            EXPECT_EQ(Bytes(result->data, result->data + result->size), c.data);
        } else {
            // Failed requests return a result with no data.
            EXPECT_EQ(result->size, 0u);
            EXPECT_EQ(result->data, nullptr);
        }
        delete[] result->data;
    }
    ASSERT_TRUE(peer_.WaitForOp(4));
    PeerEvent request = peer_.Ops(4).at(0);
    // The request record the peer saw is 12 bytes and carries the descriptor's serial and format.
    EXPECT_EQ(request.size, 12);
    EXPECT_EQ(request.serial, 0x51);
    EXPECT_EQ(request.format, 49382);
    // Whatever the outcome, the request's entry is gone from the pending table when FormatRequest
    // returns.
    EXPECT_FALSE(engine_.HasRequestInfo(static_cast<uint64_t>(request.key)));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Answer,
    ::testing::Values(AnswerCase{"Data", "data", Pattern(3000, 7), 0, 0, 0, true, 0},
                      AnswerCase{"RefusedClass0", "error", {}, 0, 26, 34, true, 4},
                      AnswerCase{"FileAccessClass1", "error", {}, 1, 3, 8, true, 4},
                      AnswerCase{"RefusedWithCodeClass2", "error", {}, 2, 9, 8, true, 9},
                      AnswerCase{"LimitNoticeClass3", "error", {}, 3, 0, 33, true, 4},
                      AnswerCase{"ResponseWithoutItsFields", "short", {}, 0, 0, 12, false, 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(EngineFixture, ALimitNoticeAnswerIsShownToTheHostBeforeTheRequestEnds) {
    StartEngine(2);
    std::string text = "25.0MB";
    ASSERT_TRUE(peer_.AnswerWith("error", {}, 3, 1, Bytes(text.begin(), text.end())));
    FormatEtcRequest descriptor = Descriptor(1, 13);
    FormatRequestResult* raw = nullptr;
    EXPECT_EQ(engine_.FormatRequest(&descriptor, &raw), 33u);
    std::unique_ptr<FormatRequestResult> result(raw);
    // The notice is checked right after FormatRequest returns, with no waiting, so it must have
    // reached the host first.
    ASSERT_EQ(HostCalls::Get().Notices().size(), 1u);
    EXPECT_EQ(HostCalls::Get().Notices()[0].code, 5u);
    EXPECT_EQ(HostCalls::Get().Notices()[0].hostType, 1u);
    EXPECT_EQ(HostCalls::Get().Notices()[0].text, text);
}

TEST_F(HeldRequest, ALateAnswerIsTakenAfterStepsThatTimedOut) {
    // Steps of 20 ms, with a count far beyond any test run.
    std::unique_ptr<RequestThread> request = Start(20000000, 1000000);
    // The answer is released only after the log reports step 2, so at least one earlier step ended
    // without the answer.
    ASSERT_TRUE(log_.WaitFor(5, "request " + std::to_string(key_) + " step 2 woken "));
    ASSERT_TRUE(peer_.AnswerWith("data", Bytes{1, 2, 3}));
    peer_.ReleaseAnswers();
    ASSERT_TRUE(request->WaitDone());
    EXPECT_EQ(request->Code(), 0u);
    std::unique_ptr<FormatRequestResult> result = request->Result();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Bytes(result->data, result->data + result->size), (Bytes{1, 2, 3}));
    delete[] result->data;
}

TEST_F(EngineFixture, AnAnswerThatNeverComesEndsTheRequestAndALaterOneIsDropped) {
    StartEngine(2);
    // Three steps of 10 ms each; the request gives up after the third.
    engine_.SetResponseWait(10000000, 3);
    ASSERT_TRUE(peer_.AnswerWith("hold"));
    FormatEtcRequest descriptor = Descriptor(2, 13);
    FormatRequestResult* raw = nullptr;
    EXPECT_EQ(engine_.FormatRequest(&descriptor, &raw), 28u);
    EXPECT_EQ(raw, nullptr);
    EXPECT_TRUE(log_.Has(3, "recv request timeout"));
    // One " woken 0" line per step that timed out: 3.
    EXPECT_EQ(log_.Count(5, " woken 0"), 3u);
    ASSERT_TRUE(peer_.AnswerWith("data", Bytes{9}));
    peer_.ReleaseAnswers();
    // The answer that comes after the request ended finds no waiter and is logged at level 2 as
    // dropped.
    ASSERT_TRUE(log_.WaitFor(2, "pResponse timeOut"));
}

TEST_F(HeldRequest, ClearingThePendingTableEndsAWaitAtOnce) {
    // The step is 1 s long. The wait must end well within kWaitMs, so clearing the table has to
    // wake it, with 30 as the result.
    std::unique_ptr<RequestThread> request = Start(1000000000, 1000000);
    EXPECT_TRUE(engine_.HasRequestInfo(key_));
    engine_.ClearRequestInfo();
    ASSERT_TRUE(request->WaitDone());
    EXPECT_EQ(request->Code(), 30u);
    EXPECT_TRUE(log_.Has(2, "find request info respond failed."));
}

TEST_F(EngineFixture, KeysOfConsecutiveRequestsDifferByOneAndAnswersFindTheirRequester) {
    StartEngine(2);
    ASSERT_TRUE(peer_.AnswerWith("hold"));
    RequestThread first(engine_, 3, 13);
    ASSERT_TRUE(peer_.WaitForOp(4, 1));
    RequestThread second(engine_, 3, 8);
    ASSERT_TRUE(peer_.WaitForOp(4, 2));
    std::vector<PeerEvent> requests = peer_.Ops(4);
    // Consecutive requests get keys that differ by one, here the second one's key minus the
    // first's equals 1.
    EXPECT_EQ(requests[1].key, requests[0].key + 1);
    EXPECT_EQ(requests[1].format, 8);
    // The answer for the second request (format 8) goes first.
    peer_.SendPayloadBytes(Words({5, 17, 3, static_cast<uint32_t>(requests[1].key), 8, 1}, {0xB}));
    ASSERT_TRUE(second.WaitDone());
    EXPECT_EQ(second.Code(), 0u);
    std::unique_ptr<FormatRequestResult> secondResult = second.Result();
    EXPECT_EQ(secondResult->data[0], 0xB);
    delete[] secondResult->data;
    // Answering the second request leaves the first one's entry in place.
    EXPECT_TRUE(engine_.HasRequestInfo(static_cast<uint64_t>(requests[0].key)));
    peer_.SendPayloadBytes(Words({5, 17, 3, static_cast<uint32_t>(requests[0].key), 13, 1}, {0xA}));
    ASSERT_TRUE(first.WaitDone());
    std::unique_ptr<FormatRequestResult> firstResult = first.Result();
    EXPECT_EQ(firstResult->data[0], 0xA);
    delete[] firstResult->data;
}

TEST_F(HeldRequest, ADataResponsePromisingMoreThanArrivedIsCutToWhatArrived) {
    std::unique_ptr<RequestThread> request = Start(1000000000, 60);
    // The answer declares 1000 bytes but carries 2; the result holds only those 2.
    peer_.SendPayloadBytes(Words({5, 18, 3, key_, 13, 1000}, {1, 2}));
    ASSERT_TRUE(request->WaitDone());
    EXPECT_EQ(request->Code(), 0u);
    std::unique_ptr<FormatRequestResult> result = request->Result();
    EXPECT_EQ(Bytes(result->data, result->data + result->size), (Bytes{1, 2}));
    delete[] result->data;
}

// A sender that answers inside SendOperation, before the requester waits.
class AnsweringSender : public CLIPDR::ISendOperation {
public:
    // A nonzero result makes SendOperation fail with that code and send no answer.
    explicit AnsweringSender(CLIPDR::CClipdrOperation* engine, uint32_t result = 0)
        : engine_(engine), result_(result) {}
    uint32_t SetProcessOperation(CLIPDR::IProcessOperation*, void*) override { return 0; }
    // Answers synchronously, before FormatRequest starts waiting. It reads the key 4 bytes into
    // the body, after the 8-byte header, and feeds a heap copy of the reply to ProcessOperation.
    uint32_t SendOperation(CLIPDR::Message* record) override {
        if (result_ != 0) {
            return result_;
        }
        const uint8_t* body = reinterpret_cast<const uint8_t*>(record) + 8;
        uint32_t key;
        memcpy(&key, body + 4, 4);
        Bytes answer = Words({5, 17, 1, key, 13, 1}, {0x42});
        // The reply is a new[] copy because ReleaseMessageOperation frees records with delete[].
        uint8_t* copy = new uint8_t[answer.size()];
        memcpy(copy, answer.data(), answer.size());
        return engine_->ProcessOperation(reinterpret_cast<CLIPDR::Message*>(copy), nullptr);
    }
    uint32_t ReleaseMessageOperation(CLIPDR::Message* record) override {
        delete[] reinterpret_cast<uint8_t*>(record);
        return 0;
    }

private:
    CLIPDR::CClipdrOperation* engine_;
    uint32_t result_;
};

TEST(OperationRequest, AnAnswerBeforeTheWaitIsTakenAtOnce) {
    SorrelLogCapture log;
    CLIPDR::COperationStrategy strategy;
    TestEngine engine;
    AnsweringSender sender(&engine);
    ASSERT_EQ(engine.Init(&sender, &strategy), 0u);
    // One step longer than any test run: a lost answer would show as a hang.
    engine.SetResponseWait(3600ull * 1000000000ull, 1);
    RequestThread request(engine, 1, 13);
    ASSERT_TRUE(request.WaitDone());
    EXPECT_EQ(request.Code(), 0u);
    std::unique_ptr<FormatRequestResult> result = request.Result();
    EXPECT_EQ(result->data[0], 0x42);
    delete[] result->data;
    // No step-end line was logged: the answer that arrived before the wait was taken without
    // waiting.
    EXPECT_EQ(log.Count(5, " woken "), 0u);
    engine.UnInit();
    engine.WaitThreadExit();
}

TEST(OperationRequest, RequestsThatCannotBeSentEndAtOnce) {
    SorrelLogCapture log;
    CLIPDR::COperationStrategy strategy;
    TestEngine engine;
    FormatEtcRequest descriptor = Descriptor(1, 13);
    FormatRequestResult* result = nullptr;
    // Before Init there is no sender, so the request ends with 6 and a log line.
    EXPECT_EQ(engine.FormatRequest(&descriptor, &result), 6u);
    EXPECT_TRUE(log.Has(3, "isendoperation not init"));
    AnsweringSender failing(&engine, 15);
    ASSERT_EQ(engine.Init(&failing, &strategy), 0u);
    EXPECT_EQ(engine.FormatRequest(nullptr, &result), 5u);
    EXPECT_EQ(engine.FormatRequest(&descriptor, nullptr), 5u);
    // The sender's failure code 15 is passed through, and no pending entry is left behind, as the
    // empty status lines show.
    EXPECT_EQ(engine.FormatRequest(&descriptor, &result), 15u);
    EXPECT_TRUE(log.Has(3, "send request failed 15"));
    EXPECT_TRUE(StatusLines(log, engine, "hSync:").empty());
    engine.UnInit();
    engine.WaitThreadExit();
}

TEST(OperationRequest, ThePendingTableRefusesNullAndReportsMissingKeys) {
    SorrelLogCapture log;
    TestEngine engine;
    // A null entry is refused and logged; looking up a missing key returns false and logs the key.
    engine.AddRequestInfo(5, nullptr);
    EXPECT_TRUE(log.Has(3, "illegal param"));
    EXPECT_FALSE(engine.FindRequestInfo(5, nullptr));
    CLIPDR::RequestInfo info{nullptr, nullptr};
    EXPECT_FALSE(engine.FindRequestInfo(5, &info));
    EXPECT_TRUE(log.Has(3, "can not find key 5 requestinfo"));
    CWaitCondition sync;
    CLIPDR::RequestInfo entry{&sync, nullptr};
    engine.AddRequestInfo(6, &entry);
    EXPECT_TRUE(engine.FindRequestInfo(6, &info));
    EXPECT_EQ(info.hSync, &sync);
    engine.RemoveRequestInfo(6);
    EXPECT_FALSE(engine.HasRequestInfo(6));
    // The first removal succeeded, so only this second one logs that key 6 is missing.
    engine.RemoveRequestInfo(6);
    EXPECT_EQ(log.Count(3, "can not find key 6 requestinfo"), 1u);
    EXPECT_EQ(engine.HandleOperationResponse(nullptr), 5u);
    uint32_t next = CLIPDR::NextRequestKey();
    // Each NextRequestKey call returns one more than the previous call.
    EXPECT_EQ(CLIPDR::NextRequestKey(), next + 1);
}

// Records the desktop sends that are not answers: what each one causes.
TEST_F(EngineFixture, NoticesAreShownByTheirCode) {
    StartEngine(2);
    Bytes fullDetail(1024, 'q');
    // Worked example: class 0 with detail 7 gives notice code 4, host type 4 and text "7". Class 1
    // keeps the whole 1024-byte detail. Class 2 with words 300 and 100 gives "300/100" plus a
    // level-1 line. Class 9, and the record with 0 as its second argument, give no notice.
    peer_.SendError(2, 3, 0, 0, 0, {7});
    peer_.SendError(2, 3, 1, 0, 0, fullDetail);
    peer_.SendError(2, 3, 2, 0, 0, Words({300, 100}));
    peer_.SendError(2, 3, 9, 0, 0);
    peer_.SendError(2, 0, 1, 0, 0, {'x'});
    peer_.SendClear();
    // The clear record is sent last, so one release means every record before it has been handled.
    ASSERT_TRUE(testsupport::WaitUntil([] { return HostCalls::Get().Releases() == 1; }, kWaitMs));
    std::vector<HostCalls::Notice> notices = HostCalls::Get().Notices();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].code, 4u);
    EXPECT_EQ(notices[0].hostType, 4u);
    EXPECT_EQ(notices[0].text, "7");
    EXPECT_EQ(notices[1].code, 5u);
    EXPECT_EQ(notices[1].text, std::string(1024, 'q'));
    EXPECT_EQ(notices[2].code, 6u);
    EXPECT_EQ(notices[2].hostType, 1u);
    EXPECT_EQ(notices[2].text, "300/100");
    EXPECT_TRUE(log_.Has(1, "recv text too long data:300 100."));
    // Each of the five error records logs once, including the two that gave no notice.
    EXPECT_EQ(log_.Count(3, "remote err occurred"), 5u);
}

TEST_F(EngineFixture, ErrorsForRequestsGoToTheMatchingAndOtherRecordsToTheLoop) {
    StartEngine(2);
    // An error for a data request no one waits for: matched, never handled
    // as a notice.
    peer_.SendError(4, 3, 1, 0, 999999);
    ASSERT_TRUE(log_.WaitFor(2, "pResponse timeOut"));
    // Types without a handler, and records too short for their fields.
    peer_.SendPayloadBytes(Words({10, 0}));
    peer_.SendPayloadBytes(Words({2, 3}, {4, 0, 0}));
    peer_.SendPayloadBytes(Words({4, 4}, {1, 2, 3, 4}));
    peer_.SendPayloadBytes(Words({3, 4}, {1, 2, 3, 4}));
    ASSERT_TRUE(log_.WaitFor(3, "illegal type 10"));
    ASSERT_TRUE(log_.WaitFor(3, "format list too short"));
    EXPECT_TRUE(log_.Has(3, "error record too short"));
    EXPECT_TRUE(log_.Has(3, "data request too short"));
    EXPECT_FALSE(log_.Has(3, "remote err occurred"));
    EXPECT_TRUE(HostCalls::Get().Notices().empty());
    EXPECT_TRUE(HostCalls::Get().FormatLists().empty());
    // None of them reaches the host, and the peer is sent nothing of type 2.
    EXPECT_TRUE(peer_.Ops(2).empty());
}

TEST(OperationLifecycle, InitAndUnInitFollowTheThreadAndTheirArguments) {
    SorrelLogCapture log;
    CLIPDR::COperationStrategy strategy;
    TestEngine engine;
    AnsweringSender sender(&engine);
    // Either null argument is refused with 5, and each refusal logs once.
    EXPECT_EQ(engine.Init(nullptr, &strategy), 5u);
    EXPECT_EQ(engine.Init(&sender, nullptr), 5u);
    EXPECT_EQ(log.Count(3, "null manager pointer"), 2u);

    SorrelThreadCreate saved = g_sorrel_thread_create.load();
    g_sorrel_thread_create.store(
        [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    // With thread creation failing, Init returns 17 and undoes itself.
    EXPECT_EQ(engine.Init(&sender, &strategy), 17u);
    g_sorrel_thread_create.store(saved);
    EXPECT_TRUE(log.Has(3, "start inner thread failed"));
    EXPECT_TRUE(log.Has(3, "init failed 17 now uninit"));
    // With no strategy set, CheckRule returns 0 and logs.
    EXPECT_EQ(engine.CheckRule(CLIPDR::MV_CLIP_FORMAT_TEXT), 0u);
    EXPECT_TRUE(log.Has(3, "m_pStrategy is NULL"));

    // Never started: UnInit still empties the table and both interfaces.
    CWaitCondition sync;
    CLIPDR::RequestInfo entry{&sync, nullptr};
    engine.AddRequestInfo(3, &entry);
    // UnInit on an engine that never started still empties the pending table, and both calls
    // return 0.
    EXPECT_EQ(engine.UnInit(), 0u);
    EXPECT_FALSE(engine.HasRequestInfo(3));
    EXPECT_EQ(engine.WaitThreadExit(), 0u);
    // After UnInit a null record is refused with 5.
    EXPECT_EQ(engine.ProcessOperation(nullptr, nullptr), 5u);
}

}  // namespace
