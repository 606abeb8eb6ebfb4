/*
 * Tests the camera log and frame dumps inside a temporary root, with the debug switch file at
 * /run/tupal/debug_camera and the log under a per-user folder named by the effective uid. Each
 * fixture test starts with the log destroyed, the debug flag at zero and the switch owner set to
 * the test's own uid, so only a switch file owned by that uid counts. The tests cover several
 * cases: a missing switch, the line format and file mode, a switch owned by someone else, links
 * and folders placed in the log's or dumps' way, the turnover of twenty dump files, and dumps of
 * streamed frames. The tests that create links and other users' files need root and are skipped
 * otherwise.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <dirent.h>
#include <sys/stat.h>

#include <regex>

#include "CameraTestUtil.h"
#include "ForeignPlace.h"

using namespace vistreltest;

namespace {

// The log and dumps under the test root: in the folder of the test's user.
const std::string kLog = "/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/vistrel.log";
// The dump folder's name, appended to the root's folder "0" in the root-only test.
const char kDumpsName[] = "/camera_img_dump";
const std::string kDumps =
    "/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/camera_img_dump";

// Lists the names that do not start with a dot, so "." and ".." are left out; a missing folder
// gives an empty list, and the order is whatever readdir returns.
std::vector<std::string> DumpFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

// The constructor makes the run folder and the user's own log folder with mode 0700, sets this uid
// as the switch owner, and destroys any log an earlier test left open; the destructor sets the
// owner back to 0.
class CameraLogFile : public ::testing::Test {
protected:
    CameraLogFile() {
        root_.MakeDir("/run/tupal");
        // The user's own log folder, as the log's start leaves it.
        const std::string own =
            root_.MakeDir("/var/log/morvane/hastor/" + std::to_string(geteuid()));
        EXPECT_EQ(chmod(own.c_str(), 0700), 0);
        camera_log_set_switch_owner(geteuid());
        camera_log_destroy();
        s_debug_enable = 0;
    }
    ~CameraLogFile() override {
        camera_log_destroy();
        camera_log_set_switch_owner(0);
        s_debug_enable = 0;
    }
    // stat follows links, so a link at the log name counts as a log only if its target exists.
    bool LogExists() const {
        struct stat st;
        return stat((root_.path() + kLog).c_str(), &st) == 0;
    }
    testsupport::TempRoot root_;
};

// With no switch file, init leaves debug off and an error line is not written, so the existing log
// keeps its content.
TEST_F(CameraLogFile, NoSwitchNoLog) {
    root_.WriteFile("/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/vistrel.log",
                    "kept\n");
    camera_log_init();
    EXPECT_EQ(s_debug_enable, 0);
    EXPECT_FALSE(camera_need_log(CAMERA_LOG_ERROR));
    CAM_ERROR("not written %d", 1);
    EXPECT_EQ(testsupport::ReadFile(root_.path() + kLog), "kept\n");
    // A switch made later changes nothing until the log is started again.
    root_.WriteFile("/run/tupal/debug_camera", "");
    EXPECT_FALSE(camera_need_log(CAMERA_LOG_ERROR));
    camera_log_init();
    EXPECT_TRUE(camera_need_log(CAMERA_LOG_ERROR));
    EXPECT_EQ(s_debug_enable, 1);
}

// With the switch on, DETAIL is not written, DEBUG and ERROR are, and level 9 comes out named
// INVALID; the file has mode 0600.
TEST_F(CameraLogFile, LinesCarryLevelIdsFunctionAndLine) {
    root_.WriteFile("/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/vistrel.log",
                    "old content\n");
    root_.WriteFile("/run/tupal/debug_camera", "");
    camera_log_init();
    CAM_DETAIL("detail %d", 0);
    CAM_DEBUG("debug %d", 1);
    CAM_ERROR("error %s", "two");
    CAMERA_LOG(9, "odd level");
    std::vector<std::string> lines = testsupport::ReadLines(root_.path() + kLog);
    // Exactly three lines: the detail line is dropped and "old content" is gone, so init starts
    // the file over.
    ASSERT_EQ(lines.size(), 3u) << testsupport::ReadFile(root_.path() + kLog);
    // A date and time, the level padded to seven characters, two numbers in brackets, and the
    // gtest function TestBody with its line, followed by the text.
    std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (DEBUG |ERROR |INVALID) \[\d+:\d+\] \(TestBody:\d+\) : (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
    EXPECT_EQ(m[2], "debug 1");
    ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
    EXPECT_EQ(m[1], "ERROR ");
    EXPECT_EQ(m[2], "error two");
    ASSERT_TRUE(std::regex_match(lines[2], m, line)) << lines[2];
    EXPECT_EQ(m[1], "INVALID");
    struct stat st;
    ASSERT_EQ(stat((root_.path() + kLog).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The switch file belongs to this uid, but the owner that is asked for is uid+1, so the switch is
// ignored and no log file is made.
TEST_F(CameraLogFile, SwitchOfAnotherOwnerIsIgnored) {
    root_.WriteFile("/run/tupal/debug_camera", "");
    camera_log_set_switch_owner(geteuid() + 1);
    camera_log_init();
    EXPECT_FALSE(camera_need_log(CAMERA_LOG_ERROR));
    EXPECT_EQ(s_debug_enable, 0);
    EXPECT_FALSE(LogExists());
}

// A link sits at the log's name; the error line must not reach the file that it points to.
TEST_F(CameraLogFile, LinkAtTheLogNameIsNotFollowed) {
    std::string target = root_.WriteFile("/elsewhere", "untouched");
    ASSERT_EQ(symlink(target.c_str(), (root_.path() + kLog).c_str()), 0);
    root_.WriteFile("/run/tupal/debug_camera", "");
    camera_log_init();
    CAM_ERROR("lost");
    EXPECT_EQ(testsupport::ReadFile(target), "untouched");
}

// Twenty dumps fill names 1 to 20, each with mode 0600; a 21st reuses the slot that held frame 0,
// so the count stays at 20.
TEST_F(CameraLogFile, DumpsTurnOverAfterTwentyInAPrivateFolder) {
    for (int i = 0; i < 20; ++i) {
        std::string data = "frame " + std::to_string(i);
        debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>(data.data()),
                                      data.size());
    }
    std::string dir = root_.path() + kDumps;
    std::vector<std::string> names = DumpFiles(dir);
    ASSERT_EQ(names.size(), 20u);
    std::string first;
    for (const std::string& name : names) {
        if (testsupport::ReadFile(dir + "/" + name) == "frame 0") {
            first = name;
        }
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(camera_img_dump_([1-9]|1\d|20)\.yuv)")))
            << name;
    }
    ASSERT_FALSE(first.empty());
    const std::string again = "frame 20";
    debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>(again.data()),
                                  again.size());
    EXPECT_EQ(DumpFiles(dir).size(), 20u);
    // The 21st frame replaces the content of the file that held frame 0.
    EXPECT_EQ(testsupport::ReadFile(dir + "/" + first), again);
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An empty frame writes nothing.
    debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>(""), 0);
    EXPECT_EQ(testsupport::ReadFile(dir + "/" + first), again);
}

// A link in the place of the dump folder gets nothing written through it; then a folder of ours
// with mode 0777, whose 20 slots are all links, receives two frames.
TEST_F(CameraLogFile, DumpFolderThatIsNotOursIsRefusedAndOursIsClosed) {
    std::string elsewhere = root_.MakeDir("/elsewhere");
    ASSERT_EQ(symlink(elsewhere.c_str(), (root_.path() + kDumps).c_str()), 0);
    debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_TRUE(DumpFiles(elsewhere).empty());
    unlink((root_.path() + kDumps).c_str());
    // A folder of ours left open to others is closed to them before a dump
    // goes in, and a file someone put there meanwhile is replaced, not
    // written through.
    std::string open_dir = root_.MakeDir(kDumps);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const std::string target = root_.WriteFile("/target", "kept");
    for (int i = 1; i <= 20; ++i) {
        const std::string name = open_dir + "/camera_img_dump_" + std::to_string(i) + ".yuv";
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    }
    for (const char* frame : {"1", "2"}) {
        debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>(frame), 1);
    }
    struct stat st;
    ASSERT_EQ(lstat(open_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int dumps = 0;
    for (const std::string& name : DumpFiles(open_dir)) {
        ASSERT_EQ(lstat((open_dir + "/" + name).c_str(), &st), 0);
        // Only regular files count: the two written dumps, while the slots that were not used stay
        // links.
        dumps += S_ISREG(st.st_mode) ? 1 : 0;
    }
    EXPECT_EQ(dumps, 2);
    EXPECT_EQ(testsupport::ReadFile(target), "kept");
}

// Whatever another user puts in the place of the user's log folder, log file
// or dump folder (root's lie in root's own folder "0" of the shared log
// folder) is neither written nor waited on, and the plug-in goes on; the rest of its
// files are still written where they belong.
TEST_F(CameraLogFile, HostileThingsInThePlaceOfTheLogOrDumpsAreNotWritten) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    constexpr uid_t kVictim = testsupport::kVictimUser;
    const std::string shared = testsupport::ShareLogAndRunFolders(root_);
    root_.WriteFile("/run/tupal/debug_camera", "");
    const std::string victimFolder = shared + "/" + std::to_string(kVictim);
    const std::string rootFolder = shared + "/0";
    testsupport::RemoveTree(rootFolder);
    struct Case {
        testsupport::OwnPlace place;
        bool logOpens;  // the place is not the log's
    };
    // In the dump-folder cases the log itself still opens, so the run reports 1.
    const Case cases[] = {
        {{"the user's log folder", kVictim, victimFolder, ""}, false},
        {{"the log file in the user's own folder", kVictim, victimFolder + "/vistrel.log",
          victimFolder},
         false},
        {{"the dump folder in the user's own folder", kVictim, victimFolder + "/camera_img_dump",
          victimFolder},
         true},
        {{"root's log folder", 0, rootFolder, ""}, false},
        {{"root's log file in root's own folder", 0, rootFolder + "/vistrel.log", rootFolder},
         false},
        {{"root's dump folder in root's own folder", 0, rootFolder + kDumpsName, rootFolder}, true},
    };
    for (const Case& c : cases) {
        testsupport::ForEachForeign(c.place, [&](const testsupport::ForeignPlace& foreign) {
            // The child's result is 1 when the log accepts error lines after init, and it is
            // compared with logOpens.
            const int status = testsupport::RunAsUser(c.place.user, [] {
                camera_log_destroy();
                camera_log_init();
                CAM_ERROR("a line %d", 1);
                debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>("x"), 1);
                return camera_need_log(CAMERA_LOG_ERROR) ? 1 : 0;
            });
            EXPECT_EQ(status, c.logOpens ? 1 : 0);
            EXPECT_TRUE(foreign.Untouched());
            // What root wrote where nothing was in its way.
            for (const std::string& written :
                 {rootFolder + "/vistrel.log", rootFolder + kDumpsName}) {
                // Between variants, root's log and dump folder are removed unless they are the
                // place under test.
                if (written != c.place.path) {
                    testsupport::RemoveTree(written);
                }
            }
        });
    }
}

// Streams through the client using messages 110 and 112 and waits for 107; dumps appear only after
// the dump switch file is created, within 30 seconds, and each of their names contains ".jpeg".
TEST_F(CameraLogFile, StreamedFramesAreDumpedWhileTheSwitchExists) {
    ClientHarness h;
    ASSERT_TRUE(h.Open());
    h.Send(110, 0, ProbeBody(2, 1));
    h.Send(112, 0);
    ASSERT_GE(h.WaitFor(107), 0);
    std::string dir = root_.path() + kDumps;
    EXPECT_TRUE(DumpFiles(dir).empty());
    root_.WriteFile("/run/tupal/dump_camera", "");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !DumpFiles(dir).empty(); }, 30000));
    h.Close();
    for (const std::string& name : DumpFiles(dir)) {
        EXPECT_NE(name.find(".jpeg"), std::string::npos) << name;
    }
}

// Level 0 is DETAIL and level 4 is ERROR; both 5 and -1 fall outside the range and are INVALID.
TEST(CameraLogNames, LevelNames) {
    EXPECT_STREQ(camera_log_level_name(0), "DETAIL");
    EXPECT_STREQ(camera_log_level_name(4), "ERROR");
    EXPECT_STREQ(camera_log_level_name(5), "INVALID");
    EXPECT_STREQ(camera_log_level_name(-1), "INVALID");
}

}  // namespace
