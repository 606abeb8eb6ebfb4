// The host's records and the library's conventions: the strategy record's
// derivation, the log callback, and the fatal check.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "ClipdrCommon/SorrelHost.h"
#include "ClipdrCommon/SorrelLog.h"
#include "SorrelTestUtil.h"

TEST(StrategyInit, TheAllowMaskFollowsTheStrongestModeBit) {
    struct {
        uint32_t mode;
        uint32_t allowMask;
    } cases[] = {
        {2 | 4 | 8, 15}, {4 | 8, 9}, {1, 0},  {0, 0},           {2, 15},
        {8, 9},          {4, 5},     {16, 0}, {0xFFFFFFFF, 15}, {1 | 4, 5},
    };
    for (const auto& c : cases) {
        SorrelStrategyInit init = BuildStrategyInit(SorrelStrategyIn{c.mode, 1234, 5678});
        EXPECT_EQ(init.allowMask, c.allowMask) << "mode " << c.mode;
        EXPECT_EQ(init.uRevCpySize, 1234u);
        EXPECT_EQ(init.uflowLimite, 5678u);
        EXPECT_EQ(init.reserved, 0u);
    }
}

TEST(SorrelListener, FieldsArePointerWideExceptThePreloadFlag) {
    // The host fills the record by its field order; the flag is the one
    // field narrower than a pointer.
    EXPECT_EQ(offsetof(SorrelListener, hostContext), 4 * sizeof(void*));
    EXPECT_EQ(offsetof(SorrelListener, bPreloadFiles), 5 * sizeof(void*));
    EXPECT_EQ(offsetof(SorrelListener, sendDvcData), 6 * sizeof(void*));
    EXPECT_EQ(offsetof(SorrelListener, noticeClipError), 17 * sizeof(void*));
    EXPECT_EQ(sizeof(SorrelStrategyIn), 12u);
}

TEST(SorrelLog, LinesReachTheCallbackOnlyWhileOneIsSet) {
    {
        sorreltest::SorrelLogCapture log;
        SORREL_LOG(SORREL_LOG_WARN, "value %d", 42);
        ASSERT_EQ(log.All().size(), 1u);
        EXPECT_EQ(log.All()[0].level, 2u);
        EXPECT_EQ(log.All()[0].text, "value 42");
        EXPECT_EQ(log.All()[0].function, "TestBody");
    }
    // No callback: nothing is written and nothing breaks.
    SORREL_LOG(SORREL_LOG_ERROR, "dropped %s", "line");
}

namespace {

void ToStderr(uint32_t level, const char*, const char*, uint32_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "level %u: ", level);
    vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace

TEST(SorrelLogDeathTest, AFailedCheckLogsTheConditionAndEndsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            setlibSorrelLog(&ToStderr);
            void* pChannel = nullptr;
            SORREL_CHECK(pChannel);
        },
        ::testing::ExitedWithCode(255), "level 3: TestBody: ASSERT pChannel failed");
}
