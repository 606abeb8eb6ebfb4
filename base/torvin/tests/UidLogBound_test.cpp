// The one bound of what root logs of another user's input
// (Morvane/UidLogBound.h), on a clock the test moves.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Morvane/UidLogBound.h"

namespace {

constexpr int64_t kSecond = 1000LL * 1000 * 1000;
const char* const kSiteA = "a.cpp:1";
const char* const kSiteB = "b.cpp:2";

struct Count {
    uid_t uid;
    const char* site;
    unsigned long long unlogged;
    bool operator==(const Count& other) const {
        return uid == other.uid && site == other.site && unlogged == other.unlogged;
    }
};

std::string Shown(const std::vector<Count>& counts) {
    std::string text;
    for (const Count& count : counts) {
        text += std::to_string(count.uid) + "@" + count.site + "=" +
                std::to_string(count.unlogged) + " ";
    }
    return text;
}

class Bound {
public:
    explicit Bound(unsigned allowance = 1) : bound_(60 * kSecond, allowance) {}
    bool Line(uid_t uid, const char* site, double seconds) {
        return bound_.Admit(uid, site, static_cast<int64_t>(seconds * kSecond), Recorder());
    }
    void Flush(int64_t seconds) { bound_.Flush(seconds * kSecond, Recorder()); }
    std::vector<Count> TakeCounts() {
        std::vector<Count> taken;
        taken.swap(counts_);
        return taken;
    }
    morvane::UidLogBound& bound() { return bound_; }

private:
    std::function<void(uid_t, const char*, unsigned long long)> Recorder() {
        return [this](uid_t uid, const char* site, unsigned long long unlogged) {
            counts_.push_back({uid, site, unlogged});
        };
    }
    morvane::UidLogBound bound_;
    std::vector<Count> counts_;
};

TEST(UidLogBound, FirstLineOfAnIntervalIsWrittenTheRestCountedAndTheCountWrittenAfter) {
    struct Step {
        const char* name;
        int64_t second;
        uid_t uid;
        const char* site;
        bool written;
        std::vector<Count> countsFirst;  // reported before the line
    } steps[] = {
        {"the first line", 0, 1000, kSiteA, true, {}},
        {"a second of the same uid and site", 1, 1000, kSiteA, false, {}},
        {"a third", 59, 1000, kSiteA, false, {}},
        {"another site of the same uid", 2, 1000, kSiteB, true, {}},
        {"another uid at the same site", 3, 1001, kSiteA, true, {}},
        {"root is never held back", 4, 0, kSiteA, true, {}},
        {"root again", 5, 0, kSiteA, true, {}},
        {"the other uid is counted on its own", 10, 1001, kSiteA, false, {}},
        {"after the interval: the count first, then the line",
         60,
         1000,
         kSiteA,
         true,
         {{1000, kSiteA, 2}}},
        {"the other uid's interval ends too", 63, 1001, kSiteA, true, {{1001, kSiteA, 1}}},
        {"a new interval counts afresh", 70, 1000, kSiteA, false, {}},
    };
    Bound bound;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(bound.Line(step.uid, step.site, step.second), step.written);
        std::vector<Count> counts = bound.TakeCounts();
        EXPECT_EQ(counts, step.countsFirst) << Shown(counts);
    }
    // A count of a uid that went quiet comes at a flush once its interval is over.
    bound.Flush(119);
    EXPECT_TRUE(bound.TakeCounts().empty());
    bound.Flush(120);
    std::vector<Count> counts = bound.TakeCounts();
    EXPECT_EQ(counts, (std::vector<Count>{{1000, kSiteA, 1}})) << Shown(counts);
    bound.Flush(500);
    EXPECT_TRUE(bound.TakeCounts().empty());
}

TEST(UidLogBound, AnAllowanceOfSeveralLinesAnInterval) {
    Bound bound(3);
    std::vector<bool> written;
    for (int second = 0; second < 6; ++second) {
        written.push_back(bound.Line(1000, kSiteA, second));
    }
    EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_TRUE(bound.Line(1000, kSiteA, 61));
    std::vector<Count> counts = bound.TakeCounts();
    EXPECT_EQ(counts, (std::vector<Count>{{1000, kSiteA, 3}})) << Shown(counts);
}

// More uids than the table holds: the one used longest ago gives way, its
// count reported first, and the table stays its size.
TEST(UidLogBound, AFullTableGivesUpItsOldestEntryWithItsCount) {
    Bound bound;
    const int entries = morvane::UidLogBound::kEntries;
    EXPECT_TRUE(bound.Line(5000, kSiteA, 0));
    EXPECT_FALSE(bound.Line(5000, kSiteA, 1));
    for (int i = 1; i < entries; ++i) {
        EXPECT_TRUE(bound.Line(static_cast<uid_t>(5000 + i), kSiteA, 2 + i * 0.01));
    }
    EXPECT_TRUE(bound.TakeCounts().empty());
    // The table is full: uid 5000 was used longest ago.
    EXPECT_TRUE(bound.Line(9000, kSiteA, 3));
    std::vector<Count> counts = bound.TakeCounts();
    EXPECT_EQ(counts, (std::vector<Count>{{5000, kSiteA, 1}})) << Shown(counts);
    // Forgotten: its next line is a first one again, and it pushes out the
    // next oldest (uid 5001), not one of the newer.
    EXPECT_TRUE(bound.Line(5000, kSiteA, 4));
    EXPECT_FALSE(bound.Line(9000, kSiteA, 5));
    EXPECT_FALSE(bound.Line(5000, kSiteA, 5));
    for (int i = 2; i < entries; ++i) {
        EXPECT_FALSE(bound.Line(static_cast<uid_t>(5000 + i), kSiteA, 6)) << i;
    }
    EXPECT_TRUE(bound.Line(5001, kSiteA, 7));
}

// The bound made for a server that forks: what a child counted, the parent
// and the next child see.
TEST(UidLogBound, ForkedChildrenShareOneCount) {
    morvane::UidLogBound* bound = morvane::UidLogBound::CreateShared();
    ASSERT_NE(bound, nullptr);
    auto none = [](uid_t, const char*, unsigned long long) {};
    for (int child = 0; child < 3; ++child) {
        pid_t pid = fork();
        if (pid == 0) {
            const bool written = bound->Admit(1000, kSiteA, kSecond, none);
            _exit(written == (child == 0) ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
    }
    unsigned long long reported = 0;
    bound->Flush(61 * kSecond,
                 [&](uid_t, const char*, unsigned long long unlogged) { reported += unlogged; });
    EXPECT_EQ(reported, 2u);
}

}  // namespace
