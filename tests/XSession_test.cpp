// The X harness: a private Xvfb with Composite and RandR, openbox and picom,
// the X tools the GUI tests use, and a clean end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "TestSupport.h"
#include "Torvin/CommandRunner.h"
#include "XSession.h"

namespace {

TEST(XSession, StartsTheServerTheWindowManagerAndTheCompositor) {
    testsupport::TempRoot root;
    testsupport::XSession x;
    testsupport::XSession::Options options;
    options.width = 800;
    options.height = 600;
    ASSERT_TRUE(x.Start(options));
    ASSERT_FALSE(x.display().empty());
    EXPECT_TRUE(x.WindowManagerReady());
    EXPECT_TRUE(x.CompositorReady());

    auto extensions = x.Run({"xdpyinfo", "-queryExtensions"});
    EXPECT_EQ(extensions.first, 0);
    EXPECT_NE(extensions.second.find("Composite"), std::string::npos);
    EXPECT_NE(extensions.second.find("RANDR"), std::string::npos);
    auto geometry = x.Run({"xdotool", "getdisplaygeometry"});
    EXPECT_EQ(geometry.first, 0);
    EXPECT_EQ(geometry.second, "800 600\n");
    auto wm = x.Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    EXPECT_NE(wm.second.find("window id"), std::string::npos) << wm.second;
    EXPECT_EQ(x.Run({"xwininfo", "-root"}).first, 0);
    const std::string shot = root.path() + "/root.png";
    EXPECT_EQ(x.Run({"import", "-window", "root", shot}).first, 0);
    struct stat st;
    EXPECT_TRUE(stat(shot.c_str(), &st) == 0 && st.st_size > 0);
    EXPECT_EQ(x.Run({"which", "xclip"}).first, 0);

    const pid_t server = x.serverPid();
    ASSERT_GT(server, 0);
    x.Stop();
    EXPECT_TRUE(x.display().empty());
    // The server is gone (ended and reaped). Its display number is free for
    // another test's server at once, so asking the display would not tell.
    EXPECT_TRUE(kill(server, 0) != 0 && errno == ESRCH);
}

TEST(XSession, TwoSessionsGetTwoDisplays) {
    testsupport::XSession a, b;
    testsupport::XSession::Options bare;
    bare.windowManager = false;
    bare.compositor = false;
    ASSERT_TRUE(a.Start(bare));
    ASSERT_TRUE(b.Start(bare));
    EXPECT_NE(a.display(), b.display());
    EXPECT_FALSE(a.WindowManagerReady());
    EXPECT_FALSE(a.CompositorReady());
}

TEST(XSession, ScriptsRunACommandInside) {
    torvin::CommandResult run = torvin::SystemCommandRunner().Run(
        {XSESSION_RUN, "--bare", "--size", "320x240", "--", "sh", "-c",
         "test \"$(xdotool getdisplaygeometry)\" = '320 240' && exit 7"},
        true);
    EXPECT_EQ(run.exitCode, 7);
    EXPECT_EQ(torvin::SystemCommandRunner()
                  .Run({XSESSION_RUN, "--size", "bad", "--", "true"}, true)
                  .exitCode,
              2);
}

}  // namespace
