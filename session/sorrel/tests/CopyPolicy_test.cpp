// The copy policy: the mask made from the host's mode, the values it
// answers, the text copy limit, and what the engine may offer or let the
// desktop read under it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "OperationTestUtil.h"

using namespace sorreltest;

namespace {

// One row of the mode table: the inputs uMode and revCpySize, the mask BuildStrategyInit must make
// from them, and what the engine then offers and answers.
struct PolicyCase {
    const char* name;
    uint32_t uMode;
    uint32_t revCpySize;
    uint32_t allowMask;
    bool textOffered;
    bool othersOffered;
    uint32_t fewStr;  // AllowFewStr's answer
    uint32_t words;   // its words when it answers 1
};

class CopyPolicy : public ::testing::TestWithParam<PolicyCase> {};

// Checks the policy at three levels: the mask built from the mode, each of the four mask bits read
// back as 0 or 1 through GetStrategyValue, and the engine's CheckRule and AllowFewStr once the
// strategy is attached. The level-3 log line must appear exactly when bit 1 of the mask is clear.
TEST_P(CopyPolicy, MaskQueriesAndRulesFollowTheMode) {
    const PolicyCase& c = GetParam();
    SorrelLogCapture log;
    SorrelStrategyInit init = BuildStrategyInit(SorrelStrategyIn{c.uMode, c.revCpySize, 0});
    EXPECT_EQ(init.allowMask, c.allowMask);
    CLIPDR::COperationStrategy strategy;
    ASSERT_EQ(strategy.Init(&init), 0u);
    for (uint32_t bit : {1u, 2u, 4u, 8u}) {
        // The preset 99 exposes a query that reports success without writing the value.
        uint32_t value = 99;
        EXPECT_EQ(strategy.GetStrategyValue(bit, &value), 0u);
        EXPECT_EQ(value, (c.allowMask & bit) != 0 ? 1u : 0u) << "bit " << bit;
    }
    uint32_t revcpy = 0;
    strategy.GetStrategyValue(STRATEGY_REVCPY_SIZE, &revcpy);
    EXPECT_EQ(revcpy, c.revCpySize);

    TestEngine engine;
    engine.UseStrategy(&strategy);
    EXPECT_EQ(engine.CheckRule(CLIPDR::MV_CLIP_FORMAT_TEXT), c.textOffered ? 1u : 0u);
    EXPECT_EQ(log.Has(3, "not allow clipboard default"), (c.allowMask & 1) == 0);
    // Every format other than text shares the one expected answer, othersOffered.
    for (uint32_t type = 0; type < CLIPDR::MV_CLIP_FORMAT_COUNT; ++type) {
        if (type != CLIPDR::MV_CLIP_FORMAT_TEXT) {
            EXPECT_EQ(engine.CheckRule(type), c.othersOffered ? 1u : 0u) << "type " << type;
        }
    }
    uint32_t words = 12345;
    EXPECT_EQ(engine.AllowFewStr(&words), c.fewStr);
    if (c.fewStr == 1) {
        EXPECT_EQ(words, c.words);
    }
}

// Mode 2 gives mask 15 and mode 6 (2 | 4) also 15, so bit 2 outweighs bit 4; mode 8 gives 9 and 12
// (8 | 4) also 9; mode 4 alone gives 5, while 0 and the lone bit 1 give 0. Under mode 4 text is
// offered only with a nonzero revCpySize, and wherever AllowFewStr answers 1 its words equal
// revCpySize.
INSTANTIATE_TEST_SUITE_P(
    Modes, CopyPolicy,
    ::testing::Values(PolicyCase{"TwoWay", 2, 0, 15, true, true, 0, 0},
                      PolicyCase{"TwoWayWinsOverDesktopToLocal", 6, 0, 15, true, true, 0, 0},
                      PolicyCase{"LocalToDesktop", 8, 0, 9, true, true, 0, 0},
                      PolicyCase{"LocalToDesktopWinsOverDesktopToLocal", 12, 0, 9, true, true, 0,
                                 0},
                      PolicyCase{"DesktopToLocalNoReverseCopy", 4, 0, 5, false, false, 1, 0},
                      PolicyCase{"DesktopToLocalReverseCopy100", 4, 100, 5, true, false, 1, 100},
                      PolicyCase{"Nothing", 0, 0, 0, false, false, 1, 0},
                      PolicyCase{"UnknownBitOnly", 1, 50, 0, false, false, 1, 50}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

// The limit is ten times the flow value, capped at 52428800: 1000 gives 10000, 5242880 meets the
// cap exactly and one more is held at it. 429496730 × 10 is 4294967300, just above 2^32, so a
// 32-bit product would wrap to 4; the cap is still expected. A flow of 0 also gets the cap.
TEST(CopyPolicyLimit, TextCopyLimitIsTenfoldTheFlowLimitWithinTheCap) {
    struct Case {
        uint32_t flow;
        uint32_t limit;
    };
    for (const Case& c :
         {Case{0, 52428800}, Case{1000, 10000}, Case{5242880, 52428800}, Case{5242881, 52428800},
          Case{429496730, 52428800}, Case{0xFFFFFFFF, 52428800}}) {
        CLIPDR::COperationStrategy strategy;
        SorrelStrategyInit init{15, 0, c.flow, 0};
        ASSERT_EQ(strategy.Init(&init), 0u);
        EXPECT_EQ(strategy.GetTextCopyLimit(), c.limit) << "flow " << c.flow;
    }
}

// With no strategy attached, CheckRule and AllowFewStr each answer 0 and each logs the missing
// strategy once, two lines in all. CClipdrOperation with nothing overridden answers 1 and 0.
TEST(CopyPolicyLimit, WithoutAPolicyNothingIsOfferedAndNullInitIsRefused) {
    SorrelLogCapture log;
    CLIPDR::COperationStrategy strategy;
    EXPECT_EQ(strategy.Init(nullptr), 5u);
    EXPECT_TRUE(log.Has(3, "error param"));
    TestEngine engine;
    EXPECT_EQ(engine.CheckRule(CLIPDR::MV_CLIP_FORMAT_TEXT), 0u);
    uint32_t words = 0;
    EXPECT_EQ(engine.AllowFewStr(&words), 0u);
    EXPECT_EQ(log.Count(3, "m_pStrategy is NULL"), 2u);
    // The plain engine offers everything and limits nothing.
    class Plain : public CLIPDR::CClipdrOperation {};
    Plain plain;
    EXPECT_EQ(plain.CheckRule(CLIPDR::MV_CLIP_FORMAT_FILE), 1u);
    EXPECT_EQ(plain.AllowFewStr(&words), 0u);
}

// Reads the desktop starts are refused when the policy does not let that
// content go to the desktop.
struct RemoteReadCase {
    const char* name;
    uint32_t uMode;
    uint32_t revCpySize;
    uint32_t op;      // 4 data request, 6 stream request
    uint32_t format;  // of a data request
    uint32_t errCode;
};

class RemoteRead : public EngineFixture, public ::testing::WithParamInterface<RemoteReadCase> {};

// A data request carries serial 41 and key 77. A stream request goes as raw words: 6, 28, serial
// 41, key 77, then 0, index 0, size 184320 and a zero offset. Each refusal comes back as op 2
// whose errType repeats the request's op and whose serial and key echo it.
TEST_P(RemoteRead, IsRefusedOutsideThePolicy) {
    const RemoteReadCase& c = GetParam();
    StartEngine(c.uMode, c.revCpySize);
    if (c.op == 4) {
        peer_.SendDataRequest(41, 77, c.format);
    } else {
        peer_.SendPayloadBytes(Words({6, 28, 41, 77, 0, 0, 184320, 0, 0}));
    }
    ASSERT_TRUE(peer_.WaitForOp(2));
    PeerEvent error = peer_.Ops(2)[0];
    EXPECT_EQ(error.errType, c.op);
    EXPECT_EQ(error.errClass, 0);
    EXPECT_EQ(error.errCode, c.errCode);
    EXPECT_EQ(error.serial, 41);
    EXPECT_EQ(error.key, 77);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, RemoteRead,
    ::testing::Values(RemoteReadCase{"TextWithoutReverseCopy", 4, 0, 4, 13, 23},
                      RemoteReadCase{"ImageDesktopToLocalOnly", 4, 100, 4, 8, 23},
                      RemoteReadCase{"FileDescriptorsDesktopToLocalOnly", 4, 100, 4, 49371, 23},
                      RemoteReadCase{"PngWithNothingAllowed", 0, 0, 4, 49383, 23},
                      RemoteReadCase{"FileContentsDesktopToLocalOnly", 4, 100, 6, 0, 23},
                      // Allowed reads go on to serving: this host keeps no serial
                      // number, so the local clipboard counts as changed (26), and
                      // no file list was offered under serial number 41 (5).
                      RemoteReadCase{"TextWithinReverseCopy", 4, 100, 4, 13, 26},
                      RemoteReadCase{"ImageTwoWay", 2, 0, 4, 8, 26},
                      RemoteReadCase{"FileContentsTwoWay", 2, 0, 6, 0, 5}),
    [](const ::testing::TestParamInfo<RemoteReadCase>& info) {
        return std::string(info.param.name);
    });

// AsciiLower changes only 'A' to 'Z': '@' and '[' sit just outside that range and 0xC4 is past
// ASCII, so they stay. strlower lowers its argument and returns the lowered text.
TEST(LowerCase, TheLibraryLeavesTheCLibraryFunctionAlone) {
    EXPECT_EQ(CLIPDR::AsciiLower('A'), 'a');
    EXPECT_EQ(CLIPDR::AsciiLower('Z'), 'z');
    EXPECT_EQ(CLIPDR::AsciiLower('@'), '@');
    EXPECT_EQ(CLIPDR::AsciiLower('['), '[');
    EXPECT_EQ(CLIPDR::AsciiLower(0xC4), 0xC4);
    char text[] = "Art::GVML ClipFormat";
    EXPECT_STREQ(CLIPDR::strlower(text), "art::gvml clipformat");
    // The process's tolower is the C library's, not one of ours.
    void* found = dlsym(RTLD_DEFAULT, "tolower");
    ASSERT_NE(found, nullptr);
    Dl_info info;
    ASSERT_NE(dladdr(found, &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("sorrel"), std::string::npos) << info.dli_fname;
}

}  // namespace
