/*
 * Tests the path helpers in torvin::paths. Under a TempRoot, every helper gives a path beneath the
 * test root in its fixed folder, the user log adds the effective uid, and the config folder sits
 * under home/user. Setting the root to "/" or to an empty string gives the plain system paths.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "Torvin/Paths.h"

// TempRoot's constructor sets the root, so every helper already resolves under root.path() without
// any other setup.
TEST(Paths, ResolveUnderTestRoot) {
    testsupport::TempRoot root;
    EXPECT_EQ(torvin::paths::Etc("version"), root.path() + "/etc/morvane/hastor/version");
    EXPECT_EQ(torvin::paths::Run("hastor.sock"), root.path() + "/run/morvane/hastor/hastor.sock");
    EXPECT_EQ(torvin::paths::UserLog("hastor.log"),
              root.path() + "/var/log/morvane/hastor/" + std::to_string(geteuid()) + "/hastor.log");
    EXPECT_EQ(torvin::paths::Bin("fennig"), root.path() + "/usr/local/morvane/hastor/bin/fennig");
    EXPECT_EQ(torvin::paths::Libexec("kimbal"),
              root.path() + "/usr/local/morvane/hastor/libexec/kimbal");
    EXPECT_EQ(torvin::paths::Tmp("user_active_logout_flag"),
              root.path() + "/tmp/user_active_logout_flag");
    EXPECT_EQ(torvin::paths::UserConfigDir(), root.path() + "/home/user/.config/morvane/hastor");
    EXPECT_EQ(torvin::paths::LogoutFlagFile(),
              root.path() + "/home/user/.config/morvane/hastor/user_active_logout_flag");
}

// A root of "/" gives no doubled slash, and an empty root also gives the system paths. Both calls
// change the root for every later helper call in the process.
TEST(Paths, EmptyRootIsTheRealRoot) {
    torvin::paths::SetRootForTesting("/");
    EXPECT_EQ(torvin::paths::EtcDir(), "/etc/morvane/hastor");
    torvin::paths::SetRootForTesting("");
    EXPECT_EQ(torvin::paths::RunDir(), "/run/morvane/hastor");
}
