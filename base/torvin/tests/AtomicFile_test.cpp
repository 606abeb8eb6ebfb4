/*
 * Tests for torvin's atomic file save and its check of the user's own folders, run against
 * throwaway trees from testsupport::TempRoot. The WriteFileAtomic tests cover modes, names,
 * failures, links, concurrent readers and savers, and clearing stale temporaries. Most of them end
 * by listing the folder, so no temporary file may outlive a save. The MakeOwnFolders tests check
 * which folder chains are accepted and made 0700. They also check the exact text of the reason
 * given for each refusal.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/LocalSocket.h"

namespace {

// Lists a folder's entries without "." and "..", in readdir order and unsorted; a folder that
// cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// Uses lstat, so a symbolic link reports its own type and mode rather than its target's; the link
// tests rely on this.
mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

TEST(AtomicFile, CreatesAndReplacesWithRequestedMode) {
    testsupport::TempRoot root;
    std::string folder = root.MakeDir("/etc/morvane/hastor");
    std::string path = folder + "/hastor.conf";

    ASSERT_TRUE(torvin::WriteFileAtomic(path, "[a]\nk=1\n", 0600));
    EXPECT_EQ(testsupport::ReadFile(path), "[a]\nk=1\n");
    // Masking with 0777 drops the file-type bits so only permission bits are compared.
    EXPECT_EQ(Mode(path) & 0777, 0600u);

    std::string big(200000, 'x');
    ASSERT_TRUE(torvin::WriteFileAtomic(path, big, 0640));
    EXPECT_EQ(testsupport::ReadFile(path), big);
    EXPECT_EQ(Mode(path) & 0777, 0640u);

    // Even empty content must be written, and afterwards the folder holds only the target, so none
    // of the three saves left a temporary behind.
    ASSERT_TRUE(torvin::WriteFileAtomic(path, "", 0600));
    EXPECT_EQ(testsupport::ReadFile(path), "");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"hastor.conf"}));
}

TEST(AtomicFile, RelativeAndLongNames) {
    testsupport::TempRoot root;
    std::string folder = root.MakeDir("/work");
    // The working directory is saved so it can be restored after the relative save.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    bool relative = torvin::WriteFileAtomic("plain.conf", "1", 0644);
    // The directory is restored before checking the result, so a failed save cannot leave later
    // tests running inside the temporary folder.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(relative);
    EXPECT_EQ(testsupport::ReadFile(folder + "/plain.conf"), "1");

    // A 250-byte name is close to the 255-byte limit on one path component in common Linux file
    // systems, which leaves little room for any name derived from it.
    std::string longName(250, 'n');
    EXPECT_TRUE(torvin::WriteFileAtomic(folder + "/" + longName, "2", 0644));
    EXPECT_EQ(testsupport::ReadFile(folder + "/" + longName), "2");

    testsupport::LogCapture log;
    // A trailing slash leaves an empty last component and ".." names a folder; both must be
    // refused with the logged reason.
    EXPECT_FALSE(torvin::WriteFileAtomic(folder + "/", "3", 0644));
    EXPECT_FALSE(torvin::WriteFileAtomic(folder + "/..", "3", 0644));
    EXPECT_TRUE(log.Contains("not a file name"));
}

// A failed write leaves the old file whole and no temporary file behind.
TEST(AtomicFile, FailedWriteKeepsOldFile) {
    testsupport::TempRoot root;
    std::string folder = root.MakeDir("/conf");
    std::string path = root.WriteFile("/conf/csclient.conf", "[old]\nk=v\n", 0600);

    // The file size limit makes the write itself fail part-way.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when the size limit is passed; ignoring it makes the
    // write fail with an error instead.
    struct sigaction ignore {
    }, oldAction{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    struct rlimit small = saved;
    // The 4096-byte limit is far below the 100000 bytes being saved, so the write stops part-way.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testsupport::LogCapture log;
    bool ok = torvin::WriteFileAtomic(path, std::string(100000, 'n'), 0600);
    // The limit and the handler are restored before any expectation, so later writes in the
    // process are not cut short.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &oldAction, nullptr);

    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains("write of " + path + " failed"));
    EXPECT_EQ(testsupport::ReadFile(path), "[old]\nk=v\n");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"csclient.conf"}));
}

TEST(AtomicFile, FailedRenameRemovesTemporary) {
    testsupport::TempRoot root;
    std::string folder = root.MakeDir("/conf");
    // A folder stands where the file should go, so the final rename fails after the temporary was
    // written, and the temporary must then be removed.
    std::string taken = root.MakeDir("/conf/taken");
    testsupport::LogCapture log;
    EXPECT_FALSE(torvin::WriteFileAtomic(taken, "x", 0644));
    EXPECT_TRUE(log.Contains("rename of " + taken + " failed"));
    EXPECT_TRUE(S_ISDIR(Mode(taken)));
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"taken"}));

    // The parent folder does not exist, so the save fails earlier, when the temporary is created,
    // and logs a different message.
    EXPECT_FALSE(torvin::WriteFileAtomic(root.path() + "/missing/x.conf", "x", 0644));
    EXPECT_TRUE(log.Contains("create temporary file for"));

    // Root ignores folder permissions, so the read-only folder case only means something for other
    // users.
    if (geteuid() != 0) {
        std::string locked = root.MakeDir("/locked");
        std::string inside = root.WriteFile("/locked/a.conf", "old");
        // With mode 0555 no temporary can be created beside a.conf, so the old content must stay.
        chmod(locked.c_str(), 0555);
        EXPECT_FALSE(torvin::WriteFileAtomic(inside, "new", 0644));
        // Write permission is given back at once, before the checks, so later steps in this folder
        // are not blocked.
        chmod(locked.c_str(), 0755);
        EXPECT_EQ(testsupport::ReadFile(inside), "old");
        EXPECT_EQ(Names(locked), (std::vector<std::string>{"a.conf"}));
    }
}

// A link in the file's place is replaced; the file it pointed to is not written.
TEST(AtomicFile, ReplacesSymlinkNotItsTarget) {
    testsupport::TempRoot root;
    std::string victim = root.WriteFile("/victim", "precious");
    std::string link = root.MakeDir("/tmp") + "/hastor.conf";
    // The link points outside the folder at a file that must never be written through it.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_TRUE(torvin::WriteFileAtomic(link, "mine", 0600));
    // Since Mode does not follow links, S_ISREG shows the link itself was replaced by a regular
    // file.
    EXPECT_TRUE(S_ISREG(Mode(link)));
    EXPECT_EQ(testsupport::ReadFile(link), "mine");
    EXPECT_EQ(testsupport::ReadFile(victim), "precious");
}

// Readers see the old or the new content, never a mix or an empty file.
TEST(AtomicFile, ReadersNeverSeeAPartialFile) {
    testsupport::TempRoot root;
    std::string path = root.MakeDir("/conf") + "/state";
    // The two contents differ in both length and byte, so any torn or mixed read differs from
    // both.
    const std::string a(64 * 1024, 'a');
    const std::string b(96 * 1024, 'b');
    ASSERT_TRUE(torvin::WriteFileAtomic(path, a, 0644));

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            std::string seen = testsupport::ReadFile(path);
            if (seen != a && seen != b) {
                ++bad;
            }
            ++reads;
        }
    });
    // Waits until the reader has read at least once, so the race starts with the reader running.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return reads > 0; }, 30000));
    // Sixty saves at least, and as many as the reader needs to read sixty
    // times meanwhile: a fast writer would otherwise be done before it.
    const int readsBefore = reads;
    int saves = 0;
    for (testsupport::RaceRounds race({[&]() -> long { return reads; }}, 60, 60, 120000);
         race.Next(); ++saves) {
        // The first save writes b over the initial a, then the saves alternate, so each one
        // changes the content.
        ASSERT_TRUE(torvin::WriteFileAtomic(path, saves % 2 ? a : b, 0644));
    }
    // Only reads made during the saves count, not those made while waiting.
    const int raced = reads - readsBefore;
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GE(raced, 60) << "in " << saves << " saves";
}

// Saves that were killed before their rename leave their temporary files
// behind; the next save of the same file removes those whose writer is gone,
// and nothing else.
TEST(AtomicFile, NextSaveRemovesStaleTemporariesOfItsOwnFileOnly) {
    testsupport::TempRoot root;
    const std::string folder = root.MakeDir("/conf");
    const std::string path = folder + "/hastor.conf";
    const std::string victim = root.WriteFile("/victim", "precious");
    // Each kind creates a different entry type under a name that may look like a temporary.
    enum Kind { kFile, kLink, kDir, kFifo };
    struct Case {
        std::string name;
        Kind kind;
        bool old;     // last written an hour ago
        bool locked;  // a live writer holds it
        // Whether the entry must still exist after the save.
        bool kept;
    } cases[] = {
        {".hastor.conf.0123456789ab.tmp", kFile, true, false, false},
        {".hastor.conf.ffffffffffff.tmp", kFile, true, false, false},
        // A writer that is still at work: its lock, or a fresh file.
        {".hastor.conf.00000000000a.tmp", kFile, true, true, true},
        {".hastor.conf.00000000000b.tmp", kFile, false, false, true},
        // Not a temporary file of this file.
        {".other.conf.0123456789ab.tmp", kFile, true, false, true},
        {".hastor.conf.0123456789AB.tmp", kFile, true, false, true},
        {".hastor.conf.0123456789a.tmp", kFile, true, false, true},
        {".hastor.conf.0123456789abc.tmp", kFile, true, false, true},
        {".hastor.conf.0123456789ab.tmpx", kFile, true, false, true},
        {"hastor.conf.0123456789ab.tmp", kFile, true, false, true},
        {".hastor.conf.0123456789ab.0123456789ab.tmp", kFile, true, false, true},
        // Only regular files are removed: not links, folders or pipes.
        {".hastor.conf.111111111111.tmp", kLink, true, false, true},
        {".hastor.conf.222222222222.tmp", kDir, true, false, true},
        {".hastor.conf.333333333333.tmp", kFifo, true, false, true},
    };
    std::vector<int> locks;
    for (const Case& c : cases) {
        const std::string entry = folder + "/" + c.name;
        switch (c.kind) {
            case kFile:
                root.WriteFile("/conf/" + c.name, "half a save", 0600);
                break;
            case kLink:
                ASSERT_EQ(symlink(victim.c_str(), entry.c_str()), 0);
                break;
            case kDir:
                root.MakeDir("/conf/" + c.name);
                break;
            case kFifo:
                ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
                break;
        }
        if (c.old) {
            struct timespec times[2] = {};
            // Both access and modification time are set an hour back; AT_SYMLINK_NOFOLLOW dates
            // the link itself, not the victim it points to.
            times[0].tv_sec = times[1].tv_sec = time(nullptr) - 3600;
            ASSERT_EQ(utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        if (c.locked) {
            // The descriptor stays open with its lock until the end of the test, standing for a
            // writer still at work.
            int fd = open(entry.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // LOCK_NB makes a lock that cannot be had fail at once instead of hanging the test.
            ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
            locks.push_back(fd);
        }
    }

    testsupport::LogCapture log;
    ASSERT_TRUE(torvin::WriteFileAtomic(path, "[new]\n", 0600));
    EXPECT_EQ(testsupport::ReadFile(path), "[new]\n");
    std::vector<std::string> names = Names(folder);
    for (const Case& c : cases) {
        // Of these cases, only the two old, unlocked regular files with exactly twelve lowercase
        // hex digits between the name and ".tmp" are expected to go.
        bool present = std::find(names.begin(), names.end(), c.name) != names.end();
        EXPECT_EQ(present, c.kept) << c.name;
    }
    // The log must name each removed temporary; here the first one is checked.
    EXPECT_TRUE(log.Contains(".hastor.conf.0123456789ab.tmp left by an unfinished save"))
        << log.All();
    // The link was neither followed nor removed, so the victim keeps its content.
    EXPECT_EQ(testsupport::ReadFile(victim), "precious");
    // Nothing of this save is left behind either.
    size_t expected = 1;
    for (const Case& c : cases) {
        expected += c.kept ? 1 : 0;
    }
    EXPECT_EQ(names.size(), expected);
    for (int fd : locks) {
        close(fd);
    }
}

// Two savers of one file at the same time: neither takes the other's
// temporary file for a stale one, so both saves succeed.
TEST(AtomicFile, ConcurrentSavesOfOneFileAllSucceed) {
    testsupport::TempRoot root;
    const std::string path = root.MakeDir("/conf") + "/shortcut.conf";
    std::atomic<int> failures{0};
    std::vector<std::thread> savers;
    // Four threads each save 50 times, each with its own letter, so their saves overlap on the
    // same target.
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!torvin::WriteFileAtomic(path, std::string(4096, static_cast<char>('a' + t)),
                                             0600)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& saver : savers) {
        saver.join();
    }
    EXPECT_EQ(failures, 0);
    // After all 200 saves only the target remains, so no saver left a temporary or removed
    // another's file.
    EXPECT_EQ(Names(root.path() + "/conf"), (std::vector<std::string>{"shortcut.conf"}));
}

// The user's own folder for files of secrets.
TEST(OwnFolder, MissingFoldersAreMadePrivateAndSafeWaysAccepted) {
    testsupport::TempRoot root;
    const std::string home = root.path() + "/home/user";
    // Mode 01777 lets everyone write but sets the sticky bit; such a folder on the way must still
    // be accepted.
    ASSERT_EQ(chmod(root.MakeDir("/shared").c_str(), 01777), 0);
    root.MakeDir("/home/user/real");
    ASSERT_EQ(symlink((home + "/real").c_str(), (home + "/absolute").c_str()), 0);
    // The relative target is resolved from the link's own folder, home, so it leads to home/real.
    ASSERT_EQ(symlink("../user/real", (home + "/relative").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        std::string made;  // the folder the path leads to
    } cases[] = {
        {"missing folders", home + "/.config/morvane/hastor", home + "/.config/morvane/hastor"},
        {"under a sticky folder everyone may write", root.path() + "/shared/mine/config",
         root.path() + "/shared/mine/config"},
        {"through a link of the user's", home + "/absolute/a", home + "/real/a"},
        {"through a relative link, with . and ..", home + "/relative/./b/../c/", home + "/real/c"},
        {"an existing folder others may read", home + "/real", home + "/real"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reason starts non-empty, so a success must clear it to an empty string.
        std::string why = "unset";
        EXPECT_TRUE(torvin::MakeOwnFolders(c.path, why)) << why;
        EXPECT_EQ(why, "");
        EXPECT_TRUE(S_ISDIR(Mode(c.made)));
    }
    // Only the folders MakeOwnFolders created are listed; masking with 07777 also proves they
    // carry no setuid, setgid or sticky bit.
    for (const char* made : {"/home/user/.config", "/home/user/.config/morvane",
                             "/home/user/.config/morvane/hastor", "/shared/mine"}) {
        EXPECT_EQ(Mode(root.path() + made) & 07777, 0700u) << made;
    }
}

// Folders another user can change, or can swap on the way, are not the
// user's own: refused with the folder and the reason, and nothing is made
// beyond the refused folder.
TEST(HostileOwnFolder, AFolderOthersCanChangeOrSwapIsRefused) {
    const uid_t other = testsupport::kOtherUser;
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const std::string& root)> prepare;
        std::string path;     // under the root
        std::string refused;  // why, "<root>" and "<other>" for the root and the user
    } cases[] = {
        {"the folder writable by others", false,
         [](const std::string& r) { chmod((r + "/home/user/own").c_str(), 0777); },
         "/home/user/own", "<root>/home/user/own is writable by group or others"},
        {"the folder writable by its group", false,
         [](const std::string& r) { chmod((r + "/home/user/own").c_str(), 0770); },
         "/home/user/own", "<root>/home/user/own is writable by group or others"},
        {"a folder on the way that everyone may write", false,
         [](const std::string& r) { chmod((r + "/home/user").c_str(), 0777); },
         "/home/user/own/new",
         "<root>/home/user is writable by group or others without the sticky bit"},
        {"a folder on the way of another user", true,
         [other](const std::string& r) { chown((r + "/home/user").c_str(), other, other); },
         "/home/user/own/new", "<root>/home/user is owned by <other>"},
        {"the folder of another user", true,
         [other](const std::string& r) { chown((r + "/home/user/own").c_str(), other, other); },
         "/home/user/own", "<root>/home/user/own is owned by <other>"},
        {"a link of another user in a sticky folder", true,
         [other](const std::string& r) {
             // The sticky bit keeps the shared folder itself acceptable, so the refusal must come
             // from the link's owner.
             chmod((r + "/home").c_str(), 01777);
             symlink((r + "/home/user").c_str(), (r + "/home/theirs").c_str());
             // lchown changes the owner of the link, not of the folder it points to.
             lchown((r + "/home/theirs").c_str(), other, other);
         },
         "/home/theirs/own/new", "<root>/home/theirs is a link owned by <other>"},
        {"a link of the user's into a folder everyone may write", false,
         [](const std::string& r) {
             // The mode is set by chmod after mkdir because the umask may strip bits from mkdir's
             // mode.
             mkdir((r + "/open").c_str(), 0700);
             chmod((r + "/open").c_str(), 0777);
             // The link is the user's own, so the refusal must name the target folder it leads
             // into, /open.
             symlink((r + "/open").c_str(), (r + "/home/user/link").c_str());
         },
         "/home/user/link/new",
         "<root>/open is writable by group or others without the sticky bit"},
        {"a file where a folder belongs", false,
         [](const std::string& r) {
             // Creates an empty regular file and closes it at once, so the path goes through a
             // file.
             close(open((r + "/home/user/file").c_str(), O_CREAT | O_WRONLY, 0600));
         },
         "/home/user/file/new", "<root>/home/user/file is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that give a file to another user are skipped unless running as root.
        if (c.needsRoot && geteuid() != 0) {
            continue;  // only root can give a file away
        }
        // Each case gets a fresh tree, so one case's changes cannot affect the next.
        testsupport::TempRoot root;
        root.MakeDir("/home/user/own");
        c.prepare(root.path());
        std::string why;
        EXPECT_FALSE(torvin::MakeOwnFolders(root.path() + c.path, why));
        std::string expect = c.refused;
        // Replaces the six characters of "<root>" at the start with the real root path.
        expect.replace(0, 6, root.path());
        // A reason ending in the seven characters "<other>" gets the other user's text from
        // OwnerText in their place.
        if (expect.size() > 7 && expect.compare(expect.size() - 7, 7, "<other>") == 0) {
            expect.replace(expect.size() - 7, 7, torvin::OwnerText(other));
        }
        EXPECT_EQ(why, expect);
        // For paths ending in "/new", the refused chain must not have made that last folder.
        if (c.path.size() > 4 && c.path.compare(c.path.size() - 4, 4, "/new") == 0) {
            EXPECT_NE(access((root.path() + c.path).c_str(), F_OK), 0);
        }
    }
    std::string why;
    // A relative path is refused before any folder is looked at, and the reason quotes the path as
    // given.
    EXPECT_FALSE(torvin::MakeOwnFolders("relative/path", why));
    EXPECT_EQ(why, "relative/path is not an absolute path");
}

}  // namespace
