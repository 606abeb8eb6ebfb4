// The log files of pellowd and libpellow: opened, rotated and opened anew
// through their folder's descriptor, in a folder that only their user
// writes, never through a link and never waiting on a FIFO. Root's log is
// tested in this process, a user's in a child that has become the user.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Morvane/LogRotation.h"
#include "PellowLog.h"
#include "TestSupport.h"

namespace {

constexpr int64_t kLimit = morvane::logrotation::kLogFileLimit;
// The user whose library logs, and another who plants things for it.
constexpr uid_t kUser = testsupport::kOtherUser;
constexpr uid_t kPlanter = testsupport::kOtherUser - 1;

mode_t Kind(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

// The regular files below dir (links not followed, FIFOs never opened) whose
// text holds what.
void FilesHolding(const std::string& dir, const std::string& what, std::vector<std::string>& out) {
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) {
        return;
    }
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        const std::string path = dir + "/" + name;
        if (name == "." || name == "..") {
            continue;
        }
        if (Kind(path) == S_IFDIR) {
            FilesHolding(path, what, out);
        } else if (Kind(path) == S_IFREG &&
                   testsupport::ReadFile(path).find(what) != std::string::npos) {
            out.push_back(path);
        }
    }
    closedir(folder);
}

std::vector<std::string> FilesHolding(const std::string& dir, const std::string& what) {
    std::vector<std::string> out;
    FilesHolding(dir, what, out);
    return out;
}

void As(uid_t uid, const std::function<int()>& fn) {
    ASSERT_EQ(0, testsupport::RunAsUser(uid, fn, 30000)) << "as uid " << uid;
}

// A folder of uid's with mode.
std::string FolderOf(const std::string& path, uid_t uid, mode_t mode) {
    EXPECT_EQ(0, mkdir(path.c_str(), mode)) << path;
    EXPECT_EQ(0, chown(path.c_str(), uid, uid));
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
}

// Runs fn on a thread; should it still wait after a generous time (an open
// held by a FIFO without a reader), a reader is opened on fifo to release it
// and the test fails.
void WithoutWaitingOn(const std::string& fifo, const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        done.get();
        return;
    }
    ADD_FAILURE() << "waited on the FIFO " << fifo;
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    done.get();
    close(reader);
}

// Each case in a root of its own, with the shared log folder as on a machine.
struct LogRoot {
    LogRoot() {
        chmod(root.path().c_str(), 0755);
        chmod(root.MakeDir("/var/log/morvane/hastor").c_str(), 01777);
    }
    std::string Path(const std::string& relative) const { return root.path() + relative; }
    testsupport::TempRoot root;
};

// Root's log folder is moved away after the log was opened, and a link to a
// folder of another user's stands at its name, with a FIFO at the log's name
// and a link to a file of root's at the backup's: the full log still rotates
// in the folder first opened, and nothing of the other user's is opened,
// followed, replaced or waited on.
TEST(HostilePellowLog, RootsLogRotatesInTheFolderItOpened) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant files as another user";
    }
    LogRoot root;
    const std::string logs = FolderOf(root.Path("/var/log/morvane/root"), 0, 0700);
    root.root.WriteFile("/var/log/morvane/root/pellowd.log", std::string(kLimit - 1024, '.'), 0640);
    pellow::log_init("pellowd");
    PELLOW_LOGI("written before the swap");
    ASSERT_EQ(0, rename(logs.c_str(), (logs + ".moved").c_str()));
    const std::string planted = FolderOf(root.Path("/planted"), kPlanter, 0755);
    const std::string victim = root.root.WriteFile("/victim", "victim\n", 0644);
    As(kPlanter, [&] {
        return mkfifo((planted + "/pellowd.log").c_str(), 0666) |
               symlink(victim.c_str(), (planted + "/pellowd.bak.log").c_str());
    });
    ASSERT_EQ(0, symlink(planted.c_str(), logs.c_str()));
    WithoutWaitingOn(planted + "/pellowd.log", [] {
        for (int i = 0; i < 8; ++i) {
            PELLOW_LOGI("after the swap %d %s", i, std::string(400, 'x').c_str());
        }
    });
    EXPECT_EQ(static_cast<mode_t>(S_IFIFO), Kind(planted + "/pellowd.log"));
    EXPECT_EQ(static_cast<mode_t>(S_IFLNK), Kind(planted + "/pellowd.bak.log"));
    EXPECT_EQ("victim\n", testsupport::ReadFile(victim));
    EXPECT_EQ(kPlanter, Stat(planted).st_uid);
    const std::string moved = logs + ".moved";
    EXPECT_EQ(std::vector<std::string>{moved + "/pellowd.bak.log"},
              FilesHolding(root.root.path(), "written before the swap"));
    EXPECT_GE(Stat(moved + "/pellowd.bak.log").st_size, kLimit - 1024);
    EXPECT_EQ(std::vector<std::string>{moved + "/pellowd.log"},
              FilesHolding(root.root.path(), "after the swap 7"));
    EXPECT_LT(Stat(moved + "/pellowd.log").st_size, 64 * 1024);
    EXPECT_EQ(0640u, Stat(moved + "/pellowd.log").st_mode & 07777);
}

// Root's log is written only in a folder of root's that nobody else may
// write, to a regular file of root's there; anything else is left as it
// stood, and the records go to the console instead.
TEST(HostilePellowLog, RootsLogIsWrittenOnlyInAFolderOfRootsAlone) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant files as another user";
    }
    struct Case {
        const char* name;
        std::function<void(const LogRoot&)> plant;
        bool written;
    } cases[] = {
        {"no folder yet", [](const LogRoot&) {}, true},
        {"the folder a link to a folder of root's",
         [](const LogRoot& root) {
             FolderOf(root.Path("/elsewhere"), 0, 0700);
             ASSERT_EQ(0, symlink(root.Path("/elsewhere").c_str(),
                                  root.Path("/var/log/morvane/root").c_str()));
         },
         false},
        {"the folder another user's",
         [](const LogRoot& root) { FolderOf(root.Path("/var/log/morvane/root"), kPlanter, 0700); },
         false},
        {"the folder open to all",
         [](const LogRoot& root) { FolderOf(root.Path("/var/log/morvane/root"), 0, 0777); }, false},
        {"the folder open to its group",
         [](const LogRoot& root) { FolderOf(root.Path("/var/log/morvane/root"), 0, 0770); }, false},
        {"a FIFO at the log's name",
         [](const LogRoot& root) {
             FolderOf(root.Path("/var/log/morvane/root"), 0, 0700);
             ASSERT_EQ(0, mkfifo(root.Path("/var/log/morvane/root/pellowd.log").c_str(), 0666));
         },
         false},
        {"a link at the log's name",
         [](const LogRoot& root) {
             FolderOf(root.Path("/var/log/morvane/root"), 0, 0700);
             ASSERT_EQ(0, symlink(root.Path("/elsewhere.log").c_str(),
                                  root.Path("/var/log/morvane/root/pellowd.log").c_str()));
         },
         false},
        {"another user's file at the log's name",
         [](const LogRoot& root) {
             FolderOf(root.Path("/var/log/morvane/root"), 0, 0700);
             std::string file = root.root.WriteFile("/var/log/morvane/root/pellowd.log", "", 0666);
             ASSERT_EQ(0, chown(file.c_str(), kPlanter, kPlanter));
         },
         false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        LogRoot root;
        item.plant(root);
        const std::string log = root.Path("/var/log/morvane/root/pellowd.log");
        const mode_t kind = Kind(log);
        WithoutWaitingOn(log, [] {
            pellow::log_init("pellowd");
            PELLOW_LOGI("the probe line");
        });
        auto holding = FilesHolding(root.root.path(), "the probe line");
        if (!item.written) {
            EXPECT_TRUE(holding.empty()) << holding.front();
            EXPECT_EQ(kind, Kind(log));
            continue;
        }
        EXPECT_EQ(std::vector<std::string>{log}, holding);
        EXPECT_EQ(0u, Stat(log).st_uid);
        EXPECT_EQ(0640u, Stat(log).st_mode & 07777);
        EXPECT_EQ(0700u, Stat(root.Path("/var/log/morvane/root")).st_mode & 07777);
    }
}

// The library in a user's program logs in the user's own folder inside the
// shared log folder, made by the user when missing; what another user
// planted at that folder's name is refused and left as it stood. A FIFO at
// the log's name is not waited on, and a full log rotates over one at the
// backup's name without opening it.
TEST(HostileLibpellowLog, TheUsersLogStaysInAFolderOfItsOwn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    const std::string folder = "/var/log/morvane/hastor/" + std::to_string(kUser);
    const std::string name = "/libpellow_redir." + std::to_string(kUser) + ".log";
    const std::string backup = "/libpellow_redir." + std::to_string(kUser) + ".bak.log";
    struct Case {
        const char* name;
        std::function<void(const LogRoot&)> plant;
        bool written;
        bool rotated;
    } cases[] = {
        {"no folder yet", [](const LogRoot&) {}, true, false},
        {"a link another user planted at the folder's name",
         [&](const LogRoot& root) {
             FolderOf(root.Path("/elsewhere"), kPlanter, 0777);
             As(kPlanter, [&] {
                 return symlink(root.Path("/elsewhere").c_str(), root.Path(folder).c_str());
             });
         },
         false, false},
        {"a folder another user planted at the folder's name",
         [&](const LogRoot& root) {
             As(kPlanter, [&] {
                 return mkdir(root.Path(folder).c_str(), 0777) |
                        chmod(root.Path(folder).c_str(), 0777);
             });
         },
         false, false},
        {"the user's folder open to all",
         [&](const LogRoot& root) { FolderOf(root.Path(folder), kUser, 0777); }, false, false},
        {"a FIFO at the log's name, without a reader",
         [&](const LogRoot& root) {
             FolderOf(root.Path(folder), kUser, 0700);
             As(kUser, [&] { return mkfifo(root.Path(folder + name).c_str(), 0600); });
         },
         false, false},
        {"a full log with a FIFO at the backup's name",
         [&](const LogRoot& root) {
             FolderOf(root.Path(folder), kUser, 0700);
             std::string log = root.root.WriteFile(folder + name, std::string(kLimit, '.'), 0600);
             ASSERT_EQ(0, chown(log.c_str(), kUser, kUser));
             As(kUser, [&] { return mkfifo(root.Path(folder + backup).c_str(), 0600); });
         },
         true, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        LogRoot root;
        item.plant(root);
        struct stat before {};
        lstat(root.Path(folder).c_str(), &before);
        // The library as lomacy or fennig of that user starts it.
        As(kUser, [] {
            pellow::log_init("redir");
            PELLOW_LOGI("the probe line");
            return 0;
        });
        auto holding = FilesHolding(root.root.path(), "the probe line");
        struct stat after = Stat(root.Path(folder));
        if (!item.written) {
            EXPECT_TRUE(holding.empty()) << holding.front();
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_uid, after.st_uid);
            EXPECT_EQ(before.st_mode, after.st_mode);
            continue;
        }
        EXPECT_EQ(std::vector<std::string>{root.Path(folder + name)}, holding);
        EXPECT_TRUE(S_ISDIR(after.st_mode));
        EXPECT_EQ(kUser, after.st_uid);
        EXPECT_EQ(0700u, after.st_mode & 07777);
        EXPECT_EQ(kUser, Stat(root.Path(folder + name)).st_uid);
        EXPECT_EQ(0600u, Stat(root.Path(folder + name)).st_mode & 07777);
        if (item.rotated) {
            // The full log became the backup, over the FIFO.
            EXPECT_EQ(static_cast<mode_t>(S_IFREG), Kind(root.Path(folder + backup)));
            EXPECT_EQ(kLimit, Stat(root.Path(folder + backup)).st_size);
            EXPECT_LT(Stat(root.Path(folder + name)).st_size, 64 * 1024);
        }
    }
}

}  // namespace
