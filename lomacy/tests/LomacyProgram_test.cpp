// The lomacy program end to end: it fetches its configuration from a hastor
// stand-in, connects to the RDP test server on a private X display, answers
// the shell handshake, starts the first application and tells hastor of its
// result; the exit codes of a session that cannot start; the server's
// certificate kept in FreeRDP's own store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "LomacyProgramFixture.h"
#include "RdpTestClient.h"
#include "TestSupport.h"
#include "XSession.h"
#include "Torvin/ProcessSignal.h"
#include "Torvin/Paths.h"

// After gtest, whose names Xlib's macros would take.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using lomacytest::RdpPeerProcess;

using lomacytest::ConfDocument;
using lomacytest::Has;
using lomacytest::kSslctx;
using lomacytest::LomacyProgramTest;

TEST_F(LomacyProgramTest, StartsTheFirstApplicationAndRemembersTheServer) {
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"),
                            "send MvS2Cvc 0x00 0\n"
                            "wait MvC2Svc 0xF04F\n"
                            "send MvS2Cvc 0x02 0\n"
                            "wait MvC2Svc 0xF000\n"
                            "send MvS2Cvc 0x40 0 u32:5 u32:1 u32:0\n"));
    ASSERT_TRUE(StartLomacy({"-s 3 "}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return HastorGot("vdi_ukey_app_add"); }, 60000));

    const std::vector<std::string> fetched = HastorMethods();
    ASSERT_GE(fetched.size(), 4u);
    EXPECT_EQ(fetched[0], "lomacy_get_conf");
    EXPECT_EQ(fetched[1], "lomacy_get_vdcinfo");
    EXPECT_EQ(fetched[2], "lomacy_get_rcinfo");
    bool named = false;
    for (const std::string& m : hastor_->Messages()) {
        named = named ||
                (Has(m, "vdi_ukey_app_add") && Has(m, "\"uks_id\":\"127.0.0.1-10.1.2.3-tester\"") &&
                 Has(m, "\"res_id\":\"5\""));
    }
    EXPECT_TRUE(named);
    auto received = peer_.Lines("\"event\":\"recv\"");
    const char* const types[] = {"\"type\":61443,", "\"type\":61441,", "\"type\":61505,",
                                 "\"type\":65535,", "\"type\":61519,", "\"type\":61440,"};
    ASSERT_EQ(received.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_TRUE(Has(received[i], types[i])) << received[i];
    }
    // The application's path went out in the start request.
    EXPECT_TRUE(Has(received[5], "\"length\":1252,"));

    // The certificate was taken without asking anybody and kept.
    EXPECT_TRUE(Has(KnownHosts(), "127.0.0.1 " + std::to_string(peer_.port()) + " "))
        << KnownHosts();

    // A terminate request ends the session; hastor hears that its windows
    // are gone.
    torvin::SignalChild(lomacy_.pid(), SIGTERM);
    EXPECT_EQ(lomacy_.WaitExit(60000), 0);
    EXPECT_TRUE(HastorGot("vdi_close_all_rapps_window"));
}

TEST_F(LomacyProgramTest, AChangedServerCertificateIsRefused) {
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"), ""));
    // What a first session remembered of this server, with another
    // certificate's fingerprint.
    const std::string fingerprint =
        "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:"
        "cc:dd:ee:ff";
    root_.WriteFile("/home/user/.config/freerdp/known_hosts2",
                    "127.0.0.1 " + std::to_string(peer_.port()) + " " + fingerprint +
                        " Q049MTI3LjAuMC4x Q049MTI3LjAuMC4x\n",
                    0600);
    ASSERT_TRUE(StartLomacy({"-s", "4"}));
    // The TLS connection failed (0x20008).
    EXPECT_EQ(lomacy_.WaitExit(60000), 143);
    const std::string log =
        testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/lomacy_4.log");
    EXPECT_TRUE(Has(log, "certificate of 127.0.0.1:" + std::to_string(peer_.port()) + " changed"))
        << log;
    EXPECT_TRUE(peer_.Lines("\"event\":\"connected\"").empty());
    EXPECT_TRUE(HastorGot("vdi_close_all_rapps_window"));
    // The remembered certificate stays as it was.
    EXPECT_TRUE(Has(KnownHosts(), fingerprint));
}

TEST_F(LomacyProgramTest, ASessionThatCannotStartEndsWithOne) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string conf;
        const char* lastFetch;  // nullptr: nothing was fetched
        int sequence;
    } const cases[] = {
        {"no session number", {}, ConfDocument(), nullptr, -1},
        {"a session number that is no number", {"-s", "x"}, ConfDocument(), nullptr, -1},
        {"no configuration document", {"-s", "5"}, "", "lomacy_get_conf", 5},
        {"a document without TcConf",
         {"--udsNum=6"},
         "<conf><RemoteApp MapDisk=\"0\" ImeMode=\"0\" VirtualPrinter=\"0\" MapClipboard=\"0\" "
         "account_policy=\"0\" session_keeptime=\"0\"/><Other login_name=\"u\" sslctx=\"" +
             kSslctx + "\"/></conf>",
         "lomacy_get_conf",
         6},
        {"a tunnel key too short",
         {"-s", "7"},
         "<conf><RemoteApp MapDisk=\"0\" ImeMode=\"0\" VirtualPrinter=\"0\" MapClipboard=\"0\" "
         "account_policy=\"0\" session_keeptime=\"0\"/><Other login_name=\"u\" sslctx=\"abc\"/>"
         "<TcConf vdc_lan_ip=\"10.0.0.1\" vdc_lan_port=\"443\" vdc_force_link=\"0\"/></conf>",
         "lomacy_get_rcinfo",
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        conf_ = c.conf;
        const size_t before = hastor_->Messages().size();
        ASSERT_TRUE(StartLomacy(c.arguments));
        EXPECT_EQ(lomacy_.WaitExit(60000), 1);
        std::vector<std::string> methods = HastorMethods();
        methods.erase(methods.begin(), methods.begin() + static_cast<long>(before));
        ASSERT_FALSE(methods.empty());
        EXPECT_EQ(methods.back(), "vdi_close_all_rapps_window");
        EXPECT_TRUE(Has(hastor_->Messages().back(),
                        "\"vdi_msg_rapp_sequence\":" + std::to_string(c.sequence) + "}"))
            << hastor_->Messages().back();
        if (c.lastFetch == nullptr) {
            EXPECT_EQ(methods.size(), 1u);
        } else {
            ASSERT_GE(methods.size(), 2u);
            EXPECT_EQ(methods[methods.size() - 2], c.lastFetch);
        }
    }
}

// The shell agent's handshake and the first start's result (resource 5).
std::string StartResultScript(const std::string& keyAndError) {
    return "send MvS2Cvc 0x00 0\nwait MvC2Svc 0xF04F\nsend MvS2Cvc 0x02 0\n"
           "wait MvC2Svc 0xF000\nsend MvS2Cvc 0x40 0 u32:5 " +
           keyAndError + "\n";
}

// hastor's requests on lomacy.sock.<n>: a further application, the idle
// query, the log-off; before the shell handshake the log-off ends with 2.
TEST_F(LomacyProgramTest, TheControlSocketStartsQueriesAndLogsOff) {
    // A result for another start: the first one stays in progress.
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"), StartResultScript("u32:1 u32:0")));
    ASSERT_TRUE(StartLomacy({"-s", "9"}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return HastorGot("vdi_ukey_app_add"); }, 60000));
    const std::string socket = root_.path() + "/run/morvane/hastor/lomacy.sock.9";
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An application runs: the session is busy.
    EXPECT_EQ(testsupport::AskUnixSocket(
                  socket, R"({"jsonrpc":"2.0","id":7,"method":"rapp_query_idle_state"})"),
              R"({"jsonrpc":"2.0","id":7,"result":{"rapp_query_idle_state":"failed"}})");
    const std::string cmd = R"({\"ResId\":6,\"AppPath\":\"C:\\\\calc.exe\",\"AppParam\":\"\",)"
                            R"(\"AppDirectory\":\"\",\"ResName\":\"Calc\"})";
    // A further start while the first one waits for its result is refused,
    // with nothing answered.
    EXPECT_EQ(testsupport::AskUnixSocket(
                  socket, R"({"jsonrpc":"2.0","id":1,"method":"rapp_start_app","params":{"cmd":")" +
                              cmd + R"("}})"),
              "<closed>");

    EXPECT_EQ(testsupport::AskUnixSocket(socket, R"({"jsonrpc":"2.0","method":"rapp_log_off"})"),
              "<closed>");
    EXPECT_TRUE(peer_.WaitFor("\"type\":61455,"));
    EXPECT_EQ(lomacy_.WaitExit(60000), 0);
    EXPECT_EQ(peer_.Lines("\"type\":61440,").size(), 1u);
    const std::string log =
        testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/lomacy_9.log");
    EXPECT_TRUE(Has(log, "szResName: Calc")) << log;
    EXPECT_TRUE(Has(log, "xf_controller_mgr_start_rapp failed"));
    // No reconnection was tried, and no watchdog was needed.
    EXPECT_FALSE(Has(log, "reconnect")) << log;
    EXPECT_TRUE(Has(log, "s_sessionExitCtrl hasn't been created yet!"));
    EXPECT_TRUE(HastorGot("vdi_close_all_rapps_window"));
}

TEST_F(LomacyProgramTest, ALogOffBeforeTheShellHandshakeEndsWithTwo) {
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"), ""));
    ASSERT_TRUE(StartLomacy({"-s", "10"}));
    const std::string socket = root_.path() + "/run/morvane/hastor/lomacy.sock.10";
    ASSERT_TRUE(testsupport::WaitForUnixServer(socket, 60000));
    EXPECT_EQ(testsupport::AskUnixSocket(socket, R"({"jsonrpc":"2.0","method":"rapp_log_off"})"),
              "<closed>");
    EXPECT_EQ(lomacy_.WaitExit(60000), 2);
    const std::string log =
        testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/lomacy_10.log");
    EXPECT_TRUE(Has(log, "logoff when havent finished init, just exit")) << log;
    EXPECT_TRUE(HastorGot("vdi_close_all_rapps_window"));
}

// Every stop signal is a terminate request: the session ends in order with 0
// before the watchdog fires, and lomacy.sock.<n> goes with it (left in the
// shared run folder, the name would keep the next session of that number out).
TEST_F(LomacyProgramTest, EveryStopSignalEndsTheSessionBeforeTheWatchdogFiresWithItsSocket) {
    const struct {
        int signo;
        const char* sequence;
    } cases[] = {{SIGTERM, "11"}, {SIGINT, "21"}, {SIGHUP, "22"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signo);
        peer_.Stop();
        ASSERT_TRUE(peer_.Start(root_.MakeDir(std::string("/peer") + c.sequence),
                                "send MvS2Cvc 0x00 0\n"
                                "wait MvC2Svc 0xF04F\n"));
        ASSERT_TRUE(StartLomacy({"-s", c.sequence}));
        // The shell answered from the client thread's loop: connected.
        ASSERT_TRUE(peer_.WaitFor("\"type\":61519,", 1, 60000)) << Diagnosis();
        const std::string socket = root_.path() + "/run/morvane/hastor/lomacy.sock." + c.sequence;
        ASSERT_TRUE(testsupport::WaitForUnixServer(socket, 60000)) << Diagnosis();
        torvin::SignalChild(lomacy_.pid(), c.signo);
        EXPECT_EQ(lomacy_.WaitExit(60000), 0);
        const std::string log = testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) +
                                                      "/lomacy_" + c.sequence + ".log");
        EXPECT_TRUE(Has(log, "recv terminate Event")) << log;
        EXPECT_FALSE(Has(log, "The exit process is stuck"));
        EXPECT_FALSE(Has(log, "s_sessionExitCtrl join failed!"));
        EXPECT_FALSE(Has(log, "s_sessionExitCtrl hasn't been created yet!"));
        struct stat st {};
        EXPECT_NE(lstat(socket.c_str(), &st), 0);
    }
}

// The idle time is shortened from the session's 20 s so that the whole wait
// stays well inside the test's limit on a loaded machine.
TEST_F(LomacyProgramTest, ASessionWithoutApplicationsLogsItselfOffAndEnds) {
    idleMs_ = "4000";
    // The first start fails on the server (its key echoed back, error 2).
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"), StartResultScript("from:0xF000:4:4 u32:2")));
    ASSERT_TRUE(StartLomacy({"-s", "12"}));
    const std::string socket = root_.path() + "/run/morvane/hastor/lomacy.sock.12";
    const std::string idle =
        R"({"jsonrpc":"2.0","id":7,"result":{"rapp_query_idle_state":"success"}})";
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            return testsupport::AskUnixSocket(
                       socket, R"({"jsonrpc":"2.0","id":7,"method":"rapp_query_idle_state"})") ==
                   idle;
        },
        60000));
    EXPECT_TRUE(peer_.WaitFor("\"type\":61455,", 1, 90000)) << Diagnosis();
    EXPECT_EQ(lomacy_.WaitExit(60000), 0);
    const std::string log =
        testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/lomacy_12.log");
    EXPECT_TRUE(Has(log, "[idle check] no app run, exit process")) << log;
    EXPECT_TRUE(Has(log, "recv terminate Event"));
    EXPECT_FALSE(Has(log, "The exit process is stuck"));
    EXPECT_TRUE(HastorGot("vdi_close_all_rapps_window"));
}

// Remote-application windows under a window manager, announced by the
// server's shell agent.
class AppWindowTest : public LomacyProgramTest {
protected:
    testsupport::XSession::Options XOptions() const override {
        testsupport::XSession::Options options;
        options.width = 800;
        options.height = 600;
        return options;
    }
    void TearDown() override {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }

    // The application window whose name is exactly `name`, or 0.
    Window Find(const std::string& name) const {
        auto found = x_.Run({"xdotool", "search", "--name", "^" + name + "$"});
        return found.first == 0 ? std::stoul(found.second) : 0;
    }

    static std::string Create(uint32_t hwnd, int left, int top, int right, int bottom,
                              const std::string& title, const std::string& icon) {
        return "send MvS2Cvc 0x11 " + std::to_string(hwnd) + " u32:0 i32:" + std::to_string(left) +
               " i32:" + std::to_string(top) + " i32:" + std::to_string(right) +
               " i32:" + std::to_string(bottom) + " u32:0x14CF0000 u32:0 str:128:" + title +
               " u32:21 str:260:C:\\Apps\\editor.exe " + icon + "\n";
    }

    Display* display_ = nullptr;
};

TEST_F(AppWindowTest, TheServerPlacesTheWindowAndADragItCarriesOutFollowsThePointer) {
    const std::string icon = "le32:32 le32:1 le32:1 le32:0 le32:4 le32:0xFF0000AA";
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"),
                            "send MvS2Cvc 0x00 0\n"
                            "wait MvC2Svc 0xF04F\n" +
                                Create(0x1234, 100, 80, 400, 320, "Moving_Editor", icon) +
                                "send MvS2Cvc 0xC1 0x1234 u32:200 u32:100 u32:350 u32:400\n"
                                "send MvS2Cvc 0x21 0x1234 u32:0 i32:150 i32:100 i32:450 i32:340 "
                                "u32:1\n"
                                // The title bar and then the left edge are dragged.
                                "wait input 0x9000\nsend MvS2Cvc 0x26 0x1234 le16:9\n"
                                "wait input 0x9000 2\nsend MvS2Cvc 0x26 0x1234 le16:1\n"));
    // A panel's strut keeps the work area below y 60; the window manager
    // docks the panel itself where it likes, so it is kept out of the way.
    display_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(display_, nullptr);
    const Window root = DefaultRootWindow(display_);
    const Window panel = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display_, panel, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    const long strut[] = {0, 0, 60, 0};
    XChangeProperty(display_, panel, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
    XMapWindow(display_, panel);
    XFlush(display_);
    auto workAreaTop = [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long top = -1;
        if (XGetWindowProperty(display_, root, XInternAtom(display_, "_NET_WORKAREA", False), 0, 4,
                               False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            top = count == 4 ? reinterpret_cast<long*>(data)[1] : -1;
            XFree(data);
        }
        return top;
    };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return workAreaTop() == 60; }, 30000));

    ASSERT_TRUE(StartLomacy({"-s", "9"}));
    Window window = 0;
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return (window = Find("Moving_Editor")) != 0; }, 60000))
        << Diagnosis();
    auto at = [&](int x, int y, int width, int height) {
        XWindowAttributes a{};
        int rx = -1, ry = -1;
        Window child = 0;
        return XGetWindowAttributes(display_, window, &a) &&
               XTranslateCoordinates(display_, window, a.root, 0, 0, &rx, &ry, &child) &&
               a.map_state == IsViewable && rx == x && ry == y && a.width == width &&
               a.height == height;
    };
    auto run = [&](const std::vector<std::string>& argv) { return x_.Run(argv).first == 0; };
    // The pointer goes to one of two neighbouring places and then to the other,
    // so each round makes motion even where the window stays.
    auto dragTo = [&](int x, int y) {
        return run({"xdotool", "mousemove", "--sync", std::to_string(x + 1), std::to_string(y)}) &&
               run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    };
    // Where the server's position report put it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return at(150, 100, 300, 240); }, 30000));

    // The server moves the window with the pointer: the window follows it.
    ASSERT_TRUE(run({"xdotool", "mousemove", "--sync", "200", "150", "mousedown", "1"}));
    ASSERT_TRUE(peer_.WaitFor("\"type\":38,"));
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return dragTo(300, 250) && at(250, 200, 300, 240); }, 30000));
    EXPECT_TRUE(peer_.WaitFor("\"event\":\"mouse\",\"flags\":2048,\"x\":300,\"y\":250"));
    // Above the work area it follows the pointer as if it stood on the
    // area's edge, which is where the server hears it is; the part of the
    // window above the edge is cut off.
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return dragTo(300, 10) && at(250, 60, 300, 190); }, 30000));
    EXPECT_TRUE(peer_.WaitFor("\"event\":\"mouse\",\"flags\":2048,\"x\":300,\"y\":60"));
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return dragTo(300, 250) && at(250, 200, 300, 240); }, 30000));
    ASSERT_TRUE(run({"xdotool", "mouseup", "1"}));

    // The left edge, between the window's smallest and largest widths.
    ASSERT_TRUE(run({"xdotool", "mousemove", "--sync", "251", "300", "mousedown", "1"}));
    ASSERT_TRUE(peer_.WaitFor("\"type\":38,", 2));
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return dragTo(100, 300) && at(200, 200, 350, 240); }, 30000));
    EXPECT_TRUE(
        testsupport::WaitUntil([&] { return dragTo(500, 300) && at(350, 200, 200, 240); }, 30000));
    ASSERT_TRUE(run({"xdotool", "mouseup", "1"}));

    // The server has reported the window shown: iconifying it minimises the
    // remote window.
    ASSERT_TRUE(run({"xdotool", "windowminimize", std::to_string(window)}));
    EXPECT_TRUE(
        peer_.WaitFor("\"type\":61456,\"hwnd\":4660,\"length\":12,\"bytes\":22,\"body\":"
                      "\"000001120000F02000000000\""));

    torvin::SignalChild(lomacy_.pid(), SIGTERM);
    EXPECT_EQ(lomacy_.WaitExit(60000), 0);
}

uint32_t CodedRgb(uint32_t x, uint32_t y) {
    const uint32_t red = ((x >> 8) & 0x0F) | (((y >> 8) & 0x0F) << 4);
    return (red << 16) | ((y & 0xFF) << 8) | (x & 0xFF);
}

// The keyboard events the server got, in order.
std::vector<std::string> KeyEvents(const RdpPeerProcess& peer) {
    std::vector<std::string> events;
    for (const std::string& line : peer.Record()) {
        if (Has(line, "\"event\":\"key\"") || Has(line, "\"event\":\"sync\"")) {
            events.push_back(line);
        }
    }
    return events;
}

std::string Key(int flags, int code) {
    return "{\"event\":\"key\",\"flags\":" + std::to_string(flags) +
           ",\"code\":" + std::to_string(code) + "}";
}

TEST_F(AppWindowTest, KeysReachTheServerAsScanCodes) {
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"),
                            "send MvS2Cvc 0x00 0\n"
                            "wait MvC2Svc 0xF04F\n" +
                                Create(0x3001, 100, 80, 400, 320, "Keys_Here", "")));
    ASSERT_TRUE(StartLomacy({"-s", "8"}));
    Window window = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (window = Find("Keys_Here")) != 0; }, 60000))
        << Diagnosis();
    const std::string id = std::to_string(window);
    auto focused = [&] {
        x_.Run({"xdotool", "windowactivate", id});
        return x_.Run({"xdotool", "getwindowfocus"}).second == id + "\n";
    };
    ASSERT_TRUE(testsupport::WaitUntil(focused, 30000));

    const int down = 0x4000, up = 0x8000, extended = 0x100, prefixE1 = 0x200;
    struct Case {
        const char* what;
        std::vector<std::string> keys;  // xdotool's arguments
        std::vector<std::string> sent;
    } const cases[] = {
        {"a lone Alt tap at its release",
         {"keydown", "Alt_L", "keyup", "Alt_L"},
         {Key(down, 0x38), Key(up, 0x38)}},
        {"Alt held for F before F",
         {"keydown", "Alt_L", "key", "f", "keyup", "Alt_L"},
         {Key(down, 0x38), Key(down, 0x21), Key(up, 0x21), Key(up, 0x38)}},
        {"Pause as the pause sequence",
         {"key", "Pause"},
         {Key(down | prefixE1, 0x1D), Key(down, 0x45), Key(up | prefixE1, 0x1D), Key(up, 0x45)}},
        {"Ctrl+Pause as an extended key",
         {"keydown", "Control_L", "key", "Pause", "keyup", "Control_L"},
         {Key(down, 0x1D), Key(down | extended, 0x46), Key(up | extended, 0x46), Key(up, 0x1D)}},
        {"Caps Lock on, then the lock state",
         {"key", "Caps_Lock"},
         {Key(down, 0x3A), Key(up, 0x3A), "{\"event\":\"sync\",\"flags\":4}"}},
        {"Caps Lock off again",
         {"key", "Caps_Lock"},
         {Key(down, 0x3A), Key(up, 0x3A), "{\"event\":\"sync\",\"flags\":0}"}},
    };
    for (const Case& c : cases) {
        const size_t before = KeyEvents(peer_).size();
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), c.keys.begin(), c.keys.end());
        ASSERT_EQ(x_.Run(argv).first, 0) << c.what;
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return KeyEvents(peer_).size() >= before + c.sent.size(); }, 30000))
            << c.what << ": " << ::testing::PrintToString(KeyEvents(peer_));
        const std::vector<std::string> events = KeyEvents(peer_);
        EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()), c.sent)
            << c.what;
    }

    // A key the keymap lacks (xdotool lends it a spare keycode) ends nothing:
    // the next key still arrives.
    ASSERT_EQ(x_.Run({"xdotool", "key", "U2603", "key", "a"}).first, 0);
    EXPECT_TRUE(peer_.WaitFor(Key(up, 0x1E)));
    EXPECT_EQ(waitpid(lomacy_.pid(), nullptr, WNOHANG), 0);

    torvin::SignalChild(lomacy_.pid(), SIGTERM);
    EXPECT_EQ(lomacy_.WaitExit(60000), 0);
}

TEST_F(AppWindowTest, AnAnnouncedWindowIsShownNamedAndClosedThroughTheServer) {
    // Bottom row [c d] first, then the top row [a b].
    const std::string icon =
        "le32:32 le32:2 le32:2 le32:0 le32:16 le32:0xFF0000CC le32:0xFF0000DD le32:0xFF0000AA "
        "le32:0xFF0000BB";
    const std::string overflowingIcon = "le32:32 le32:0x40000000 le32:4 le32:0 le32:4 le32:1";
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"),
                            "send MvS2Cvc 0x00 0\n"
                            "wait MvC2Svc 0xF04F\n" +
                                Create(0x2001, 400, 80, 100, 320, "Bad_negative", icon) +
                                // Parked off every monitor, then moved into view.
                                Create(0x2002, 5000, 5000, 5300, 5200, "Far_away", icon) +
                                "send MvS2Cvc 0x21 0x2002 u32:0 i32:320 i32:260 i32:620 i32:460 "
                                "u32:1\n" +
                                Create(0x2003, 0, 0, 100000, 200, "Bad_huge", icon) +
                                Create(0x2004, 20, 20, 120, 120, "Icon_refused", overflowingIcon) +
                                Create(0x2004, 20, 20, 120, 120, "Icon_twin", icon) +
                                "send MvS2Cvc 0x12 0x2004 str:32:Icon_renamed\n" +
                                "send MvS2Cvc 0x13 0x2004 u32:0 " + icon + "\n" +
                                Create(0x1234, 100, 80, 400, 320, "Editor_Notes", icon) +
                                // Minimised by the server once the click is in.
                                "wait input 0x1000\nsend MvS2Cvc 0x15 0x1234 u32:0xF020\n"));
    ASSERT_TRUE(StartLomacy({"-s", "8"}));
    Window window = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (window = Find("Editor_Notes")) != 0; }, 60000))
        << Diagnosis();
    display_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(display_, nullptr);

    // Names, class and icon for the taskbar.
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(display_, window, &hint));
    EXPECT_STREQ(hint.res_name, "com.morvane.vdi.ws.editor");
    EXPECT_STREQ(hint.res_class, "com.morvane.vdi.ws.editor");
    XFree(hint.res_name);
    XFree(hint.res_class);
    auto property = [&](Window w, const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        std::string text;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False,
                               AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
            } else {
                text.assign(reinterpret_cast<char*>(data), count);
            }
            XFree(data);
        }
        return std::make_pair(values, text);
    };
    EXPECT_EQ(property(window, "_NET_WM_NAME").second, "Editor_Notes");
    EXPECT_EQ(property(window, "WM_NAME").second, "Editor_Notes");
    std::vector<unsigned long> iconValues;
    for (long v : property(window, "_NET_WM_ICON").first) {
        iconValues.push_back(static_cast<unsigned long>(v) & 0xFFFFFFFFul);  // 32 bits each
    }
    EXPECT_EQ(iconValues,
              (std::vector<unsigned long>{2, 2, 0xFF0000AA, 0xFF0000BB, 0xFF0000CC, 0xFF0000DD}));

    // At the server's rectangle, showing the server's picture of it.
    auto placed = [&] {
        XWindowAttributes a{};
        int rx = -1, ry = -1;
        Window child = 0;
        return XGetWindowAttributes(display_, window, &a) &&
               XTranslateCoordinates(display_, window, a.root, 0, 0, &rx, &ry, &child) &&
               a.map_state == IsViewable && rx == 100 && ry == 80 && a.width == 300 &&
               a.height == 240;
    };
    ASSERT_TRUE(testsupport::WaitUntil(placed, 30000));
    auto painted = [&] {
        XImage* image = XGetImage(display_, window, 0, 0, 300, 240, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return false;
        }
        bool same = true;
        for (int y = 0; y < 240 && same; y++) {
            for (int x = 0; x < 300 && same; x++) {
                same = (XGetPixel(image, x, y) & 0xFFFFFF) == CodedRgb(100 + x, 80 + y);
            }
        }
        XDestroyImage(image);
        return same;
    };
    EXPECT_TRUE(testsupport::WaitUntil(painted, 30000));

    // Refused announcements made no window, a second one for a handle no
    // second window; the title and icon messages reached their window. The
    // messages before the last one have all been handled.
    EXPECT_EQ(x_.Run({"xdotool", "search", "--name", "^Bad_"}).second, "");
    EXPECT_EQ(Find("Icon_twin"), 0u);
    EXPECT_EQ(Find("Icon_refused"), 0u);
    const Window renamed = Find("Icon_renamed");
    ASSERT_NE(renamed, 0u);
    XClassHint renamedHint{};
    ASSERT_TRUE(XGetClassHint(display_, renamed, &renamedHint));
    EXPECT_STREQ(renamedHint.res_class, "com.morvane.vdi.ws.editor");
    XFree(renamedHint.res_name);
    XFree(renamedHint.res_class);
    // The refused block left it without icon; the next icon message gave it one.
    EXPECT_EQ(property(renamed, "_NET_WM_ICON").first, property(window, "_NET_WM_ICON").first);
    const std::string log =
        testsupport::ReadFile(torvin::paths::UserLogDir(geteuid()) + "/lomacy_8.log");
    EXPECT_TRUE(Has(log, "invalid w,h(-300 x 240)")) << log;
    EXPECT_TRUE(Has(log, "invalid w,h(100000 x 200)"));
    // The window announced off every monitor was made, and shows where the
    // application moved it.
    const Window farAway = Find("Far_away");
    ASSERT_NE(farAway, 0u);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            XWindowAttributes a{};
            int rx = -1, ry = -1;
            Window child = 0;
            return XGetWindowAttributes(display_, farAway, &a) &&
                   XTranslateCoordinates(display_, farAway, a.root, 0, 0, &rx, &ry, &child) &&
                   a.map_state == IsViewable && rx == 320 && ry == 260 && a.width == 300 &&
                   a.height == 200;
        },
        30000));
    EXPECT_TRUE(Has(log, "icon block refused"));

    // A click reaches the server at root coordinates.
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "--sync", "150", "130", "click", "1"}).first, 0);
    EXPECT_TRUE(peer_.WaitFor("\"event\":\"mouse\",\"flags\":36864,\"x\":150,\"y\":130"));
    EXPECT_TRUE(peer_.WaitFor("\"event\":\"mouse\",\"flags\":4096,\"x\":150,\"y\":130"));

    // The server minimised the window; shown again on the local desktop, it
    // is restored on the server.
    const Atom wmState = XInternAtom(display_, "WM_STATE", False);
    auto iconic = [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool is = false;
        if (XGetWindowProperty(display_, window, wmState, 0, 1, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            is = count == 1 && *reinterpret_cast<long*>(data) == IconicState;
            XFree(data);
        }
        return is;
    };
    ASSERT_TRUE(testsupport::WaitUntil(iconic, 30000));
    ASSERT_EQ(x_.Run({"xdotool", "windowactivate", std::to_string(window)}).first, 0);
    const std::string scRestore =
        "\"hwnd\":4660,\"length\":12,\"bytes\":22,\"body\":"
        "\"000001120000F12000000000\"";
    EXPECT_TRUE(peer_.WaitFor(scRestore));

    // The window manager's close goes to the server as one SC_CLOSE.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = CurrentTime;
    close.xclient.data.l[1] = 2;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &close);
    XFlush(display_);
    const std::string scClose =
        "\"type\":61456,\"hwnd\":4660,\"length\":12,\"bytes\":22,\"body\":"
        "\"000001120000F06000000000\"";
    ASSERT_TRUE(peer_.WaitFor(scClose));
    EXPECT_EQ(peer_.Lines(scClose).size(), 1u);

    torvin::SignalChild(lomacy_.pid(), SIGTERM);
    EXPECT_EQ(lomacy_.WaitExit(60000), 0);
}

TEST_F(AppWindowTest, ADraggedWindowIsOutlinedSnappedAndItsFinalRectangleSent) {
    const std::string icon = "le32:32 le32:1 le32:1 le32:0 le32:4 le32:0xFF0000AA";
    ASSERT_TRUE(peer_.Start(root_.MakeDir("/peer"),
                            "send MvS2Cvc 0x00 0\n"
                            "wait MvC2Svc 0xF04F\n" +
                                Create(0x1234, 100, 80, 400, 320, "Editor_Drag", icon) +
                                // The server's move loop on the press.
                                "wait input 0x9000\n"
                                "send MvS2Cvc 0xC4 0x1234\n"
                                "send MvS2Cvc 0xC2 0x1234 u32:9 i32:100 i32:80 i32:400 i32:320 "
                                "u32:1 i32:150 i32:90\n"
                                // Its end on the release, and the position confirmed.
                                "wait input 0x1000\n"
                                "send MvS2Cvc 0xC3 0x1234\n"
                                "wait MvC2Svc 0xF013\n"
                                "send MvS2Cvc 0xC5 0x1234\n"));
    ASSERT_TRUE(StartLomacy({"-s", "9"}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Find("Editor_Drag") != 0; }, 60000))
        << Diagnosis();
    const std::string logPath = torvin::paths::UserLogDir(geteuid()) + "/lomacy_9.log";
    const auto logged = [&](const std::string& text) {
        return testsupport::WaitUntil([&] { return Has(testsupport::ReadFile(logPath), text); },
                                      30000);
    };
    ASSERT_TRUE(logged("appwin handle"));  // the window is shown

    // Pressed on the window, the outline appears; dragged to the screen's
    // left edge and released, the left half of the work area (the whole
    // 800 x 600 screen under openbox) goes to the server, shown normally.
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "--sync", "150", "90", "mousedown", "1"}).first, 0);
    ASSERT_TRUE(logged("window map ok"));
    ASSERT_EQ(x_.Run({"xdotool", "mousemove", "--sync", "3", "300", "mouseup", "1"}).first, 0);
    EXPECT_TRUE(
        peer_.WaitFor("\"type\":61459,\"hwnd\":4660,\"length\":24,\"bytes\":34,"
                      "\"body\":\"000000000000000000000000000001900000025800000001\""));
    EXPECT_TRUE(logged("destroy border window"));

    torvin::SignalChild(lomacy_.pid(), SIGTERM);
    EXPECT_EQ(lomacy_.WaitExit(60000), 0);
}

}  // namespace
