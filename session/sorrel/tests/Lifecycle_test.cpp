// The library as the host sees it: its exports before initialisation, one
// instance at a time, the channel bytes it takes, the host's news reaching
// the clipboard peer, teardown and a fresh instance after it.
#include <gtest/gtest.h>

#include <cstring>

#include "OperationTestUtil.h"
#include "SorrelExports.h"

using namespace sorreltest;

namespace {

TEST(Lifecycle, ExportsBeforeInitialisationAreRefusedAndTheHostGoesOn) {
    SorrelLogCapture log;
    ASSERT_EQ(g_sorrel_listener.load(), nullptr);
    SorrelListener listener;
    memset(&listener, 0, sizeof(listener));
    SorrelStrategyIn strategy{2, 0, 0};
    EXPECT_EQ(initlibSorrel(nullptr, &strategy), 0u);
    EXPECT_EQ(initlibSorrel(&listener, nullptr), 0u);
    EXPECT_TRUE(log.Has(3, "pCallback:"));
    EXPECT_EQ(listener.hClipChannel, nullptr);

    uint8_t ping[12] = {0};
    EXPECT_EQ(sendDvcData2libSorrel(ping, sizeof(ping)), 1u);
    uint32_t types[] = {1};
    sendFormatList2libSorrel(types, 1, 5);
    getFormatListfromlibSorrel();
    noticelibSorrelRelease();
    RequestClipDataFormlibSorrel(1);
    char text[] = "x";
    sendClipboardDataTolibSorrel(1, text, 1);
    noticelibSorrelCancelReceiveFiles(0);
    sendlibSorrelErr(1, 2);
    printlibSorrelStatus();
    unInitlibSorrel();
    EXPECT_TRUE(log.Has(3, "g_sorrel_listener is NULL"));
    EXPECT_TRUE(log.Has(2, "g_sorrel_listener is null"));
    EXPECT_EQ(g_sorrel_listener.load(), nullptr);
}

class LibraryInstance : public ::testing::Test {
protected:
    void TearDown() override {
        peer_.Detach();
        unInitlibSorrel();
    }
    // Initialises the library with the peer's listener and joins the peer to
    // the library's channel.
    void Init(uint32_t uMode) {
        ASSERT_TRUE(peer_.Ready());
        HostCalls::Get().Clear();
        listener_ = peer_.MakeListener();
        listener_.setClipFormatList = &HostCalls::SetClipFormatList;
        listener_.noticeClipError = &HostCalls::NoticeClipError;
        strategy_ = SorrelStrategyIn{uMode, 0, 0};
        ASSERT_EQ(initlibSorrel(&listener_, &strategy_), 1u);
        peer_.Attach(dynamic_cast<CLIPDR::CClipdrLoop*>(listener_.hClipChannel));
    }
    SorrelLogCapture log_;
    ClipboardPeer peer_;
    SorrelListener listener_;
    SorrelStrategyIn strategy_;
};

TEST_F(LibraryInstance, OneInstanceRunsAndAFreshOneFollowsTeardown) {
    Init(2);
    EXPECT_EQ(g_sorrel_listener.load(), &listener_);
    EXPECT_NE(listener_.hClipChannel, nullptr);
    EXPECT_NE(listener_.hClipManager, nullptr);
    EXPECT_NE(listener_.hClipOperation, nullptr);
    EXPECT_NE(listener_.hClipStrategy, nullptr);

    SorrelListener second = peer_.MakeListener();
    EXPECT_EQ(initlibSorrel(&second, &strategy_), 0u);
    EXPECT_TRUE(log_.Has(3, "g_sorrel_listener is aready exist"));
    EXPECT_EQ(g_sorrel_listener.load(), &listener_);

    // Channel bytes: empty ones are refused; a ping is copied at once (the
    // buffer is overwritten before the channel reads it) and answered.
    uint8_t message[12];
    EXPECT_EQ(sendDvcData2libSorrel(message, 0), 2u);
    EXPECT_EQ(sendDvcData2libSorrel(nullptr, 12), 2u);
    const Bytes ping = Words({0, 0x5151, 0});
    memcpy(message, ping.data(), sizeof(message));
    EXPECT_EQ(sendDvcData2libSorrel(message, sizeof(message)), 0u);
    memset(message, 0xFF, sizeof(message));
    EXPECT_TRUE(peer_.WaitFor([](const PeerEvent& e) {
        return e.ev == "in" && e.type == 1 && e.ackType == 0 && e.ackMask == 0x5151;
    }));

    // The host's format list and the remote's both arrive.
    uint32_t types[] = {1, 2};
    sendFormatList2libSorrel(types, 2, 11);
    ASSERT_TRUE(peer_.WaitForOp(3));
    EXPECT_EQ(peer_.Ops(3)[0].serial, 11);
    EXPECT_EQ(peer_.Ops(3)[0].count, 2);
    peer_.SendFormatList(4, {std::make_tuple(13u, 1u, std::string())});
    EXPECT_TRUE(
        testsupport::WaitUntil([] { return !HostCalls::Get().FormatLists().empty(); }, kWaitMs));
    // A list of no types is not posted.
    sendFormatList2libSorrel(types, 0, 12);

    peer_.Detach();
    unInitlibSorrel();
    EXPECT_EQ(g_sorrel_listener.load(), nullptr);
    EXPECT_EQ(listener_.hClipChannel, nullptr);
    EXPECT_EQ(listener_.hClipOperation, nullptr);
    EXPECT_EQ(sendDvcData2libSorrel(message, sizeof(message)), 1u);

    Init(2);
    sendFormatList2libSorrel(types, 1, 13);
    EXPECT_TRUE(peer_.WaitForOp(3, 2));
    EXPECT_EQ(peer_.Ops(3).size(), 2u) << "the empty list was never sent";
}

struct ReleaseCase {
    const char* name;
    uint32_t uMode;
    bool clears;
};

class LocalRelease : public LibraryInstance, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(LocalRelease, ClearsTheDesktopOnlyWhenCopyingToItIsOpen) {
    Init(GetParam().uMode);
    noticelibSorrelRelease();
    if (GetParam().clears) {
        EXPECT_TRUE(peer_.WaitForOp(9));
    } else {
        // Decided before anything is posted: the engine never hears of it.
        EXPECT_TRUE(log_.Has(1, "not ALLOW client to vm"));
        EXPECT_FALSE(log_.Has(1, "SendClearClipboard"));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalRelease,
                         ::testing::Values(ReleaseCase{"DesktopToLocalOnly", 4, false},
                                           ReleaseCase{"LocalToDesktop", 8, true},
                                           ReleaseCase{"BothWays", 2, true}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
