// The controller's rules: one start held until the shell is ready, starts
// dropped (and reported refused) while one waits or is in progress, and the
// bounded wait of a producer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "xf_controller.h"

namespace {

class ControllerTest : public ::testing::Test {
protected:
    // Each test gets a fresh controller whose startRemoteApplication records the ResId under
    // mutex_. TearDown's exit must succeed so the next test can start one again.
    void SetUp() override {
        xf_controller_hooks hooks;
        // Tests set openResource_ to make the controller see a start already in progress.
        hooks.isOpenResource = [this] { return openResource_.load(); };
        hooks.startRemoteApplication = [this](const std::shared_ptr<rapp_start_req>& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            started_.push_back(r->ResId);
        };
        ASSERT_TRUE(xf_controller_mgr_start(reinterpret_cast<xf_context*>(&fakeContext_), hooks));
    }
    void TearDown() override { EXPECT_TRUE(xf_controller_mgr_exit()); }

    static std::shared_ptr<rapp_start_req> Req(int id) {
        auto r = std::make_shared<rapp_start_req>();
        r->ResId = id;
        return r;
    }
    std::vector<int> Started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

    int fakeContext_ = 0;
    std::atomic<bool> openResource_{false};
    std::mutex mutex_;
    std::vector<int> started_;
};

TEST_F(ControllerTest, OneStartWaitsForTheShellAndASecondIsRefused) {
    EXPECT_TRUE(xf_controller_mgr_start_rapp(Req(1)));   // held
    EXPECT_FALSE(xf_controller_mgr_start_rapp(Req(2)));  // "request is not empty!"
    EXPECT_TRUE(Started().empty());
    // Marking the shell ready releases the held start off the caller's thread, so the test polls
    // for it. A start made afterwards goes out before start_rapp returns, as the unpolled check at
    // the end shows.
    ASSERT_TRUE(xf_controller_mgr_on_serv_inited());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Started().empty(); }, 30000));
    EXPECT_EQ(Started(), (std::vector<int>{1}));
    EXPECT_TRUE(xf_controller_mgr_start_rapp(Req(3)));  // ready: out at once
    EXPECT_EQ(Started(), (std::vector<int>{1, 3}));
}

TEST_F(ControllerTest, AStartWhileOneIsInProgressIsRefused) {
    ASSERT_TRUE(xf_controller_mgr_on_serv_inited());
    openResource_ = true;
    // Refused while isOpenResource is true. The refused start is never delivered later, so only 5
    // appears.
    EXPECT_FALSE(xf_controller_mgr_start_rapp(Req(4)));
    openResource_ = false;
    EXPECT_TRUE(xf_controller_mgr_start_rapp(Req(5)));
    EXPECT_EQ(Started(), (std::vector<int>{5}));
}

TEST_F(ControllerTest, ServInitedWithNothingPendingOnlyMarksTheShellReady) {
    ASSERT_TRUE(xf_controller_mgr_on_serv_inited());
    // A second serv-inited is accepted and changes nothing. A null request is refused even when
    // the shell is ready.
    ASSERT_TRUE(xf_controller_mgr_on_serv_inited());
    EXPECT_TRUE(xf_controller_mgr_start_rapp(Req(6)));
    EXPECT_EQ(Started(), (std::vector<int>{6}));
    EXPECT_FALSE(xf_controller_mgr_start_rapp(nullptr));
}

TEST_F(ControllerTest, AfterAStopEveryStartIsRefused) {
    // After a stop, starts and serv-inited fail, but the controller still exists, so TearDown's
    // exit succeeds.
    EXPECT_TRUE(xf_controller_mgr_stop());
    EXPECT_FALSE(xf_controller_mgr_start_rapp(Req(7)));
    EXPECT_FALSE(xf_controller_mgr_on_serv_inited());
    EXPECT_TRUE(Started().empty());
}

TEST(ControllerLifecycle, StartTwiceAndCallsWithoutAController) {
    // With no controller, stop, start_rapp and serv-inited fail while exit still succeeds. A null
    // context is refused, and a second start while a controller exists is refused.
    EXPECT_FALSE(xf_controller_mgr_stop());
    EXPECT_FALSE(xf_controller_mgr_start_rapp(std::make_shared<rapp_start_req>()));
    EXPECT_FALSE(xf_controller_mgr_on_serv_inited());
    EXPECT_TRUE(xf_controller_mgr_exit());
    int context = 0;
    EXPECT_FALSE(xf_controller_mgr_start(nullptr, {}));
    ASSERT_TRUE(xf_controller_mgr_start(reinterpret_cast<xf_context*>(&context), {}));
    EXPECT_FALSE(xf_controller_mgr_start(reinterpret_cast<xf_context*>(&context), {}));
    EXPECT_TRUE(xf_controller_mgr_stop());
    EXPECT_TRUE(xf_controller_mgr_stop());  // twice is harmless
    EXPECT_TRUE(xf_controller_mgr_exit());
    // Once exit has removed the controller, stop fails again.
    EXPECT_FALSE(xf_controller_mgr_stop());
}

}  // namespace
