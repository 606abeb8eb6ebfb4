// The desktop and start-menu shortcuts, file associations and resource icons
// on a private home with its own XDG folders and user-dirs.dirs: the real
// xdg-user-dir, xdg-mime and update-desktop-database run, and icons come from
// the loopback VDC test server's portal side over HTTPS.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "EventFile.h"
#include "ShellUtil.h"
#include "Shortcuts.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/DesktopEntry.h"
#include "Torvin/Paths.h"
#include "VdcFixture.h"

namespace {

// One remote-application row as RcXml writes it. By the 0x400 bit, kWord (1025) and kCalc (1024)
// are allowed on the desktop and kNotes (1) is not.
struct App {
    int id;
    std::string name;
    std::string logo;
    std::string path;  // rapps_path
    int attr;          // 0x400: allowed on the desktop
};

// Escapes only &, < and the double quote, plus newline as &#10;. Without &#10;, XML
// attribute-value normalization would turn the newline into a space. Every other byte, invalid
// UTF-8 included, passes through, so hostile names reach the parser as given.
std::string XmlAttr(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += "&#10;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Every list also holds desktop resource 101 (VIRTUALDESK, attr 1024) as the default. It must
// never become a shortcut: only the REMOTEAPP rows may.
std::string RcXml(const std::vector<App>& apps) {
    std::string xml = "<Resource><Rcs>";
    xml +=
        "<Rc id=\"101\" name=\"Desk\" rc_logo=\"desk.png\" rapps_path=\"\" attr=\"1024\" "
        "svc=\"VIRTUALDESK\"/>";
    for (const App& app : apps) {
        xml += "<Rc id=\"" + std::to_string(app.id) + "\" name=\"" + XmlAttr(app.name) +
               "\" rc_logo=\"" + XmlAttr(app.logo) + "\" rapps_path=\"" + XmlAttr(app.path) +
               "\" attr=\"" + std::to_string(app.attr) + "\" svc=\"REMOTEAPP\"/>";
    }
    return xml + "</Rcs><Other defaultRcId=\"101\"/></Resource>";
}

const App kWord = {201, "Word Processor", "word.png", "C:\\Office\\WINWORD.EXE", 1025};
const App kCalc = {202, "Calc", "calc.png", "C:\\Apps\\calc.exe", 1024};
// Notes shares word.png with Word Processor. The icon tests use this to check whether an icon
// already downloaded, or one that failed, is fetched again.
const App kNotes = {203, "Notes", "word.png", "C:\\Apps\\notepad.exe", 1};

// Returns the sorted entry names without "." and "..". A missing folder gives an empty list, so
// comparisons also work on folders that were never made.
std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink still counts as present.
    return lstat(path.c_str(), &st) == 0;
}

class Shortcuts : public vdctest::VdcTest {
protected:
    void SetUp() override {
        vdctest::VdcTest::SetUp();
        // Clears the desktop-environment variables so the outcome does not depend on the session
        // the tests run in.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                 "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
            unsetenv(name);
        }
        home_ = getenv("HOME");
        // The desktop folder name contains a space and is declared only in user-dirs.dirs. The
        // shortcuts landing there show the path comes from xdg-user-dir and survives the space.
        desktop_ = home_ + "/Desk top";
        apps_ = home_ + "/.local/share/applications";
        ASSERT_EQ(mkdir(desktop_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home_ + "/.config").c_str(), 0755), 0);
        std::ofstream(home_ + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n";
        ASSERT_TRUE(MakePortalFolder(portal_));
        SetIcons("\"word.png\":\"V09SRC1JQ09O\",\"calc.png\":\"Q0FMQy1JQ09O\"");
        // The peer also serves the portal side from script.json and appends each request it
        // receives to requests.jsonl.
        ASSERT_TRUE(StartPeer(vdctest::PeerScript("<x/>"),
                              Portal(portal_, "script.json", "requests.jsonl")));
        service_ = ShortcutService::GetInstance();
        service_->ResetForTesting();
        // Sets the pause taken around full passes to 0, so the tests do not wait.
        service_->SetFullPassPauseForTesting(0);
        SetConf("alice");
        SetList({kWord, kCalc, kNotes});
    }

    // members is a JSON member list mapping icon names to their served content. A null value makes
    // that icon fail to download.
    void SetIcons(const std::string& members) {
        std::ofstream(portal_ + "/script.json") << "{\"icons\":{" << members << "}}";
    }
    void SetList(const std::vector<App>& apps) {
        ASSERT_TRUE(RcParser::GetInstance()->ParseRcList(RcXml(apps), false));
    }
    void SetConf(const std::string& login) {
        ASSERT_TRUE(RcParser::GetInstance()->ParseConfXml(
            vdctest::ConfXml("sslctx=\"" + vdctest::kSslCtx + "\" login_name=\"" + login + "\"")));
    }
    // The icon requests the portal recorded.
    size_t IconRequests(const std::string& name) const {
        // Counts the recorded requests whose path is the quoted icon path, e.g.
        // "/por/svpnrcico/word.png".
        return testsupport::EventFile(portal_ + "/requests.jsonl")
            .LinesWith("\"/por/svpnrcico/" + name + "\"")
            .size();
    }
    std::string Exec(int id) const {
        return torvin::paths::Bin("dunmoor") + " " + std::to_string(id) + " 127.0.0.1 " +
               std::to_string(peer_->Port());
    }
    // The exact ten-line text expected for both the desktop entry and the start-menu entry.
    // Name[zh_CN] repeats Name.
    std::string ShortcutText(const App& app) const {
        return "[Desktop Entry]\nEncoding=UTF-8\nName=" + app.name + "\nExec=" + Exec(app.id) +
               "\nIcon=" + torvin::paths::ShortcutIconDir() + "/" + app.logo +
               "\nStartupNotify=false\nType=Application\nCategories=Application;\n"
               "Company=morvane\nName[zh_CN]=" +
               app.name + "\n";
    }
    std::string Record() const {
        return testsupport::ReadFile(home_ + "/.config/morvane/hastor/shortcut.conf");
    }

    struct PassCase {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> desktop;  // the desktop's files afterwards
        std::string calcIcon;              // the Icon file name of Calc's entry ("" none)
        bool recorded;                     // Calc still in the record
        bool inMenu;                       // Calc's start-menu entry is there
    };
    // Each case: a first pass, the change, a second pass, then what is there.
    void RunPassCases(const std::vector<PassCase>& cases) {
        // Each case starts from an empty desktop and start menu with no record. The normal start
        // and UDM off are restored, because the skip cases change both. The first pass must then
        // give exactly the two allowed shortcuts.
        for (const PassCase& c : cases) {
            SCOPED_TRACE(c.what);
            for (const std::string& folder : {desktop_, apps_}) {
                for (const std::string& file : Files(folder)) {
                    unlink((folder + "/" + file).c_str());
                }
            }
            unlink((home_ + "/.config/morvane/hastor/shortcut.conf").c_str());
            ServiceManager::GetInstance()->SetStartType("normal");
            ServiceManager::GetInstance()->SetUDMMode(false);
            SetConf("alice");
            SetList({kWord, kCalc, kNotes});
            service_->ShortCutManager();
            ASSERT_EQ(Files(desktop_).size(), 2u);

            c.change();
            service_->ShortCutManager();
            EXPECT_EQ(Files(desktop_), c.desktop);
            // Calc's entries are compared only when a case expects them. After a withdrawal there
            // is no file to parse.
            if (!c.calcIcon.empty()) {
                auto entry =
                    torvin::desktop::Parse(testsupport::ReadFile(desktop_ + "/Calc.desktop"));
                EXPECT_EQ(entry["Icon"], torvin::paths::ShortcutIconDir() + "/" + c.calcIcon);
                auto menu = torvin::desktop::Parse(testsupport::ReadFile(apps_ + "/Calc.desktop"));
                EXPECT_EQ(menu["Icon"], entry["Icon"]);
            }
            EXPECT_EQ(Record().find("app_name=Calc") != std::string::npos, c.recorded);
            EXPECT_EQ(Exists(apps_ + "/Calc.desktop"), c.inMenu);
            // The processing flag must be cleared after every pass, including skipped ones.
            EXPECT_FALSE(service_->IsShortcutProcessing());
        }
    }

    std::string home_, desktop_, apps_, portal_;
    ShortcutService* service_ = nullptr;
};

const char* kWordDefaults[] = {
    "application/msword", "application/msword-template",
    "application/vnd.ms-word.document.macroEnabled.12",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};

}  // namespace

TEST_F(Shortcuts, FirstPassWritesTheEntriesIconsAssociationsAndRecord) {
    testsupport::LogCapture capture;
    service_->ShortCutManager();

    // Only the remote applications allowed on the desktop get shortcuts.
    EXPECT_EQ(Files(desktop_),
              (std::vector<std::string>{"Calc.desktop", "Word Processor.desktop"}));
    EXPECT_EQ(testsupport::ReadFile(desktop_ + "/Word Processor.desktop"), ShortcutText(kWord));
    EXPECT_EQ(testsupport::ReadFile(desktop_ + "/Calc.desktop"), ShortcutText(kCalc));
    EXPECT_EQ(testsupport::ReadFile(apps_ + "/Word Processor.desktop"), ShortcutText(kWord));
    EXPECT_EQ(testsupport::ReadFile(apps_ + "/Calc.desktop"), ShortcutText(kCalc));
    struct stat st {};
    ASSERT_EQ(stat((desktop_ + "/Calc.desktop").c_str(), &st), 0);
    // Shortcuts are written executable, mode 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The word processor's association: hidden entry, declared types, defaults.
    const std::string mime = apps_ + "/Word_Processor_winword-mime.desktop";
    EXPECT_EQ(testsupport::ReadFile(mime),
              "[Desktop Entry]\nCategories=Utility;TextEditor\nName=Word Processor\nExec=" +
                  Exec(201) + " %F\nIcon=" + torvin::paths::ShortcutIconDir() +
                  "/word.png\nMimeType="
                  "application/msword;application/msword-template;application/"
                  "vnd.ms-word.document.macroEnabled.12;application/"
                  "vnd.openxmlformats-officedocument.wordprocessingml.template;application/"
                  "vnd.openxmlformats-officedocument.wordprocessingml.document;"
                  "application/wps-office.doc;application/wps-office.docx;\n"
                  "StartupNotify=false\nType=Application\nNoDisplay=true\nCompany=morvane\n");
    const std::string mimeapps = testsupport::ReadFile(home_ + "/.config/mimeapps.list");
    // Each default type maps to the association file. The extra types declared in MimeType are not
    // made defaults.
    for (const char* type : kWordDefaults) {
        EXPECT_NE(mimeapps.find(std::string(type) + "=Word_Processor_winword-mime.desktop"),
                  std::string::npos)
            << type << "\n"
            << mimeapps;
    }
    EXPECT_EQ(mimeapps.find("wps-office"), std::string::npos);  // declared, not defaults
    EXPECT_TRUE(Exists(apps_ + "/mimeinfo.cache"));             // update-desktop-database ran
    // calc has no row in the program table, so it gets no association. That is logged, and the
    // pass goes on.
    EXPECT_TRUE(capture.Contains("get mime type failed for filetype calc"));

    // Icons from the VDC, each fetched once.
    EXPECT_EQ(testsupport::ReadFile(torvin::paths::ShortcutIconDir() + "/word.png"), "WORD-ICON");
    EXPECT_EQ(testsupport::ReadFile(torvin::paths::ShortcutIconDir() + "/calc.png"), "CALC-ICON");
    // Notes also names word.png, yet only one request is made. An icon already fetched in the pass
    // is not fetched again.
    EXPECT_EQ(IconRequests("word.png"), 1u);

    // Only resources with shortcuts are recorded: under [user_info], the VDC address, port and
    // login, and under [app_info], the names in list order with their count. Each app then has a
    // section with its icon and id, which the incremental passes compare against.
    EXPECT_EQ(Record(),
              "[user_info]\nvdc_ip=127.0.0.1\nvdc_port=" + std::to_string(peer_->Port()) +
                  "\nuser_name=alice\n[app_info]\napp_0=Word Processor\napp_1=Calc\napp_num=2\n"
                  "[app_0]\nicon=word.png\nid=201\napp_name=Word Processor\n"
                  "[app_1]\nicon=calc.png\nid=202\napp_name=Calc\n");
    EXPECT_FALSE(service_->IsShortcutProcessing());
    // Nothing of the system lands outside the user's own folders.
    EXPECT_FALSE(Exists(root_.path() + "/etc/morvane/hastor/shortcut"));
}

// Same user and VDC: the record tells what the VDC changed.
TEST_F(Shortcuts, IncrementalPassesChangeOnlyWhatChanged) {
    // Without a change of VDC, user or marker, the second pass is incremental. A user's deletion
    // stands, while withdrawals, lost permission and icon changes are applied to both the desktop
    // and the start menu.
    RunPassCases({{"the user deleted a shortcut",
                   [this] { unlink((desktop_ + "/Calc.desktop").c_str()); },
                   {"Word Processor.desktop"},
                   "",
                   true,
                   true},
                  {"the VDC withdrew a resource",
                   [this] {
                       SetList({kWord, kNotes});
                   },
                   {"Word Processor.desktop"},
                   "",
                   false,
                   false},
                  {"an icon changed",
                   [this] {
                       App calc = kCalc;
                       calc.logo = "calc2.png";
                       SetList({kWord, calc, kNotes});
                   },
                   {"Calc.desktop", "Word Processor.desktop"},
                   "calc2.png",
                   true,
                   true},
                  {"the VDC no longer allows it on the desktop",
                   [this] {
                       App calc = kCalc;
                       calc.attr = 0;
                       SetList({kWord, calc, kNotes});
                   },
                   {"Word Processor.desktop"},
                   "",
                   false,
                   false},
                  // A record without id and icon cannot tell a change: a full
                  // pass brings the deleted shortcut back.
                  {"a recorded entry lost its id and icon",
                   [this] {
                       unlink((desktop_ + "/Calc.desktop").c_str());
                       std::string record = Record();
                       ReplaceAll(record, "icon=calc.png", "icon=");
                       ReplaceAll(record, "id=202", "id=0");
                       std::ofstream(home_ + "/.config/morvane/hastor/shortcut.conf") << record;
                   },
                   {"Calc.desktop", "Word Processor.desktop"},
                   "calc.png",
                   true,
                   true}});
}

// A full pass brings a shortcut the user deleted back.
TEST_F(Shortcuts, FullPassesWriteEverythingAgain) {
    // Each change forces a full pass, which brings back the deleted Calc shortcut. The port is
    // made to differ by prefixing "1", e.g. 45678 is recorded as 145678.
    RunPassCases({{"the VDC port changed",
                   [this] {
                       unlink((desktop_ + "/Calc.desktop").c_str());
                       // Another port in the record than the present one.
                       std::string record = Record();
                       ReplaceAll(record, "vdc_port=", "vdc_port=1");
                       std::ofstream(home_ + "/.config/morvane/hastor/shortcut.conf") << record;
                   },
                   {"Calc.desktop", "Word Processor.desktop"},
                   "calc.png",
                   true,
                   true},
                  {"the VDC address changed",
                   [this] {
                       unlink((desktop_ + "/Calc.desktop").c_str());
                       std::string record = Record();
                       ReplaceAll(record, "vdc_ip=127.0.0.1", "vdc_ip=127.0.0.2");
                       std::ofstream(home_ + "/.config/morvane/hastor/shortcut.conf") << record;
                   },
                   {"Calc.desktop", "Word Processor.desktop"},
                   "calc.png",
                   true,
                   true},
                  {"another user",
                   [this] {
                       unlink((desktop_ + "/Calc.desktop").c_str());
                       SetConf("bob");
                   },
                   {"Calc.desktop", "Word Processor.desktop"},
                   "calc.png",
                   true,
                   true},
                  {"an earlier refresh was cut off",
                   [this] {
                       unlink((desktop_ + "/Calc.desktop").c_str());
                       // The marker alone, left as an empty file, makes the next pass a full one.
                       std::ofstream(torvin::paths::ShortcutProcessingMarker()) << "";
                   },
                   {"Calc.desktop", "Word Processor.desktop"},
                   "calc.png",
                   true,
                   true}});
}

// No pass: nothing written, the record kept.
TEST_F(Shortcuts, PendraAndUdmStartsAreSkipped) {
    // In both cases the withdrawal of Calc is not applied. The record and the start-menu entry
    // keep Calc, which shows that no pass ran.
    RunPassCases({{"a pendra start is skipped",
                   [this] {
                       unlink((desktop_ + "/Calc.desktop").c_str());
                       SetList({kWord, kNotes});
                       ServiceManager::GetInstance()->SetStartType("pendra");
                   },
                   {"Word Processor.desktop"},
                   "",
                   true,
                   true},
                  {"a UDM start is skipped",
                   [this] {
                       SetList({kWord, kNotes});
                       ServiceManager::GetInstance()->SetUDMMode(true);
                   },
                   {"Calc.desktop", "Word Processor.desktop"},
                   "calc.png",
                   true,
                   true}});
}

// A Calc.desktop the service did not write keeps its name and content. Calc's shortcut goes to a
// suffixed file name on both the desktop and the start menu. Other.desktop shares a Name with Word
// Processor but not the file name, so it does not clash.
TEST_F(Shortcuts, NameClashesAndEntriesNotOursAreLeftAlone) {
    const std::string foreign = "[Desktop Entry]\nName=Calc\nExec=calc\nType=Application\n";
    std::ofstream(desktop_ + "/Calc.desktop") << foreign;
    std::ofstream(desktop_ + "/Other.desktop") << "[Desktop Entry]\nName=Word Processor\n";
    service_->ShortCutManager();
    EXPECT_EQ(Files(desktop_),
              (std::vector<std::string>{"Calc-morvanerapp.desktop", "Calc.desktop", "Other.desktop",
                                        "Word Processor.desktop"}));
    EXPECT_EQ(testsupport::ReadFile(desktop_ + "/Calc.desktop"), foreign);
    EXPECT_EQ(testsupport::ReadFile(desktop_ + "/Calc-morvanerapp.desktop"), ShortcutText(kCalc));
    EXPECT_EQ(testsupport::ReadFile(apps_ + "/Calc-morvanerapp.desktop"), ShortcutText(kCalc));
    EXPECT_FALSE(Exists(apps_ + "/Calc.desktop"));

    // A full pass (reset) removes only the system's own entries.
    ASSERT_EQ(unlink((desktop_ + "/Word Processor.desktop").c_str()), 0);
    const std::string record = Record();
    // The reset rewrites the deleted Word Processor shortcut, leaves the entries it did not write
    // untouched and keeps the record as it was.
    service_->ResetShortcuts();
    EXPECT_EQ(Files(desktop_),
              (std::vector<std::string>{"Calc-morvanerapp.desktop", "Calc.desktop", "Other.desktop",
                                        "Word Processor.desktop"}));
    EXPECT_EQ(testsupport::ReadFile(desktop_ + "/Calc.desktop"), foreign);
    EXPECT_EQ(Record(), record);
}

TEST_F(Shortcuts, HostileNamesGiveSafeEntriesOrARefusal) {
    const std::string longName(4000, 'x');
    // The names in the resulting desktop file names are sanitized: newline, =, ;, quotes,
    // backquote, $, backslash, % and ~ each become "_", while spaces and "-" stay. For example,
    // "a=b;c\"d'e`$f\\g %h" becomes "a_b_c_d_e__f_g _h".
    std::vector<App> apps = {
        {301, "Evil\nExec=rm -rf ~", "e1.png", "C:\\a.exe", 1024},
        {302, "a=b;c\"d'e`$f\\g %h", "e2.png", "C:\\b.exe", 1024},
        {303, "../../outside", "e3.png", "C:\\c.exe", 1024},
        {304, longName, "e4.png", "C:\\d.exe", 1024},
        {305, "Icon Thief", "../../../etc/passwd", "C:\\e.exe", 1024},
        {306, " lead", "e6.png", "C:\\f.exe", 1024},
        {307, "Bad\xff\xfeName", "e7.png", "C:\\g.exe", 1024},
    };
    SetList(apps);
    testsupport::LogCapture capture;
    service_->ShortCutManager();
    // Four resources are refused outright: a name with a path part, a 4000-byte name, a name that
    // is not UTF-8 and a logo with a path part. None of them writes outside the desktop folder.
    EXPECT_TRUE(capture.Contains("resource name [../../outside] refused")) << capture.All();
    EXPECT_TRUE(capture.Contains("resource name of 4000 bytes refused"));
    EXPECT_TRUE(capture.Contains("rc logo [../../../etc/passwd] refused"));
    EXPECT_TRUE(capture.Contains("resource name [Bad\xff\xfeName] refused"));
    EXPECT_FALSE(Exists(home_ + "/outside.desktop"));
    EXPECT_FALSE(Exists(root_.path() + "/home/outside.desktop"));

    std::set<std::string> names;
    for (const std::string& file : Files(desktop_)) {
        const std::string text = testsupport::ReadFile(desktop_ + "/" + file);
        // One line per key: nothing a name holds adds a line or a key.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << file;
        auto entry = torvin::desktop::Parse(text);
        names.insert(entry["Name"]);
        EXPECT_EQ(entry["Name[zh_CN]"], entry["Name"]);
        std::vector<std::string> argv;
        // Exec always splits into four arguments (binary, id, host, port), whatever quoting
        // characters the name holds.
        ASSERT_TRUE(torvin::desktop::SplitExec(entry["Exec"], argv)) << file;
        ASSERT_EQ(argv.size(), 4u) << file;
        EXPECT_EQ(argv[0], torvin::paths::Bin("dunmoor"));
        EXPECT_EQ(argv[2], "127.0.0.1");
    }
    // The Name keys parse back to the original names, newline included. The entries therefore
    // escape names rather than alter them; only the file names are sanitized. The resource with
    // the refused logo (apps[4]) is still among them.
    EXPECT_EQ(names,
              (std::set<std::string>{apps[0].name, apps[1].name, apps[4].name, apps[5].name}));
    EXPECT_EQ(Files(desktop_),
              (std::vector<std::string>{" lead.desktop", "Evil_Exec_rm -rf _.desktop",
                                        "Icon Thief.desktop", "a_b_c_d_e__f_g _h.desktop"}));
    // The refused icon name gives an entry without an icon file.
    auto thief = torvin::desktop::Parse(testsupport::ReadFile(desktop_ + "/Icon Thief.desktop"));
    EXPECT_EQ(thief["Icon"], "");
}

TEST_F(Shortcuts, AMissingIconLeavesTheEntryWithoutBreakingThePass) {
    // word.png fails while calc.png is served.
    SetIcons("\"word.png\":null,\"calc.png\":\"Q0FMQy1JQ09O\"");
    testsupport::LogCapture capture;
    service_->ShortCutManager();
    // A failed icon still leaves Word Processor's shortcut in place, and the record still counts
    // both applications.
    EXPECT_EQ(Files(desktop_),
              (std::vector<std::string>{"Calc.desktop", "Word Processor.desktop"}));
    EXPECT_FALSE(Exists(torvin::paths::ShortcutIconDir() + "/word.png"));
    EXPECT_TRUE(Exists(torvin::paths::ShortcutIconDir() + "/calc.png"));
    EXPECT_TRUE(capture.Contains("download logo ERROR"));
    // Notes bears the same logo: a failed one is tried again.
    EXPECT_EQ(IconRequests("word.png"), 2u);
    EXPECT_NE(Record().find("app_num=2"), std::string::npos);
}

TEST_F(Shortcuts, ResourceIconsAreFetchedOncePerIconIntoTheUsersFolder) {
    std::ofstream(portal_ + "/script.json")
        << "{\"icons\":{\"word.png\":\"V09SRC1JQ09O\",\"calc.png\":null}}";
    std::string stale = torvin::paths::ResIconDir() + "/stale.png";
    ASSERT_TRUE(torvin::MakeFolders(torvin::paths::ResIconDir(), 0755));
    // A stale icon in the user's resource icon folder must be gone after the update.
    std::ofstream(stale) << "old";
    // Returns true even though calc.png fails. Only the icon that downloads is kept, and each icon
    // is requested once, although word.png is named by two resources.
    EXPECT_TRUE(service_->UpdateCurrentUserAllAppIcon());
    EXPECT_EQ(Files(torvin::paths::ResIconDir()), (std::vector<std::string>{"word.png"}));
    EXPECT_EQ(testsupport::ReadFile(torvin::paths::ResIconDir() + "/word.png"), "WORD-ICON");
    EXPECT_EQ(IconRequests("word.png"), 1u);
    EXPECT_EQ(IconRequests("calc.png"), 1u);
}

TEST_F(Shortcuts, TheConfigurationStartsAPassOnItsOwnThread) {
    service_->Start();
    // Applying the configuration starts the pass on the service's thread. The test waits for up to
    // 60000 (WaitUntil's unit) for the record to list both applications.
    AgentService::GetInstance()->ApplyConfXml(
        vdctest::ConfXml("sslctx=\"" + vdctest::kSslCtx + "\" login_name=\"alice\""));
    EXPECT_TRUE(testsupport::WaitUntil(
        [this] { return Record().find("app_num=2") != std::string::npos; }, 60000));
    service_->Stop();
    EXPECT_EQ(Files(desktop_),
              (std::vector<std::string>{"Calc.desktop", "Word Processor.desktop"}));
    // After the stop no pass starts.
    EXPECT_FALSE(service_->StartShortCutThread());
}

// ---- file associations, with a scripted runner ------------------------------

TEST(FileAssociations, ProgramTable) {
    // GetMimeType with false gives the declared list and with true the default list; nullptr means
    // no row. The lookup is case-sensitive, so "FoxitReader" has no row and callers must
    // lower-case first.
    struct Case {
        const char* program;
        const char* declaredStart;  // nullptr: no row
        const char* defaults;       // the whole default list, or nullptr to skip
    } cases[] = {
        {"winword", "application/msword;", nullptr},
        {"excel", "text/csv;", nullptr},
        {"powerpnt", "application/vnd.ms-powerpoint;", nullptr},
        {"foxitreader", "application/pdf;", "application/pdf;"},
        {"foxitreaderplus", "application/pdf;", "application/pdf;"},
        {"wps", "application/msword;", nullptr},
        {"notepad", nullptr, nullptr},
        {"FoxitReader", nullptr, nullptr},  // the caller lower-cases
    };
    for (const Case& c : cases) {
        const char* declared = ShortcutService::GetMimeType(c.program, false);
        if (c.declaredStart == nullptr) {
            EXPECT_EQ(declared, nullptr) << c.program;
            continue;
        }
        ASSERT_NE(declared, nullptr) << c.program;
        EXPECT_EQ(std::string(declared).rfind(c.declaredStart, 0), 0u) << c.program;
        if (c.defaults != nullptr) {
            EXPECT_STREQ(ShortcutService::GetMimeType(c.program, true), c.defaults);
        }
    }
    // The default list for the wpsoffice key holds none of the wps-office types and ends with
    // application/pdf. It has 19 types, each ended by ";".
    std::string wps = ShortcutService::GetMimeType("wpsoffice", true);
    EXPECT_EQ(wps.find("wps-office"), std::string::npos);
    EXPECT_EQ(wps.substr(wps.size() - 16), "application/pdf;");
    EXPECT_EQ(std::count(wps.begin(), wps.end(), ';'), 5 + 6 + 7 + 1);
}

TEST(FileAssociations, OneXdgMimeDefaultPerType) {
    testsupport::ScopedRunner runner;
    // The list is split on ";" and xdg-mime default runs once per type, without the semicolon. The
    // empty piece after the final ";" runs nothing.
    ShortcutService::GetInstance()->SetDefault("Reader_foxitreader-mime.desktop",
                                               "application/pdf;");
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : runner->Calls()) {
        calls.push_back(call.argv);
    }
    EXPECT_EQ(calls,
              (std::vector<std::vector<std::string>>{
                  {"xdg-mime", "default", "Reader_foxitreader-mime.desktop", "application/pdf"}}));
}

TEST(FileAssociations, FoxitReaderInAnyCaseIsRecognised) {
    testsupport::TempRoot root;
    testsupport::ScopedRunner runner;
    // Every xdg-user-dir call answers with the temporary home, so GetEnvPath resolves inside root.
    runner->onRun = [&root](const std::vector<std::string>& argv) {
        torvin::CommandResult result;
        result.started = true;
        result.exitCode = 0;
        if (argv[0] == "xdg-user-dir") {
            result.output = root.path() + "/home/user\n";
        }
        return result;
    };
    ShortcutService* service = ShortcutService::GetInstance();
    root.MakeDir("/home/user/.local/share/applications");
    // GetEnvPath must succeed first, because AppsPath comes from the home it resolves.
    ASSERT_TRUE(service->GetEnvPath());
    // The mixed-case program name is lower-cased before the table lookup, so exactly one PDF
    // default is set and the file name carries the lower-case name.
    service->RegisterFileOpen("Reader", "FoxitReader", 7, "r.png");
    std::vector<std::string> mime;
    for (const auto& call : runner->Calls()) {
        if (call.argv[0] == "xdg-mime") {
            mime.push_back(call.argv[3]);
        }
    }
    EXPECT_EQ(mime, std::vector<std::string>{"application/pdf"});
    EXPECT_TRUE(Exists(service->AppsPath() + "/Reader_foxitreader-mime.desktop"));
}

TEST_F(Shortcuts, CleanMimeFileRemovesOnlyTheEntriesOfNamesThatLeft) {
    App a = {401, "A", "a.png", "C:\\WINWORD.EXE", 1024};
    App b = {402, "B", "b.png", "C:\\EXCEL.EXE", 1024};
    // Both names are in the program table (winword and excel), so the first pass writes an
    // association for each.
    SetList({a, b});
    service_->ShortCutManager();
    ASSERT_TRUE(Exists(apps_ + "/A_winword-mime.desktop"));
    ASSERT_TRUE(Exists(apps_ + "/B_excel-mime.desktop"));
    SetList({a});
    // Only associations whose resource name has left the list are removed.
    service_->CleanMimeFile();
    EXPECT_TRUE(Exists(apps_ + "/A_winword-mime.desktop"));
    EXPECT_FALSE(Exists(apps_ + "/B_excel-mime.desktop"));
    EXPECT_TRUE(Exists(apps_ + "/B.desktop"));  // the start-menu entry is not an association
}

TEST_F(Shortcuts, CleaningAHomeWithoutAnApplicationsFolderLeavesItSo) {
    // A fresh home: nothing to remove and no desktop database to update, so
    // the tool is not run on a missing folder (it would fail and say so).
    ASSERT_FALSE(Exists(apps_));
    testsupport::LogCapture capture;
    service_->CleanShortCut(false);
    service_->CleanMimeFile();
    EXPECT_FALSE(Exists(apps_));
    EXPECT_FALSE(capture.Contains("update-desktop-database ERROR")) << capture.All();
    EXPECT_TRUE(capture.Contains("no desktop database to update")) << capture.All();
}

// ---- the configuration's tray notices ---------------------------------------

namespace {

// What the tray stand-in receives from one flush after the configuration.
std::vector<std::string> NoticesAfter(const std::string& other, const char* checked,
                                      const std::string& startType, size_t expected) {
    // The pending notices last as long as the process: each case starts without any.
    TupalClient::ResetPendingTrayNoticesForTesting();
    testsupport::TempRoot root;
    std::string run = root.MakeDir("/run/morvane/hastor");
    testsupport::RecordingListener tray(run + "/fennig.sock", "");
    EXPECT_TRUE(tray.ok());
    if (checked != nullptr) {
        root.WriteFile("/etc/morvane/hastor/hastor.conf",
                       std::string("[fennig]\nischeckedsetphonehint=") + checked + "\n");
    }
    ServiceManager::GetInstance()->SetStartType(startType);
    EXPECT_TRUE(RcParser::GetInstance()->ParseRcList(RcXml({kWord, kNotes}), false));
    AgentService::GetInstance()->ApplyConfXml("<Conf><Other " + other + "/></Conf>");
    TupalClient::FlushPendingTrayNotices();
    // Waits for the expected number of messages, so a missing notice fails here instead of
    // hanging.
    EXPECT_TRUE(tray.WaitFor(expected));
    std::vector<std::string> seen;
    for (const std::string& message : tray.Messages()) {
        rapidjson::Document document = vdctest::Parsed(message);
        // Messages without a method member are not counted.
        if (document.IsObject() && document.HasMember("method")) {
            seen.push_back(document["method"].GetString());
        }
    }
    TupalClient::ResetPendingTrayNoticesForTesting();
    return seen;
}

}  // namespace

TEST(ConfigurationNotices, PhoneHintAndResetShortcutInTheOrderOfThePendingNotices) {
    // Both notices come before sbc_resources_configured and browser_type, which follow in every
    // case.
    std::vector<std::string> want = {"show_set_phone", "show_reset_shortcut",
                                     "sbc_resources_configured", "browser_type"};
    // Password reset and phone change are enabled, no phone is known, the user has made no choice
    // and the start is normal: both notices come.
    EXPECT_EQ(NoticesAfter("enableresetpwd=\"1\" chg_phone_enable=\"1\"", nullptr, "normal", 4),
              want);
}

TEST(ConfigurationNotices, TheUsersChoiceKeepsThePhoneHintAway) {
    std::vector<std::string> want = {"show_reset_shortcut", "sbc_resources_configured",
                                     "browser_type"};
    // ischeckedsetphonehint=1 suppresses only the phone hint.
    EXPECT_EQ(NoticesAfter("enableresetpwd=\"1\" chg_phone_enable=\"1\"", "1", "normal", 3), want);
}

TEST(ConfigurationNotices, AKnownPhoneOrAPendraStartRecordsNeither) {
    std::vector<std::string> want = {"sbc_resources_configured", "browser_type"};
    // A known phone number suppresses the phone hint, and the pendra start suppresses the
    // reset-shortcut notice.
    EXPECT_EQ(NoticesAfter("enableresetpwd=\"1\" chg_phone_enable=\"1\" mobilephone=\"123\"",
                           nullptr, "pendra", 2),
              want);
}

TEST(ConfigurationNotices, PasswordResetOffMeansNoPhoneHint) {
    std::vector<std::string> want = {"show_reset_shortcut", "sbc_resources_configured",
                                     "browser_type"};
    // With password reset off there is no phone hint, even though the user's choice is 0. The
    // reset-shortcut notice still follows the normal start.
    EXPECT_EQ(NoticesAfter("enableresetpwd=\"0\"", "0", "normal", 3), want);
}

TEST(ShortcutPaths, TheFoldersComeFromXdgUserDirAndMustBeSafe) {
    // Home and desktop are each taken from the first line of xdg-user-dir output. They must be
    // absolute, nonempty and free of "..". A home of 127 bytes ("/" plus 126) is accepted; 128
    // bytes is refused rather than cut.
    struct Case {
        std::string home;
        std::string desktop;
        bool ok;
    } cases[] = {
        {"/home/u", "/home/u/Desktop", true},
        {"/home/u/../v", "/home/u/Desktop", false},
        {"/home/u", "", false},
        {"relative", "/home/u/Desktop", false},
        {"/" + std::string(126, 'h'), "/home/u/Desktop", true},
        {"/" + std::string(127, 'h'), "/home/u/Desktop", false},  // would be cut
    };
    for (const Case& c : cases) {
        testsupport::ScopedRunner runner;
        runner->onRun = [&c](const std::vector<std::string>& argv) {
            torvin::CommandResult result;
            result.started = true;
            result.exitCode = 0;
            // A call with one argument asks for the home and any other asks for the desktop. The
            // second line of output is ignored.
            result.output = (argv.size() == 1 ? c.home : c.desktop) + "\nsecond line\n";
            return result;
        };
        ShortcutService* service = ShortcutService::GetInstance();
        // Clears the paths of the previous case, so a refused case cannot pass on an older value.
        service->ResetForTesting();
        EXPECT_EQ(service->GetEnvPath(), c.ok) << c.home << " " << c.desktop;
        if (c.ok) {
            EXPECT_EQ(service->HomePath(), c.home);
            EXPECT_EQ(service->DesktopPath(), c.desktop);
        }
    }
}
