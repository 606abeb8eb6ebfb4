/*
 * Tests the TaskbarIcon singleton. For the first window of a name it writes a desktop entry under
 * HOME's applications folder and an .ico under torvin::paths::TaskbarIconDir(); later windows only
 * add to a count. It also writes .ico files from raw color and mask bytes, removes its files by
 * prefix, and keeps hostile window names inside their folders and out of the entry's lines. The
 * singleton outlives each test, so SetUp and TearDown both clear its entries. SetUp also points it
 * at HOME and kPrefix.
 */
#include "nadrel/TaskBarIcon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/DesktopEntry.h"
#include "Torvin/Paths.h"

namespace {

// Every entry and icon the singleton makes starts with this prefix; ClearDesktopFile matches on
// it.
constexpr const char* kPrefix = "com.morvane.vdi.ws.";

// lstat, so a link counts as present even when its target is not; the cleanup test relies on this
// to see that a link was kept.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Reads four bytes little-endian. Bytes a8 10 00 00 give 4264. The top byte is widened to uint32_t
// before the 24-bit shift so that it never shifts into an int's sign bit.
uint32_t Le32(const std::string& data, size_t at) {
    return static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8 |
           static_cast<uint8_t>(data[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3])) << 24;
}

uint16_t Le16(const std::string& data, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1])
                                                                      << 8);
}

class TaskbarIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unset, so that the entries are looked for only under HOME/.local/share/applications, as
        // apps_ assumes.
        unsetenv("XDG_DATA_HOME");
        home_ = getenv("HOME");
        apps_ = home_ + "/.local/share/applications";
        icon_ = TaskbarIcon::GetInstance();
        icon_->ClearAllDesktopFile();
        icon_->SetHomePath(home_);
        icon_->SetDesktopFilePattern(kPrefix);
        // 4096 = 32 × 32 pixels × 4 bytes at 32 bpp; the 1-bit mask takes 32 rows × 4 bytes = 128.
        color_.assign(4096, '\x11');
        mask_.assign(128, '\x22');
        info_.bpp = 32;
        info_.width = 32;
        info_.height = 32;
        info_.colorBytes = static_cast<uint32_t>(color_.size());
        info_.maskBytes = static_cast<uint32_t>(mask_.size());
        info_.color = reinterpret_cast<const uint8_t*>(color_.data());
        info_.mask = reinterpret_cast<const uint8_t*>(mask_.data());
    }
    void TearDown() override { icon_->ClearAllDesktopFile(); }

    // Gives the scratch folder where IcoFileLayout writes its files.
    testsupport::TempRoot root_;
    std::string home_, apps_;
    TaskbarIcon* icon_ = nullptr;
    std::string color_, mask_;
    TaskbarIcon::T_XIcon_Info info_;
};

}  // namespace

TEST_F(TaskbarIconTest, FirstWindowWritesEntryAndIconLaterOnesOnlyCount) {
    const std::string cls = icon_->GetValidDesktopClassByName("notepad");
    // The class is kPrefix followed by the window name.
    EXPECT_EQ(cls, "com.morvane.vdi.ws.notepad");
    ASSERT_EQ(icon_->DealDesktopFileWhenOpenRapp("notepad", cls, info_), 0);
    const std::string entry = apps_ + "/com.morvane.vdi.ws.notepad.desktop";
    const std::string ico = torvin::paths::TaskbarIconDir() + "/com.morvane.vdi.ws.notepad.ico";
    // The whole entry is compared byte for byte; Icon holds the absolute .ico path.
    EXPECT_EQ(testsupport::ReadFile(entry),
              "[Desktop Entry]\nEncoding=UTF-8\nName=notepad\nExec=notepad\nIcon=" + ico +
                  "\nStartupNotify=false\nType=Application\nCategories=Application;\n"
                  "NoDisplay=true\nCompany=morvane\nUsage=dock\nName[zh_CN]=notepad\n");
    struct stat st {};
    ASSERT_EQ(stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_TRUE(Exists(ico));

    // The second window only counts; a class given now is ignored.
    ASSERT_EQ(unlink(ico.c_str()), 0);
    EXPECT_EQ(icon_->DealDesktopFileWhenOpenRapp("notepad", "other", info_), 0);
    EXPECT_EQ(icon_->GetRefCountByDesktopName("notepad"), 2);
    EXPECT_FALSE(Exists(ico));
    EXPECT_EQ(icon_->GetValidDesktopClassByName("notepad"), cls);

    icon_->DealDesktopFileWhenCloseRapp("notepad");
    EXPECT_EQ(icon_->GetRefCountByDesktopName("notepad"), 1);
    icon_->DealDesktopFileWhenCloseRapp("notepad");
    // After the last close, the count reads -1, as for a name never recorded.
    EXPECT_EQ(icon_->GetRefCountByDesktopName("notepad"), -1);
    EXPECT_TRUE(Exists(entry));                      // the files stay for the cleanup
    icon_->DealDesktopFileWhenCloseRapp("notepad");  // unrecorded: nothing
}

// An entry left from an earlier session is kept as it is: no new icon is written, a log line
// mentions the desktop file, and the window is still counted.
TEST_F(TaskbarIconTest, AnExistingEntryGetsNoNewIcon) {
    ASSERT_TRUE(torvin::MakeFolders(apps_, 0755));
    std::ofstream(apps_ + "/com.morvane.vdi.ws.calc.desktop") << "earlier session\n";
    testsupport::LogCapture capture;
    EXPECT_EQ(icon_->DealDesktopFileWhenOpenRapp("calc", "com.morvane.vdi.ws.calc", info_), 0);
    EXPECT_TRUE(capture.Contains("desktop file"));
    EXPECT_FALSE(Exists(torvin::paths::TaskbarIconDir() + "/com.morvane.vdi.ws.calc.ico"));
    EXPECT_EQ(testsupport::ReadFile(apps_ + "/com.morvane.vdi.ws.calc.desktop"),
              "earlier session\n");
    EXPECT_EQ(icon_->GetRefCountByDesktopName("calc"), 1);
}

// The ICO layout is a 6-byte header (reserved 0, type 1, one image), a 16-byte directory entry,
// and a 40-byte bitmap header, followed by color and then mask bytes. That makes 22 + 40 + 4096 +
// 128 = 4286 bytes. The 256 size checks that the directory stores 256 as 0.
TEST_F(TaskbarIconTest, IcoFileLayout) {
    struct Case {
        int size;
        uint8_t directoryByte;
    } cases[] = {{32, 32}, {256, 0}};
    for (const Case& c : cases) {
        info_.width = info_.height = c.size;
        const std::string path = root_.path() + "/icon" + std::to_string(c.size) + ".ico";
        ASSERT_EQ(TaskbarIcon::SaveIcoFileForSBCIcon(path.c_str(), info_), 0);
        const std::string data = testsupport::ReadFile(path);
        ASSERT_EQ(data.size(), 22u + 40u + 4096u + 128u);
        EXPECT_EQ(Le16(data, 0), 0);
        EXPECT_EQ(Le16(data, 2), 1);
        EXPECT_EQ(Le16(data, 4), 1);
        EXPECT_EQ(static_cast<uint8_t>(data[6]), c.directoryByte);
        EXPECT_EQ(static_cast<uint8_t>(data[7]), c.directoryByte);
        EXPECT_EQ(data[8], 0);
        EXPECT_EQ(data[9], 0);
        EXPECT_EQ(Le16(data, 10), 1);
        EXPECT_EQ(Le16(data, 12), 32);
        // The image's size in the directory is 40 + 4096 + 128 = 4264. The image starts at offset
        // 22.
        EXPECT_EQ(Le32(data, 14), 4264u);
        EXPECT_EQ(Le32(data, 18), 22u);
        EXPECT_EQ(Le32(data, 22), 40u);
        EXPECT_EQ(Le32(data, 26), static_cast<uint32_t>(c.size));
        // The bitmap height is doubled because it covers both the color rows and the mask rows.
        EXPECT_EQ(Le32(data, 30), static_cast<uint32_t>(c.size) * 2);
        EXPECT_EQ(Le16(data, 34), 1);
        EXPECT_EQ(Le16(data, 36), 32);
        // Offsets 38 to 61 hold the bitmap header's compression, image-size, resolution and
        // color-count fields, all zero.
        for (size_t at = 38; at < 62; ++at) {
            EXPECT_EQ(data[at], 0) << at;
        }
        EXPECT_EQ(data.substr(62, 4096), color_);
        EXPECT_EQ(data.substr(62 + 4096), mask_);
    }
    // Both a missing mask and a null path are refused with -1.
    TaskbarIcon::T_XIcon_Info noMask = info_;
    noMask.mask = nullptr;
    EXPECT_EQ(TaskbarIcon::SaveIcoFileForSBCIcon((root_.path() + "/x.ico").c_str(), noMask), -1);
    EXPECT_EQ(TaskbarIcon::SaveIcoFileForSBCIcon(nullptr, info_), -1);
}

// Cleanup removes only regular files carrying the prefix, together with their icons. A folder and
// a link named with the prefix, and an entry without the prefix, all survive.
TEST_F(TaskbarIconTest, CleanupByPatternKeepsFoldersLinksAndOtherFiles) {
    ASSERT_EQ(icon_->DealDesktopFileWhenOpenRapp("notepad", "com.morvane.vdi.ws.notepad", info_),
              0);
    const std::string icons = torvin::paths::TaskbarIconDir();
    ASSERT_EQ(mkdir((apps_ + "/com.morvane.vdi.ws.folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc/hostname", (apps_ + "/com.morvane.vdi.ws.link.desktop").c_str()), 0);
    std::ofstream(apps_ + "/firefox.desktop") << "[Desktop Entry]\n";
    TaskbarIcon::ClearDesktopFile(home_, kPrefix);
    EXPECT_FALSE(Exists(apps_ + "/com.morvane.vdi.ws.notepad.desktop"));
    EXPECT_FALSE(Exists(icons + "/com.morvane.vdi.ws.notepad.ico"));
    EXPECT_TRUE(Exists(apps_ + "/com.morvane.vdi.ws.folder"));
    EXPECT_TRUE(Exists(apps_ + "/com.morvane.vdi.ws.link.desktop"));
    EXPECT_TRUE(Exists(apps_ + "/firefox.desktop"));
}

// Names that would climb out of the folder, contain a slash or are not valid UTF-8 are refused. A
// name with a newline is accepted, but it must not add an Exec line.
TEST_F(TaskbarIconTest, HostileWindowNamesStayInTheirFolders) {
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {"../../../evil", -1},
        {"a/b", -1},
        {"Line\nExec=rm -rf ~", 0},
        {std::string("\xff\xfe", 2), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(icon_->DealDesktopFileWhenOpenRapp(c.name, kPrefix + c.name, info_), c.result)
            << c.name;
    }
    // In the file name, the newline, '=' and '~' become '_', while the spaces stay.
    const std::string entry = apps_ + "/com.morvane.vdi.ws.Line_Exec_rm -rf _.desktop";
    // Parsed back, Name and Exec carry the original text as one value and one argument, so the
    // newline did not start a new key.
    auto values = torvin::desktop::Parse(testsupport::ReadFile(entry));
    EXPECT_EQ(values["Name"], "Line\nExec=rm -rf ~");
    std::vector<std::string> argv;
    ASSERT_TRUE(torvin::desktop::SplitExec(values["Exec"], argv));
    EXPECT_EQ(argv, std::vector<std::string>{"Line\nExec=rm -rf ~"});
    EXPECT_FALSE(Exists(root_.path() + "/evil.desktop"));
}
