// The tray menu: its items and their visibility, the pages it opens (in the
// login client or a browser started without a shell), the client name, the
// phone-binding hint, the storage paths, the log export and the log-out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QDate>

#include "FennigTestUtil.h"
#include "Torvin/Paths.h"
#include "TrayMenu.h"
#include "garvo/ConfFile.h"

using fennig::MenuItem;
using fenniguitest::TrayTest;
using testsupport::LogCapture;

namespace {

// The name rule counts each ideograph as two: 24 copies of U+4E2D weigh 48 and pass, 25 weigh 50
// and fail, just as 48 ASCII letters pass and 49 fail. Letters, digits, hyphen and underscore
// pass, while a space, an empty name, a semicolon or an accented letter fails.
TEST(ClientName, TheRuleCountsIdeographsTwice) {
    const std::pair<QString, bool> cases[] = {
        {"PC-01_a", true},
        {QString(24, QChar(0x4E2D)), true},
        {QString(25, QChar(0x4E2D)), false},
        {QString(48, 'a'), true},
        {QString(49, 'a'), false},
        {"PC 01", false},
        {"", false},
        {"pc;reboot", false},
        {QString::fromUtf8("caf\xc3\xa9"), false},
    };
    // The streamed name tells which case failed.
    for (const auto& c : cases) {
        EXPECT_EQ(fennig::CheckName(c.first), c.second) << c.first.toStdString();
    }
}

// Storage paths come from configuration elements: the tag is matched regardless of case, the list
// of public paths is capped, and an over-long private name is cut short.
TEST(StoragePaths, PublicAndPrivatePathsFromTheConfiguration) {
    std::vector<std::string> elements;
    for (int i = 0; i < 12; ++i) {
        elements.push_back("<PublicPath storage_id=\"" + std::to_string(i) + "\">Share " +
                           std::to_string(i) + "</PublicPath>");
    }
    // Each insert goes to the front, so the order becomes Other, PublicPath without id,
    // publicpath_x, Share 0 to Share 11, then PRIVATEPATH.
    elements.insert(elements.begin(), "<publicpath_x storage_id=\"-1\">Odd</publicpath_x>");
    elements.insert(elements.begin(), "<PublicPath>No id</PublicPath>");
    elements.insert(elements.begin(), "<Other storage_id=\"3\">x</Other>");
    elements.push_back("<PRIVATEPATH storage_id=\"77\">" + std::string(300, 'p') +
                       "</PRIVATEPATH>");
    // The lowercase publicpath_x element counts as a public path, but the element without
    // storage_id and the Other element do not.
    fennig::StoragePaths paths = fennig::ParseStoragePaths(elements);
    // Ten means "Odd" plus Share 0 to Share 8; Share 9 to Share 11 are dropped.
    ASSERT_EQ(paths.publicPaths.size(), 10u);
    EXPECT_EQ(paths.publicPaths[0].name, "Odd");
    EXPECT_EQ(paths.publicPaths[0].storageId, -1);
    EXPECT_EQ(paths.publicPaths[9].name, "Share 8");
    EXPECT_TRUE(paths.privatePath.present);
    EXPECT_EQ(paths.privatePath.storageId, 77);
    // The 300-character name is cut to 259.
    EXPECT_EQ(paths.privatePath.name, std::string(259, 'p'));
    // A private path without storage_id, next to a malformed element, leaves no private path.
    EXPECT_FALSE(
        fennig::ParseStoragePaths({"<PrivatePath>x</PrivatePath>", "<<"}).privatePath.present);
}

// The menu is placed by hand only when cpuinfo names Kirin 9006C and os-release gives ID kylin,
// quoted or not; either one alone is not enough.
TEST(MenuPlacement, OnlyKylinOnKirin9006CIsMoved) {
    const std::string cpu = "processor\t: 0\nHardware\t: HUAWEI Kirin 9006C\n";
    EXPECT_TRUE(fennig::NeedsMenuPlacement(cpu, "NAME=\"Kylin\"\nID=\"kylin\"\n"));
    EXPECT_TRUE(fennig::NeedsMenuPlacement(cpu, "ID=kylin\n"));
    EXPECT_FALSE(fennig::NeedsMenuPlacement(cpu, "ID=debian\n"));
    // A different Kirin model does not count, even on kylin.
    EXPECT_FALSE(fennig::NeedsMenuPlacement("Hardware : Kirin 990\n", "ID=kylin\n"));
    EXPECT_FALSE(fennig::NeedsMenuPlacement("", ""));
    // Near the right edge the menu opens to the left of the cursor; near
    // the bottom it ends at the bottom.
    EXPECT_EQ(fennig::MenuPosition(QSize(200, 300), QPoint(1800, 100), QSize(1920, 1040)),
              QPoint(1600, 100));
    // As in the first case, where 1800+200=2000 passes 1920 and x becomes 1800-200=1600, here
    // 900+300=1200 passes 1040 and y becomes 1040-300=740.
    EXPECT_EQ(fennig::MenuPosition(QSize(200, 300), QPoint(100, 900), QSize(1920, 1040)),
              QPoint(100, 740));
    // A menu that fits in both directions keeps the cursor's position.
    EXPECT_EQ(fennig::MenuPosition(QSize(200, 300), QPoint(100, 100), QSize(1920, 1040)),
              QPoint(100, 100));
}

// The fixture gives the tray a configuration with storage paths and a command line with host, port
// and session id, which its page addresses are built from.
class TrayMenu : public TrayTest {
protected:
    void SetUp() override {
        // This is set before TrayTest::SetUp so the tray finds it when set up. Public id 8 carries
        // an escaped ampersand, and public id -1 is kept in the menu but refused when opened.
        remoteAppConfig_ = {"<PrivatePath storage_id=\"5\">Mine</PrivatePath>",
                            "<PublicPath storage_id=\"8\">Team &amp; Co</PublicPath>",
                            "<PublicPath storage_id=\"-1\">Broken</PublicPath>"};
        TrayTest::SetUp();
        // Host, port and session id go into every page address checked below.
        tray_->SetCommandLine("vdc.example", "443", "SESSION-SECRET-123456", "client");
    }
    // Feeds one JSON-RPC text to the tray and returns its answer.
    std::string Handle(const std::string& text) { return tray_->HandleRequest(text); }
    QAction* Item(MenuItem item) { return tray_->menuAction(item); }
    // A notification (no id) telling the tray which browser to start pages in.
    void Browser(const std::string& name) {
        Handle(R"({"jsonrpc":"2.0","method":"browser_type","params":{"result":")" + name +
               R"("}})");
    }
    // The runner: pidof finds quorin or not; spawns succeed.
    void Script(testsupport::ScopedRunner& runner, bool quorin) {
        // Run calls stand for pidof: exit code 0 and wait status 0 say quorin runs; exit code 1
        // with wait status 256 (1 shifted by eight) says it does not.
        runner->onRun = [quorin](const std::vector<std::string>&) {
            torvin::CommandResult result;
            result.started = true;
            result.exitCode = quorin ? 0 : 1;
            result.waitStatus = quorin ? 0 : 256;
            return result;
        };
        // Every spawn reports pid 4321, so each one counts as started.
        runner->onSpawn = [](const std::vector<std::string>&) { return 4321; };
    }
    // Keeps only the spawned command lines, in order; run calls such as pidof are left out.
    std::vector<std::vector<std::string>> Spawned(testsupport::ScopedRunner& runner) {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : runner->Calls()) {
            if (call.spawn) {
                out.push_back(call.argv);
            }
        }
        return out;
    }
};

// A "-" marks a separator in the list; the entry at index 12, Public Path, holds the submenu of
// public paths.
TEST_F(TrayMenu, ItemsInTheirOrderAndFirstVisibility) {
    std::vector<std::string> texts;
    for (QAction* action : tray_->menu()->actions()) {
        texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "-", "Messages", "-", "Personal Settings", "System Settings",
                         "Reset Remote App Shortcut on Desktop", "-", "USB Device Manage", "Reboot",
                         "Display Resources", "Export Logs", "Private Path", "Public Path", "-",
                         "Log Out"}));
    // Reset shortcut, USB and Reboot start hidden until messages reveal them.
    EXPECT_FALSE(Item(MenuItem::kResetShortcut)->isVisible());
    EXPECT_FALSE(Item(MenuItem::kUsbManage)->isVisible());
    EXPECT_FALSE(Item(MenuItem::kReboot)->isVisible());
    EXPECT_TRUE(Item(MenuItem::kMessages)->isVisible());
    QMenu* publicPaths = tray_->menu()->actions()[12]->menu();
    ASSERT_NE(publicPaths, nullptr);
    // Both configured public paths appear, the one with id -1 included, and the escaped ampersand
    // shows as "&".
    ASSERT_EQ(publicPaths->actions().size(), 2);
    EXPECT_EQ(publicPaths->actions()[0]->text(), "Team & Co");
    // show_reset_shortcut reveals the hidden reset item.
    Handle(R"({"jsonrpc":"2.0","method":"show_reset_shortcut"})");
    EXPECT_TRUE(Item(MenuItem::kResetShortcut)->isVisible());
}

// Each start_progress shows the items of its rc_type: reboot only for type 1, and close_progress
// ends each start before the next.
TEST_F(TrayMenu, StartsShowTheItemsOfTheirResourceKind) {
    struct Case {
        int rcType;
        bool usb;
        bool reboot;
    };
    // The USB item, once shown, stays.
    const Case cases[] = {{1, true, true}, {0, true, false}, {1, true, true}, {2, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rcType);
        Handle(R"({"jsonrpc":"2.0","id":1,"method":"start_progress","params":{"rc_type":)" +
               std::to_string(c.rcType) + "}}");
        EXPECT_EQ(Item(MenuItem::kUsbManage)->isVisible(), c.usb);
        EXPECT_EQ(Item(MenuItem::kReboot)->isVisible(), c.reboot);
        Handle(R"({"jsonrpc":"2.0","method":"close_progress"})");
    }
}

// While pidof finds quorin, pages go to it as messages over its socket; otherwise the browser is
// spawned with the address.
TEST_F(TrayMenu, PagesOpenInTheLoginClientOrTheBrowser) {
    testsupport::RecordingListener quorin(runDir_ + "/quorin.sock");
    testsupport::ScopedRunner runner;
    Browser("xdg-open");
    Script(runner, true);
    Item(MenuItem::kDisplayResources)->trigger();
    Item(MenuItem::kPersonalSettings)->trigger();
    // Waits for both messages, one per triggered item.
    ASSERT_TRUE(quorin.WaitFor(2));
    EXPECT_EQ(quorin.Messages()[0], R"({"jsonrpc":"2.0","method":"SHOW_RESOURCE","params":{}})");
    EXPECT_EQ(quorin.Messages()[1],
              R"({"jsonrpc":"2.0","method":"show_personal_setting","params":{}})");
    EXPECT_TRUE(Spawned(runner).empty());
    // The first run call is the pidof check for quorin.
    EXPECT_EQ(runner->Calls()[0].argv, (std::vector<std::string>{"pidof", "quorin"}));

    // A double click while quorin does not run opens the browser, the
    // address one argument of it.
    Script(runner, false);
    LogCapture log;
    // ActiveTray is invoked by name as a slot, standing for a double click on the icon.
    QMetaObject::invokeMethod(
        tray_.get(), "ActiveTray",
        Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::DoubleClick));
    // The address joins the host, the port and the session id from the command line.
    const std::string resources =
        "https://vdc.example:443/por/shortcut.csp?destUrl=service.csp&id=SESSION-SECRET-123456"
        "&UsingDkey=0";
    ASSERT_EQ(Spawned(runner).size(), 1u);
    EXPECT_EQ(Spawned(runner)[0], (std::vector<std::string>{"xdg-open", resources}));
    EXPECT_EQ(tray_->resourceUrl(), resources);
    EXPECT_TRUE(log.Contains("show resource with browser!"));
    // The session id must never reach the log, even though it is in the spawned address.
    EXPECT_EQ(log.All().find("SESSION-SECRET-123456"), std::string::npos) << log.All();
    Handle(R"({"jsonrpc":"2.0","method":"show_browser_user_setting"})");
    EXPECT_EQ(Spawned(runner).back()[1],
              "https://vdc.example:443/por/shortcut.csp?destUrl=svpnSetting.csp&id=SESSION-"
              "SECRET-123456&UsingDkey=0");
    // A new session id rebuilds the addresses.
    Handle(R"({"jsonrpc":"2.0","method":"sync_session_id","params":{"session_id":"NEW-ID"}})");
    // After sync_session_id the stored address carries the new id.
    EXPECT_NE(tray_->resourceUrl().find("&id=NEW-ID&"), std::string::npos);
}

// Each name here is refused and logged as "url not opened": empty, one with a shell command, a
// path, and xdg-open with a trailing space.
TEST_F(TrayMenu, OnlyAnAllowedBrowserIsStarted) {
    testsupport::ScopedRunner runner;
    Script(runner, false);
    for (const char* browser : {"", "sh -c reboot", "/tmp/evil", "xdg-open "}) {
        SCOPED_TRACE(browser);
        Browser(browser);
        LogCapture log;
        Handle(R"({"jsonrpc":"2.0","method":"show_browser_resource"})");
        EXPECT_TRUE(log.Contains("url not opened")) << log.All();
    }
    // Not one refused name led to a spawn.
    EXPECT_TRUE(Spawned(runner).empty());
    Browser("firefox");
    Handle(R"({"jsonrpc":"2.0","method":"show_browser_resource"})");
    ASSERT_EQ(Spawned(runner).size(), 1u);
    EXPECT_EQ(Spawned(runner)[0][0], "firefox");
}

// Storage pages add the storage id and a language read when the item is triggered; with no
// language file the address ends in zh_CN.
TEST_F(TrayMenu, StoragePathsOpenTheirPagesInTheLanguageSet) {
    testsupport::ScopedRunner runner;
    Script(runner, false);
    Browser("xdg-open");
    Item(MenuItem::kPrivatePath)->trigger();
    ASSERT_EQ(Spawned(runner).size(), 1u);
    EXPECT_EQ(Spawned(runner)[0][1],
              "https://vdc.example:443/por/shortcut.csp?type=cs&destUrl=webfs.csp&rapp_storage_id="
              "5&id=SESSION-SECRET-123456&language=zh_CN");
    // Writing en_US now changes the language of the next page without restarting the tray.
    root_.WriteFile("/etc/morvane/hastor/lang_config.ini", "[Language]\nlang=en_US\n");
    QMenu* publicPaths = tray_->menu()->actions()[12]->menu();
    publicPaths->actions()[0]->trigger();
    ASSERT_EQ(Spawned(runner).size(), 2u);
    EXPECT_NE(
        Spawned(runner)[1][1].find("rapp_storage_id=8&id=SESSION-SECRET-123456&language=en_US"),
        std::string::npos);
    LogCapture log;
    // The "Broken" path has id -1, so it is logged as invalid and nothing is spawned.
    publicPaths->actions()[1]->trigger();
    EXPECT_TRUE(log.Contains("Invalid ID!"));
    EXPECT_EQ(Spawned(runner).size(), 2u);
}

// Each item sends its message to its own service: shortcuts to wardeck, reset and USB queries to
// hastor, reboot to kimbal.
TEST_F(TrayMenu, ItemsSendTheirMessages) {
    testsupport::RecordingListener kimbal(runDir_ + "/kimbal.sock");
    testsupport::RecordingListener wardeck(runDir_ + "/wardeck.sock");
    LogCapture log;
    // Without a browser the shortcut request is refused and logged.
    Item(MenuItem::kCreateShortcut)->trigger();
    EXPECT_TRUE(log.Contains("host or browser is empty !"));
    Browser("xdg-open");
    Item(MenuItem::kCreateShortcut)->trigger();
    Item(MenuItem::kResetShortcut)->trigger();
    Item(MenuItem::kUsbManage)->trigger();
    Item(MenuItem::kReboot)->trigger();
    ASSERT_TRUE(wardeck.WaitFor(1));
    EXPECT_EQ(
        wardeck.Messages()[0],
        R"({"jsonrpc":"2.0","method":"shortcuts","params":{"vdc":"vdc.example","port":443,"browser":"xdg-open"}})");
    // Messages 1 and 2 are the reset and the USB query, in the order they were triggered.
    ASSERT_TRUE(hastor_->WaitFor(3));
    EXPECT_EQ(hastor_->Messages()[1], R"({"jsonrpc":"2.0","method":"reset_shortcuts"})");
    // The USB query gives the tray's own socket path so the answer comes back to it.
    EXPECT_EQ(hastor_->Messages()[2],
              R"({"jsonrpc":"2.0","id":0,"method":"get_used_reses_info","params":{"file_path":")" +
                  runDir_ + R"(/fennig.sock"}})");
    ASSERT_TRUE(kimbal.WaitFor(1));
    EXPECT_EQ(kimbal.Messages()[0], R"({"jsonrpc":"2.0","method":"reboot"})");
}

// The dialog starts with the saved name, refuses a name that fails CheckName and stays open, and
// on a valid name saves it and tells hastor.
TEST_F(TrayMenu, TheClientNameIsCheckedSavedAndAnnounced) {
    root_.WriteFile("/etc/morvane/hastor/clientname.conf", "[hastor]\nclientname=old-name\n");
    Item(MenuItem::kClientName)->trigger();
    ASSERT_TRUE(tray_->nameDialog()->isVisible());
    EXPECT_EQ(tray_->nameEdit()->text(), "old-name");
    EXPECT_EQ(tray_->nameEdit()->maxLength(), 48);
    tray_->nameEdit()->setText("bad name");
    // The slot is invoked by name, as the dialog's confirm would.
    QMetaObject::invokeMethod(tray_.get(), "UpdateClientName");
    ASSERT_EQ(stopTexts_.size(), 1u);
    // Only the first 45 characters are compared.
    EXPECT_EQ(stopTexts_[0].substr(0, 45), "Name is required and cannot exceed 48 charact");
    EXPECT_TRUE(tray_->nameDialog()->isVisible());
    tray_->nameEdit()->setText("PC-01_a");
    QMetaObject::invokeMethod(tray_.get(), "UpdateClientName");
    EXPECT_FALSE(tray_->nameDialog()->isVisible());
    pcxx::ConfFile conf;
    ASSERT_TRUE(conf.loadFromFile(root_.path() + "/etc/morvane/hastor/clientname.conf"));
    EXPECT_EQ(conf.getValue("hastor", "clientname"), "PC-01_a");
    ASSERT_TRUE(hastor_->WaitFor(2));
    EXPECT_EQ(hastor_->Messages()[1], R"({"jsonrpc":"2.0","method":"update_client_name"})");
}

TEST_F(TrayMenu, ThePhoneHintRemembersTheUsersChoice) {
    // The directory must exist so the choice can be written to hastor.conf.
    root_.MakeDir("/etc/morvane/hastor");
    // show_set_phone opens the dialog and records the hint in the message history.
    Handle(R"({"jsonrpc":"2.0","method":"show_set_phone"})");
    ASSERT_NE(tray_->phoneDialog(), nullptr);
    EXPECT_TRUE(tray_->phoneDialog()->isVisible());
    ASSERT_EQ(tray_->msgHistory().size(), 1u);
    EXPECT_NE(tray_->msgHistory()[0].find("\n    Please click on the upper-right"),
              std::string::npos)
        << tray_->msgHistory()[0];
    tray_->phoneCheck()->setChecked(true);
    // Closing with the box checked deletes the dialog and saves the choice as "1".
    QMetaObject::invokeMethod(tray_.get(), "CloseSetPhoneDialog");
    EXPECT_EQ(tray_->phoneDialog(), nullptr);
    pcxx::ConfFile conf;
    ASSERT_TRUE(conf.loadFromFile(root_.path() + "/etc/morvane/hastor/hastor.conf"));
    EXPECT_EQ(conf.getValue("fennig", "ischeckedsetphonehint"), "1");
}

// saveAnswer_ stands for the path picked in the save dialog.
TEST_F(TrayMenu, LogExportRunsTheCollectorWithThePathAsOneArgument) {
    testsupport::ScopedRunner runner;
    Script(runner, false);
    // A bare path gets ".zip" added; one ending in ".tar" keeps its name, its space and semicolon
    // in the same one argument.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/logs", "/home/u/logs.zip"},
        {"/home/u/a b;rm -rf ~.tar", "/home/u/a b;rm -rf ~.tar"},
    };
    for (const auto& c : cases) {
        saveAnswer_ = c.first;
        Item(MenuItem::kExportLogs)->trigger();
        ASSERT_FALSE(Spawned(runner).empty());
        EXPECT_EQ(Spawned(runner).back(),
                  (std::vector<std::string>{torvin::paths::Bin("brastel.sh"), c.second}));
    }
    // The proposed name is MorvaneLog_ with today's date.
    EXPECT_EQ(proposedFile_,
              "MorvaneLog_" + QDate::currentDate().toString("yyyy-MM-dd").toStdString());
    // An empty answer, as on cancel, spawns nothing, so the count stays at two.
    saveAnswer_ = "";
    Item(MenuItem::kExportLogs)->trigger();
    EXPECT_EQ(Spawned(runner).size(), 2u);
}

// Once remote resources are configured, log-out first asks in a non-modal box; Cancel leaves no
// flag file and no quit request, while OK writes the flag with mode 0600 and quits.
TEST_F(TrayMenu, LogOutAsksFirstWhenRemoteApplicationsMayRun) {
    const std::string flag = torvin::paths::LogoutFlagFile();
    Handle(R"({"jsonrpc":"2.0","method":"sbc_resources_configured"})");
    Item(MenuItem::kLogOut)->trigger();
    ASSERT_NE(tray_->quitBox(), nullptr);
    EXPECT_TRUE(tray_->quitBox()->isVisible());
    EXPECT_FALSE(tray_->quitBox()->isModal());
    // The second button cancels.
    tray_->quitBox()->buttons()[1]->click();  // Cancel
    EXPECT_NE(access(flag.c_str(), F_OK), 0);
    EXPECT_FALSE(tray_->quitRequested());
    Item(MenuItem::kLogOut)->trigger();
    for (QAbstractButton* button : tray_->quitBox()->buttons()) {
        if (button->text() == "OK") {
            button->click();
        }
    }
    EXPECT_TRUE(tray_->quitRequested());
    struct stat st {};
    ASSERT_EQ(stat(flag.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With no remote resources configured, log-out skips the box, writes the flag and quits at once.
TEST_F(TrayMenu, LogOutWithoutRemoteApplicationsEndsAtOnce) {
    Item(MenuItem::kLogOut)->trigger();
    EXPECT_EQ(tray_->quitBox(), nullptr);
    EXPECT_TRUE(tray_->quitRequested());
    EXPECT_EQ(access(torvin::paths::LogoutFlagFile().c_str(), F_OK), 0);
}

}  // namespace
