// Files copied on the remote desktop and pasted here: a tree pulled slice by
// slice into a private receiving folder and its list pasted; a large file;
// the list limits; skipped files, a peer that answers nothing, cancel and a
// second paste while a copy runs; and the list handed over in one piece.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ClipdrFilesIn.h"
#include "ClipdrNetPath.h"
#include "OperationTestUtil.h"

using namespace sorreltest;

namespace {

// The format ids announced for the descriptor list and for the file contents. Pulls must name
// kContentsId.
constexpr uint32_t kGroupId = 49400;
constexpr uint32_t kContentsId = 49401;

// What the host was told about the files. Process-wide: the callbacks carry
// no context.
struct FilesHost {
    // One progress report: per goes up to 10000 at the end, and left is what still remains.
    struct Progress {
        uint32_t per;
        uint64_t left;
    };
    // Every field is guarded by mutex, because the engine's thread calls the hooks while the test
    // thread reads.
    std::mutex mutex;
    std::string streamed;
    std::string ended;
    int starts = 0;
    int ends = 0;
    int keepAlives = 0;
    std::vector<std::pair<uint32_t, std::string>> sets;
    std::vector<Progress> progress;

    // A function-local static, so every static hook and the fixture reach the same object.
    static FilesHost& Get() {
        static FilesHost host;
        return host;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        streamed.clear();
        ended.clear();
        starts = ends = keepAlives = 0;
        sets.clear();
        progress.clear();
    }
    // Start replaces streamed, Slice appends and counts a keep-alive, and End appends and also
    // keeps its own data in ended. After one copy, streamed is start + slices + end.
    static void Start(uint32_t, void* data, uint32_t length, uint32_t) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        ++Get().starts;
        Get().streamed.assign(static_cast<char*>(data), length);
    }
    static void Slice(uint32_t, void* data, uint32_t length) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        ++Get().keepAlives;
        Get().streamed.append(static_cast<char*>(data), length);
    }
    static void End(uint32_t, void* data, uint32_t length) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        ++Get().ends;
        Get().ended.assign(static_cast<char*>(data), length);
        Get().streamed.append(static_cast<char*>(data), length);
    }
    static void Set(uint32_t type, void* data, uint32_t length) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().sets.emplace_back(type, std::string(static_cast<char*>(data), length));
    }
    static void OnProgress(uint32_t per, uint64_t left, const char*, int32_t) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().progress.push_back(Progress{per, left});
    }
    // Returns a copy of one field through a pointer to member, taken under the lock, so the caller
    // never holds a reference the hooks may change.
    template <typename T>
    T Read(T FilesHost::*field) {
        std::lock_guard<std::mutex> lock(mutex);
        return this->*field;
    }
};

// The peer's pattern: it repeats every 256 bytes.
std::string Pattern(uint32_t seed, uint64_t offset, size_t size) {
    std::string tile(256, '\0');
    for (size_t i = 0; i < tile.size(); ++i) {
        tile[i] = static_cast<char>((seed + (offset + i) * 31) & 0xFF);
    }
    std::string out;
    out.reserve(size + tile.size());
    while (out.size() < size) {
        out += tile;
    }
    out.resize(size);
    return out;
}

// Reads the whole file up to the size fstat reports. A missing file gives an empty string, and a
// short or failed read keeps only what arrived.
std::string Contents(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return out;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t got = read(fd, &out[done], out.size() - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    close(fd);
    return out;
}

// lstat, so a symbolic link counts as present even when its target is not.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// urlencode returns a buffer the caller owns, freed here with delete[] after copying length bytes.
std::string Encoded(const std::string& text) {
    uint64_t length = 0;
    unsigned char* out =
        CLIPDR::urlencode(reinterpret_cast<const unsigned char*>(text.c_str()), &length);
    std::string encoded(reinterpret_cast<char*>(out), length);
    delete[] out;
    return encoded;
}

class FilesIn : public EngineFixture {
protected:
    // The receiving folders live under XDG_RUNTIME_DIR, so each test points it at a fresh private
    // folder. That folder is in /dev/shm when mkdtemp succeeds there, and otherwise a folder under
    // the temporary root. RemoveRecvBaseDir then clears any receiving folder left from an earlier
    // test.
    void SetUp() override {
        // A runtime folder is a memory file system; on a disk, making and
        // removing ten thousand folders takes many seconds.
        char shm[] = "/dev/shm/sorrel-files.XXXXXX";
        if (mkdtemp(shm) != nullptr) {
            runtime_ = shm;
            inMemory_ = true;
        } else {
            runtime_ = root_.MakeDir("/runtime");
        }
        chmod(runtime_.c_str(), 0700);
        const char* old = getenv("XDG_RUNTIME_DIR");
        hadOld_ = old != nullptr;
        saved_ = hadOld_ ? old : "";
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        CLIPDR::RemoveRecvBaseDir();
        FilesHost::Get().Reset();
    }
    // The engine is torn down before the receiving folder is removed. Only a folder made in
    // /dev/shm is removed here, and the previous XDG_RUNTIME_DIR is restored or unset.
    void TearDown() override {
        if (HasFailure() && getenv("FILES_IN_DEBUG") != nullptr) {
            for (const auto& line : log_.All()) {
                fprintf(stderr, "%u %s %s\n", line.level, line.function.c_str(), line.text.c_str());
            }
        }
        EngineFixture::TearDown();
        CLIPDR::RemoveRecvBaseDir();
        if (inMemory_) {
            rmdir(runtime_.c_str());
        }
        if (hadOld_) {
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    // The hooks are set after the engine starts; a settle time of 0 avoids a wait between steps.
    void Start(uint32_t preload = 0) {
        StartEngine(2, 0, preload);
        host_.listener.setClipboardData = &FilesHost::Set;
        host_.listener.setClipboardSliceStart = &FilesHost::Start;
        host_.listener.setClipboardSlice = &FilesHost::Slice;
        host_.listener.setClipboardSliceEnd = &FilesHost::End;
        host_.listener.setCopyProgress = &FilesHost::OnProgress;
        engine_.SetCopySettleMs(0);
    }
    // The remote offers files; without preload the host is told and pastes.
    void Paste(const std::string& members, bool preload = false) {
        ASSERT_TRUE(peer_.OfferFiles("\"format\":" + std::to_string(kGroupId) + "," + members));
        const char* applied = "mRecvClipDataSerialNum:9, type_count:2";
        const auto before = log_.Count(1, applied);
        peer_.SendFormatList(9, {std::make_tuple(kGroupId, 1u, std::string("FileGroupDescriptorW")),
                                 std::make_tuple(kContentsId, 4u, std::string("FileContents"))});
        // The list must have reached the engine's thread before it is asked
        // for.
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return log_.Count(1, applied) > before; }, kWaitMs));
        engine_.PostMessageToThread(MSG_GET_FORMATLIST, 0, nullptr, nullptr);
        if (!preload) {
            ASSERT_TRUE(testsupport::WaitUntil(
                [] { return !HostCalls::Get().FormatLists().empty(); }, kWaitMs));
            engine_.PostMessageToThread(MSG_REQUEST_CLIP_DATA, CLIPDR::MV_CLIP_FORMAT_FILE, nullptr,
                                        nullptr);
        }
    }
    bool WaitForNotice(uint32_t code) {
        return testsupport::WaitUntil(
            [code] {
                for (const auto& notice : HostCalls::Get().Notices()) {
                    // Scans every notice the host has received so far, so a code that arrived
                    // earlier in the test also counts.
                    if (notice.code == code) {
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
    }
    // Also checks that every notice carries host type 4.
    std::vector<uint32_t> NoticeCodes() {
        std::vector<uint32_t> codes;
        for (const auto& notice : HostCalls::Get().Notices()) {
            EXPECT_EQ(notice.hostType, 4u);
            codes.push_back(notice.code);
        }
        return codes;
    }
    bool WaitForEnd() {
        return testsupport::WaitUntil([] { return FilesHost::Get().Read(&FilesHost::ends) > 0; },
                                      kWaitMs);
    }
    // The receiving folder of the copy with that digit.
    std::string Folder(int digit) {
        std::string base;
        DIR* dir = opendir(runtime_.c_str());
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            if (std::string(entry->d_name).rfind("morvane-clip.", 0) == 0) {
                base = runtime_ + "/" + entry->d_name;
            }
        }
        if (dir != nullptr) {
            closedir(dir);
        }
        return base + "/MVRSESSION" + std::to_string(digit) + "/";
    }
    testsupport::TempRoot root_;
    std::string runtime_;
    std::string saved_;
    bool hadOld_ = false;
    bool inMemory_ = false;
};

TEST_F(FilesIn, ATreeArrivesWholeAndItsListIsPasted) {
    Start();
    Paste(R"("entries":[{"name":"d","dir":true},{"name":"d/a.txt","size":1000,"seed":1},)"
          R"({"name":"d/empty"},{"name":"d/sub","dir":true},)"
          R"({"name":"d/sub/b c","size":300000,"seed":2},{"name":"top","size":10,"seed":3}])");
    ASSERT_TRUE(WaitForEnd());
    ASSERT_TRUE(peer_.WaitForOp(8));
    std::string dir;
    // The copy's digit is not fixed, so the folder holding "top" is searched for.
    for (int digit = 0; digit < 2 && dir.empty(); ++digit) {
        if (Exists(Folder(digit) + "top")) {
            dir = Folder(digit);
        }
    }
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(Contents(dir + "d/a.txt"), Pattern(1, 0, 1000));
    EXPECT_EQ(Contents(dir + "d/sub/b c"), Pattern(2, 0, 300000));
    EXPECT_EQ(Contents(dir + "top"), Pattern(3, 0, 10));
    struct stat st;
    ASSERT_EQ(lstat((dir + "d/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // Received files are 0600 and folders 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat((dir + "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Every file is pulled from its offset, one slice of 184320 bytes asked
    // at a time; the second slice of the large file starts where the first
    // ended.
    std::vector<PeerEvent> pulls = peer_.Ops(6);
    // Five pulls: a.txt (index 1), the empty file (index 2, which is still pulled), b c twice
    // since 300000 > 184320, and top. Folders are not pulled. So pulls[3] is the second slice of b
    // c.
    ASSERT_EQ(pulls.size(), 5u);
    for (const PeerEvent& pull : pulls) {
        EXPECT_EQ(pull.requested, 184320);
        EXPECT_EQ(pull.format, kContentsId);
        EXPECT_EQ(pull.serial, 9);
    }
    EXPECT_EQ(pulls[3].index, 4);
    EXPECT_EQ(pulls[3].offset, 184320);
    EXPECT_EQ(peer_.Ops(8).at(0).serial, 9);

    // The pending answer: its start, the keep-alive slashes, the list of the
    // top-level entries, percent-encoded.
    const std::string ended = FilesHost::Get().Read(&FilesHost::ended);
    const std::string first = Encoded(dir + "/d\nfile:///" + dir + "/top");
    const std::string second = Encoded(dir + "/top\nfile:///" + dir + "/d");
    // The top-level entries may come in either order.
    EXPECT_TRUE(ended == first || ended == second) << ended;
    const int slashes = FilesHost::Get().Read(&FilesHost::keepAlives);
    EXPECT_GE(slashes, 1);
    EXPECT_EQ(FilesHost::Get().Read(&FilesHost::streamed),
              "copy\nfile:///" + std::string(slashes, '/') + ended);
    auto progress = FilesHost::Get().Read(&FilesHost::progress);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().per, 10000u);
    // Just before 10000 comes a report of 9999 with 0 bytes left.
    EXPECT_EQ(progress[progress.size() - 2].per, 9999u);
    EXPECT_EQ(progress[progress.size() - 2].left, 0u);
    EXPECT_TRUE(NoticeCodes().empty());
}

TEST_F(FilesIn, AFileOf50MBArrivesWhole) {
    constexpr uint64_t kSize = 50ull * 1024 * 1024;
    Start();
    Paste(R"("entries":[{"name":"big","size":)" + std::to_string(kSize) + R"(,"seed":7}])");
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return FilesHost::Get().Read(&FilesHost::ends) > 0; }, 120000));
    const std::string dir = Exists(Folder(0) + "big") ? Folder(0) : Folder(1);
    const std::string got = Contents(dir + "big");
    ASSERT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == Pattern(7, 0, kSize));
    EXPECT_EQ(peer_.Ops(6).size(), (kSize + 184319) / 184320);
    auto progress = FilesHost::Get().Read(&FilesHost::progress);
    // Starts at 2, so the first two reports are not required to be ordered.
    for (size_t i = 2; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].per, progress[i - 1].per);
        EXPECT_LE(progress[i].left, progress[i - 1].left);
    }
    EXPECT_TRUE(NoticeCodes().empty());
}

TEST_F(FilesIn, TenThousandEntriesPassAndOneMoreIsRefusedBeforeAnyPull) {
    Start();
    Paste("\"generate\":10000");
    ASSERT_TRUE(WaitForEnd());
    const std::string dir = Exists(Folder(0) + "e9999") ? Folder(0) : Folder(1);
    EXPECT_TRUE(Exists(dir + "e0"));
    const std::string ended = FilesHost::Get().Read(&FilesHost::ended);
    // 10000 top-level entries give 9999 newlines between them.
    EXPECT_EQ(std::count(ended.begin(), ended.end(), '\n'), 9999);

    HostCalls::Get().Clear();
    FilesHost::Get().Reset();
    Paste("\"generate\":10001");
    ASSERT_TRUE(WaitForNotice(18));
    // Notice 4, then 18; the list is refused before any pull and nothing is pasted.
    EXPECT_EQ(NoticeCodes(), (std::vector<uint32_t>{4, 18}));
    EXPECT_TRUE(peer_.Ops(6).empty());
    EXPECT_EQ(FilesHost::Get().Read(&FilesHost::ends), 0);
}

TEST_F(FilesIn, SkippedFilesAreNotListedAndAPeerAnsweringNothingCannotHoldTheCopy) {
    Start();
    // "gone" is refused, "stuck" gets its first slice and then 0 bytes for
    // ever: both are skipped, and what arrived of "stuck" is removed.
    Paste(R"("entries":[{"name":"gone","size":10},{"name":"stuck","size":400000,"seed":4},)"
          R"({"name":"good","size":20,"seed":5}],"fail":[0],"zero":[1])");
    ASSERT_TRUE(WaitForEnd());
    const std::string dir = Exists(Folder(0) + "good") ? Folder(0) : Folder(1);
    EXPECT_EQ(Contents(dir + "good"), Pattern(5, 0, 20));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Exists(dir + "stuck"); }, kWaitMs));
    EXPECT_FALSE(Exists(dir + "gone"));
    EXPECT_EQ(FilesHost::Get().Read(&FilesHost::ended), Encoded(dir + "/good"));
    EXPECT_EQ(NoticeCodes(), (std::vector<uint32_t>{17, 17}));
    // The peer records a pull after it has answered it: the last one may
    // still be on its way when the copy has ended.
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_EQ(peer_.Ops(6).size(), 4u);

    // When no file arrives whole the copy fails.
    HostCalls::Get().Clear();
    FilesHost::Get().Reset();
    // A single file skipped: notice 17, then 12 for the failed copy, and no end.
    Paste(R"("entries":[{"name":"stuck","size":400000}],"zero":[0])");
    ASSERT_TRUE(WaitForNotice(12));
    EXPECT_EQ(NoticeCodes(), (std::vector<uint32_t>{17, 12}));
    EXPECT_EQ(FilesHost::Get().Read(&FilesHost::ends), 0);
}

TEST_F(FilesIn, ACancelInTheMiddleLeavesNothingPresentedAndASecondPasteWaits) {
    Start();
    engine_.SetResponseWait(20 * 1000 * 1000, 3000);
    // The peer holds after two answers, so the third pull stays open while the test acts.
    Paste(R"("entries":[{"name":"big","size":1000000,"seed":6}],"hold_after":2)");
    ASSERT_TRUE(peer_.WaitForOp(6, 3));
    // The first copy is still running: a second paste is refused.
    engine_.PostMessageToThread(MSG_REQUEST_CLIP_DATA, CLIPDR::MV_CLIP_FORMAT_FILE, nullptr,
                                nullptr);
    // A request while the copy runs gets notice 7 and does not disturb the copy.
    ASSERT_TRUE(WaitForNotice(7));
    const std::string dir = Exists(Folder(0) + "big") ? Folder(0) : Folder(1);
    engine_.PostMessageToThread(MSG_CANCEL_COPY_FILE, 0, nullptr, nullptr);
    ASSERT_TRUE(WaitForNotice(13));
    // The cancel gives notice 13, the partial file is removed, the operation 8 that follows a
    // finished copy never comes, and nothing is handed to the host.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Exists(dir + "big"); }, kWaitMs));
    ASSERT_TRUE(peer_.RoundTrip());
    EXPECT_EQ(NoticeCodes(), (std::vector<uint32_t>{7, 13}));
    EXPECT_TRUE(peer_.Ops(8).empty());
    EXPECT_EQ(FilesHost::Get().Read(&FilesHost::ends), 0);
    EXPECT_TRUE(FilesHost::Get().Read(&FilesHost::sets).empty());
}

// Listing the received folder reads a clock once before the first entry and
// once after each; every second it sends one more slash to the pending answer.
struct ListingCase {
    uint32_t stepMs;
    int slashes;
};

class FilesInListing : public FilesIn, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(FilesInListing, ALongListingKeepsThePendingAnswerAlive) {
    const ListingCase c = GetParam();
    auto ticks = std::make_shared<std::atomic<uint32_t>>(0);
    // fetch_add returns the old value, so the first read gives stepMs and each later read stepMs
    // more. Six entries mean seven reads. A slash comes when a second has passed since the last
    // one: at step 999 the reads are 999, 1998, 2997, ..., so slashes fall at 2997, 4995 and 6993,
    // giving 3. At step 400 they fall at 1600 and 2800, giving 2.
    engine_.SetScanClock([ticks, c] { return ticks->fetch_add(c.stepMs) + c.stepMs; }, 0);
    const char* line = "SetTmpDirFilesToClipBoard setClipboardSlice";
    Start();
    Paste(R"("entries":[{"name":"a","size":1},{"name":"b","size":1},{"name":"c","size":1},)"
          R"({"name":"d","size":1},{"name":"e","size":1},{"name":"f","size":1}])");
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(log_.Count(1, line), static_cast<size_t>(c.slashes));
    // Each slash lands in the first path of the finished text.
    const std::string ended = FilesHost::Get().Read(&FilesHost::ended);
    const int slashes = FilesHost::Get().Read(&FilesHost::keepAlives);
    // At least as many as the listing sent, since slices may also be sent at other points.
    EXPECT_GE(slashes, c.slashes);
    EXPECT_EQ(FilesHost::Get().Read(&FilesHost::streamed),
              "copy\nfile:///" + std::string(slashes, '/') + ended);
}

// Each case's name carries its step, for example Step400.
INSTANTIATE_TEST_SUITE_P(Steps, FilesInListing,
                         ::testing::Values(ListingCase{0, 0}, ListingCase{400, 2},
                                           ListingCase{999, 3}, ListingCase{1000, 6}),
                         [](const ::testing::TestParamInfo<ListingCase>& info) {
                             return "Step" + std::to_string(info.param.stepMs);
                         });

// With preload the host gets formats 4 and 5, then a single set of type 6 holding the file URLs
// joined by a newline, with the space in "b c" encoded as %20. No slices are streamed.
TEST_F(FilesIn, WithPreloadTheListIsAnnouncedAndHandedOverInOnePiece) {
    Start(1);
    Paste(R"("entries":[{"name":"a.txt","size":3,"seed":1},{"name":"b c","size":3}])", true);
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return !FilesHost::Get().Read(&FilesHost::sets).empty(); }, kWaitMs));
    EXPECT_EQ(HostCalls::Get().FormatLists(), (std::vector<std::vector<uint32_t>>{{4, 5}}));
    const auto sets = FilesHost::Get().Read(&FilesHost::sets);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].first, 6u);
    const std::string dir = Exists(Folder(0) + "a.txt") ? Folder(0) : Folder(1);
    const std::string first = Encoded("file:///" + dir + "/a.txt\nfile:///" + dir + "/b c");
    const std::string second = Encoded("file:///" + dir + "/b c\nfile:///" + dir + "/a.txt");
    EXPECT_TRUE(sets[0].second == first || sets[0].second == second) << sets[0].second;
    EXPECT_NE(sets[0].second.find("b%20c"), std::string::npos);
    EXPECT_EQ(FilesHost::Get().Read(&FilesHost::ends), 0);
}

}  // namespace
