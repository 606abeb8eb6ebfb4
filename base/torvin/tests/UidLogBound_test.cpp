// The one bound of what root logs of another user's input
// (Morvane/UidLogBound.h), on a clock the test moves.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Morvane/UidLogBound.h"

namespace {

constexpr int64_t kSecond = 1000LL * 1000 * 1000;
constexpr int64_t kMillisecond = 1000LL * 1000;
const char* const kSiteA = "a.cpp:1";
const char* const kSiteB = "b.cpp:2";

// A count the bound reported; site null: lines that found no room in the table.
struct Count {
    uid_t uid;
    const char* site;
    unsigned long long unlogged;
    unsigned uids = 0;
    bool moreUids = false;
    bool operator==(const Count& other) const {
        return uid == other.uid && site == other.site && unlogged == other.unlogged &&
               uids == other.uids && moreUids == other.moreUids;
    }
};

std::string Shown(const std::vector<Count>& counts) {
    std::string text;
    for (const Count& count : counts) {
        text += std::to_string(count.uid) + "@" + (count.site != nullptr ? count.site : "(none)") +
                "=" + std::to_string(count.unlogged) + "/" + std::to_string(count.uids) +
                (count.moreUids ? "+" : "") + " ";
    }
    return text;
}

class Bound {
public:
    explicit Bound(unsigned allowance = 1) : bound_(60 * kSecond, allowance) {}
    bool Line(uid_t uid, const char* site, double seconds) {
        return LineAt(uid, site, static_cast<int64_t>(seconds * kSecond));
    }
    bool LineAt(uid_t uid, const char* site, int64_t ns) {
        return bound_.Admit(uid, site, ns, Recorder());
    }
    void Flush(int64_t seconds) { bound_.Flush(seconds * kSecond, Recorder()); }
    std::vector<Count> TakeCounts() {
        std::vector<Count> taken;
        taken.swap(counts_);
        return taken;
    }
    morvane::UidLogBound& bound() { return bound_; }

private:
    std::function<void(const morvane::UidLogBound::Unwritten&)> Recorder() {
        return [this](const morvane::UidLogBound::Unwritten& unwritten) {
            counts_.push_back({unwritten.uid, unwritten.site, unwritten.lines, unwritten.uids,
                               unwritten.moreUids});
        };
    }
    morvane::UidLogBound bound_;
    std::vector<Count> counts_;
};

// One line of a table of cases: whether it is written, and what is reported
// before it.
struct Step {
    const char* name;
    double second;
    uid_t uid;
    const char* site;
    bool written;
    std::vector<Count> countsFirst;
};

void Play(Bound& bound, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(bound.Line(step.uid, step.site, step.second), step.written);
        std::vector<Count> counts = bound.TakeCounts();
        EXPECT_EQ(counts, step.countsFirst) << Shown(counts);
    }
}

TEST(UidLogBound, FirstLineOfAnIntervalIsWrittenTheRestCountedAndTheCountWrittenAfter) {
    const std::vector<Step> steps = {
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
    Play(bound, steps);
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

// A full table: an entry gives way only once its interval is over, and a
// line that finds none is counted apart, told once its own interval is over.
TEST(UidLogBound, AnEntryGivesWayOnlyOnceItsIntervalIsOver) {
    Bound bound;
    const int entries = morvane::UidLogBound::kEntries;
    for (int i = 0; i < entries; ++i) {
        // uid 5000's interval starts first, at 0 s; the last at 5.11 s.
        ASSERT_TRUE(bound.Line(static_cast<uid_t>(5000 + i), kSiteA, i * 0.01)) << i;
    }
    const std::vector<Step> steps = {
        {"a second line of a uid in the table", 6, 5000, kSiteA, false, {}},
        {"a new uid while every interval runs: counted, not written", 30, 9000, kSiteA, false, {}},
        {"the new uid again", 40, 9000, kSiteA, false, {}},
        {"an entry whose interval runs is kept", 50, 5000, kSiteA, false, {}},
        {"another new uid", 55, 9001, kSiteA, false, {}},
        {"the first interval ends: its count, then the new uid in its entry",
         60,
         9000,
         kSiteA,
         true,
         {{5000, kSiteA, 2}}},
        {"the uid that gave way finds no entry until the next interval ends",
         60.005,
         5000,
         kSiteA,
         false,
         {}},
        {"every other interval has ended", 61, 5000, kSiteA, true, {}},
        {"what found no room is told once its interval is over, with how many uids",
         90,
         9001,
         kSiteA,
         true,
         {{0, nullptr, 4, 3}}},
        {"an entry taken afresh keeps its interval", 95, 9000, kSiteA, false, {}},
    };
    Play(bound, steps);
}

// Another user cycles more pairs of uid and site than the table holds, over
// two intervals: no pair is written twice in an interval, the table stays
// full while its intervals run, and every line is written or counted.
TEST(HostileUidLogBound, MorePairsThanTheTableHoldsWriteAtMostOneLineEachAnInterval) {
    const int entries = morvane::UidLogBound::kEntries;
    struct Case {
        const char* name;
        int uids;
        int sites;
        unsigned unplacedUids;  // told in the count of lines that found no room
        bool moreUids;
    } cases[] = {
        {"many uids at one site", entries + 65, 1, morvane::UidLogBound::kUnplacedUids, true},
        {"a few users at every site of a daemon", 8, 80, 8, false},
        {"one uid at more sites than the table holds", 1, entries + 1, 1, false},
    };
    constexpr int kRounds = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sites are known by their address: one string each, kept in place.
        std::vector<std::string> sites;
        for (int i = 0; i < c.sites; ++i) {
            sites.push_back("site.cpp:" + std::to_string(i));
        }
        const int pairs = c.uids * c.sites;
        ASSERT_GT(pairs, entries);
        auto uidOf = [&](int pair) { return static_cast<uid_t>(5000 + pair % c.uids); };
        auto siteOf = [&](int pair) { return sites[static_cast<size_t>(pair / c.uids)].c_str(); };
        Bound bound;
        unsigned long long written = 0;
        unsigned long long counted = 0;
        for (int interval = 0; interval < 2; ++interval) {
            std::vector<int> writtenOfPair(static_cast<size_t>(pairs), 0);
            for (int round = 0; round < kRounds; ++round) {
                for (int pair = 0; pair < pairs; ++pair) {
                    // Each line at a moment of its own, a millisecond apart.
                    const int64_t at = (interval * 60 + round * 5) * kSecond + pair * kMillisecond;
                    if (bound.LineAt(uidOf(pair), siteOf(pair), at)) {
                        ++writtenOfPair[static_cast<size_t>(pair)];
                    }
                    for (const Count& count : bound.TakeCounts()) {
                        counted += count.unlogged;
                        if (count.site == nullptr) {
                            EXPECT_EQ(count.unlogged,
                                      static_cast<unsigned long long>(pairs - entries) * kRounds);
                            EXPECT_EQ(count.uids, c.unplacedUids);
                            EXPECT_EQ(count.moreUids, c.moreUids);
                        } else {
                            EXPECT_EQ(count.unlogged, kRounds - 1u) << count.uid << count.site;
                        }
                    }
                }
            }
            const int most = *std::max_element(writtenOfPair.begin(), writtenOfPair.end());
            EXPECT_EQ(most, 1) << "in interval " << interval;
            EXPECT_EQ(std::count(writtenOfPair.begin(), writtenOfPair.end(), 1), entries)
                << "in interval " << interval;
            written += static_cast<unsigned long long>(
                std::count(writtenOfPair.begin(), writtenOfPair.end(), 1));
        }
        bound.Flush(1000);
        std::vector<Count> last = bound.TakeCounts();
        // Each pair in the table, and the lines that found none.
        EXPECT_EQ(last.size(), static_cast<size_t>(entries) + 1) << Shown(last);
        for (const Count& count : last) {
            counted += count.unlogged;
        }
        EXPECT_EQ(written + counted, 2ULL * kRounds * static_cast<unsigned long long>(pairs));
    }
}

TEST(UidLogBound, TheUnwrittenLinesAreToldInOneWording) {
    struct Case {
        const char* name;
        morvane::UidLogBound::Unwritten unwritten;
        const char* text;
    } cases[] = {
        {"one uid and site",
         {1000, "/src/pellow/daemon/server/Server.cpp:42", 7, 0, false},
         "7 more lines like [Server.cpp:42] from uid 1000 were not logged"},
        {"lines that found no room",
         {0, nullptr, 300, 5, false},
         "300 lines of 5 uids were not logged: more uids and sites wrote at once than the log "
         "bound tells apart"},
        {"of more uids than are told apart",
         {0, nullptr, 9000, morvane::UidLogBound::kUnplacedUids, true},
         "9000 lines of more than 64 uids were not logged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[256];
        morvane::UidLogBound::Describe(c.unwritten, text, sizeof(text));
        EXPECT_EQ(std::string(text).find(c.text), 0u) << text;
    }
}

// The bound made for a server that forks: what a child counted, the parent
// and the next child see.
TEST(UidLogBound, ForkedChildrenShareOneCount) {
    morvane::UidLogBound* bound = morvane::UidLogBound::CreateShared();
    ASSERT_NE(bound, nullptr);
    auto none = [](const morvane::UidLogBound::Unwritten&) {};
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
    bound->Flush(61 * kSecond, [&](const morvane::UidLogBound::Unwritten& unwritten) {
        reported += unwritten.lines;
    });
    EXPECT_EQ(reported, 2u);
}

}  // namespace
