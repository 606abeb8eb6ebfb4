// Network-status day files: the two-hour window read back across midnight and
// a missing day, the search that may start one record early, day files that
// are not whole records, the writer's truncation and the weekly purge.
#include "nadrel/NetRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Torvin/Paths.h"

namespace {

// 2026-12-12 00:00:00 UTC.
constexpr uint32_t kDay = 1797033600;

std::string Record(uint32_t time, char fill = 'm') {
    std::string r(NetRecord::kRecordSize, fill);
    r[0] = static_cast<char>(time >> 24);
    r[1] = static_cast<char>(time >> 16);
    r[2] = static_cast<char>(time >> 8);
    r[3] = static_cast<char>(time);
    return r;
}

std::string Records(const std::vector<uint32_t>& times) {
    std::string all;
    for (uint32_t t : times) {
        all += Record(t);
    }
    return all;
}

std::vector<uint32_t> TimesOf(const std::string& bytes) {
    std::vector<uint32_t> times;
    for (size_t at = 0; at + NetRecord::kRecordSize <= bytes.size(); at += NetRecord::kRecordSize) {
        times.push_back(NetRecord::RecordTime(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
    }
    return times;
}

class NetRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        oldTz_ = hadTz_ ? tz : "";
        setenv("TZ", "UTC", 1);
        tzset();
        torvin::paths::SetRootForTesting(root_.path());
        root_.MakeDir("/run/lock");
        folder_ = torvin::paths::NetStatusDir();
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", oldTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        torvin::paths::SetRootForTesting("");
    }

    void WriteDay(const std::string& date, const std::string& bytes) {
        NetRecord make;  // creates the folder
        root_.WriteFile("/var/log/morvane/hastor/NetStatus/" + date, bytes);
    }

    // The records NetRecordGetHistoryNetStatus writes for a start time.
    std::vector<uint32_t> History(uint32_t start) {
        const std::string out = root_.path() + "/history.bin";
        EXPECT_EQ(NetRecordGetHistoryNetStatus(out.c_str(), start), 0);
        return TimesOf(testsupport::ReadFile(out));
    }

    testsupport::TempRoot root_;
    std::string folder_;
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(NetRecordTest, TwoHoursAcrossMidnightAndAMissingDay) {
    const uint32_t next = kDay + 86400;
    // 22:00 to 23:55 every five minutes on the first day.
    std::vector<uint32_t> first;
    for (uint32_t t = kDay + 22 * 3600; t < next; t += 300) {
        first.push_back(t);
    }
    // 00:00 to 02:00 every ten minutes on the second.
    std::vector<uint32_t> second;
    for (uint32_t t = next; t <= next + 7200; t += 600) {
        second.push_back(t);
    }
    WriteDay("2026-12-12", Records(first));
    WriteDay("2026-12-13", Records(second));

    struct Case {
        const char* name;
        uint32_t start;
        std::vector<uint32_t> expected;
    };
    std::vector<uint32_t> across;
    for (uint32_t t = kDay + 23 * 3600; t < next; t += 300) {
        across.push_back(t);
    }
    for (uint32_t t = next; t <= next + 3600; t += 600) {
        across.push_back(t);
    }
    std::vector<uint32_t> earlyMorning;
    for (uint32_t t = next; t <= next + 7200; t += 600) {
        earlyMorning.push_back(t);
    }
    const Case cases[] = {
        {"from 23:00 to 01:00", kDay + 23 * 3600, across},
        {"the day before has no file", next - 86400 * 2 + 23 * 3600, {}},
        {"no file on either day", next + 86400 - 3600, {}},
        {"within one day", next, earlyMorning},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(History(c.start), c.expected) << c.name;
    }

    // Without the first day's file the second day's records come from midnight.
    unlink((folder_ + "2026-12-12").c_str());
    std::vector<uint32_t> fromMidnight;
    for (uint32_t t = next; t <= next + 3600; t += 600) {
        fromMidnight.push_back(t);
    }
    EXPECT_EQ(History(kDay + 23 * 3600), fromMidnight);
}

TEST_F(NetRecordTest, TheSearchMayStartOneRecordEarly) {
    struct Case {
        std::vector<uint32_t> times;
        uint32_t start;
        std::vector<uint32_t> expected;
    } cases[] = {
        {{10, 20, 30, 40, 50}, 35, {30, 40, 50}},
        {{10, 20, 30, 40, 50}, 30, {30, 40, 50}},
        {{10, 20}, 15, {10, 20}},
        {{10, 20, 30, 40, 50}, 51, {}},
        {{10}, 10, {10}},
    };
    for (const auto& c : cases) {
        const std::string bytes = Records(c.times);
        const std::string out = root_.path() + "/filter.bin";
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        _NetStatusFilter window{c.start, c.start + 100};
        EXPECT_TRUE(NetRecord::FilterLogData(fd, reinterpret_cast<const uint8_t*>(bytes.data()),
                                             static_cast<uint32_t>(c.times.size()), window));
        close(fd);
        EXPECT_EQ(TimesOf(testsupport::ReadFile(out)), c.expected) << c.start;
    }
    // The end bounds the output; the search lands one record before the start.
    const std::string bytes = Records({10, 20, 30, 40, 50});
    const std::string out = root_.path() + "/filter.bin";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(NetRecord::FilterLogData(fd, reinterpret_cast<const uint8_t*>(bytes.data()), 5,
                                         _NetStatusFilter{20, 40}));
    close(fd);
    EXPECT_EQ(TimesOf(testsupport::ReadFile(out)), (std::vector<uint32_t>{10, 20, 30, 40}));
}

TEST_F(NetRecordTest, OnlyWholeRecordsOfAValidSizeAreRead) {
    struct Case {
        size_t bytes;
        uint32_t count;
    } cases[] = {{230, 2}, {231, 0}, {0, 0}, {114, 0}, {115, 1}};
    for (const auto& c : cases) {
        std::string data = Records({kDay + 1, kDay + 2, kDay + 3}).substr(0, c.bytes);
        WriteDay("2026-12-12", data);
        uint32_t count = 99;
        auto buffer = NetRecord::ReadBinFile(folder_ + "2026-12-12", count);
        EXPECT_EQ(count, c.count) << c.bytes;
        EXPECT_EQ(buffer != nullptr, c.count > 0) << c.bytes;
    }
    EXPECT_FALSE(NetRecord::IsValidDayFileSize(NetRecord::kMaxFileSize));
    EXPECT_TRUE(NetRecord::IsValidDayFileSize(NetRecord::kMaxFileSize / NetRecord::kRecordSize *
                                              NetRecord::kRecordSize));
    uint32_t count = 5;
    EXPECT_EQ(NetRecord::ReadBinFile(folder_ + "no-such-day", count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(NetRecordTest, AnEmptyWindowWritesAnEmptyPrivateFile) {
    const std::string out = root_.path() + "/history.bin";
    root_.WriteFile("/history.bin", "old content");
    EXPECT_EQ(NetRecordGetHistoryNetStatus(out.c_str(), kDay), 0);
    EXPECT_EQ(testsupport::ReadFile(out), "");
    EXPECT_EQ(NetRecordGetHistoryNetStatus(nullptr, kDay), -1);

    // A link in place of the output is not followed.
    const std::string target = root_.WriteFile("/target", "keep");
    const std::string link = root_.path() + "/link.bin";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(NetRecordGetHistoryNetStatus(link.c_str(), kDay), -1);
    EXPECT_EQ(testsupport::ReadFile(target), "keep");

    // A week or more is refused.
    testsupport::LogCapture log;
    NetRecord record;
    record.GetHistoryNetStatus(1, _NetStatusFilter{kDay, kDay + NetRecord::kOneWeek}, 0);
    EXPECT_TRUE(log.Contains("history net status filter time is invalid"));
}

TEST_F(NetRecordTest, TheWriterAppendsInOrderAndStartsAfreshForAnOlderTime) {
    NetRecord writer;
    const std::string day = folder_ + "2026-12-12";
    ASSERT_TRUE(writer.OpenFile(kDay + 100));
    std::string r = Record(kDay + 100);
    EXPECT_TRUE(writer.WriteBinFile(r.data(), r.size()));
    writer.CloseFile();
    ASSERT_TRUE(writer.OpenFile(kDay + 200));
    r = Record(kDay + 200);
    EXPECT_TRUE(writer.WriteBinFile(r.data(), r.size()));
    writer.CloseFile();
    EXPECT_EQ(TimesOf(testsupport::ReadFile(day)), (std::vector<uint32_t>{kDay + 100, kDay + 200}));

    // Older than the last record: the day file is truncated.
    ASSERT_TRUE(writer.OpenFile(kDay + 150));
    r = Record(kDay + 150);
    EXPECT_TRUE(writer.WriteBinFile(r.data(), r.size()));
    writer.CloseFile();
    EXPECT_EQ(TimesOf(testsupport::ReadFile(day)), (std::vector<uint32_t>{kDay + 150}));

    // No open file, no data.
    EXPECT_FALSE(writer.WriteBinFile(r.data(), r.size()));
    ASSERT_TRUE(writer.OpenFile(kDay + 300));
    EXPECT_FALSE(writer.WriteBinFile(nullptr, 5));
    EXPECT_FALSE(writer.WriteBinFile(r.data(), 0));
}

TEST_F(NetRecordTest, ThePurgeKeepsTheWeekAndNamesOfAnotherLength) {
    NetRecord record;
    for (const char* name : {"2026-12-01", "2026-12-05", "2026-12-06", "2026-12-12", "2026-12-13",
                             "2026-12-20", "notes.txt"}) {
        root_.WriteFile(std::string("/var/log/morvane/hastor/NetStatus/") + name, "x");
    }
    // A week ago from 2026-12-12 is 2026-12-05: that day and older go, as
    // does anything dated after 2026-12-12.
    EXPECT_TRUE(record.RemoveFileOfBeforeTimer(kDay - NetRecord::kOneWeek));
    for (const char* kept : {"2026-12-06", "2026-12-12", "notes.txt"}) {
        EXPECT_EQ(access((folder_ + kept).c_str(), F_OK), 0) << kept;
    }
    for (const char* gone : {"2026-12-01", "2026-12-05", "2026-12-13", "2026-12-20"}) {
        EXPECT_NE(access((folder_ + gone).c_str(), F_OK), 0) << gone;
    }
    // Another folder is never purged.
    NetRecord elsewhere(root_.path() + "/other/");
    EXPECT_FALSE(elsewhere.RemoveFileOfBeforeTimer(kDay));
}

}  // namespace
