// Network-status day files: the two-hour window read back across midnight and
// a missing day, the search that may start one record early, day files that
// are not whole records, the writer's truncation and the weekly purge; the
// records and their lock are the user's own, whatever another user puts in
// their place or holds.
#include "nadrel/NetRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ForeignPlace.h"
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

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Local dates are those of UTC while it lives.
class UtcDates {
public:
    UtcDates() {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        oldTz_ = hadTz_ ? tz : "";
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcDates() {
        if (hadTz_) {
            setenv("TZ", oldTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadTz_ = false;
    std::string oldTz_;
};

class NetRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::ShareLogAndRunFolders(root_);
        folder_ = torvin::paths::NetStatusDir();
    }

    void WriteDay(const std::string& date, const std::string& bytes) {
        NetRecord make;  // creates the folder
        WriteBytes(folder_ + date, bytes);
    }

    // The records NetRecordGetHistoryNetStatus writes for a start time.
    std::vector<uint32_t> History(uint32_t start) {
        const std::string out = root_.path() + "/history.bin";
        EXPECT_EQ(NetRecordGetHistoryNetStatus(out.c_str(), start), 0);
        return TimesOf(testsupport::ReadFile(out));
    }

    UtcDates utc_;
    testsupport::TempRoot root_;
    std::string folder_;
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
        WriteBytes(folder_ + name, "x");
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

// Acting as other users needs root.
constexpr uid_t kVictim = testsupport::kVictimUser;
constexpr uid_t kAttacker = testsupport::kOtherUser;

bool Chown(const std::string& path, uid_t uid) {
    return lchown(path.c_str(), uid, uid) == 0;
}

// A folder of the attacker's, open to all, holding a NetStatus folder with a
// day file of the attacker's records: what a link or a planted folder would
// lead the victim to.
std::string AttackerFolder(const testsupport::TempRoot& root, const std::string& date,
                           const std::string& records) {
    const std::string folder = root.MakeDir("/attacker");
    const std::string net = root.MakeDir("/attacker/NetStatus");
    WriteBytes(net + "/" + date, records);
    for (const std::string& path : {folder, net, net + "/" + date}) {
        EXPECT_TRUE(Chown(path, kAttacker)) << path;
        EXPECT_EQ(chmod(path.c_str(), 0777), 0) << path;
    }
    return folder;
}

// A folder the user may write the query's output into, and the output's path.
std::string OutputFor(const testsupport::TempRoot& root, uid_t uid) {
    const std::string folder = root.MakeDir("/out/" + std::to_string(uid));
    EXPECT_TRUE(Chown(folder, uid));
    return folder + "/history.bin";
}

// The records that another user puts in the place of a user's records, by a
// link or a folder or file of their own, never reach that user's query, and
// the user's writer never writes there; the user's own records do reach it.
TEST(NetRecordHostile, RecordsOfAnotherUserInTheirPlaceAreNeverRead) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    UtcDates utc;
    const std::string date = "2026-12-12";
    const std::string next = "2026-12-13";
    // The window runs past midnight into the next day's file.
    const uint32_t start = kDay + 23 * 3600;
    const std::string theirs = Record(start + 60, 'A') + Record(start + 120, 'A');
    const std::string mine = Record(start + 60, 'V') + Record(start + 120, 'V');
    const std::string logDir = "/var/log/morvane/hastor";
    const std::string victimLog = logDir + "/" + std::to_string(kVictim);
    const std::string rootLog = logDir + "/0";
    // Each plants its things under the test's root and names the attacker's
    // day file that the user could reach ("" when there is none).
    using Plant = std::function<std::string(const testsupport::TempRoot&)>;
    const Plant ownFolder = [&](const testsupport::TempRoot& root) {
        const std::string net = root.MakeDir(victimLog + "/NetStatus");
        WriteBytes(net + "/" + date, mine);
        for (const std::string& path : {root.path() + victimLog, net, net + "/" + date}) {
            EXPECT_TRUE(Chown(path, kVictim));
        }
        return std::string();
    };
    const Plant netStatusAt = [&](const testsupport::TempRoot& root) {
        const std::string net = root.path() + logDir + "/NetStatus";
        EXPECT_EQ(rename((AttackerFolder(root, date, theirs) + "/NetStatus").c_str(), net.c_str()),
                  0);
        return net + "/" + date;
    };
    // The attacker's folder in the place of a user's log folder.
    const auto folderAt = [&](const std::string& where) -> Plant {
        return [&, where](const testsupport::TempRoot& root) {
            EXPECT_EQ(
                rename(AttackerFolder(root, date, theirs).c_str(), (root.path() + where).c_str()),
                0);
            return root.path() + where + "/NetStatus/" + date;
        };
    };
    // A link at where, to the attacker's folder followed by to.
    const auto linkAt = [&](const std::string& where, const std::string& to) -> Plant {
        return [&, where, to](const testsupport::TempRoot& root) {
            const std::string folder = AttackerFolder(root, date, theirs);
            const std::string link = root.path() + where;
            EXPECT_EQ(symlink((folder + to).c_str(), link.c_str()), 0);
            EXPECT_TRUE(Chown(link, kAttacker));
            return folder + "/NetStatus/" + date;
        };
    };
    const Plant filesInOwnFolder = [&](const testsupport::TempRoot& root) {
        const std::string net = root.MakeDir(victimLog + "/NetStatus");
        for (const std::string& path : {root.path() + victimLog, net}) {
            EXPECT_TRUE(Chown(path, kVictim));
        }
        WriteBytes(net + "/" + date, theirs);
        EXPECT_TRUE(Chown(net + "/" + date, kAttacker));
        const std::string folder = AttackerFolder(root, next, theirs);
        EXPECT_EQ(symlink((folder + "/NetStatus/" + next).c_str(), (net + "/" + next).c_str()), 0);
        return net + "/" + date;
    };
    struct Case {
        const char* name;
        uid_t user;
        Plant plant;
        const std::string& records;  // what the query reads
        bool writerOpens;            // in a folder of the user's own
    };
    const std::string none;
    const Case cases[] = {
        {"the user's own folder", kVictim, ownFolder, mine, true},
        {"another user's NetStatus in the shared log folder", kVictim, netStatusAt, none, true},
        {"another user's folder in the place of the user's log folder", kVictim,
         folderAt(victimLog), none, false},
        {"a link in the place of the user's log folder", kVictim, linkAt(victimLog, ""), none,
         false},
        {"another user's NetStatus in the shared log folder, for root", 0, netStatusAt, none, true},
        {"another user's folder in the place of root's log folder", 0, folderAt(rootLog), none,
         false},
        {"a link in the place of root's log folder", 0, linkAt(rootLog, ""), none, false},
        {"another user's day file and a link in the user's own folder", kVictim, filesInOwnFolder,
         none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempRoot root;
        testsupport::ShareLogAndRunFolders(root);
        const std::string attackerDay = c.plant(root);
        const std::string out = OutputFor(root, c.user);
        // The query, then the writer with a record of its own: 1 when the
        // query failed, 2 when the writer opened a day file.
        const int status = testsupport::RunAsUser(c.user, [&] {
            int result = NetRecordGetHistoryNetStatus(out.c_str(), start) == 0 ? 0 : 1;
            NetRecord writer;
            if (writer.OpenFile(start + 3000)) {
                const std::string record = Record(start + 3000, 'W');
                writer.WriteBinFile(record.data(), record.size());
                result |= 2;
            }
            return result;
        });
        EXPECT_EQ(status, c.writerOpens ? 2 : 0);
        EXPECT_EQ(testsupport::ReadFile(out), c.records);
        if (!attackerDay.empty()) {
            EXPECT_EQ(testsupport::ReadFile(attackerDay), theirs);
        }
    }
}

// Holds an exclusive flock on path as uid (making the path's folder, 0700,
// when missing) until the object goes. The file is one every user may open,
// as a shared lock file is.
class HeldLock {
public:
    HeldLock(uid_t uid, const std::string& path)
        : holder_(uid, [path] {
              const std::string folder = path.substr(0, path.rfind('/'));
              mkdir(folder.c_str(), 0700);
              const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
              return fd >= 0 && fchmod(fd, 0666) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
          }) {}
    bool Held() const { return holder_.Report() == 0; }
    // 0 when it held the lock to the end.
    int Release() { return holder_.Release(); }

private:
    testsupport::HoldingUser holder_;
};

// A lock somebody holds (the user's own other process, or another user at
// whatever name it can take) holds the query up only for its short wait: it
// answers with the user's records while the lock is still held.
TEST(NetRecordHostile, AHeldLockDoesNotStallTheQuery) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    UtcDates utc;
    const std::string date = "2026-12-12";
    const uint32_t start = kDay + 3600;
    const std::string mine = Record(start + 60, 'V') + Record(start + 120, 'V');
    const std::string victimRun = "/run/morvane/hastor/" + std::to_string(kVictim);
    struct Case {
        const char* name;
        uid_t holder;
        std::string lock;  // relative to the root
    };
    const Case cases[] = {
        {"the user's own other process", kVictim, victimRun + "/nr.lock"},
        {"another user in the place of the user's run folder", kAttacker, victimRun + "/nr.lock"},
        // The name the lock once had in a folder every user may write.
        {"another user at the lock's old shared name", kAttacker, "/run/lock/nr.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempRoot root;
        testsupport::ShareLogAndRunFolders(root);
        ASSERT_EQ(chmod(root.MakeDir("/run/lock").c_str(), 01777), 0);
        const std::string net =
            root.MakeDir("/var/log/morvane/hastor/" + std::to_string(kVictim) + "/NetStatus");
        WriteBytes(net + "/" + date, mine);
        for (const std::string& path : {net.substr(0, net.rfind('/')), net, net + "/" + date}) {
            ASSERT_TRUE(Chown(path, kVictim));
        }
        HeldLock held(c.holder, root.path() + c.lock);
        ASSERT_TRUE(held.Held());
        const std::string out = OutputFor(root, kVictim);
        EXPECT_EQ(testsupport::RunAsUser(
                      kVictim, [&] { return NetRecordGetHistoryNetStatus(out.c_str(), start); }),
                  0);
        EXPECT_EQ(testsupport::ReadFile(out), mine);
        EXPECT_EQ(held.Release(), 0);
    }
}

}  // namespace
