/*
 * Tests the local socket layer: the sticky run folder, JsonFrameScanner that finds where one JSON
 * value ends in a byte stream, LocalConnection reads bounded by size, nesting and time, SendAll,
 * and LocalListener's handling of its socket name (mode by policy, appearing only once it listens,
 * stale and foreign entries, retaking a lost name, peer credential checks). The fixture ensures
 * the run folder under a fresh TempRoot and captures the log before each test. MakePair wraps one
 * end of a socketpair in a LocalConnection and keeps the raw other end in other_ to write to or
 * close. Tests named Hostile plant entries or act as another uid, and either skip or take a
 * narrower path when not run as root.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ForeignServer.h"
#include "TestSupport.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"

namespace {

using torvin::JsonFrameScanner;
using torvin::LocalConnection;
using torvin::LocalListener;
using torvin::LocalTimeouts;
using torvin::PeerCredentials;
using torvin::PeerPolicy;
using torvin::SocketStatus;
using Clock = std::chrono::steady_clock;

// The uid used for another user; the expected messages name it "nobody".
constexpr uid_t kNobody = 65534;

long ElapsedMs(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

using testsupport::Fd;

void WriteRaw(int fd, const std::string& data) {
    // An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
    // failed write, with the failure recorded.
    ASSERT_TRUE(torvin::SendAll(fd, data.data(), data.size(), 5000));
}

// Waits until the reading side has taken everything written so far, so that
// the next write arrives in a read of its own.
void WaitDrained(int readerFd) {
    // FIONREAD gives the bytes still unread on the reader's end. The loop ends when they are
    // taken, when ioctl fails, or after 2 s if the reader stops.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    int pending = 0;
    while (ioctl(readerFd, FIONREAD, &pending) == 0 && pending > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

ino_t Inode(const std::string& path) {
    struct stat st;
    // lstat measures a link itself. 0 stands for "no entry", which the tests use to check that a
    // name is gone.
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 for a child that did not exit normally, for example one ended by a signal, so it never
    // matches an exit code the test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LocalSocketTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp stops the test before its body runs.
    void SetUp() override { ASSERT_TRUE(torvin::EnsureRunDir()); }

    // A connected pair: a LocalConnection to test and the raw other end.
    void MakePair(const LocalTimeouts& timeouts = {}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Filled in by hand with this process's pid and uid, since a socketpair end is never
        // accepted through a listener that would read them.
        PeerCredentials peer;
        peer.pid = getpid();
        peer.uid = geteuid();
        // Move-assigning replaces any connection left from an earlier MakePair in the same test.
        conn_ = LocalConnection(fds[0], peer);
        conn_.SetTimeouts(timeouts);
        // Closes the previous raw end before taking the new one.
        other_.Reset();
        other_.fd = fds[1];
    }

    int ErrorsLogged() const {
        int count = 0;
        for (const auto& line : log_.Lines()) {
            // Lines beginning "3:" are the error-level ones.
            count += line.rfind("3:", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // Only receiveMs is set; the other time-outs keep their defaults.
    static LocalTimeouts Receive(int ms) {
        LocalTimeouts t;
        t.receiveMs = ms;
        return t;
    }

    testsupport::TempRoot root_;
    testsupport::LogCapture log_;
    LocalConnection conn_;
    Fd other_;
};

// ---- run folder --------------------------------------------------------------

TEST_F(LocalSocketTest, RunDirIsCreatedStickyWithItsParents) {
    const std::string dir = torvin::paths::RunDir();
    // The run folder lies under the temporary root, so each test has its own.
    EXPECT_EQ(dir, root_.path() + "/run/morvane/hastor");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 01777: sticky plus read, write and search for everybody.
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    // Again: nothing changes. A folder of ours with another mode is corrected.
    EXPECT_TRUE(torvin::EnsureRunDir());
    // A mode of 0755 on a folder that is ours is put back to 01777 by the next EnsureRunDir.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_TRUE(torvin::EnsureRunDir());
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(LocalSocketRunDir, SomethingElseInPlaceIsAnError) {
    testsupport::TempRoot root;
    testsupport::LogCapture log;
    // A regular file where the folder belongs is reported and left as it was.
    root.WriteFile("/run/morvane/hastor", "not a folder");
    EXPECT_FALSE(torvin::EnsureRunDir());
    EXPECT_TRUE(log.Contains("is not a folder")) << log.All();
    EXPECT_EQ(testsupport::ReadFile(root.path() + "/run/morvane/hastor"), "not a folder");
}

// ---- framing scanner ---------------------------------------------------------

struct ScanCase {
    const char* name;
    std::string input;
    JsonFrameScanner::Result result;
    // Counts the leading white space too.
    size_t used;     // bytes taken from the input
    size_t leading;  // white space before the value
};

// depth times `open`, then depth times `close`.
std::string Nested(size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) {
        text += open;
    }
    for (size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

std::vector<ScanCase> ScanCases() {
    using R = JsonFrameScanner::Result;
    return {
        {"empty object", "{}", R::kComplete, 2, 0},
        {"empty array", "[]", R::kComplete, 2, 0},
        {"leading white space", " \t\r\n{\"a\":1}", R::kComplete, 11, 4},
        {"nested", "[1,[2,{\"b\":[]}],{}]", R::kComplete, 19, 0},
        {"rest stays", "{\"a\":1}{\"b\":2}", R::kComplete, 7, 0},
        {"brackets inside a string", "{\"a\":\"}]{[\"}", R::kComplete, 12, 0},
        {"escaped quote inside a string", "{\"a\":\"x\\\"}\"}", R::kComplete, 12, 0},
        {"escaped backslash ends the string", "{\"a\":\"x\\\\\"}", R::kComplete, 11, 0},
        {"escaped quote keeps the string open", "{\"a\":\"x\\\"}", R::kNeedMore, 10, 0},
        {"quote inside a key", "{\"}\\\"\":[]}", R::kComplete, 10, 0},
        {"bytes of any value inside a string", std::string("[\"\0\xff\x01\"]", 7), R::kComplete, 7,
         0},
        {"open object", "{\"a\":1", R::kNeedMore, 6, 0},
        {"open string", "[\"abc", R::kNeedMore, 5, 0},
        {"nothing", "", R::kNeedMore, 0, 0},
        {"only white space", "  \n ", R::kNeedMore, 4, 4},
        {"plain text", "hello", R::kBadFraming, 1, 0},
        {"a string at the top", "  \"text\"", R::kBadFraming, 3, 2},
        {"a number at the top", "123", R::kBadFraming, 1, 0},
        {"a closing bracket first", "]", R::kBadFraming, 1, 0},
        {"NUL before the value", std::string("\0{}", 3), R::kBadFraming, 1, 0},
        {"wrong closing bracket", "{\"a\":]", R::kBadFraming, 6, 0},
        {"array closed by a brace", "[[1]}", R::kBadFraming, 5, 0},
        {"nested to the limit", Nested(torvin::kMaxJsonDepth, "[", "]"), R::kComplete,
         2 * torvin::kMaxJsonDepth, 0},
        {"one level beyond the limit", Nested(torvin::kMaxJsonDepth + 1, "[", "]"), R::kBadFraming,
         torvin::kMaxJsonDepth + 1, 0},
        {"objects beyond the limit, closed or not",
         " " + Nested(torvin::kMaxJsonDepth + 1, "{\"a\":", "}"), R::kBadFraming,
         1 + 5 * torvin::kMaxJsonDepth + 1, 1},
        {"brackets in strings do not count", "[\"" + std::string(200, '[') + "\"]", R::kComplete,
         204, 0},
    };
}

TEST(JsonFrameScanner, FindsTheEndOfOneValue) {
    for (const auto& c : ScanCases()) {
        JsonFrameScanner scanner;
        // Preset to 99 so the test sees Feed set it even when it takes nothing, as for empty
        // input.
        size_t used = 99;
        EXPECT_EQ(scanner.Feed(c.input.data(), c.input.size(), &used), c.result) << c.name;
        EXPECT_EQ(used, c.used) << c.name;
        // scanned() totals the bytes taken over every Feed since the last Reset.
        EXPECT_EQ(scanner.scanned(), c.used) << c.name;
        EXPECT_EQ(scanner.leading(), c.leading) << c.name;
    }
}

// The same answer whatever the pieces: split at every point, and byte by byte.
TEST(JsonFrameScanner, PiecesGiveTheSameAnswer) {
    for (const auto& c : ScanCases()) {
        // Splits run from 0 to the full size, so both an empty first piece and an empty second
        // piece are tried.
        for (size_t split = 0; split <= c.input.size(); ++split) {
            JsonFrameScanner scanner;
            size_t used1 = 0;
            size_t used2 = 0;
            auto result = scanner.Feed(c.input.data(), split, &used1);
            // The second piece is fed only when the first asked for more; otherwise used2 stays 0
            // and the first answer stands.
            if (result == JsonFrameScanner::Result::kNeedMore) {
                result = scanner.Feed(c.input.data() + split, c.input.size() - split, &used2);
            }
            EXPECT_EQ(result, c.result) << c.name << " split " << split;
            // Each Feed reports only what it took from its own piece, so the two counts must add
            // up to the one-shot count.
            EXPECT_EQ(used1 + used2, c.used) << c.name << " split " << split;
            EXPECT_EQ(scanner.leading(), c.leading) << c.name << " split " << split;
        }
        JsonFrameScanner scanner;
        size_t total = 0;
        auto result = JsonFrameScanner::Result::kNeedMore;
        // Feeding stops at the first answer that is not kNeedMore, so bytes after a finished value
        // are never offered.
        for (size_t i = 0; i < c.input.size() && result == JsonFrameScanner::Result::kNeedMore;
             ++i) {
            size_t used = 0;
            result = scanner.Feed(c.input.data() + i, 1, &used);
            total += used;
        }
        EXPECT_EQ(result, c.result) << c.name << " byte by byte";
        EXPECT_EQ(total, c.used) << c.name << " byte by byte";
    }
}

TEST(JsonFrameScanner, DepthOfAWholeText) {
    const size_t limit = torvin::kMaxJsonDepth;
    struct Case {
        std::string text;
        bool within;
    } cases[] = {
        {Nested(limit, "[", "]"), true},
        {Nested(limit + 1, "[", "]"), false},
        {Nested(100000, "[", ""), false},                   // never closed
        {"{} " + Nested(limit + 1, "[", "]"), false},       // in a second value
        {"not json " + Nested(limit + 1, "[", "]"), true},  // the parser refuses it
        {"", true},
    };
    for (const auto& c : cases) {
        // Only the first 80 characters are printed, since some texts are 100000 bytes long.
        EXPECT_EQ(JsonFrameScanner::DepthWithinLimit(c.text), c.within) << c.text.substr(0, 80);
    }
}

TEST(JsonFrameScanner, KeepsItsAnswerUntilReset) {
    JsonFrameScanner scanner;
    size_t used = 0;
    ASSERT_EQ(scanner.Feed("{}", 2, &used), JsonFrameScanner::Result::kComplete);
    // After an answer, Feed repeats it and takes nothing until Reset.
    EXPECT_EQ(scanner.Feed("[]", 2, &used), JsonFrameScanner::Result::kComplete);
    EXPECT_EQ(used, 0u);
    scanner.Reset();
    EXPECT_EQ(scanner.scanned(), 0u);
    ASSERT_EQ(scanner.Feed("x", 1, &used), JsonFrameScanner::Result::kBadFraming);
    // A bad framing answer is likewise kept, so a valid value afterwards is still refused.
    EXPECT_EQ(scanner.Feed("{}", 2, &used), JsonFrameScanner::Result::kBadFraming);
    EXPECT_EQ(used, 0u);
    scanner.Reset();
    EXPECT_EQ(scanner.Feed(" []", 3, &used), JsonFrameScanner::Result::kComplete);
    // After Reset the leading space is counted again: 3 bytes used.
    EXPECT_EQ(used, 3u);
}

// ---- reading messages --------------------------------------------------------

TEST_F(LocalSocketTest, ValueSplitOverManyWritesArrivesWhole) {
    MakePair(Receive(5000));
    const std::string message =
        R"({"jsonrpc":"2.0","id":3,"method":"report_exception","params":{"text":"a \"}]\\ b",)"
        R"("list":[1,{"x":[]}]}})";
    // Taken before the thread starts, so the writer never touches conn_.
    const int readerFd = conn_.fd();
    std::thread writer([&] {
        // 7-byte pieces, each drained before the next is sent, so the reader sees many partial
        // reads, some splitting escapes and strings.
        for (size_t i = 0; i < message.size(); i += 7) {
            WriteRaw(other_.fd, message.substr(i, 7));
            WaitDrained(readerFd);
        }
    });
    std::string got;
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kOk);
    writer.join();
    EXPECT_EQ(got, message);
}

TEST_F(LocalSocketTest, TwoValuesInOneWriteAreReadOneAfterTheOther) {
    MakePair(Receive(2000));
    // Three values in one write, with brackets inside strings and white space between; each read
    // returns one value without its leading white space and keeps the rest buffered.
    WriteRaw(other_.fd, "{\"a\":1}\n[2, \"]\"]  {\"b\":\"}\"}\n");
    std::string got;
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kOk);
    EXPECT_EQ(got, "{\"a\":1}");
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kOk);
    EXPECT_EQ(got, "[2, \"]\"]");
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kOk);
    EXPECT_EQ(got, "{\"b\":\"}\"}");
    // Only the trailing newline is left: a close now is a clean one.
    other_.Reset();
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kClosed);
    EXPECT_EQ(got, "");
    EXPECT_EQ(ErrorsLogged(), 0) << log_.All();
}

TEST_F(LocalSocketTest, SizeCapCountsTheWholeMessage) {
    struct Case {
        const char* name;
        std::string data;
        SocketStatus status;
    };
    const size_t cap = 64;
    // 6 bytes before the run of 54 and 2 after give 62.
    const std::string value62 = "{\"k\":\"" + std::string(54, 'x') + "\"}";  // 62 bytes
    ASSERT_EQ(value62.size(), 62u);
    const std::vector<Case> cases = {
        {"exactly the cap", "  " + value62 + "[]", SocketStatus::kOk},
        {"one byte more", "   " + value62, SocketStatus::kTooLarge},
        {"open value beyond the cap", "[" + std::string(100, '1'), SocketStatus::kTooLarge},
        {"white space beyond the cap", std::string(100, ' '), SocketStatus::kTooLarge},
    };
    for (const auto& c : cases) {
        // A fresh pair per case, since a refused read closes the connection; 200 ms bounds any
        // case that would wait.
        MakePair(Receive(200));
        WriteRaw(other_.fd, c.data);
        std::string got;
        EXPECT_EQ(conn_.ReadJson(got, cap), c.status) << c.name;
        if (c.status == SocketStatus::kOk) {
            EXPECT_EQ(got, value62) << c.name;
            EXPECT_TRUE(conn_.IsOpen()) << c.name;
        } else {
            EXPECT_EQ(got, "") << c.name;
            EXPECT_FALSE(conn_.IsOpen()) << c.name;
            EXPECT_TRUE(log_.Contains("exceeds 64 bytes, connection closed")) << log_.All();
            // The peer is disconnected.
            char byte;
            // read returning 0 is end of file: the refused read closed our end.
            EXPECT_EQ(read(other_.fd, &byte, 1), 0) << c.name;
        }
    }
}

TEST_F(LocalSocketTest, DefaultCapIsOneMebibyte) {
    MakePair(Receive(5000));
    // Two bytes before the run and two after make exactly kMaxJsonMessage.
    const std::string fits = "[\"" + std::string(torvin::kMaxJsonMessage - 4, 'a') + "\"]";
    ASSERT_EQ(fits.size(), torvin::kMaxJsonMessage);
    // The second value is fits wrapped in four more bytes, preceded by a space, so it is past the
    // cap by more than four bytes.
    const std::string data = fits + " [\"" + fits + "\"]";
    // The reader drops the connection at the second message: the write fails.
    std::thread writer([&] { torvin::SendAll(other_.fd, data.data(), data.size(), 5000); });
    std::string got;
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kOk);
    EXPECT_EQ(got, fits);
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kTooLarge);
    // Makes sure the writer's blocked send sees the peer gone before the join.
    conn_.Close();
    writer.join();
}

TEST_F(LocalSocketTest, BrokenFramingDisconnectsThePeer) {
    const std::vector<std::string> cases = {
        "hello", "\"text\"", "42", "{\"a\":]", "[[1]}", std::string("\0{}", 3), "}{",
    };
    for (const auto& data : cases) {
        MakePair(Receive(2000));
        WriteRaw(other_.fd, data);
        std::string got;
        EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kBadFraming) << data;
        EXPECT_FALSE(conn_.IsOpen()) << data;
        EXPECT_TRUE(log_.Contains("breaks the framing")) << log_.All();
        char byte;
        EXPECT_EQ(read(other_.fd, &byte, 1), 0) << data;
        // A read on the dropped connection reports it closed.
        EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kClosed);
    }
}

// A value nested too deep is refused as it arrives, before it is whole, by
// both kinds of read.
TEST_F(LocalSocketTest, DeepNestingDisconnectsThePeer) {
    // 100000 levels: far past the limit, so the read must stop at the first level beyond it rather
    // than wait for the whole 200 KB.
    const std::string deep = Nested(100000, "[", "]");  // 200 KB
    for (bool oneShot : {false, true}) {
        MakePair(Receive(5000));
        // A thread, because the reader stops early and the rest of the data would block a write
        // made here.
        std::thread writer([&] { torvin::SendAll(other_.fd, deep.data(), deep.size(), 5000); });
        std::string got;
        EXPECT_EQ(oneShot ? conn_.ReadJsonOrClose(got) : conn_.ReadJson(got),
                  SocketStatus::kBadFraming);
        EXPECT_EQ(got, "");
        EXPECT_FALSE(conn_.IsOpen());
        EXPECT_TRUE(log_.Contains("nests deeper than 64 levels, connection closed")) << log_.All();
        writer.join();
    }
}

TEST_F(LocalSocketTest, PeerClosingMidMessageIsBadFraming) {
    MakePair(Receive(2000));
    // One whole value, then a cut one before the close: the first read succeeds, the second is bad
    // framing rather than the clean close of an empty remainder.
    WriteRaw(other_.fd, "{\"a\":1}{\"b\":");
    other_.Reset();
    std::string got;
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kOk);
    EXPECT_EQ(got, "{\"a\":1}");
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kBadFraming);
    EXPECT_TRUE(log_.Contains("closed in the middle of a message")) << log_.All();
}

TEST_F(LocalSocketTest, TimeOutKeepsWhatArrivedForTheNextRead) {
    // 150 ms; the lower bound of 120 allows for timer slack, the upper bound of 3 s for a loaded
    // machine.
    MakePair(Receive(150));
    WriteRaw(other_.fd, "{\"a\":[1,");
    std::string got;
    auto start = Clock::now();
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kTimeout);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 120);
    EXPECT_LT(elapsed, 3000);
    // A time-out leaves the connection open and keeps the partial "{\"a\":[1," buffered, so the
    // next read completes it.
    EXPECT_TRUE(conn_.IsOpen());

    WriteRaw(other_.fd, "2]}");
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kOk);
    EXPECT_EQ(got, "{\"a\":[1,2]}");

    // A time-out of 0 does not wait.
    conn_.SetTimeouts(Receive(0));
    start = Clock::now();
    EXPECT_EQ(conn_.ReadJson(got), SocketStatus::kTimeout);
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(LocalSocketTest, OneShotReadTakesAValueOrWhateverCameBeforeTheClose) {
    struct Case {
        const char* name;
        std::string data;
        bool closeAfter;
        SocketStatus status;
        std::string expected;
    };
    // ReadJsonOrClose returns a whole value as soon as it has one; otherwise whatever arrived
    // before the peer closed, even text that is not JSON, a cut value or nothing, with kOk.
    const std::vector<Case> cases = {
        {"value, peer stays", " {\"result\":0}", false, SocketStatus::kOk, "{\"result\":0}"},
        {"value and more, peer stays", "[1]{", false, SocketStatus::kOk, "[1]"},
        {"not JSON, then close", "OK\n", true, SocketStatus::kOk, "OK\n"},
        {"nothing, then close", "", true, SocketStatus::kOk, ""},
        {"cut value, then close", "{\"a\":", true, SocketStatus::kOk, "{\"a\":"},
        {"over the cap", std::string(200, 'z'), false, SocketStatus::kTooLarge, ""},
    };
    for (const auto& c : cases) {
        MakePair(Receive(5000));
        WriteRaw(other_.fd, c.data);
        if (c.closeAfter) {
            other_.Reset();
        }
        std::string got;
        auto start = Clock::now();
        EXPECT_EQ(conn_.ReadJsonOrClose(got, 128), c.status) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
        // Every case ends on a value, a close or the cap, well before the 5 s time-out.
        EXPECT_LT(ElapsedMs(start), 3000) << c.name;
    }
}

// ---- sending -----------------------------------------------------------------

TEST_F(LocalSocketTest, SendAllWritesEveryByte) {
    MakePair();
    // 4 MiB of bytes that vary along the data, so a lost or misplaced chunk shows in the
    // comparison.
    std::string data(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    std::string received;
    // The reader drains at the same time, since 4 MiB is more than the socket can buffer; it stops
    // at end of file, which the Close below gives.
    std::thread reader([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = read(other_.fd, chunk, sizeof(chunk))) > 0) {
            received.append(chunk, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(conn_.SendAll(data));
    conn_.Close();
    reader.join();
    // EXPECT_TRUE on == so a failure prints only the sizes, not 4 MiB of data.
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size();
}

TEST_F(LocalSocketTest, SendAllFailsWhenThePeerIsGoneOrStalls) {
    MakePair();
    other_.Reset();
    // No SIGPIPE: the test process lives on.
    EXPECT_FALSE(conn_.SendAll("{\"a\":1}"));
    // The failure is logged, not only returned.
    EXPECT_TRUE(log_.Contains("send failed")) << log_.All();

    LocalTimeouts timeouts;
    timeouts.sendMs = 150;
    MakePair(timeouts);
    auto start = Clock::now();
    // 16 MiB with nobody reading fills the socket buffer; the send then stalls until the 150 ms
    // send time-out ends it.
    EXPECT_FALSE(conn_.SendAll(std::string(16 * 1024 * 1024, 'x')));
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 120);
    EXPECT_LT(elapsed, 3000);
    EXPECT_TRUE(log_.Contains("send timed out")) << log_.All();
}

// ---- listening, accepting, connecting ----------------------------------------

TEST_F(LocalSocketTest, ListeningSocketModeFollowsThePolicy) {
    struct Case {
        PeerPolicy policy;
        mode_t mode;
    };
    // A same-user socket is made 0600, one open to any local user 0666.
    for (const auto& c :
         {Case{PeerPolicy::kSameUser, 0600}, Case{PeerPolicy::kAnyLocalUser, 0666}}) {
        const std::string path = torvin::paths::Run("mode.sock");
        LocalListener listener;
        ASSERT_TRUE(listener.Listen(path, c.policy));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, geteuid());
        listener.Close();
        EXPECT_EQ(Inode(path), 0u);  // the name is free for the next server
    }
}

// What the run folder holds besides the socket files named.
std::vector<std::string> FolderEntries(const std::string& dir) {
    // Lists every entry except "." and "..", sorted so it compares against a fixed list.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(LocalSocketTest, SocketFileAppearsOnlyOnceItListens) {
    const std::string path = torvin::paths::Run("appear.sock");
    // A client that waits only for the file and then connects at once, for
    // many starts of the server: every connect must find it listening.
    std::atomic<int> round{0};
    std::atomic<int> checked{0};
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    std::thread client([&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, path.c_str());
        for (int seen = 0; !done;) {
            if (round == seen) {
                std::this_thread::yield();
                continue;
            }
            struct stat st;
            // Spins until the name appears, checking done so the thread can stop.
            while (lstat(path.c_str(), &st) != 0 && !done) {
            }
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ++refused;
            }
            close(fd);
            // Reports the round done only after the connect has been tried and closed.
            checked = ++seen;
        }
    });
    constexpr int kRounds = 200;
    for (int i = 1; i <= kRounds; ++i) {
        // Removes any name left over, so the client's lstat waits for the one this round's Listen
        // makes.
        unlink(path.c_str());
        round = i;
        LocalListener listener;
        ASSERT_TRUE(listener.Listen(path));
        // Keeps this round's listener alive until the client has tried it; its destructor then
        // removes the name at the end of the iteration.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return checked == i; }, 30000)) << i;
    }
    done = true;
    client.join();
    EXPECT_EQ(refused, 0);
    // No temporary name is left, and each server took its name with it.
    EXPECT_EQ(FolderEntries(torvin::paths::RunDir()), std::vector<std::string>{});

    // Nor does a refused Listen leave anything behind.
    LocalListener live;
    ASSERT_TRUE(live.Listen(path));
    LocalListener second;
    // The refused second Listen leaves no temporary entry beside the live name.
    EXPECT_FALSE(second.Listen(path));
    EXPECT_EQ(FolderEntries(torvin::paths::RunDir()), std::vector<std::string>{"appear.sock"});
}

// Names made beside a server's name before it starts, as a squatter makes
// them for the pids to come: the server listens under a name nobody could
// have made ahead of it, and what was planted stays as it was.
TEST_F(LocalSocketTest, HostilePlantedTemporaryNamesDoNotKeepAServerFromListening) {
    const std::string dir = torvin::paths::RunDir();
    const std::string path = dir + "/hastor.sock";
    const std::string pid = std::to_string(getpid());
    // The names a temporary scheme built from this pid would use, beside the socket and as a
    // hidden entry in the folder.
    const std::string planted[] = {path + "." + pid + ".new", dir + "/." + pid + ".new"};
    const bool asNobody = geteuid() == 0;
    if (asNobody) {
        // Opened so that the other user can reach the run folder to plant its sockets.
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    }
    for (const std::string& name : planted) {
        if (!asNobody) {
            // A folder of our own, which no unlink() removes either.
            ASSERT_EQ(mkdir(name.c_str(), 0700), 0) << name;
            continue;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, name.c_str());
        // Binding as the other user leaves a socket file of that user at each planted name.
        EXPECT_EQ(testsupport::RunAsOtherUser([&] {
                      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                      return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address),
                                             sizeof(address)) == 0
                                 ? 0
                                 : 1;
                  }),
                  0)
            << name;
    }
    LocalListener listener;
    // Listen still succeeds, so its temporary name is neither of the planted ones.
    ASSERT_TRUE(listener.Listen(path)) << listener.failure();
    EXPECT_EQ(listener.failure(), "");
    LocalConnection client = LocalConnection::Connect(path);
    EXPECT_TRUE(client.IsOpen());
    for (const std::string& name : planted) {
        // Both planted entries still exist: the listener removed neither.
        EXPECT_NE(Inode(name), 0u) << name;
    }
}

// A server that stops takes its name with it, and only its own: a file put
// in its place since stays, and a forked copy of the server removes nothing.
TEST_F(LocalSocketTest, ClosingRemovesTheSocketFileItMadeAndNothingElse) {
    const std::string path = torvin::paths::Run("closing.sock");
    {
        LocalListener listener;
        ASSERT_TRUE(listener.Listen(path));
        listener.Close();
        EXPECT_EQ(Inode(path), 0u);
    }
    {
        LocalListener listener;
        ASSERT_TRUE(listener.Listen(path));
        // The name is removed and a stale socket put in its place while the listener lives; Close
        // must leave that replacement, seen by the unchanged inode.
        ASSERT_EQ(unlink(path.c_str()), 0);
        testsupport::MakeStaleSocket(path);
        const ino_t replaced = Inode(path);
        listener.Close();
        EXPECT_EQ(Inode(path), replaced);
        unlink(path.c_str());
    }
    {
        LocalListener listener;
        ASSERT_TRUE(listener.Listen(path));
        const ino_t live = Inode(path);
        // The forked child holds a copy of the listener; its Close removes nothing, and the
        // parent's socket still answers.
        pid_t child = fork();
        if (child == 0) {
            listener.Close();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        EXPECT_EQ(WaitChild(child), 0);
        EXPECT_EQ(Inode(path), live);
        EXPECT_TRUE(LocalConnection::Connect(path).IsOpen());
    }
    EXPECT_EQ(Inode(path), 0u);  // the destructor closed it

    // A program that ends at once on a signal removes every name it serves.
    const std::string other = torvin::paths::Run("closing2.sock");
    LocalListener first;
    LocalListener second;
    ASSERT_TRUE(first.Listen(path));
    ASSERT_TRUE(second.Listen(other));
    // Removes the names of both live listeners at once.
    torvin::RemoveServedSocketFiles();
    EXPECT_EQ(Inode(path), 0u);
    EXPECT_EQ(Inode(other), 0u);
}

TEST_F(LocalSocketTest, RequestAndReplyOverARealSocket) {
    const std::string path = torvin::paths::Run("hastor.sock");
    LocalListener listener;
    ASSERT_TRUE(listener.Listen(path));
    // A successful Listen logs its path.
    EXPECT_TRUE(log_.Contains("init local socket success, path:" + path)) << log_.All();

    LocalTimeouts timeouts;
    timeouts.connectMs = 1000;
    timeouts.sendMs = 2000;
    timeouts.receiveMs = 5000;
    LocalConnection client = LocalConnection::Connect(path, timeouts);
    ASSERT_TRUE(client.IsOpen());
    // peer() on the client holds the server's credentials, here this same process.
    EXPECT_EQ(client.peer().uid, geteuid());  // the listening process
    EXPECT_EQ(client.peer().pid, getpid());

    LocalConnection served;
    ASSERT_EQ(listener.Accept(served, 2000), SocketStatus::kOk);
    EXPECT_EQ(served.peer().uid, geteuid());
    EXPECT_EQ(served.peer().pid, getpid());
    served.SetTimeouts(timeouts);

    // A request far beyond any single read arrives whole.
    const std::string request =
        "{\"jsonrpc\":\"2.0\",\"method\":\"report_exception\",\"params\":{"
        "\"text\":\"" +
        std::string(900 * 1024, 'e') + "\"}}";
    std::thread sender([&] { EXPECT_TRUE(client.SendAll(request)); });
    std::string got;
    EXPECT_EQ(served.ReadJson(got), SocketStatus::kOk);
    sender.join();
    EXPECT_TRUE(got == request) << got.size();

    ASSERT_TRUE(served.SendAll("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":0}"));
    // The server closes after its reply; ReadJsonOrClose returns the value either way.
    served.Close();
    EXPECT_EQ(client.ReadJsonOrClose(got), SocketStatus::kOk);
    EXPECT_EQ(got, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":0}");
}

TEST_F(LocalSocketTest, OneRequestToAPeerSocket) {
    const std::string path = torvin::paths::Run("peer.sock");
    LocalTimeouts timeouts;
    timeouts.connectMs = 1000;
    timeouts.sendMs = 5000;
    timeouts.receiveMs = 30000;
    std::string reply = "unchanged";
    // With nothing listening the request is not connected, and the reply string is not touched.
    EXPECT_EQ(torvin::SendLocalRequest(path, "{}", timeouts, &reply),
              torvin::LocalRequestStatus::kNotConnected);
    EXPECT_EQ(reply, "unchanged");

    LocalListener listener;
    ASSERT_TRUE(listener.Listen(path));
    std::string served;
    std::thread server([&] {
        for (int round = 0; round < 3; ++round) {
            LocalConnection connection;
            // 30 s bounds the server thread if the test stops calling.
            if (listener.Accept(connection, 30000) != SocketStatus::kOk) {
                return;
            }
            connection.SetTimeouts(timeouts);
            // A failed read skips the reply and waits for the next connection.
            if (connection.ReadJson(served) != SocketStatus::kOk) {
                continue;
            }
            // The first answer is short, the second beyond the caller's cap,
            // the third is not read at all.
            connection.SendAll(round == 0 ? "{\"result\":0}"
                                          : "{\"result\":\"" + std::string(64, 'x') + "\"}");
        }
    });
    EXPECT_EQ(torvin::SendLocalRequest(path, "{\"id\":1}", timeouts, &reply),
              torvin::LocalRequestStatus::kOk);
    EXPECT_EQ(reply, "{\"result\":0}");
    // The answer of 77 bytes exceeds the cap of 16, so the read fails and reply keeps the earlier
    // value.
    EXPECT_EQ(torvin::SendLocalRequest(path, "{\"id\":2}", timeouts, &reply, 16),
              torvin::LocalRequestStatus::kReadFailed);
    EXPECT_EQ(reply, "{\"result\":0}");
    // With no reply wanted, the call succeeds without reading the answer; served shows this last
    // request arrived.
    EXPECT_EQ(torvin::SendLocalRequest(path, "{\"id\":3}", timeouts, nullptr),
              torvin::LocalRequestStatus::kOk);
    server.join();
    EXPECT_EQ(served, "{\"id\":3}");
}

TEST_F(LocalSocketTest, AcceptWaitsNoLongerThanAsked) {
    LocalListener listener;
    ASSERT_TRUE(listener.Listen(torvin::paths::Run("idle.sock")));
    LocalConnection served;
    auto start = Clock::now();
    // 60 ms with nobody connecting; the lower bound of 40 allows for timer slack.
    EXPECT_EQ(listener.Accept(served, 60), SocketStatus::kTimeout);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 40);
    EXPECT_LT(elapsed, 3000);
    EXPECT_FALSE(served.IsOpen());
}

TEST_F(LocalSocketTest, StaleSocketOfOursIsReplaced) {
    const std::string path = torvin::paths::Run("hastor.sock");
    // A socket file nobody listens on: Connect fails, and Listen removes and replaces it, logging
    // that it did.
    testsupport::MakeStaleSocket(path);
    ASSERT_FALSE(LocalConnection::Connect(path).IsOpen());  // nothing answers on it

    LocalListener listener;
    ASSERT_TRUE(listener.Listen(path));
    EXPECT_TRUE(log_.Contains("removed stale socket " + path)) << log_.All();
    LocalConnection client = LocalConnection::Connect(path);
    EXPECT_TRUE(client.IsOpen());
    LocalConnection served;
    EXPECT_EQ(listener.Accept(served, 2000), SocketStatus::kOk);
}

TEST_F(LocalSocketTest, LiveSocketIsLeftAndListeningRefused) {
    const std::string path = torvin::paths::Run("hastor.sock");
    LocalListener first;
    ASSERT_TRUE(first.Listen(path));
    const ino_t live = Inode(path);

    LocalListener second;
    // A name a live server answers on is refused, its failure text matches the log, and the file
    // keeps its inode.
    EXPECT_FALSE(second.Listen(path));
    EXPECT_FALSE(second.IsListening());
    EXPECT_TRUE(log_.Contains("socket " + path + " is in use by a running server")) << log_.All();
    EXPECT_EQ(second.failure(), "socket " + path + " is in use by a running server");
    EXPECT_EQ(Inode(path), live);

    // The first server still works, and the second told that it serves
    // without connecting to it: no connection waits in its queue (one made
    // would be there by the time Listen returned).
    LocalConnection none;
    EXPECT_EQ(first.Accept(none, 100), SocketStatus::kTimeout);
    LocalConnection client = LocalConnection::Connect(path);
    ASSERT_TRUE(client.IsOpen());
    LocalConnection served;
    EXPECT_EQ(first.Accept(served, 2000), SocketStatus::kOk);
}

TEST_F(LocalSocketTest, WhatIsNotOurSocketIsNeverRemoved) {
    const std::string dir = torvin::paths::RunDir();
    const std::string target = dir + "/target.sock";
    testsupport::MakeStaleSocket(target);
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link.sock").c_str()), 0);
    root_.WriteFile("/run/morvane/hastor/file.sock", "data");
    root_.MakeDir("/run/morvane/hastor/dir.sock");
    struct Case {
        std::string path;
        const char* log;
    };
    // A regular file, a link to a socket, a folder, and a path too long for a unix socket address
    // are each refused with their reason in the log and in failure(), and left as they were (a
    // missing name stays at inode 0).
    const std::vector<Case> cases = {
        {dir + "/file.sock", "exists and is not a socket"},
        {dir + "/link.sock", "exists and is not a socket"},
        {dir + "/dir.sock", "exists and is not a socket"},
        {dir + "/" + std::string(120, 'n'), "unix socket path too long"},
    };
    for (const auto& c : cases) {
        const ino_t before = Inode(c.path);
        LocalListener listener;
        EXPECT_FALSE(listener.Listen(c.path)) << c.path;
        EXPECT_TRUE(log_.Contains(c.log)) << log_.All();
        EXPECT_NE(listener.failure().find(c.log), std::string::npos) << listener.failure();
        EXPECT_EQ(Inode(c.path), before) << c.path;
    }
    EXPECT_EQ(testsupport::ReadFile(dir + "/file.sock"), "data");
    // The link's target survives as well.
    EXPECT_NE(Inode(target), 0u);
}

// A socket another user left at a name of the shared run folder, nobody
// listening on it, is put aside by root: a root server itself takes the name.
TEST_F(LocalSocketTest, HostileStaleSocketOfAnotherUserIsPutAsideByRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a socket file to another uid";
    }
    const std::string path = torvin::paths::Run("hastor.sock");
    testsupport::MakeStaleSocket(path);
    // The stale socket now belongs to another user; as root, Listen puts it aside and the new file
    // is root's.
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    LocalListener listener;
    ASSERT_TRUE(listener.Listen(path)) << listener.failure();
    EXPECT_TRUE(log_.Contains(path + ": root put aside what uid 65534 (nobody) left there"))
        << log_.All();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    LocalConnection client = LocalConnection::Connect(path);
    EXPECT_TRUE(client.IsOpen());

    // A user that cannot reach root's wardeck is refused, naming the holder.
    listener.Close();
    testsupport::MakeStaleSocket(path);
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    // Opened so a user other than root can reach the run folder.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    const std::string expected =
        path + " is held by uid 65534 (nobody); root's wardeck cannot be asked";
    const char* at = path.c_str();
    const char* want = expected.c_str();
    // kNobody - 1 is a uid that is neither root nor the file's owner, so it cannot put the file
    // aside and must be told who holds it.
    EXPECT_EQ(testsupport::RunAsUser(kNobody - 1,
                                     [at, want] {
                                         LocalListener user;
                                         return !user.Listen(at) && user.failure() == want ? 0 : 1;
                                     }),
              0);
}

// The owner check is made on the connected socket, by the server's
// credentials: a server of another user is refused whoever the file at the
// name belongs to, and is sent nothing.
TEST_F(LocalSocketTest, HostileServerOfAnotherUserIsRefusedWhateverItsFileSays) {
    const std::string dir = torvin::paths::RunDir();
    LocalListener listener;
    ASSERT_TRUE(listener.Listen(dir + "/ours.sock"));
    LocalConnection ours = LocalConnection::Connect(dir + "/ours.sock");
    ASSERT_TRUE(ours.IsOpen());
    // A server of our own user passes the check.
    EXPECT_TRUE(torvin::CheckServerOwner(ours.fd(), dir + "/ours.sock")) << log_.All();

    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another uid";
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    const std::string path = dir + "/swapped.sock";
    testsupport::ForeignServer foreign(path);
    ASSERT_TRUE(foreign.ok());
    // The file now looks like root's, as a check of the file before the
    // connect would have seen it.
    ASSERT_EQ(lchown(path.c_str(), 0, 0), 0);
    LocalConnection swapped = LocalConnection::Connect(path);
    ASSERT_TRUE(swapped.IsOpen());
    // The credentials of the connected socket show uid 65534, so the server is refused whatever
    // the file's owner says.
    EXPECT_FALSE(torvin::CheckServerOwner(swapped.fd(), path));
    EXPECT_TRUE(
        log_.Contains("server on " + path + " runs as uid 65534 (nobody), not as us or root"))
        << log_.All();
    swapped.Close();

    // A request with a secret is never sent there.
    const std::string secret = R"({"method":"secret","params":{"twfid":"5eed"}})";
    // The owner check fails before anything is written, so the foreign server receives nothing.
    EXPECT_EQ(torvin::SendLocalRequest(path, secret, LocalTimeouts{}, nullptr),
              torvin::LocalRequestStatus::kNotConnected);
    EXPECT_EQ(foreign.Received(), 0);
}

// What a start learns of a fixed name in the shared run folder before it
// needs it: held only while a server of another user listens there, named
// with its owner; free, ours, or a leftover root puts aside otherwise.
TEST_F(LocalSocketTest, HostileNamesHeldByAnotherAreNamedWithTheirOwner) {
    const std::string dir = torvin::paths::RunDir();
    LocalListener listener;
    ASSERT_TRUE(listener.Listen(dir + "/ours.sock"));
    testsupport::MakeStaleSocket(dir + "/stale.sock");
    root_.WriteFile("/run/morvane/hastor/file.sock", "");
    ASSERT_EQ(symlink((dir + "/ours.sock").c_str(), (dir + "/link.sock").c_str()), 0);
    struct Case {
        std::string name;
        std::string held;  // "" when the start may go on
    };
    // A missing name, our live server, a stale socket, a plain file and a link are all free for a
    // start: the text is empty.
    std::vector<Case> cases = {
        {"missing.sock", ""}, {"ours.sock", ""}, {"stale.sock", ""},
        {"file.sock", ""},    {"link.sock", ""},
    };
    std::unique_ptr<testsupport::ForeignServer> foreign;
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        testsupport::MakeStaleSocket(dir + "/nobody.sock");
        ASSERT_EQ(lchown((dir + "/nobody.sock").c_str(), kNobody, kNobody), 0);
        // A stale socket of another user is not held, since root puts it aside.
        cases.push_back({"nobody.sock", ""});
        foreign = std::make_unique<testsupport::ForeignServer>(dir + "/serving.sock");
        ASSERT_TRUE(foreign->ok());
        // Only a live server of another user holds the name, and the text names its uid and user.
        cases.push_back({"serving.sock", dir + "/serving.sock is held by uid 65534 (nobody)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        EXPECT_EQ(torvin::NameHeldByAnother(path), c.held);
        // The same in parts, for the programs that word it in their language.
        const torvin::HeldName held = torvin::HolderOfName(path);
        EXPECT_EQ(held.text, c.held);
        EXPECT_EQ(held.path, c.held.empty() ? "" : path);
        EXPECT_EQ(held.uid, c.held.empty() ? 0u : kNobody);
        EXPECT_EQ(held.userName, c.held.empty() ? "" : "nobody");
    }
}

// A server whose name was removed, or replaced by a socket of our own user,
// while it listened notices it and takes the name back: a client then
// reaches the new socket, and the file that stood there is gone.
TEST_F(LocalSocketTest, ANameLostWhileListeningIsTakenBack) {
    const std::string path = torvin::paths::Run("ostrel.sock");
    const std::string other = torvin::paths::Run("other.sock");
    struct Case {
        const char* name;
        // Plain function pointers; the lambdas below capture nothing, so they convert.
        void (*lose)(const std::string& path, const std::string& other);
    } cases[] = {
        {"removed", [](const std::string& path, const std::string&) { unlink(path.c_str()); }},
        {"replaced by a stale socket",
         [](const std::string& path, const std::string& other) {
             testsupport::MakeStaleSocket(other);
             // rename replaces the listener's file in one step with a stale socket of our own
             // user.
             rename(other.c_str(), path.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalListener listener;
        ASSERT_TRUE(listener.Listen(path));
        EXPECT_TRUE(listener.StillHoldsName());
        EXPECT_TRUE(listener.Retake());  // nothing to do while the name is ours

        c.lose(path, other);
        EXPECT_FALSE(listener.StillHoldsName());
        // Retake binds the name again, replacing the stale socket where there is one.
        ASSERT_TRUE(listener.Retake()) << listener.failure();
        EXPECT_TRUE(listener.StillHoldsName());
        LocalConnection client = LocalConnection::Connect(path);
        ASSERT_TRUE(client.IsOpen());
        LocalConnection served;
        EXPECT_EQ(listener.Accept(served, 5000), SocketStatus::kOk);
        listener.Close();
        // The name taken back is still this listener's to remove on Close.
        EXPECT_EQ(Inode(path), 0u);  // the name taken back is removed at the end
    }
}

// A server whose name was removed while it listened, and that another user's
// server took meanwhile, cannot take it back while that server lives: the
// failure names the holder. Once the holder has gone, the name is ours again.
TEST_F(LocalSocketTest, HostileANameTakenByAnotherUsersServerIsNamedUntilItIsFree) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another uid";
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    const std::string path = torvin::paths::Run("ostrel.sock");
    LocalListener listener;
    ASSERT_TRUE(listener.Listen(path));
    // The listener's own name is removed so the foreign server can bind it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    {
        testsupport::ForeignServer foreign(path);
        ASSERT_TRUE(foreign.ok());
        EXPECT_FALSE(listener.StillHoldsName());
        // While the other user's server lives, Retake fails, stops listening and names the holder;
        // asking again gives the same answer.
        EXPECT_FALSE(listener.Retake());
        EXPECT_EQ(listener.failure(), path + " is held by uid 65534 (nobody)");
        EXPECT_FALSE(listener.IsListening());
        EXPECT_FALSE(listener.Retake());  // asked again, still held
        EXPECT_EQ(listener.failure(), path + " is held by uid 65534 (nobody)");
    }
    // What the other user's server left, nobody listening, root puts aside.
    ASSERT_TRUE(listener.Retake()) << listener.failure();
    EXPECT_TRUE(listener.StillHoldsName());
    LocalConnection client = LocalConnection::Connect(path);
    ASSERT_TRUE(client.IsOpen());
    // The retaken socket passes the owner check, since our server now answers there.
    EXPECT_TRUE(torvin::CheckServerOwner(client.fd(), path));
    LocalConnection served;
    EXPECT_EQ(listener.Accept(served, 5000), SocketStatus::kOk);
}

TEST_F(LocalSocketTest, ConnectFailuresAreLoggedAndTimed) {
    LocalConnection missing = LocalConnection::Connect(torvin::paths::Run("missing.sock"));
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_TRUE(log_.Contains("connect to " + torvin::paths::Run("missing.sock") + " failed"))
        << log_.All();

    // A server that accepts nothing with a backlog of 0: the first client is
    // queued, the next one waits for room until its connect time-out.
    const std::string path = torvin::paths::Run("full.sock");
    LocalListener listener;
    // Backlog 0, and nothing is ever accepted, so connects pile up until one waits for room.
    ASSERT_TRUE(listener.Listen(path, PeerPolicy::kSameUser, 0));
    LocalTimeouts timeouts;
    timeouts.connectMs = 150;
    std::vector<LocalConnection> queued;
    auto start = Clock::now();
    for (int i = 0; i < 4; ++i) {
        // Restarted before each connect, so elapsed measures only the one that failed.
        start = Clock::now();
        LocalConnection c = LocalConnection::Connect(path, timeouts);
        if (!c.IsOpen()) {
            break;
        }
        queued.push_back(std::move(c));
    }
    // At most three connects fit before one times out.
    ASSERT_LT(queued.size(), 4u);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 120);
    EXPECT_LT(elapsed, 3000);
    EXPECT_TRUE(log_.Contains("connect to " + path + " timed out")) << log_.All();

    // With 0 there is no waiting at all.
    timeouts.connectMs = 0;
    start = Clock::now();
    EXPECT_FALSE(LocalConnection::Connect(path, timeouts).IsOpen());
    // A connect time-out of 0 fails at once instead of waiting for room.
    EXPECT_LT(ElapsedMs(start), 100);
}

// A child with another uid connects; returns its pid. It ends when the server
// closes the connection.
pid_t ConnectAsNobody(const std::string& path) {
    // The address is built before the fork so the child only switches uid, connects and reads.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        if (!testsupport::BecomeUser(kNobody)) {
            _exit(10);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(11);
        }
        char byte;
        // Exit codes: 10 if the uid switch fails, 11 if the connect fails, 12 if read returns data
        // or an error; 0 means the server closed the connection.
        _exit(read(fd, &byte, 1) == 0 ? 0 : 12);
    }
    return pid;
}

TEST_F(LocalSocketTest, HostilePeerOfAnotherUserIsRefusedOnASessionSocket) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another uid";
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    const std::string path = torvin::paths::Run("session.sock");
    LocalListener listener;
    ASSERT_TRUE(listener.Listen(path, PeerPolicy::kSameUser));
    // Even with the file left open to everyone, the credential check holds.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    pid_t child = ConnectAsNobody(path);
    ASSERT_GT(child, 0);
    LocalConnection served;
    SocketStatus status = SocketStatus::kTimeout;
    // Accept in 50 ms slices, up to about 5 s, until the child's connection arrives; a peer of
    // another uid on a same-user socket gives kRefused.
    for (int i = 0; i < 100 && status == SocketStatus::kTimeout; ++i) {
        status = listener.Accept(served, 50);
    }
    EXPECT_EQ(status, SocketStatus::kRefused);
    EXPECT_FALSE(served.IsOpen());
    EXPECT_EQ(WaitChild(child), 0);  // its connection was closed
    // The refusal is logged with the peer's pid and uid and the socket path.
    EXPECT_TRUE(
        log_.Contains("refused peer pid " + std::to_string(child) + " uid 65534 on " + path))
        << log_.All();
}

TEST_F(LocalSocketTest, HostileUsersAreAcceptedByASharedServiceThatNamesThePeer) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another uid";
    }
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    const std::string path = torvin::paths::Run("wardeck.sock");
    LocalListener listener;
    // A socket open to any local user accepts the other uid, and peer() carries its uid and pid.
    ASSERT_TRUE(listener.Listen(path, PeerPolicy::kAnyLocalUser));
    pid_t child = ConnectAsNobody(path);
    ASSERT_GT(child, 0);
    LocalConnection served;
    SocketStatus status = SocketStatus::kTimeout;
    for (int i = 0; i < 100 && status == SocketStatus::kTimeout; ++i) {
        status = listener.Accept(served, 50);
    }
    ASSERT_EQ(status, SocketStatus::kOk);
    EXPECT_EQ(served.peer().uid, kNobody);
    EXPECT_EQ(served.peer().pid, child);
    // Closing gives the child end of file, so it exits with 0.
    served.Close();
    EXPECT_EQ(WaitChild(child), 0);
}

}  // namespace
