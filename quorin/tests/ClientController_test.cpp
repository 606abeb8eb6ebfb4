// The controller: its reactions to the worker's results, the page stack, the
// unwind after a session time-out, the tray agent's notices and logout.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>

#include <memory>
#include <string>
#include <vector>

#include "ClientController.h"
#include "ClientWorker.h"
#include "ConfigData.h"
#include "LocalWebRequester.h"
#include "LoginDialog.h"
#include "ResourcePage.h"
#include "SMSAuthDialog.h"
#include "PreLoginDialog.h"
#include "QtFixture.h"
#include "RemoteWebRequester.h"
#include "TupalWidget.h"
#include "WeakPasswdDialog.h"

namespace {

// Each test gets a fresh controller with its pages built, every signal of interest recorded as a
// short string in events_, and the pre-login page showing.
class ClientControllerTest : public qttest::QtFixture {
protected:
    void SetUp() override {
        // The config singleton outlives each test, so it is reset first; otherwise one test's
        // parsed resources or last opened id would leak into the next.
        ConfigData::getInstance()->Reset();
        // Whatever the worker asks the agent fails at once.
        LocalWebRequester::getInstance()->SetAgentEndpoint(1, "");
        controller_.reset(new ClientController());
        controller_->setPages(ClientController::MakePages());
        // init must succeed before the signals are connected; the ASSERT ends SetUp early, so no
        // test runs on a half-built controller.
        ASSERT_EQ(controller_->init(), 0);
        auto& c = *controller_;
        // Each connection appends one tag, and the open signal appends "open " plus the id (e.g.
        // "open 9"), so tests compare plain strings.
        QObject::connect(&c, &ClientController::startClient,
                         [this] { events_.push_back("start"); });
        QObject::connect(&c, &ClientController::prepareSmsAuth,
                         [this] { events_.push_back("sms"); });
        QObject::connect(&c, &ClientController::prepareHIDAuth,
                         [this] { events_.push_back("hid"); });
        QObject::connect(&c, &ClientController::prepareTokenAuth,
                         [this] { events_.push_back("token"); });
        QObject::connect(&c, &ClientController::prepareTotpAuth,
                         [this] { events_.push_back("totp"); });
        QObject::connect(&c, &ClientController::startRemoteSesion,
                         [this](int id) { events_.push_back("open " + std::to_string(id)); });
        // With an empty address, the tests expect a stack of exactly one page, the pre-login page.
        controller_->showDialog("");
    }
    void TearDown() override {
        // The controller goes first; then the agent endpoint, kept in a singleton shared with
        // later tests, returns to kAgentPort.
        controller_.reset();
        LocalWebRequester::getInstance()->SetAgentEndpoint(LocalWebRequester::kAgentPort, "");
    }
    ClientController& c() { return *controller_; }
    const ClientController::Pages& pages() { return controller_->pages(); }
    // back() is used without a check because every test keeps at least the pre-login page on the
    // stack.
    TupalWidget* top() { return c().pageStack().back(); }
    // A hidden dialog reads as empty even if its label still holds old text, so rows that expect
    // no notice compare against "".
    std::string Notice() {
        return c().noticeDialog()->isVisible()
                   ? c().noticeDialog()->textLabel()->text().toStdString()
                   : std::string();
    }
    // Signed in with this resource list.
    void LogIn(const std::string& list, int count) {
        // The list must parse before the login page is pushed; count is what the tests vary (2 or
        // 1) to see whether a resource opens on its own.
        ASSERT_EQ(ConfigData::getInstance()->ParseRcList(list), 0);
        c().StartLoginPage();
        c().handleStartServiceFinishedSignal(count);
    }

    std::unique_ptr<ClientController> controller_;
    std::vector<std::string> events_;
};

const char kTwoRcs[] =
    "<Resource><Rcs><Rc id=\"4\" name=\"A\" rc_logo=\"a.png\" rc_grp_id=\"1\" svc=\"VIRTUALDESK\"/>"
    "<Rc id=\"5\" name=\"B\" rc_logo=\"b.png\" rc_grp_id=\"1\" svc=\"VIRTUALDESK\"/></Rcs>"
    "<RcGroups><Group id=\"1\" name=\"G\"/></RcGroups><Other defaultRcId=\"0\"/></Resource>";
const char kOneRc[] =
    "<Resource><Rcs><Rc id=\"9\" name=\"A\" rc_logo=\"a.png\" rc_grp_id=\"1\" svc=\"VIRTUALDESK\"/>"
    "</Rcs><RcGroups><Group id=\"1\" name=\"G\"/></RcGroups></Resource>";

// Table-driven: each row feeds a result, next-step code and note to the login handler, then checks
// the first event, the notice text and that the stack stayed at one page.
TEST_F(ClientControllerTest, EachLoginResultLeadsToItsStep) {
    ASSERT_EQ(c().pageStack().size(), 1u);
    EXPECT_EQ(top(), pages().preLogin);
    const struct {
        int result;
        int next;
        const char* note;
        const char* event;
        const char* notice;
    } rows[] = {
        {1, -1, "", "start", ""},
        {2, 2, "", "sms", ""},
        {2, 4, "", "hid", ""},
        {2, 7, "", "token", ""},
        {2, 13, "", "totp", ""},
        {2, 3, "", "",
         "Only password, SMS, dynamic token, TOTP, and hardware ID authentications are "
         "supported. Please contact the administrator."},
        {0, -1, "wrong password", "", "wrong password"},
        {5, -1, "", "start", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.result) + "/" + std::to_string(row.next));
        // Events and the notice are cleared per row so each row is judged alone; e.g. row {2, 4}
        // must give "hid" and no notice.
        events_.clear();
        c().noticeDialog()->hide();
        c().handleLoginSuccessSignal(row.result, row.next, row.note);
        // Only the first event is compared, and an empty list maps to "", so rows that emit
        // nothing still match.
        EXPECT_EQ(events_.empty() ? "" : events_[0], row.event);
        EXPECT_EQ(Notice(), row.notice);
        EXPECT_EQ(c().pageStack().size(), 1u);
    }
    // A password step pushes the login page; a policy breach the change page.
    c().handleLoginSuccessSignal(2, 1, "");
    EXPECT_EQ(top(), pages().login);
    // A note carrying pwp_errorcode=3 is expected to push the weak-password page over the login
    // page; only the new top stays visible.
    c().handleLoginSuccessSignal(0, -1, "pwp_errorcode=3");
    EXPECT_EQ(top(), pages().weakPasswd);
    EXPECT_TRUE(pages().weakPasswd->isVisible());
    EXPECT_FALSE(pages().login->isVisible());
}

TEST_F(ClientControllerTest, PageBackAndTheUnwindAfterATimeOut) {
    // The loopback portal records every request, so pointing the remote requester at its port lets
    // the test count logout calls.
    ASSERT_NE(StartPortal(), nullptr);
    RemoteWebRequester::getInstance()->SetServerAddress("127.0.0.1",
                                                        std::to_string(portal()->port()));
    c().handlePagebackSignal(true);  // one page: nothing
    EXPECT_EQ(c().pageStack().size(), 1u);
    // Going back from the only page must send nothing to the VDC.
    EXPECT_TRUE(portal()->Requests().empty());

    // Login, SMS and token pages are pushed over pre-login in that order, giving four pages.
    c().StartLoginPage();
    c().handleSmsPreRequstFinishedSignal();
    c().handleTokenPreRequstFinishedSignal();
    ASSERT_EQ(c().pageStack().size(), 4u);
    // Going back from token to SMS pops one page and is expected to send one /por/logout.csp and
    // mark the worker's session as reset.
    c().handlePagebackSignal(true);
    EXPECT_EQ(top(), pages().sms);
    EXPECT_TRUE(pages().sms->isVisible());
    ASSERT_EQ(portal()->Requests().size(), 1u);
    EXPECT_EQ(portal()->Requests()[0].path, "/por/logout.csp");
    EXPECT_TRUE(c().worker()->sessionReset());

    // The flag is cleared so the unwind below has to set it again by itself.
    c().worker()->setSessionReset(false);
    c().handleTokenPreRequstFinishedSignal();
    // The parsed reply carries the time-out note; the error handler and then dismissing the notice
    // must unwind past both factor pages to login, leaving two pages and a second logout request.
    ASSERT_EQ(ConfigData::getInstance()->ParseLoginXml(
                  "<Auth><Result>0</Result><Note>User timed out!</Note></Auth>"),
              0);
    c().handleWorkerErrorSignal("User timed out!");
    c().handlNotifyDialogQuitSignal();
    ASSERT_EQ(c().pageStack().size(), 2u);
    EXPECT_EQ(top(), pages().login);
    EXPECT_TRUE(pages().login->isVisible());
    EXPECT_FALSE(pages().token->isVisible());
    EXPECT_TRUE(c().worker()->sessionReset());
    EXPECT_EQ(portal()->Requests().size(), 2u);
}

// With two resources none opens by itself; with one, its id is opened at once.
TEST_F(ClientControllerTest, ResourcesOpenByThemselvesOnlyWhenThereIsOne) {
    LogIn(kTwoRcs, 2);
    EXPECT_TRUE(c().loggedIn());
    EXPECT_EQ(top(), pages().resource);
    EXPECT_TRUE(events_.empty());
    // A second start of quorin raises the page; nothing opens.
    c().handleShowCurrentWindowSignal();
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(pages().resource->isVisible());

    // Cleared before the second sign-in so the counts below see only its events.
    events_.clear();
    LogIn(kOneRc, 1);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], "open 9");
    // Once a last opened id is set, raising the window reopens it, adding a second "open 9".
    ConfigData::getInstance()->setLastOpenedRcId(9);
    c().handleShowCurrentWindowSignal();
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1], "open 9");
}

TEST_F(ClientControllerTest, TrayRequestsAndLogout) {
    const std::string path = ClientController::FennigSocketPath();
    // The listener stands at the tray agent's socket path and keeps each JSON-RPC line it
    // receives, in order.
    testsupport::RecordingListener fennig(path);
    ASSERT_TRUE(fennig.ok());
    c().handlClientShowResourceSignal();
    c().handlClientShowUserSettingSignal();
    c().sendMoveScreenSlot(1);
    // All three messages are awaited before their order is checked.
    ASSERT_TRUE(fennig.WaitFor(3));
    EXPECT_EQ(fennig.Messages()[0], R"({"jsonrpc":"2.0","method":"show_browser_resource"})");
    EXPECT_EQ(fennig.Messages()[1], R"({"jsonrpc":"2.0","method":"show_browser_user_setting"})");
    EXPECT_EQ(fennig.Messages()[2],
              R"({"jsonrpc":"2.0","method":"move_window_screen_info", "params":{"screenid":1}})");

    c().handleSourceLogoutSignal();  // not logged in: nothing
    EXPECT_EQ(c().pageStack().size(), 1u);
    LogIn(kTwoRcs, 2);
    // Closing hides the resource page without signing out, so the tray's show request below can
    // raise it again.
    c().handleSourceClosetClickSignal();
    EXPECT_FALSE(pages().resource->isVisible());
    c().handlClientShowResourceSignal();  // logged in: the page again
    EXPECT_EQ(top(), pages().resource);
    EXPECT_TRUE(pages().resource->isVisible());
    // Each showing of the portal tells the tray agent its screen.
    ASSERT_TRUE(fennig.WaitFor(5));
    // Exactly five: the three above plus one screen notice, with screenid 0, for each of the two
    // showings of the portal.
    EXPECT_EQ(fennig.Messages().size(), 5u);
    for (size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(
            fennig.Messages()[i],
            R"({"jsonrpc":"2.0","method":"move_window_screen_info", "params":{"screenid":0}})");
    }

    // Logout drops the session: the stack falls back to pre-login plus login, and the last opened
    // id returns to -1.
    c().handleSourceLogoutSignal();
    EXPECT_FALSE(c().loggedIn());
    ASSERT_EQ(c().pageStack().size(), 2u);
    EXPECT_EQ(top(), pages().login);
    EXPECT_TRUE(pages().login->isVisible());
    EXPECT_FALSE(pages().resource->isVisible());
    EXPECT_EQ(ConfigData::getInstance()->getLastOpenedRcId(), -1);
}

}  // namespace
