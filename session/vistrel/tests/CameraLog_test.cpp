#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <regex>

#include "CameraTestUtil.h"

using namespace vistreltest;

namespace {

const char kLog[] = "/var/log/morvane/hastor/vistrel.log";
const char kDumps[] = "/var/log/morvane/hastor/camera_img_dump";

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

class CameraLogFile : public ::testing::Test {
protected:
    CameraLogFile() {
        root_.MakeDir("/run/tupal");
        root_.MakeDir("/var/log/morvane/hastor");
        camera_log_set_switch_owner(geteuid());
        camera_log_destroy();
        s_debug_enable = 0;
    }
    ~CameraLogFile() override {
        camera_log_destroy();
        camera_log_set_switch_owner(0);
        s_debug_enable = 0;
    }
    bool LogExists() const {
        struct stat st;
        return stat((root_.path() + kLog).c_str(), &st) == 0;
    }
    testsupport::TempRoot root_;
};

TEST_F(CameraLogFile, NoSwitchNoLog) {
    root_.WriteFile("/var/log/morvane/hastor/vistrel.log", "kept\n");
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

TEST_F(CameraLogFile, LinesCarryLevelIdsFunctionAndLine) {
    root_.WriteFile("/var/log/morvane/hastor/vistrel.log", "old content\n");
    root_.WriteFile("/run/tupal/debug_camera", "");
    camera_log_init();
    CAM_DETAIL("detail %d", 0);
    CAM_DEBUG("debug %d", 1);
    CAM_ERROR("error %s", "two");
    CAMERA_LOG(9, "odd level");
    std::vector<std::string> lines = testsupport::ReadLines(root_.path() + kLog);
    ASSERT_EQ(lines.size(), 3u) << testsupport::ReadFile(root_.path() + kLog);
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

TEST_F(CameraLogFile, SwitchOfAnotherOwnerIsIgnored) {
    root_.WriteFile("/run/tupal/debug_camera", "");
    camera_log_set_switch_owner(geteuid() + 1);
    camera_log_init();
    EXPECT_FALSE(camera_need_log(CAMERA_LOG_ERROR));
    EXPECT_EQ(s_debug_enable, 0);
    EXPECT_FALSE(LogExists());
}

TEST_F(CameraLogFile, LinkAtTheLogNameIsNotFollowed) {
    std::string target = root_.WriteFile("/elsewhere", "untouched");
    ASSERT_EQ(symlink(target.c_str(), (root_.path() + kLog).c_str()), 0);
    root_.WriteFile("/run/tupal/debug_camera", "");
    camera_log_init();
    CAM_ERROR("lost");
    EXPECT_EQ(testsupport::ReadFile(target), "untouched");
}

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
    EXPECT_EQ(testsupport::ReadFile(dir + "/" + first), again);
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An empty frame writes nothing.
    debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>(""), 0);
    EXPECT_EQ(testsupport::ReadFile(dir + "/" + first), again);
}

TEST_F(CameraLogFile, DumpFolderThatIsNotPrivateIsRefused) {
    std::string elsewhere = root_.MakeDir("/elsewhere");
    ASSERT_EQ(symlink(elsewhere.c_str(), (root_.path() + kDumps).c_str()), 0);
    debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_TRUE(DumpFiles(elsewhere).empty());
    unlink((root_.path() + kDumps).c_str());
    std::string open_dir = root_.MakeDir("/var/log/morvane/hastor/camera_img_dump");
    chmod(open_dir.c_str(), 0777);
    debug_dump_frame_data_to_file(".yuv", reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_TRUE(DumpFiles(open_dir).empty());
}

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

TEST(CameraLogNames, LevelNames) {
    EXPECT_STREQ(camera_log_level_name(0), "DETAIL");
    EXPECT_STREQ(camera_log_level_name(4), "ERROR");
    EXPECT_STREQ(camera_log_level_name(5), "INVALID");
    EXPECT_STREQ(camera_log_level_name(-1), "INVALID");
}

}  // namespace
