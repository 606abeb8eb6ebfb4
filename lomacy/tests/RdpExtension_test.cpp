// lomacy's FreeRDP extension module: the session log through WLog's file
// appender, the terminate request of every stop signal on the signal thread, and drive
// redirection through DrivesToRedirect alone.
#include <freerdp/client/cmdline.h>
#include <freerdp/freerdp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winpr/wlog.h>

#include <atomic>
#include <string>

#include "TestSupport.h"
#include "Torvin/LocalSocket.h"
#include "xf_rdp_ext.h"

namespace {

class SessionLogTest : public ::testing::Test {
protected:
    // The log folder is made under the temporary root; the path checks below show the session logs
    // land there.
    SessionLogTest() { root_.MakeDir("/var/log/morvane"); }
    ~SessionLogTest() override {
        // The root logger outlives the test's folder.
        WLog_SetLogAppenderType(WLog_GetRoot(), WLOG_APPENDER_CONSOLE);
        WLog_OpenAppender(WLog_GetRoot());
    }
    testsupport::TempRoot root_;
};

TEST_F(SessionLogTest, EveryLoggerWritesIntoTheSessionsOwnFile) {
    // Opens the log of session 7. Its path must lie under the temporary root and be named after
    // the number.
    ASSERT_TRUE(WLog_GetRootBySN(7));
    const std::string path = xf_ext_session_log_path(7);
    EXPECT_NE(path.find(root_.path()), std::string::npos);
    EXPECT_NE(path.find("lomacy_7.log"), std::string::npos);
    // Loggers of different names, and Extern_BaseLog at levels 2 and 3, all write to the one file;
    // the base lines are expected as WARN and ERROR under com.morvane.base.
    WLog_Print(WLog_Get("com.freerdp.client.x11"), WLOG_INFO, "seqence_num:%d", 7);
    WLog_Print(WLog_Get("ControllerMgr"), WLOG_ERROR, "controller line");
    Extern_BaseLog(2, "base warning");
    Extern_BaseLog(3, "base error");
    WLog_CloseAppender(WLog_GetRoot());  // closes, and so flushes, the file
    const std::string text = testsupport::ReadFile(path);
    EXPECT_NE(text.find("[INFO][com.freerdp.client.x11]"), std::string::npos) << text;
    EXPECT_NE(text.find("seqence_num:7"), std::string::npos);
    EXPECT_NE(text.find("[ERROR][ControllerMgr]"), std::string::npos);
    EXPECT_NE(text.find("[WARN][com.morvane.base]"), std::string::npos);
    EXPECT_NE(text.find("base error"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read and write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionLogTest, AnExistingLogIsTightenedAndALinkIsRefused) {
    // A log that already exists with mode 0644, in the folder named after the effective user id,
    // is set to 0600 when the session opens it.
    const std::string readable = root_.WriteFile(
        "/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/lomacy_3.log", "", 0644);
    ASSERT_TRUE(WLog_GetRootBySN(3));
    struct stat st;
    ASSERT_EQ(stat(readable.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string target = root_.WriteFile("/elsewhere", "untouched", 0644);
    // A symbolic link at session 4's log path makes opening fail, and the link's target keeps both
    // its content and its mode.
    ASSERT_EQ(symlink(target.c_str(), xf_ext_session_log_path(4).c_str()), 0);
    EXPECT_FALSE(WLog_GetRootBySN(4));
    EXPECT_EQ(testsupport::ReadFile(target), "untouched");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A stop signal, delivered to a child process that took it on the signal
// thread while it served a socket at `socket`: the exit status tells what
// happened (0: the handler ran with its context).
int TerminateChild(bool registerHandler, int signo, const std::string& socket) {
    pid_t pid = fork();
    if (pid == 0) {
        // Static, so the captureless handler can reach them and still convert to the plain
        // function pointer that set_term_handle_info takes.
        static std::atomic<int> seen{0};
        static int marker = 42;
        // The exit code tells the parent where the child stopped: 3 if the signal setup fails, 5
        // if the socket cannot be served, 4 if the handler never saw the marker, 0 if it did.
        if (xf_ext_handle_signals() != 0) {
            _exit(3);
        }
        torvin::LocalListener listener;
        if (!listener.Listen(socket)) {
            _exit(5);
        }
        if (registerHandler) {
            set_term_handle_info(
                [](void* context) {
                    seen = *static_cast<int*>(context) == 42 ? 1 : 2;
                    return 0;
                },
                &marker);
        }
        kill(getpid(), signo);
        // Polls once a millisecond, up to 30000 times (about thirty seconds), for the handler to
        // set seen.
        for (int i = 0; i < 30000 && seen == 0; i++) {
            usleep(1000);
        }
        // _exit runs no atexit handlers or static destructors, so the child skips the test
        // runner's exit work it inherited through fork.
        _exit(seen == 1 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as 128 plus the signal number, so SIGTERM (15) gives 143,
    // which differs from every exit code above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TerminateRequest, EveryStopSignalReachesTheRegisteredHandlerOnTheSignalThread) {
    testsupport::TempRoot root;
    const std::string socket = root.MakeDir("/run") + "/lomacy.sock.1";
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        EXPECT_EQ(TerminateChild(true, signo, socket), 0);
        // The child ends with _exit, which runs no destructors, so the socket file may remain; it
        // is removed here before the next signal reuses the path.
        unlink(socket.c_str());
    }
}

// Nobody to end the session in order: the process ends as the signal's
// default action would, and its socket file goes with it.
TEST(TerminateRequest, WithoutAHandlerAStopSignalEndsTheProcessWithoutItsSocket) {
    testsupport::TempRoot root;
    const std::string socket = root.MakeDir("/run") + "/lomacy.sock.2";
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        // Expecting 128 + signo means the signal's default action killed the child, and the socket
        // file must be gone afterwards.
        EXPECT_EQ(TerminateChild(false, signo, socket), 128 + signo);
        EXPECT_NE(access(socket.c_str(), F_OK), 0);
    }
}

// expectedReadOnly is the read-only flag expected in the extension settings after the call.
struct DriveCase {
    const char* paths;
    BOOL readOnly;
    const char* expected;  // DrivesToRedirect afterwards, null for none
    BOOL expectedReadOnly;
};

TEST(DriveRedirection, OnlyDrivesToRedirectIsSet) {
    const DriveCase cases[] = {
        {"/media/u/A;/media/u/B;", TRUE, "/media/u/A;/media/u/B;", TRUE},
        {"/media/u/A;", FALSE, "/media/u/A;", FALSE},
        {"", TRUE, nullptr, FALSE},
        {nullptr, TRUE, nullptr, FALSE},
    };
    for (const DriveCase& c : cases) {
        SCOPED_TRACE(c.paths != nullptr ? c.paths : "(null)");
        rdpSettings* settings = freerdp_settings_new(0);
        ASSERT_NE(settings, nullptr);
        // Left over from an earlier choice: every drive setting is cleared.
        freerdp_settings_set_bool(settings, FreeRDP_RedirectHomeDrive, TRUE);
        freerdp_settings_set_bool(settings, FreeRDP_RedirectDrives, TRUE);
        freerdp_settings_set_string(settings, FreeRDP_DrivesToRedirect, "/old;");
        xf_rdp_ext_settings ext;
        // Preset to TRUE, so the cases that expect FALSE show that the call overwrites it.
        ext.DriveRedirectionReadOnly = TRUE;
        ASSERT_TRUE(xf_ext_redirect_drives(settings, &ext, c.paths, c.readOnly));
        const char* drives = freerdp_settings_get_string(settings, FreeRDP_DrivesToRedirect);
        // An empty or null path list leaves no drive string, null or empty, and clears the
        // read-only flag even though TRUE was asked for.
        if (c.expected == nullptr) {
            EXPECT_TRUE(drives == nullptr || drives[0] == '\0');
        } else {
            ASSERT_NE(drives, nullptr);
            EXPECT_STREQ(drives, c.expected);
        }
        EXPECT_FALSE(freerdp_settings_get_bool(settings, FreeRDP_RedirectHomeDrive));
        EXPECT_FALSE(freerdp_settings_get_bool(settings, FreeRDP_RedirectDrives));
        EXPECT_EQ(ext.DriveRedirectionReadOnly, c.expectedReadOnly);
        freerdp_settings_free(settings);
    }
    // The call fails when settings are missing.
    EXPECT_FALSE(xf_ext_redirect_drives(nullptr, nullptr, "/x;", FALSE));
}

TEST(DriveRedirection, TheStockClientTurnsEachMountPointIntoADrive) {
    // Entry points of interface version 1 with a plain rdpContext are enough for the stock
    // settings and channels.
    RDP_CLIENT_ENTRY_POINTS entry{};
    entry.Version = RDP_CLIENT_INTERFACE_VERSION;
    entry.Size = sizeof(RDP_CLIENT_ENTRY_POINTS_V1);
    entry.ContextSize = sizeof(rdpContext);
    rdpContext* context = freerdp_client_context_new(&entry);
    ASSERT_NE(context, nullptr);
    testsupport::TempRoot root;
    // The mount points must exist as folders, so they are made under a temporary root.
    const std::string a = root.MakeDir("/media/u/A");
    const std::string b = root.MakeDir("/media/u/B");
    xf_rdp_ext_settings ext;
    ASSERT_TRUE(xf_ext_redirect_drives(context->settings, &ext, (a + ";" + b + ";").c_str(), TRUE));
    // Loading the add-ins turns the drive list into devices; only filesystem devices are
    // collected, in array order.
    ASSERT_TRUE(freerdp_client_load_addins(context->channels, context->settings));
    std::vector<std::string> paths;
    for (UINT32 i = 0; i < context->settings->DeviceCount; i++) {
        RDPDR_DEVICE* device = context->settings->DeviceArray[i];
        if (device->Type == RDPDR_DTYP_FILESYSTEM) {
            paths.push_back(reinterpret_cast<RDPDR_DRIVE*>(device)->Path);
        }
    }
    // Expects one drive per path, in the order listed, and no home drive.
    EXPECT_EQ(paths, (std::vector<std::string>{a, b}));
    EXPECT_FALSE(freerdp_settings_get_bool(context->settings, FreeRDP_RedirectHomeDrive));
    freerdp_client_context_free(context);
}

}  // namespace
