/*
 * Drives the profiling helpers on a fake clock: a profile gathers the durations between
 * _profile_begin and _profile_end, and _profile_check_output closes a window once it has run past
 * a second (1001 ms does it, 600 ms does not). A profile made with 0 as its second init argument
 * logs each window, and one made with 1 appends a line to its kind's file instead. The first
 * _profile_check_output on a profile only opens the window. SetUp hooks FakeNow and TearDown
 * unhooks it, so time moves only through g_now.
 */
#include "qiro_profile.h"

#include <unistd.h>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "QiroTestUtil.h"
#include "TestSupport.h"
#include "Torvin/Paths.h"

namespace {

std::atomic<uint64_t> g_now{0};

uint64_t FakeNow() {
    return g_now.load();
}

// A private root for the profile files and a clock that moves only when told.
class QiroProfileTest : public testing::Test {
protected:
    void SetUp() override {
        root_.MakeDir("/var/log/morvane/hastor");
        g_now = 1000000;
        qiro_profile_set_clock(&FakeNow);
    }
    void TearDown() override { qiro_profile_set_clock(nullptr); }

    // One unit of `duration` ms, `gap` ms after the previous one started,
    // then the output check for display `id`.
    static void Unit(profile_data* profile, uint64_t gap, uint64_t duration, uint32_t id) {
        g_now += gap;
        _profile_begin(profile);
        g_now += duration;
        _profile_end(profile);
        // Rewinds to the unit's start, so the next gap and the check below both count from when
        // this unit began, not from when it ended.
        g_now -= duration;
        _profile_check_output(profile, id);
    }
    std::string FileText(const char* name) const {
        return testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/" + name);
    }

    testsupport::TempRoot root_;
};

TEST_F(QiroProfileTest, OnlyPrintingMakesAProfileAndNullProfilesAreIgnored) {
    EXPECT_EQ(nullptr, _profile_init(0, 1, 1, QIRO_PROFILE_DECODE));
    EXPECT_EQ(nullptr, _profile_init(2, 0, 0, QIRO_PROFILE_DECODE));
    _profile_begin(nullptr);
    _profile_end(nullptr);
    _profile_check_output(nullptr, 0);
    _profile_uinit(nullptr);
}

TEST_F(QiroProfileTest, WindowsAreLoggedOnceASecondWithBetweenTimes) {
    qirotest::LogCatcher log;
    profile_data* profile = _profile_init(1, 0, 1, QIRO_PROFILE_NETWORK);
    ASSERT_NE(nullptr, profile);
    _profile_check_output(profile, 0);  // starts the window
    Unit(profile, 100, 10, 0);
    Unit(profile, 300, 30, 0);
    Unit(profile, 200, 20, 0);
    EXPECT_EQ(0, log.Count("qiro_network[")) << "a window lasts over a second";
    Unit(profile, 500, 50, 1);  // 1100 ms since the window started
    // Durations 10, 30, 20 and 50 give total 110 and average 110 / 4 = 27 after truncation. The
    // gaps 300, 200 and 500 give total 1000, which is averaged over the 4 frames to 250. The first
    // gap of 100, from the window's start, is not counted.
    EXPECT_EQ(1, log.Count("qiro_network[1]: average(27 ms) max(50 ms) min(10 ms) total(110 ms) "
                           "frames(4)"))
        << log.All();
    EXPECT_EQ(1, log.Count("between frames time: average(250 ms) max(500 ms) min(200 ms) "
                           "total(1000 ms)"))
        << log.All();
    EXPECT_TRUE(FileText("qiro_network_log").empty());
    _profile_uinit(profile);
}

TEST_F(QiroProfileTest, SixtyWindowsGiveOneSummary) {
    qirotest::LogCatcher log;
    profile_data* profile = _profile_init(1, 0, 0, QIRO_PROFILE_DECODE);
    _profile_check_output(profile, 0);
    for (int window = 0; window < 60; ++window) {
        // Two units of 4 and 8 ms per window: 6 ms on average.
        Unit(profile, 500, 4, 0);
        // Each pair takes 500 + 501 = 1001 ms, so every window closes on its second unit and holds
        // exactly those two units.
        Unit(profile, 501, 8, 0);
    }
    EXPECT_EQ(60, log.Count("qiro_decode[0]: average(6 ms)")) << log.All();
    EXPECT_EQ(0, log.Count("between frames time"));
    EXPECT_EQ(1, log.Count("----qiro_decode[0]: total average(6 ms), total_frames(120)----"))
        << log.All();
    // A 61st window still logs but gives no second summary.
    Unit(profile, 1001, 2, 0);
    EXPECT_EQ(1, log.Count("total average"));
    _profile_uinit(profile);
}

TEST_F(QiroProfileTest, FileProfilesWriteALinePerSecondToTheirSharedFile) {
    qirotest::LogCatcher log;
    // The two displays' decode profiles share one file.
    profile_data* first = _profile_init(1, 1, 1, QIRO_PROFILE_DECODE);
    profile_data* second = _profile_init(1, 1, 0, QIRO_PROFILE_DECODE);
    _profile_check_output(first, 0);
    _profile_check_output(second, 1);
    Unit(first, 600, 6, 0);
    Unit(second, 0, 2, 1);
    Unit(first, 600, 10, 0);
    Unit(second, 0, 4, 1);
    // Each line reads average, max, min, total, frames: display 0 had 6 and 10 ms, and display 1
    // had 2 and 4 ms. Both windows close at 1200 ms.
    EXPECT_EQ("ID[0]: 8, 10, 6, 16, 2\nID[1]: 3, 4, 2, 6, 2\n", FileText("qiro_decode_log"));
    // One profile gone, the other still writes.
    _profile_uinit(first);
    // Display 1's window reopened at 1200 ms, so 1200 ms more closes it with a single 7 ms unit.
    Unit(second, 1200, 7, 1);
    EXPECT_EQ("ID[0]: 8, 10, 6, 16, 2\nID[1]: 3, 4, 2, 6, 2\nID[1]: 7, 7, 7, 7, 1\n",
              FileText("qiro_decode_log"));
    _profile_uinit(second);
    EXPECT_EQ(0, log.Count("qiro_decode[")) << log.All();
}

}  // namespace
