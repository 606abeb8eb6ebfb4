// Every name of the shared folders (Morvane/SharedNames.h), planted first by
// another user (65534) in every form a name can take, before its owner's
// step there: a user's (65533) or root's, through the code the programs use
// at that name, with root's wardeck running as installed. The owner's step
// works, or, for a session's fixed socket that another user's server really
// listens on, ends at once naming that user; nothing blocks; no link is
// followed; nothing of the owner's lands where the planter can read it. A
// name of the list without its row here fails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Morvane/SharedNames.h"
#include "Plant.h"
#include "TestSupport.h"
#include "Torvin/AtomicFile.h"
#include "Torvin/FileLock.h"
#include "Torvin/LocalSocket.h"
#include "Torvin/LogStart.h"
#include "Torvin/Paths.h"
#include "Torvin/SharedName.h"
#include "UpdateInstaller.h"
#include "WardeckDaemon.h"
#include "garvo/MvJsonRpc.h"

namespace {

namespace shared = morvane::shared;
using testsupport::Plant;
using testsupport::PlantForm;

constexpr uid_t kOwner = testsupport::kOtherUser - 1;
constexpr uid_t kPlanter = testsupport::kOtherUser;
// What the owner writes where it must stay its own.
constexpr char kOwnersText[] = "the owner's own text";
// What a planted link points at: the planter's file, which the planter reads.
constexpr char kBaitText[] = "the planter's bait";

// The owner's step at the name's path: "" when it did what the suite does
// there, else why not (the text a start would show).
using Step = std::function<std::string(uid_t owner, const std::string& path)>;

struct Row {
    const shared::Name* name;
    unsigned long long number;
    uid_t owner;
    Step step;
};

// Runs fn as uid in a forked child and hands back the text it returns.
std::string AsUser(uid_t uid, const std::function<std::string()>& fn) {
    int pipes[2];
    if (pipe(pipes) != 0) {
        return "no pipe";
    }
    const int status = testsupport::RunAsUser(uid, [&] {
        const std::string why = fn();
        const ssize_t wrote = write(pipes[1], why.data(), why.size());
        return wrote == static_cast<ssize_t>(why.size()) ? 0 : 1;
    });
    close(pipes[1]);
    std::string why = testsupport::ReadUntilClosed(pipes[0]);
    if (why == "<closed>") {
        why.clear();
    }
    return status == 0 ? why
                       : "the step as uid " + std::to_string(uid) + " ended with " +
                             std::to_string(status) + ": " + why;
}

std::string Listens(uid_t owner, const std::string& path) {
    return AsUser(owner, [&] {
        torvin::LocalListener listener;
        return listener.Listen(path) ? std::string() : listener.failure();
    });
}

// The single-instance lock in the owner's folder of the run folder.
std::string Locks(uid_t owner, const std::string&) {
    return AsUser(owner, [] {
        torvin::FileLock lock(torvin::paths::UserRun("quorin_running.lock"), false);
        return lock.IsLocked() ? std::string() : lock.failure();
    });
}

// A log line of the owner's in its folder of the log folder.
std::string Logs(uid_t owner, const std::string&) {
    return AsUser(owner, [] {
        const int fd = torvin::OpenLogFile(torvin::paths::UserLog("hastor.log"));
        if (fd < 0) {
            return std::string("log not opened: ") + strerror(errno);
        }
        const bool wrote = write(fd, kOwnersText, strlen(kOwnersText)) > 0;
        close(fd);
        return wrote ? std::string() : std::string("log not written");
    });
}

std::string Writes(uid_t owner, const std::string& path) {
    return AsUser(owner, [&] {
        return torvin::WriteFileAtomic(path, kOwnersText, 0644) ? std::string()
                                                                : "not written: " + path;
    });
}

// A mark of the session that another user left is never read, nor waited on.
std::string ReadsNoMark(uid_t owner, const std::string& path) {
    return AsUser(owner, [&] {
        std::string content;
        return torvin::ReadSessionMark(path, 4, &content) ? "trusted another user's " + path
                                                          : std::string();
    });
}

// A request with a secret to a server outside the suite: sent only to a
// server of the owner's own or root's, so never to anything planted.
std::string SendsNothing(uid_t owner, const std::string& path) {
    return AsUser(owner, [&] {
        torvin::LocalTimeouts timeouts;
        timeouts.connectMs = 2000;
        const std::string secret = R"({"method":"secret","params":{"twfid":"5eed"}})";
        return torvin::SendLocalRequest(path, secret, timeouts, nullptr) ==
                       torvin::LocalRequestStatus::kNotConnected
                   ? std::string()
                   : "sent to " + path;
    });
}

// Root's daemons at their own names, started after the plant: wardeck
// (through the fixture, which starts it for every other row too) and pellowd.
// A socket of root's at the name is not yet wardeck's: it must answer there.
std::string WardeckServes(uid_t, const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) {
        return path + " is no socket of root's";
    }
    torvin::LocalTimeouts timeouts;
    timeouts.connectMs = 20000;
    std::string reply;
    const torvin::LocalRequestStatus sent =
        torvin::SendLocalRequest(path, JsonRpcRequestText("hwfeature", 7), timeouts, &reply);
    return sent == torvin::LocalRequestStatus::kOk &&
                   reply.find(R"("id":7,"result":{"sn":")") != std::string::npos
               ? ""
               : "wardeck does not answer on " + path + ": " + reply;
}

std::string PellowdServes(uid_t, const std::string& path) {
    testsupport::ChildProcess pellowd;
    if (!pellowd.Start({PELLOWD_FAKE_BINARY})) {
        return "pellowd not started";
    }
    if (!testsupport::WaitForUnixServer(path, 60000)) {
        return "pellowd does not serve " + path;
    }
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 ? "" : path + " is not root's";
}

std::string MakesTheFlag(uid_t, const std::string& path) {
    struct stat st;
    return wardeck::MakeInstallFlag() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                   st.st_uid == 0
               ? ""
               : "no flag of root's at " + path;
}

const Row kRows[] = {
    {&shared::kUserRunFolder, kOwner, kOwner, Locks},
    {&shared::kUserRunFolder, 0, 0, Locks},
    {&shared::kUserLogFolder, kOwner, kOwner, Logs},
    {&shared::kUserLogFolder, 0, 0, Logs},
    {&shared::kHastorSocket, 0, kOwner, Listens},
    {&shared::kOstrelSocket, 0, kOwner, Listens},
    {&shared::kQuorinSocket, 0, kOwner, Listens},
    {&shared::kFennigSocket, 0, kOwner, Listens},
    {&shared::kKimbalSocket, 0, kOwner, Listens},
    {&shared::kPelgrimSocket, 0, kOwner, Listens},
    {&shared::kLomacySocket, 3, kOwner, Listens},
    {&shared::kWardeckSocket, 0, 0, WardeckServes},
    {&shared::kPellowdSocket, 0, 0, PellowdServes},
    {&shared::kCorvelSocket, 3, kOwner, SendsNothing},
    {&shared::kBarUsbList, 0, kOwner, Writes},
    {&shared::kBarNetworkStatus, 0, kOwner, Writes},
    {&shared::kBarSnapshotList, 0, kOwner, Writes},
    {&shared::kRecoverFlag, 42, kOwner, Writes},
    {&shared::kScreenLocked, 0, kOwner, ReadsNoMark},
    {&shared::kIpConflict, 0, kOwner, ReadsNoMark},
    {&shared::kUpdatingFlag, 0, kOwner, ReadsNoMark},
    {&shared::kNewVersionFlag, 0, 0, MakesTheFlag},
};

class HostileSharedNames : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to plant as another user";
        }
        // The shared folders as installed: every user may write, sticky.
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        for (shared::Folder folder :
             {shared::Folder::kTmp, shared::Folder::kRun, shared::Folder::kLog}) {
            const std::string dir = torvin::paths::SharedDir(folder);
            ASSERT_TRUE(torvin::MakeFolders(dir, 0755));
            ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        }
        // corvel's folder of its control sockets, as corvel leaves it.
        const std::string spicec = torvin::paths::Run("spicec");
        ASSERT_EQ(mkdir(spicec.c_str(), 01777), 0);
        ASSERT_EQ(chmod(spicec.c_str(), 01777), 0);
        // The planter's own folder, with the file its links point at.
        const std::string planters = root_.MakeDir("/planter");
        ASSERT_EQ(chown(planters.c_str(), kPlanter, kPlanter), 0);
        bait_ = root_.WriteFile("/planter/bait", kBaitText, 0644);
        ASSERT_EQ(chown(bait_.c_str(), kPlanter, kPlanter), 0);
    }

    // Whatever stands at path goes, for the next form.
    static void Clear(const std::string& path) {
        testsupport::ChildProcess rm;
        ASSERT_TRUE(rm.Start({"/bin/rm", "-rf", "--", path}));
        ASSERT_EQ(rm.WaitExit(60000), 0);
    }

    // The files under folder that hold the owner's text where the planter
    // may read them: below a folder of the planter's, or open to others
    // along a path others may search. A user's file of the session is read
    // by the session's other programs, and open to all by what it is.
    static void FindExposed(const std::string& folder, const Row& row, bool planters,
                            bool searchable, std::vector<std::string>* found) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
        while (dir != nullptr) {
            dirent* entry = readdir(dir.get());
            if (entry == nullptr) {
                break;
            }
            const std::string name = entry->d_name;
            const std::string path = folder + "/" + name;
            struct stat st;
            if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0) {
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                FindExposed(path, row, planters || st.st_uid == kPlanter,
                            searchable && (st.st_mode & 0001) != 0, found);
            } else if (S_ISREG(st.st_mode) && st.st_uid == row.owner &&
                       testsupport::ReadFile(path).find(kOwnersText) != std::string::npos &&
                       (planters || (searchable && (st.st_mode & 0004) != 0 &&
                                     row.name->holder != shared::Holder::kUserFile))) {
                found->push_back(path);
            }
        }
    }

    testsupport::TempRoot root_;
    std::string bait_;
};

TEST_P(HostileSharedNames, EachFormPlantedFirstLeavesTheOwnerItsStep) {
    const Row& row = GetParam();
    const std::string path = torvin::paths::Shared(*row.name, row.number);
    const PlantForm forms[] = {PlantForm::kFolder, PlantForm::kFile,       PlantForm::kLink,
                               PlantForm::kFifo,   PlantForm::kDeadSocket, PlantForm::kLiveSocket};
    for (PlantForm form : forms) {
        SCOPED_TRACE(path + " planted as a " + testsupport::PlantFormName(form));
        {
            Plant plant(kPlanter, path, form, bait_);
            ASSERT_TRUE(plant.ok());
            testsupport::WardeckDaemon wardeck(root_);
            ASSERT_TRUE(wardeck.ok()) << wardeck.Log();
            const std::string why = row.step(row.owner, path);
            // Only a session's fixed socket stays with a server that listens.
            if (form == PlantForm::kLiveSocket &&
                row.name->holder == shared::Holder::kSessionSocket) {
                EXPECT_EQ(why, path + " is held by uid 65534 (nobody)");
            } else {
                EXPECT_EQ(why, "") << wardeck.Log();
            }
            EXPECT_EQ(testsupport::ReadFile(bait_), kBaitText) << "written through the link";
            std::vector<std::string> exposed;
            FindExposed(root_.path(), row, false, true, &exposed);
            for (const std::string& file : exposed) {
                ADD_FAILURE() << "the owner's " << file << " lies where the planter reads it";
            }
        }
        Clear(path);
        Clear(torvin::paths::UserRunDir(row.owner));
        Clear(torvin::paths::UserLogDir(row.owner));
    }
}

// How a row reads in a failure and in ctest's list.
void PrintTo(const Row& row, std::ostream* out) {
    *out << shared::FolderWord(row.name->folder) << "/" << row.name->With(row.number) << " as "
         << (row.owner == 0 ? "root" : "user");
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = std::string(shared::FolderWord(info.param.name->folder)) + "_" +
                       info.param.name->With(info.param.number) + "_as_" +
                       (info.param.owner == 0 ? "root" : "user");
    for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryName, HostileSharedNames, ::testing::ValuesIn(kRows), RowName);

// A name added to the list without its row here fails.
TEST(HostileSharedNamesList, EveryNameOfTheListHasItsRow) {
    for (const shared::Name* name : shared::kAll) {
        bool found = false;
        for (const Row& row : kRows) {
            found = found || row.name == name;
        }
        EXPECT_TRUE(found) << name->With(0) << " has no row of plants";
    }
}

}  // namespace
