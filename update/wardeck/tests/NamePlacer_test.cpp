// wardeck's place_name, asked by users' programs through the suite's own
// code (the folder of a user's locks, a listener's fixed name) and by hand
// for what a user must not get: the real daemon as root under a private
// root, the users 65533 (whose names they are) and 65534 (who took them).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ForeignServer.h"
#include "NamePlacer.h"
#include "NameTurn.h"
#include "NameRace.h"
#include "Plant.h"
#include "SuperSocket.h"
#include "TestSupport.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"
#include "UpdateInstaller.h"
#include "WardeckDaemon.h"
#include "garvo/JsonRpcRequest.h"
#include "garvo/RpcAnswer.h"

namespace {

using morvane::shared::Folder;
using morvane::shared::Holder;
using testsupport::Plant;
using testsupport::PlantForm;

constexpr uid_t kVictim = testsupport::kOtherUser - 1;

class HostileNamePlacer : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to run wardeck for two other users";
        }
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        daemon_ = std::make_unique<testsupport::WardeckDaemon>(root_);
        ASSERT_TRUE(daemon_->ok());
        run_ = torvin::paths::RunDir();
        target_ = root_.WriteFile("/elsewhere/target", "root's own", 0600);
    }

    bool Logged(const std::string& text) {
        return testsupport::WaitUntil(
            [&] { return daemon_->Log().find(text) != std::string::npos; }, 20000);
    }
    struct stat Stat(const std::string& path) {
        struct stat st = {};
        st.st_uid = static_cast<uid_t>(-1);
        lstat(path.c_str(), &st);
        return st;
    }

    testsupport::TempRoot root_;
    std::unique_ptr<testsupport::WardeckDaemon> daemon_;
    std::string run_;
    std::string target_;
};

// Whatever 65534 left at 65533's lock folder and at a session's socket name,
// in each form, keeps nothing from 65533: the lock is taken in a folder of
// 65533's own, the server listens at its name, and wardeck says who asked
// and what it put aside. What a link pointed at is untouched.
TEST_F(HostileNamePlacer, AUsersLeftoverGivesWayToTheUserWhoseNameItIs) {
    const std::string folder = torvin::paths::UserRunDir(kVictim);
    const std::string socket = torvin::paths::Run("hastor.sock");
    auto kind = [](PlantForm form) -> std::string {
        switch (form) {
            case PlantForm::kFolder:
                return "a folder";
            case PlantForm::kFile:
                return "a file";
            case PlantForm::kLink:
                return "a link";
            case PlantForm::kFifo:
                return "a pipe";
            default:
                return "a socket";
        }
    };
    for (PlantForm form : testsupport::kLeftoverForms) {
        SCOPED_TRACE(testsupport::PlantFormName(form));
        Plant atFolder(testsupport::kOtherUser, folder, form, target_);
        Plant atSocket(testsupport::kOtherUser, socket, form, target_);
        ASSERT_TRUE(atFolder.ok() && atSocket.ok());
        const std::string lock = folder + "/quorin_running.lock";
        const char* lockPath = lock.c_str();
        const char* socketPath = socket.c_str();
        EXPECT_EQ(testsupport::RunAsUser(
                      kVictim,
                      [lockPath, socketPath] {
                          torvin::FileLock instance(lockPath, false);
                          torvin::LocalListener listener;
                          return instance.IsLocked() && listener.Listen(socketPath) ? 0 : 1;
                      }),
                  0);
        EXPECT_EQ(Stat(folder).st_uid, kVictim);
        EXPECT_EQ(Stat(folder).st_mode & 07777, 0700u);
        EXPECT_EQ(Stat(lock).st_uid, kVictim);
        EXPECT_EQ(testsupport::ReadFile(target_), "root's own");
        // Of one uid, each name's first placement in a minute is told, the
        // rest counted.
        if (form == testsupport::kLeftoverForms[0]) {
            const std::string aside =
                ": placed, put aside " + kind(form) + " of uid 65534 (nobody)";
            EXPECT_TRUE(Logged("place_name: uid 65533 (pid "));
            EXPECT_TRUE(Logged("asked for " + folder + aside)) << daemon_->Log();
            EXPECT_TRUE(Logged("asked for " + socket + aside)) << daemon_->Log();
        }
        // The listener took its name with it; the folder stays the user's.
        struct stat st;
        EXPECT_NE(lstat(socket.c_str(), &st), 0);
        ASSERT_EQ(unlink(lock.c_str()), 0);
        ASSERT_EQ(rmdir(folder.c_str()), 0);
    }
}

// While a server of 65534's listens at a session's name, 65533's listener is
// refused at once, naming 65534, and the server keeps its name.
TEST_F(HostileNamePlacer, AServerThatListensKeepsItsName) {
    const std::string socket = torvin::paths::Run("fennig.sock");
    Plant live(testsupport::kOtherUser, socket, PlantForm::kLiveSocket);
    ASSERT_TRUE(live.ok());
    const std::string expected = socket + " is held by uid 65534 (nobody)";
    const char* at = socket.c_str();
    const char* want = expected.c_str();
    EXPECT_EQ(testsupport::RunAsUser(kVictim,
                                     [at, want] {
                                         torvin::LocalListener listener;
                                         return !listener.Listen(at) && listener.failure() == want
                                                    ? 0
                                                    : 1;
                                     }),
              0);
    EXPECT_EQ(Stat(socket).st_uid, testsupport::kOtherUser);
    const int folder = open(run_.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(torvin::SocketListens(folder, "fennig.sock"));
    close(folder);
}

// The place_name request for name, from an entry of the caller's.
std::string PlaceRequest(const std::string& from, const std::string& name) {
    return R"({"jsonrpc":"2.0","id":1,"method":"place_name","params":{"folder":"run","from":")" +
           from + R"(","name":")" + name + R"("}})";
}

// Whether a reply of wardeck's to place_name is one: its result, or an error
// that says why.
bool Answered(const std::string& reply) {
    return reply.find(R"("result":{"placed":)") != std::string::npos ||
           (reply.find(R"("error":{"code":)") != std::string::npos &&
            reply.find(R"("message":")") != std::string::npos);
}

// The moment between root's look at a session's name and its act is root's
// alone, through wardeck as in root's step itself
// (HostileSharedName.NoFreshServerIsReplacedWhileTheAskerMovesItsOwnOnAndOff):
// 65534 asks again and again for the name, reading every answer, while it
// moves a socket of its own on and off the name, at once when a connection
// reaches it; 65533 binds a fresh server there whenever it is free. No fresh
// server of 65533's loses its name, and each request is answered.
TEST_F(HostileNamePlacer, NoFreshServerIsReplacedWhileTheAskerMovesItsOwnOnAndOff) {
    // Every session socket takes root's one rule; two of them are tried.
    constexpr long kRequests = 60;
    const auto kAskGap =
        std::chrono::milliseconds(1000 / wardeck::ServeOptions().userPerSecond + 10);
    const std::string lost = root_.MakeDir("/lost");
    ASSERT_EQ(chmod(lost.c_str(), 0777), 0);
    const std::string marks = lost + "/replaced";
    const std::string unanswered = lost + "/unanswered";
    for (const morvane::shared::Name* entry :
         {&morvane::shared::kHastorSocket, &morvane::shared::kLomacySocket}) {
        ASSERT_EQ(entry->holder, Holder::kSessionSocket);
        const std::string name = entry->With(1);
        SCOPED_TRACE(name);
        const std::string path = run_ + "/" + name;
        const std::string asked = torvin::AsideName("asked");
        const std::string own = run_ + "/" + torvin::AsideName("own");
        testsupport::RacingUser victim(kVictim, testsupport::FreshServerStep(path, marks));
        testsupport::RacingUser mover(testsupport::kOtherUser,
                                      testsupport::OnAndOffStep(path, own, run_ + "/" + asked));
        const std::string wardeck = daemon_->SocketPath();
        const std::string request = PlaceRequest(asked, name);
        testsupport::RacingUser asker(testsupport::kOtherUser, [&] {
            if (!Answered(testsupport::AskUnixSocket(wardeck, request))) {
                close(open(unanswered.c_str(), O_WRONLY | O_CREAT, 0666));
            }
            // Within the connections a uid may open a second: beyond them
            // wardeck closes a connection unread, whatever it asks.
            std::this_thread::sleep_for(kAskGap);
        });
        ASSERT_TRUE(victim.ok() && mover.ok() && asker.ok());
        // The asker's requests are the test's rounds; the other two race them
        // all along.
        for (testsupport::RaceRounds race({&asker, &victim, &mover}, 0, kRequests); race.Next();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(asker.Stop(), kRequests);
        EXPECT_GT(mover.Stop(), 0);
        EXPECT_GT(victim.Stop(), 0);
        EXPECT_NE(access(marks.c_str(), F_OK), 0) << "a fresh server of 65533's lost its name";
        EXPECT_NE(access(unanswered.c_str(), F_OK), 0) << "a request had no answer";
        unlink(path.c_str());
        unlink(own.c_str());
        unlink((run_ + "/" + asked).c_str());
    }
}

// 65534 asks wardeck again and again for 65533's live session socket, whose
// server would log every connection: each request is refused naming 65533,
// and not one connection reaches the server. Root judges it from the
// kernel's table of sockets.
TEST_F(HostileNamePlacer, ARefusedRequestNeverReachesTheServerItIsRefusedFor) {
    const std::string path = run_ + "/hastor.sock";
    const int server = testsupport::ListenAs(path, kVictim);
    const std::string from = torvin::AsideName("from");
    const std::string fromPath = run_ + "/" + from;
    const std::string wardeck = daemon_->SocketPath();
    const std::string request = PlaceRequest(from, "hastor.sock");
    const std::string refusal = path + " is held by uid 65533";
    EXPECT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                     [&] {
                                         testsupport::MakeStaleSocket(fromPath);
                                         for (int i = 0; i < 30; ++i) {
                                             const std::string reply =
                                                 testsupport::AskUnixSocket(wardeck, request);
                                             if (reply.find(refusal) == std::string::npos) {
                                                 return 1;
                                             }
                                         }
                                         return 0;
                                     }),
              0);
    EXPECT_LT(accept4(server, nullptr, nullptr, SOCK_NONBLOCK), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(Stat(fromPath).st_uid, testsupport::kOtherUser);
    close(server);
    unlink(path.c_str());
    unlink(fromPath.c_str());
}

// A user who places its own socket at its name and removes it again, in a
// loop, leaves a line or two in root's log, not one for each placement.
TEST_F(HostileNamePlacer, AUsersOwnPlacementsInALoopAreToldOnceAMinute) {
    const std::string from = torvin::AsideName("from");
    const std::string fromPath = run_ + "/" + from;
    const std::string path = run_ + "/hastor.sock";
    const std::string wardeck = daemon_->SocketPath();
    const std::string request = PlaceRequest(from, "hastor.sock");
    EXPECT_EQ(testsupport::RunAsUser(kVictim,
                                     [&] {
                                         // Within the connections a uid may open at once.
                                         for (int i = 0; i < 30; ++i) {
                                             testsupport::MakeStaleSocket(fromPath);
                                             const std::string reply =
                                                 testsupport::AskUnixSocket(wardeck, request);
                                             if (reply.find(R"("placed":)") == std::string::npos ||
                                                 unlink(path.c_str()) != 0) {
                                                 return 1;
                                             }
                                         }
                                         return 0;
                                     }),
              0);
    const std::string log = daemon_->Log();
    size_t placed = 0;
    for (size_t at = log.find("asked for " + path + ": placed"); at != std::string::npos;
         at = log.find("asked for " + path + ": placed", at + 1)) {
        ++placed;
    }
    EXPECT_GE(placed, 1u) << log;
    EXPECT_LE(placed, 2u) << log;
}

// A step of another user's at a name, and what it makes there.
struct Toggle {
    const char* form;
    std::function<void()> step;
};

// Steps that make a pipe, a file or a link (to target) at path and remove it
// again at once.
std::vector<Toggle> MadeAndRemoved(const std::string& path, const std::string& target) {
    return {
        {"pipe", [path] { mkfifo(path.c_str(), 0666), unlink(path.c_str()); }},
        {"file",
         [path] {
             const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
             if (fd >= 0) {
                 close(fd);
             }
             unlink(path.c_str());
         }},
        {"link", [path, target] { symlink(target.c_str(), path.c_str()), unlink(path.c_str()); }},
    };
}

// Another user makes and removes a pipe, a file, a link or a dead socket at
// a session's name without pause, or swaps new dead sockets onto it: 65533's
// listener takes its name each time all the same, root's one rename winning
// over whatever stands there at that moment. (A socket that a process holds
// bound keeps the name while it is there, however briefly: a server's own
// between its bind and its listen.)
TEST_F(HostileNamePlacer, ANameMadeAndRemovedWithoutPauseNeverFailsAStart) {
    const std::string dead = run_ + "/dead-socket-of-65534";
    ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                     [&] {
                                         const int fd = testsupport::BindUnixSocket(dead, false);
                                         return fd >= 0 && close(fd) == 0 ? 0 : 1;
                                     }),
              0);
    for (const char* name : {"hastor.sock", "fennig.sock"}) {
        const std::string path = run_ + "/" + name;
        const std::string swapped = run_ + "/" + torvin::AsideName("swapped");
        std::vector<Toggle> toggles = MadeAndRemoved(path, target_);
        toggles.push_back(
            {"socket", [&] { link(dead.c_str(), path.c_str()), unlink(path.c_str()); }});
        // A new dead socket onto the name each time, over the last one: what
        // root looked at is never what comes off.
        toggles.push_back({"swapped dead socket", [&] {
                               const int fd = testsupport::BindUnixSocket(swapped, false);
                               if (fd >= 0) {
                                   close(fd);
                               }
                               rename(swapped.c_str(), path.c_str());
                           }});
        for (const Toggle& toggle : toggles) {
            SCOPED_TRACE(std::string(name) + ", " + toggle.form);
            testsupport::RacingUser toggler(testsupport::kOtherUser, toggle.step);
            ASSERT_TRUE(toggler.ok());
            const char* at = path.c_str();
            for (testsupport::RaceRounds race({&toggler}, 5, 200); race.Next();) {
                const long start = race.round();
                EXPECT_EQ(testsupport::RunAsUser(kVictim,
                                                 [at] {
                                                     torvin::LocalListener listener;
                                                     return listener.Listen(at) ? 0 : 1;
                                                 }),
                          0)
                    << "start " << start << "\n"
                    << daemon_->Log();
            }
            EXPECT_GT(toggler.Stop(), 0);
            EXPECT_EQ(testsupport::ReadFile(target_), "root's own");
            unlink(path.c_str());
        }
        unlink(swapped.c_str());
    }
}

// Another user makes and removes a pipe, a link or a file at a session's
// name without pause. Each of 65533's requests for the name through wardeck
// is placed, at the first asking: root's attempts to hold the name go on
// until one finds it as it needs, however the other user's loop falls
// between them.
TEST_F(HostileNamePlacer, EveryRequestAtANameMadeAndRemovedWithoutPauseIsPlaced) {
    constexpr int kRequests = 20;
    const auto kAskGap =
        std::chrono::milliseconds(1000 / wardeck::ServeOptions().userPerSecond + 10);
    const std::string name = morvane::shared::kLomacySocket.With(77);
    const std::string path = run_ + "/" + name;
    const std::string from = torvin::AsideName("from");
    const std::string fromPath = run_ + "/" + from;
    const std::string wardeck = daemon_->SocketPath();
    const std::string request = PlaceRequest(from, name);
    for (const Toggle& toggle : MadeAndRemoved(path, target_)) {
        SCOPED_TRACE(toggle.form);
        testsupport::RacingUser toggler(testsupport::kOtherUser, toggle.step);
        ASSERT_TRUE(toggler.ok());
        const long before = toggler.Steps();
        // How many requests were not placed, as the asker counts them.
        const int refused = testsupport::RunAsUser(
            kVictim,
            [&] {
                int notPlaced = 0;
                for (int i = 0; i < kRequests; ++i) {
                    testsupport::MakeStaleSocket(fromPath);
                    const std::string reply = testsupport::AskUnixSocket(wardeck, request);
                    if (reply.find(R"("placed":)") == std::string::npos) {
                        ++notPlaced;
                        unlink(fromPath.c_str());
                    }
                    // Its own socket goes, so that the next request again
                    // meets the other user's loop.
                    struct stat st;
                    if (lstat(path.c_str(), &st) == 0 && st.st_uid == kVictim) {
                        unlink(path.c_str());
                    }
                    std::this_thread::sleep_for(kAskGap);
                }
                return notPlaced;
            },
            240000);
        EXPECT_EQ(refused, 0) << daemon_->Log();
        EXPECT_GT(toggler.Stop(), before + kRequests);
        EXPECT_EQ(testsupport::ReadFile(target_), "root's own");
        unlink(path.c_str());
    }
}

// What a user may not have placed: another user's folder name, root's names,
// a name off the list, an entry that is not the user's own or not of the
// name's kind, and a name that is no plain name. Each refusal is answered
// with its reason, and nothing changes.
TEST_F(HostileNamePlacer, OnlyTheCallersOwnNamesWithTheirOwnEntries) {
    // 65533's own entries beside the names: a folder, a socket, a file, and a
    // file with a second name.
    const std::string dir = torvin::AsideName("dir");
    const std::string sock = torvin::AsideName("sock");
    const std::string file = torvin::AsideName("file");
    const std::string linked = torvin::AsideName("linked");
    const std::string base = run_ + "/";
    const std::string d = base + dir, s = base + sock, f = base + file, l = base + linked;
    ASSERT_EQ(testsupport::RunAsUser(
                  kVictim,
                  [&] {
                      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                      sockaddr_un address{};
                      address.sun_family = AF_UNIX;
                      strncpy(address.sun_path, s.c_str(), sizeof(address.sun_path) - 1);
                      int made = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
                      return mkdir(d.c_str(), 0700) == 0 && fd >= 0 &&
                                     bind(fd, reinterpret_cast<sockaddr*>(&address),
                                          sizeof(address)) == 0 &&
                                     made >= 0 && link(f.c_str(), l.c_str()) == 0
                                 ? 0
                                 : 1;
                  }),
              0);
    const std::string others = root_.WriteFile("/run/morvane/hastor/others", "");
    ASSERT_EQ(chown(others.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    struct Case {
        std::string folder, from, name, refusal;
    };
    const Case cases[] = {
        {"run", dir, std::to_string(testsupport::kOtherUser), "is not a name a user may take"},
        {"run", sock, "wardeck.sock", "is not a name a user may take"},
        {"tmp", file, "new_version_vdc_updte", "is not a name a user may take"},
        {"run", sock, "spicec/socket.[3]", "is not a name a user may take"},
        {"run", sock, "mine.sock", "is no name of the shared folder"},
        {"run", "others", "hastor.sock", "is not an entry of uid 65533 that fits"},
        {"run", file, "hastor.sock", "is not an entry of uid 65533 that fits"},
        {"run", sock, std::to_string(kVictim), "is not an entry of uid 65533 that fits"},
        {"run", linked, "tupal-bar-usblist.txt", "is not an entry of uid 65533 that fits"},
        {"run", "../run/" + sock, "hastor.sock", "the entry to place is no plain name"},
        {"run", "fennig.sock", "hastor.sock", "the entry to place is no plain name"},
        {"etc", sock, "hastor.sock", "folder, from and name are wanted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.from + " -> " + c.name);
        const std::string request =
            R"({"jsonrpc":"2.0","id":3,"method":"place_name","params":{"folder":")" + c.folder +
            R"(","from":")" + c.from + R"(","name":")" + c.name + R"("}})";
        const std::string path = daemon_->SocketPath();
        const char* at = path.c_str();
        const std::string want = c.refusal;
        EXPECT_EQ(testsupport::RunAsUser(
                      kVictim,
                      [&] {
                          std::string reply = testsupport::AskUnixSocket(at, request);
                          return reply.find(R"("error":{"code":)") != std::string::npos &&
                                         reply.find(want) != std::string::npos
                                     ? 0
                                     : 1;
                      }),
                  0);
    }
    // Root's log keeps the first refusal of the uid, not one line for each.
    const std::string log = daemon_->Log();
    EXPECT_NE(log.find("asked for " + run_ + "/" + cases[0].name + ": refused, "),
              std::string::npos)
        << log;
    size_t refusals = 0;
    for (size_t at = log.find(": refused, "); at != std::string::npos;
         at = log.find(": refused, ", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << log;
    for (const char* name : {"hastor.sock", "tupal-bar-usblist.txt", "65534", "65533"}) {
        EXPECT_NE(Stat(base + name).st_uid, kVictim) << name;
    }
    EXPECT_EQ(Stat(s).st_uid, kVictim);
}

// The accept loop's side of root's turns, kept on a thread of the test: the
// channels it opens are the test's, asked through NameTurn as a request's
// child asks.
class TurnLoop {
public:
    TurnLoop() : thread_([this] { Run(); }) {}
    ~TurnLoop() {
        stop_ = true;
        thread_.join();
    }
    int Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return keeper_.Open();
    }
    bool Held(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return keeper_.Held(name);
    }
    size_t Waiting(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return keeper_.Waiting(name);
    }

private:
    void Run() {
        std::vector<pollfd> fds;
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fds.clear();
                keeper_.Watch(&fds);
            }
            if (poll(fds.data(), fds.size(), 5) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                keeper_.Serve(fds.data(), fds.size());
            }
        }
    }

    std::mutex mutex_;
    wardeck::NameTurnKeeper keeper_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A child of the test that asks loop for the turns of names on a thread of
// its own, and holds what it had until it is ended.
class TurnAsker {
public:
    TurnAsker(TurnLoop& loop, const std::vector<std::string>& names) {
        const int channel = loop.Open();
        // A second descriptor of the channel keeps it open once the child's
        // own is closed, until End shuts it, as a child's end would.
        hold_ = fcntl(channel, F_DUPFD_CLOEXEC, 0);
        thread_ = std::thread([this, channel, names] {
            wardeck::NameTurn turn(channel);
            had_ = turn.Take(names, 120000);
        });
    }
    ~TurnAsker() { End(); }
    // Whether it had its turns.
    bool Had() const { return had_; }
    // Gives its turns up, or its places in their queues.
    void End() {
        if (hold_ >= 0) {
            shutdown(hold_, SHUT_RDWR);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (hold_ >= 0) {
            close(hold_);
            hold_ = -1;
        }
    }

private:
    int hold_ = -1;
    std::atomic<bool> had_{false};
    std::thread thread_;
};

const std::vector<std::string> kHastor =
    morvane::shared::TurnNames(morvane::shared::Folder::kRun, morvane::shared::kHastorSocket.name);

// Root's turn at a shared name is had in the order it was asked for: a
// child that asked later waits behind every one that asked before it,
// whatever it asks meanwhile. A child that stops waiting loses its place
// and is never given the turn; a holder that ends without a word gives it
// up all the same. The turn of another name is had at once meanwhile.
TEST(NameTurn, IsHadInTheOrderItWasAskedForAndGivenUpAtEveryEnd) {
    TurnLoop loop;
    const std::string& name = kHastor[0];
    wardeck::NameTurn first(loop.Open());
    ASSERT_TRUE(first.Take(kHastor, 30000));
    ASSERT_TRUE(loop.Held(name));

    // Three more ask, one after another; the second of them gives up.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> askers;
    for (int n = 1; n <= 3; ++n) {
        const int channel = loop.Open();
        const size_t before = loop.Waiting(name);
        askers.emplace_back([&, n, channel] {
            wardeck::NameTurn turn(channel);
            if (turn.Take(kHastor, n == 2 ? 300 : 60000)) {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(n);
            }
        });
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return loop.Waiting(name) == before + 1; }, 30000));
    }
    // Another name's turn does not wait on this one's.
    const std::vector<std::string> fennig = morvane::shared::TurnNames(
        morvane::shared::Folder::kRun, morvane::shared::kFennigSocket.name);
    {
        wardeck::NameTurn other(loop.Open());
        EXPECT_TRUE(other.Take(fennig, 30000));
        EXPECT_TRUE(loop.Held(name));
    }
    // The one that gave up is gone from the queue before the turn moves.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return loop.Waiting(name) == 2; }, 30000));
    first.Release();
    for (std::thread& asker : askers) {
        asker.join();
    }
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !loop.Held(name); }, 30000));

    // A child that holds the turn and ends without giving it up.
    const int channel = loop.Open();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        wardeck::NameTurn turn(channel);
        _exit(turn.Take(kHastor, 30000) ? 0 : 1);
    }
    close(channel);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    wardeck::NameTurn next(loop.Open());
    EXPECT_TRUE(next.Take(kHastor, 30000));
}

// A request for a file of a user's session takes the file's turn, then
// hastor.sock's, whose server decides whether the file stays: it waits for
// hastor.sock holding the file, while a request for another file goes on
// and one for hastor.sock alone waits behind it only there. However such
// requests meet, none waits on another that waits on it: each is had in
// turn, and one that gives up while it waits passes on what it held.
TEST(NameTurn, AFileOfASessionTakesItsTurnThenHastorsAndNoTwoWaitOnEachOther) {
    TurnLoop loop;
    const std::vector<std::string> bar =
        morvane::shared::TurnNames(Folder::kRun, "tupal-bar-usblist.txt");
    const std::vector<std::string> flag = morvane::shared::TurnNames(
        morvane::shared::kRecoverFlag.folder, morvane::shared::kRecoverFlag.With(42));
    ASSERT_EQ(bar.size(), 2u);
    ASSERT_EQ(bar[1], kHastor[0]);
    ASSERT_EQ(flag.size(), 2u);
    ASSERT_EQ(flag[1], kHastor[0]);

    wardeck::NameTurn hastor(loop.Open());
    ASSERT_TRUE(hastor.Take(kHastor, 30000));
    // The first file's request holds its file and waits for hastor.sock; a
    // second request for that file waits for the file.
    TurnAsker first(loop, bar);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return loop.Waiting(kHastor[0]) == 1; }, 30000));
    EXPECT_TRUE(loop.Held(bar[0]));
    TurnAsker second(loop, bar);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return loop.Waiting(bar[0]) == 1; }, 30000));
    // A request for another file waits at hastor.sock behind the first.
    TurnAsker third(loop, flag);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return loop.Waiting(kHastor[0]) == 2; }, 30000));
    EXPECT_TRUE(loop.Held(flag[0]));
    // The first gives up while it waits: its file goes to the second, which
    // waits for hastor.sock behind the third.
    first.End();
    EXPECT_FALSE(first.Had());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return loop.Waiting(bar[0]) == 0 && loop.Waiting(kHastor[0]) == 2; }, 30000));
    // hastor.sock's holder ends: the third, then the second, in turn.
    hastor.Release();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return third.Had(); }, 30000));
    EXPECT_FALSE(second.Had());
    third.End();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return second.Had(); }, 30000));
    second.End();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return !loop.Held(kHastor[0]) && !loop.Held(bar[0]) && !loop.Held(flag[0]); },
        30000));
}

// Root's turn at the shared names, asked of wardeck's handler itself, without
// the daemon: what a request's child does before and after its reply.
class HostileNamePlacerTurn : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act for another user";
        }
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        ASSERT_TRUE(torvin::EnsureRunDir());
        run_ = torvin::paths::RunDir();
    }

    // 65534's place_name for its own folder in the run folder, from a new
    // folder of its own, over the folder of files entries it left there.
    std::string FolderRequest(int files, int waitMs) {
        const std::string folder = run_ + "/" + std::to_string(testsupport::kOtherUser);
        const std::string from = torvin::AsideName(std::to_string(testsupport::kOtherUser));
        const std::string fromPath = run_ + "/" + from;
        EXPECT_EQ(
            testsupport::RunAsUser(
                testsupport::kOtherUser,
                [&] {
                    if (mkdir(folder.c_str(), 0700) != 0 || mkdir(fromPath.c_str(), 0700) != 0) {
                        return 1;
                    }
                    for (int i = 0; i < files; ++i) {
                        const std::string file = folder + "/f" + std::to_string(i);
                        close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
                    }
                    return 0;
                }),
            0);
        return R"({"jsonrpc":"2.0","id":1,"method":"place_name","params":{"folder":"run","from":")" +
               from + R"(","name":")" + std::to_string(testsupport::kOtherUser) +
               R"(","wait_ms":)" + std::to_string(waitMs) + "}}";
    }

    // Runs the handler for 65534, asking loop_ for the turn; the reply's text.
    std::string Handle(const std::string& text, wardeck::AfterReply* after) {
        _MvJsonParamsObj request;
        EXPECT_TRUE(ParseJsonRpcRequest(text, request));
        torvin::PeerCredentials caller;
        caller.uid = testsupport::kOtherUser;
        caller.gid = testsupport::kOtherUser;
        caller.pid = getpid();
        garvo::RpcAnswer answer(request.id);
        wardeck::NameTurn turn(loop_.Open());
        wardeck::HandlePlaceName(request, caller, answer, after, &turn);
        return answer.Text();
    }

    // The names of root's cells in the run folder.
    std::vector<std::string> Cells() {
        std::vector<std::string> cells;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(run_.c_str()), closedir);
        while (dirent* entry = dir ? readdir(dir.get()) : nullptr) {
            bool earlier = false;
            if (morvane::shared::IsCellName(entry->d_name, &earlier) && !earlier) {
                cells.emplace_back(entry->d_name);
            }
        }
        return cells;
    }

    testsupport::TempRoot root_;
    std::string run_;
    TurnLoop loop_;
};

// The turn covers root's renames, never the removal of what came off the
// name: that is left for after the reply, and once the handler is done, the
// turn is free while what came off still waits in root's cell.
TEST_F(HostileNamePlacerTurn, WhatCameOffIsRemovedAfterTheReplyOutOfTheTurn) {
    wardeck::AfterReply after;
    const std::string reply = Handle(FolderRequest(300, 10000), &after);
    EXPECT_NE(reply.find(R"("placed":")"), std::string::npos) << reply;
    const std::string name =
        morvane::shared::TurnNames(Folder::kRun, std::to_string(testsupport::kOtherUser))[0];
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !loop_.Held(name); }, 30000));
    const std::vector<std::string> cells = Cells();
    ASSERT_EQ(cells.size(), 1u);
    std::unique_ptr<DIR, int (*)(DIR*)> held(
        opendir((run_ + "/" + cells[0] + "/" + morvane::shared::AsideCell::kHeld).c_str()),
        closedir);
    ASSERT_TRUE(held);
    ASSERT_EQ(after.size(), 1u);
    for (const auto& step : after) {
        step();
    }
    EXPECT_TRUE(Cells().empty());
    struct stat st;
    ASSERT_EQ(lstat((run_ + "/" + std::to_string(testsupport::kOtherUser)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testsupport::kOtherUser);
}

// A request that cannot have its turn (another holds it) waits for it as
// long as its turn's wait, half its asker's, and is then refused within its
// asker's wait, saying so with a code worth asking again for; nothing is
// touched.
TEST_F(HostileNamePlacerTurn, ARequestThatCannotHaveTheTurnIsRefusedInTime) {
    wardeck::NameTurn other(loop_.Open());
    ASSERT_TRUE(other.Take(
        morvane::shared::TurnNames(Folder::kRun, std::to_string(testsupport::kOtherUser)), 30000));
    constexpr int kAskerWaitMs = 4000;
    wardeck::AfterReply after;
    const std::string request = FolderRequest(3, kAskerWaitMs);
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply = Handle(request, &after);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - asked)
                          .count();
    EXPECT_NE(reply.find(R"("error":{"code":2,)"), std::string::npos) << reply;
    EXPECT_NE(reply.find("busy"), std::string::npos) << reply;
    EXPECT_GE(took, kAskerWaitMs / 2);
    EXPECT_LT(took, kAskerWaitMs);
    // Root's cell, made before the turn was asked for, held only its
    // placeholder; the entry went back to its name.
    for (const auto& step : after) {
        step();
    }
    EXPECT_TRUE(Cells().empty());
    struct stat st;
    ASSERT_EQ(lstat((run_ + "/" + std::to_string(testsupport::kOtherUser) + "/f2").c_str(), &st),
              0);
}

// Requests for different names never wait on each other: while another
// request holds the turns of every other name a user may ask for, 65534's
// request for its own folder is placed at once.
TEST_F(HostileNamePlacerTurn, ARequestIsServedWhileOthersHoldTheTurnsOfOtherNames) {
    std::vector<std::unique_ptr<wardeck::NameTurn>> others;
    for (const morvane::shared::Name* entry : morvane::shared::kAll) {
        if (entry->folder != Folder::kRun || entry->holder == Holder::kUserFolder) {
            continue;
        }
        others.push_back(std::make_unique<wardeck::NameTurn>(loop_.Open()));
        const std::string name = morvane::shared::TurnNames(Folder::kRun, entry->With(1))[0];
        ASSERT_TRUE(others.back()->Take({name}, 30000)) << name;
    }
    ASSERT_TRUE(loop_.Held(kHastor[0]));
    wardeck::AfterReply after;
    const std::string reply = Handle(FolderRequest(3, 60000), &after);
    EXPECT_NE(reply.find(R"("placed":")"), std::string::npos) << reply;
    for (const auto& step : after) {
        step();
    }
    EXPECT_TRUE(Cells().empty());
}

// 65533's listener at a session's name that a dead socket of 65534's
// holds, which asks a wardeck of the test's own that never answers.
class HostileSilentWardeck : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to plant as another user";
        }
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        ASSERT_TRUE(torvin::EnsureRunDir());
        wardeck_ = torvin::paths::Shared(morvane::shared::kWardeckSocket);
        socket_ = torvin::paths::Run("hastor.sock");
        stale_ = std::make_unique<Plant>(testsupport::kOtherUser, socket_, PlantForm::kDeadSocket);
        ASSERT_TRUE(stale_->ok());
    }

    // Starts the listener: 0 when it ends refused because wardeck did not
    // answer, within withinMs; 2 when that took longer; 1 otherwise.
    int RefusedStart(long withinMs) {
        const char* at = socket_.c_str();
        return testsupport::RunAsUser(kVictim, [at, withinMs] {
            const auto began = std::chrono::steady_clock::now();
            torvin::LocalListener listener;
            const bool refused = !listener.Listen(at);
            const long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - began)
                                  .count();
            if (!refused || listener.failure().find("did not answer") == std::string::npos) {
                return 1;
            }
            return took < withinMs ? 0 : 2;
        });
    }

    testsupport::TempRoot root_;
    std::string wardeck_;
    std::string socket_;
    std::unique_ptr<Plant> stale_;
};

// A listener whose name another user's leftover holds asks root's wardeck to
// clear it. When wardeck takes the request but never answers, the start
// keeps to its own time as a whole: each request carries what is left of it
// (wardeck waits for its turn for less than that), and the requests come
// after growing pauses, not in a tight loop.
TEST_F(HostileSilentWardeck, AStartAsksAgainAfterPausesWithinItsOwnTime) {
    testsupport::RecordingListener silent(wardeck_);
    ASSERT_TRUE(silent.ok());
    ASSERT_EQ(chmod(wardeck_.c_str(), 0666), 0);
    EXPECT_EQ(RefusedStart(60000), 0);
    const std::vector<std::string> requests = silent.Messages();
    ASSERT_GE(requests.size(), 2u);
    // At a pause of 50 ms doubled up to a second, ten seconds hold some
    // fifteen requests; a tight loop would send thousands.
    EXPECT_LE(requests.size(), 40u);
    long last = 10001;
    for (const std::string& request : requests) {
        const size_t wait = request.find(R"("wait_ms":)");
        ASSERT_NE(wait, std::string::npos) << request;
        const long ms = std::stol(request.substr(wait + 10));
        EXPECT_LT(ms, last) << request;
        last = ms;
    }
}

// A wardeck that is slow to take each connection and never answers: it
// listens with room for one connection in its queue, which one of its own
// fills, and takes one connection from the queue a little less than every
// two seconds, keeping it open unanswered.
class SlowSilentWardeck {
public:
    explicit SlowSilentWardeck(const std::string& path) {
        fd_ = testsupport::BindUnixSocket(path, true, 0);
        filler_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ok_ = fd_ >= 0 && filler_ >= 0 && chmod(path.c_str(), 0666) == 0 &&
              connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              pipe2(stop_, O_CLOEXEC) == 0;
        if (ok_) {
            thread_ = std::thread([this] {
                pollfd stop{stop_[0], POLLIN, 0};
                while (poll(&stop, 1, 1900) == 0) {
                    const int taken = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (taken >= 0) {
                        taken_.push_back(taken);
                    }
                }
            });
        }
    }
    ~SlowSilentWardeck() {
        if (thread_.joinable()) {
            close(stop_[1]);
            thread_.join();
            close(stop_[0]);
        }
        for (int fd : taken_) {
            close(fd);
        }
        for (int fd : {fd_, filler_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    int fd_ = -1;
    int filler_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> taken_;
    std::thread thread_;
};

// A start whose request waits first for a slow wardeck to take its
// connection, then for an answer that never comes, keeps to its ten seconds
// as a whole: the wait for the connection counts against the time left to
// answer, not beside it.
TEST_F(HostileSilentWardeck, AStartThatWaitsOnASlowWardeckEndsWithinItsTenSeconds) {
    SlowSilentWardeck slow(wardeck_);
    ASSERT_TRUE(slow.ok());
    // The start's own ten seconds, and less than one more for the machine.
    EXPECT_EQ(RefusedStart(11000), 0);
}

// A cell of root's that an earlier wardeck left in the shared run folder,
// holding what another user left at a name, is gone once wardeck has
// started; one that root's act uses at that moment stays.
TEST(HostileWardeckSweep, ACellLeftBeforeTheStartIsSweptAndOneInUseStays) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run wardeck as installed";
    }
    testsupport::TempRoot root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_TRUE(torvin::EnsureRunDir());
    const std::string run = torvin::paths::RunDir();
    const std::string left = run + "/" + morvane::shared::CellName("hastor.sock");
    ASSERT_EQ(mkdir(left.c_str(), 0700), 0);
    const std::string held = left + "/" + morvane::shared::AsideCell::kHeld;
    // What 65534 left at the name, 30 folders deep.
    ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
    ASSERT_EQ(chown(held.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    std::string deep = held;
    for (int level = 0; level < 30; ++level) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        ASSERT_EQ(chown(deep.c_str(), testsupport::kOtherUser, testsupport::kOtherUser), 0);
    }
    const int runFd = open(run.c_str(), O_RDONLY | O_DIRECTORY);
    morvane::shared::AsideCell inUse(runFd, "fennig.sock");
    ASSERT_EQ(inUse.error(), 0);
    testsupport::WardeckDaemon daemon(root);
    ASSERT_TRUE(daemon.ok());
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            struct stat st;
            return lstat(left.c_str(), &st) != 0;
        },
        60000));
    struct stat st;
    EXPECT_EQ(lstat((run + "/" + inUse.name()).c_str(), &st), 0);
    close(runFd);
}

}  // namespace
