#include "Morvane/SharedNamePlace.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Morvane/AsideNames.h"
#include "Morvane/FolderEntry.h"
#include "Morvane/SocketTable.h"

namespace morvane {
namespace shared {
namespace {

std::atomic<HoldRetryHook> g_holdRetryHook{nullptr};
std::atomic<SocketJudgeHook> g_judgeHook{nullptr};

long MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}
std::atomic<HoldClock> g_holdClock{MonotonicNs};

// When root judges a socket: before its turn, where it may take its time;
// in its turn, which others may wait for; or not at all.
enum class Judge { kNot, kOutOfTurn, kInTurn };

// Whether a server holds the socket file open as file (its stat st), as far
// as the kernel's table tells it by the file itself, which costs the same
// however many sockets the machine holds. Where that cannot answer: in
// root's turn nothing more is asked, and only a socket of our own user is
// connected to (another user's counts as unknown, so it stays); out of the
// turn, *rows says what the table is to be read for (AfterTable) and *read
// is set. A user who may not write to another user's socket asks the table
// only whether it listens: that is what keeps a name from a user's start,
// and the read is spared every socket that merely waits (root decides the
// rest).
SocketProbe AskByFile(int file, const struct stat& st, Judge judge, bool* read, TableRows* rows) {
    *read = false;
    const SocketJudgeHook hook = g_judgeHook.load();
    if (hook != nullptr) {
        hook(st.st_ino);
    }
    const int bound = SocketBoundTo(file);
    if (bound >= 0) {
        return bound == 1 ? SocketProbe::kListening : SocketProbe::kNobody;
    }
    const bool ours = st.st_uid == geteuid();
    if (judge == Judge::kInTurn) {
        return ours ? ConnectThrough(file) : SocketProbe::kUnknown;
    }
    *read = true;
    *rows = !ours && geteuid() != 0 ? TableRows::kListening : TableRows::kBound;
    return SocketProbe::kUnknown;
}

// The verdict on a socket once the table was read for it (behind, as
// SocketBehind answers): where the table holds none, a connection through
// our descriptor tells, but another user's socket is connected to only
// where the table could be read, and never for a user's look at whether it
// listens.
SocketProbe AfterTable(int file, const struct stat& st, TableRows rows, int behind) {
    if (behind == 1) {
        return SocketProbe::kListening;
    }
    if (rows == TableRows::kListening || (behind < 0 && st.st_uid != geteuid())) {
        return SocketProbe::kUnknown;
    }
    return ConnectThrough(file);
}

// Whether two standings are of one entry. Sound only while the entry of
// judged is held open: else a file made since could have its inode number.
bool SameEntry(const Standing& now, const Standing& judged) {
    return now.present && judged.present && now.dev == judged.dev && now.ino == judged.ino &&
           now.uid == judged.uid && now.type == judged.type;
}

void SetVerdict(Standing* standing, SocketProbe probe) {
    standing->listening = probe == SocketProbe::kListening;
    standing->unprobed = probe == SocketProbe::kUnknown;
}

// What stands at each name i of folderFd[i] (an entry of judged[i], when
// given, keeps that verdict, as in LookAtEntry), the sockets judged as judge
// says (else left unjudged: neither listening nor unprobed), and whatever of
// them needs the table read whole judged by one read. held[i], when held is
// given, takes the entry's descriptor (-1: nothing stood there), for the
// caller to close once it no longer needs to tell the entry from one made
// since.
std::vector<Standing> LookAtEntries(const std::vector<int>& folderFd,
                                    const std::vector<const char*>& name,
                                    const std::vector<const Standing*>& judged, Judge judge,
                                    std::vector<int>* held = nullptr) {
    const size_t count = name.size();
    std::vector<Standing> standing(count);
    std::vector<int> file(count, -1);
    std::vector<struct stat> st(count);
    std::vector<TableAsk> asks;
    std::vector<size_t> asked;
    for (size_t i = 0; i < count; ++i) {
        file[i] = openat(folderFd[i], name[i], O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (file[i] < 0 || fstat(file[i], &st[i]) != 0) {
            continue;
        }
        standing[i].present = true;
        standing[i].uid = st[i].st_uid;
        standing[i].type = st[i].st_mode & S_IFMT;
        standing[i].dev = st[i].st_dev;
        standing[i].ino = st[i].st_ino;
        if (judged[i] != nullptr && SameEntry(standing[i], *judged[i])) {
            standing[i].listening = judged[i]->listening;
            standing[i].unprobed = judged[i]->unprobed;
        } else if (judge != Judge::kNot && S_ISSOCK(st[i].st_mode)) {
            bool read = false;
            TableAsk ask;
            SetVerdict(&standing[i], AskByFile(file[i], st[i], judge, &read, &ask.rows));
            if (read) {
                ask.inode = st[i].st_ino;
                asks.push_back(ask);
                asked.push_back(i);
            }
        }
    }
    SocketsBehind(asks.data(), asks.size());
    for (size_t k = 0; k < asks.size(); ++k) {
        const size_t i = asked[k];
        SetVerdict(&standing[i], AfterTable(file[i], st[i], asks[k].rows, asks[k].result));
    }
    for (size_t i = 0; i < count; ++i) {
        if (held != nullptr) {
            (*held)[i] = standing[i].present ? file[i] : -1;
        }
        if (file[i] >= 0 && (held == nullptr || !standing[i].present)) {
            close(file[i]);
        }
    }
    return standing;
}

// What stands at name, its socket judged as judge says. An entry that is
// the one judged before (held open by the caller) keeps that verdict: a
// socket file that no socket was bound to stays so, since a bind makes a
// new file. *held, when given, takes the entry's descriptor (-1: nothing
// stood there), as in LookAtEntries.
Standing LookAtEntry(int folderFd, const char* name, const Standing* judged, Judge judge,
                     int* held = nullptr) {
    std::vector<int> heldFd(1, -1);
    const Standing standing =
        LookAtEntries({folderFd}, {name}, {judged}, judge, held != nullptr ? &heldFd : nullptr)[0];
    if (held != nullptr) {
        *held = heldFd[0];
    }
    return standing;
}

// Judges the socket of standing through the descriptor file held of it.
void JudgeHeld(int file, Standing* standing, Judge judge) {
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return;
    }
    bool read = false;
    TableRows rows = TableRows::kBound;
    SetVerdict(standing, AskByFile(file, st, judge, &read, &rows));
    if (read) {
        SetVerdict(standing, AfterTable(file, st, rows, SocketBehind(st.st_ino, rows)));
    }
}

// Whether hastor, what stands at a session's hastor.sock, can tell whether
// the session of uid is live: a socket of uid's. Anything else leaves every
// file of uid's to be put aside, whatever a server does with it.
bool SessionDecides(const Standing& hastor, uid_t uid) {
    return hastor.present && hastor.type == S_IFSOCK && hastor.uid == uid;
}

// A descriptor held open until its owner ends, so that the inode number of
// the entry it names is nobody else's meanwhile.
class HeldFd {
public:
    HeldFd() = default;
    ~HeldFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    HeldFd(const HeldFd&) = delete;
    HeldFd& operator=(const HeldFd&) = delete;
    // Where a call that opens it puts the descriptor.
    int* slot() { return &fd_; }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// The state of one request to place an entry, through its steps.
class Placer {
public:
    Placer(Folder folder, int folderFd, const std::string& name, uid_t forUid, int runFd)
        : folder_(folder), folderFd_(folderFd), name_(name), forUid_(forUid), runFd_(runFd) {
        const Name* entry = Find(folder, name);
        wanted_ = entry == nullptr ? 0 : EntryType(entry->holder);
        userFile_ = entry != nullptr && entry->holder == Holder::kUserFile;
    }
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    // Step 1: the asker's entry, judged on a descriptor: forUid's, of the
    // kind the name takes, with one name only.
    bool JudgeEntry(const std::string& from) {
        from_ = from;
        const int fromFd = openat(folderFd_, from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const bool judged = fromFd >= 0 && fstat(fromFd, &mine_) == 0;
        if (fromFd >= 0) {
            close(fromFd);
        }
        return judged && Fits(mine_);
    }

    // Step 2: what stands at the name, judged before root's turn, and held
    // open until it is judged again in the turn.
    void Look() {
        seen_ = LookAtEntry(folderFd_, name_.c_str(), nullptr, Judge::kOutOfTurn, seenFd_.slot());
        if (NeedsSession(seen_)) {
            session_ =
                LookAtEntry(runFd_, kHastorSocket.name, nullptr, Judge::kNot, sessionFd_.slot());
            if (SessionDecides(session_, seen_.uid)) {
                JudgeHeld(sessionFd_.get(), &session_, Judge::kOutOfTurn);
                sessionJudged_ = true;
            }
        }
    }
    bool SeenStays() const { return Stays(seen_, session_); }
    const Standing& seen() const { return seen_; }

    // Step 3: the asker's entry taken into root's cell and checked there,
    // with root's placeholder beside it. kPlaced when all that stands.
    Placed TakeEntry() {
        cell_ = std::make_unique<AsideCell>(folderFd_, name_);
        if (cell_->error() != 0) {
            return Fail(cell_->error());
        }
        if (renameat2(folderFd_, from_.c_str(), cell_->fd(), AsideCell::kEntry, RENAME_NOREPLACE) !=
            0) {
            return errno == ENOENT ? Placed::kNotTheirs : Fail(errno);
        }
        taken_ = true;
        struct stat moved;
        if (!EntryAt(cell_->fd(), AsideCell::kEntry, &moved) || moved.st_dev != mine_.st_dev ||
            moved.st_ino != mine_.st_ino || !Fits(moved)) {
            // The asker swapped its name since the look: what came is not
            // the entry judged, and goes back.
            return Placed::kNotTheirs;
        }
        // Held open, so that its inode number is nobody else's while root
        // tells it from what else could come into its slot.
        if (!cell_->MakePlaceholder(wanted_ == S_IFDIR)) {
            return Fail(errno);
        }
        *placeholderFd_.slot() =
            openat(cell_->fd(), AsideCell::kHeld, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (placeholderFd_.get() < 0 || fstat(placeholderFd_.get(), &placeholder_) != 0) {
            return Fail(errno);
        }
        return Placed::kPlaced;
    }

    // Step 4, in root's turn: the entry at the name, over whatever stands
    // there then.
    Placed PlaceInTurn() {
        Placed done = Placed::kFailed;
        if (!HoldName(&done)) {
            return done;
        }
        const Standing off = JudgeWhatCameOff();
        if (Stays(off, SessionNow(off))) {
            PutBack(off);
            placement_.holder = off;
            return Placed::kKept;
        }
        if (off.type == S_IFDIR) {
            MakeRootsFolder(AsideCell::kHeld);
        }
        // The asker's entry and root's placeholder change places: whatever
        // else could stand at the name by then is moved, never replaced.
        if (!SwapWithName(AsideCell::kEntry)) {
            const int error = errno;
            Note("the entry of uid " + std::to_string(forUid_) +
                     " could not replace root's placeholder at " + name_,
                 error);
            if (!SwapWithName(AsideCell::kHeld)) {
                Note("root's placeholder stays at " + name_ + ", what came off in root's cell " +
                         cell_->name(),
                     errno);
            }
            return Fail(error);
        }
        taken_ = false;
        if (!NameIs(folderFd_, name_.c_str(), mine_.st_dev, mine_.st_ino)) {
            Note(name_ + " is not the entry of uid " + std::to_string(forUid_) + " placed there");
        }
        placement_.displaced = off;
        return Placed::kPlaced;
    }

    // The end of every request: the asker's entry, when it is still in
    // root's cell, goes back to its name; the cell goes to the caller.
    Placement Finish(Placed result) {
        if (taken_) {
            ReturnEntry();
        }
        placement_.result = result;
        placement_.aside = std::move(cell_);
        return std::move(placement_);
    }
    // The end of a request whose name stays with holder.
    Placement FinishKept(const Standing& holder) {
        placement_.holder = holder;
        return Finish(Placed::kKept);
    }

private:
    bool Fits(const struct stat& st) const {
        return st.st_uid == forUid_ && (st.st_mode & S_IFMT) == wanted_ &&
               (wanted_ == S_IFDIR || st.st_nlink == 1);
    }

    Placed Fail(int error) {
        placement_.error = error;
        return Placed::kFailed;
    }

    // A trouble for the log, with the errno that told it (0: none).
    void Note(const std::string& what, int error = 0) {
        placement_.trouble += (placement_.trouble.empty() ? "" : "; ") + what +
                              (error != 0 ? std::string(": ") + strerror(error) : std::string());
    }

    // Whether the session of the user whose entry standing is decides
    // whether it stays: another user's entry at a file of a session.
    bool NeedsSession(const Standing& standing) const {
        return userFile_ && standing.present && standing.uid != forUid_ && standing.uid != 0;
    }

    // Whether what stands at the name stays where it is: another user's
    // server where one session holds the name at a time, and, at a file of
    // a user's session, anything of another user whose session is live
    // (hastor is what was seen at its hastor.sock).
    bool Stays(const Standing& standing, const Standing& hastor) const {
        if (!standing.present || standing.uid == forUid_) {
            return false;
        }
        if (!Displaceable(standing, forUid_, !LiveServerKeeps(folder_, name_))) {
            return true;
        }
        if (!NeedsSession(standing)) {
            return false;
        }
        // Where the run folder cannot be seen, whatever belongs to another
        // user stays.
        return runFd_ < 0 ||
               (SessionDecides(hastor, standing.uid) && (hastor.listening || hastor.unprobed));
    }

    // A free name takes the asker's entry in one rename that replaces
    // nothing; a taken one takes root's placeholder in one exchange. While
    // what stood there goes and comes between the two, both are tried again,
    // reading nothing between them, for kHoldNs and at least kHoldAttempts
    // times; then no more (kMadeAgain). True when the placeholder holds the
    // name and what came off waits in the cell; else *done is the request's
    // end.
    bool HoldName(Placed* done) {
        const HoldRetryHook hook = g_holdRetryHook.load();
        const HoldClock clock = g_holdClock.load();
        const long start = clock();
        for (int attempt = 1;; ++attempt) {
            if (renameat2(cell_->fd(), AsideCell::kEntry, folderFd_, name_.c_str(),
                          RENAME_NOREPLACE) == 0) {
                taken_ = false;
                *done = Placed::kPlaced;
                return false;
            }
            if (errno != EEXIST) {
                *done = Fail(errno);
                return false;
            }
            if (hook != nullptr) {
                hook(folderFd_, name_.c_str(), EEXIST);
            }
            if (renameat2(cell_->fd(), AsideCell::kHeld, folderFd_, name_.c_str(),
                          RENAME_EXCHANGE) == 0) {
                return true;
            }
            // EINVAL: a file system that cannot exchange two names. Root
            // never leaves a name free while it judges what stood there.
            if (errno != ENOENT) {
                *done = Fail(errno);
                return false;
            }
            if (attempt >= kHoldAttempts && clock() - start >= kHoldNs) {
                *done = Placed::kMadeAgain;
                return false;
            }
            if (hook != nullptr) {
                hook(folderFd_, name_.c_str(), ENOENT);
            }
        }
    }

    // The slot of root's cell and the name change places, once root's
    // placeholder holds the name. What comes into the slot is checked to be
    // that placeholder: anything else (only root could have put it there)
    // is saved, never removed. False when the exchange failed.
    bool SwapWithName(const char* slot) {
        if (renameat2(cell_->fd(), slot, folderFd_, name_.c_str(), RENAME_EXCHANGE) != 0) {
            return false;
        }
        struct stat st;
        if (EntryAt(cell_->fd(), slot, &st) &&
            (st.st_dev != placeholder_.st_dev || st.st_ino != placeholder_.st_ino)) {
            Note("what stood at " + name_ + " (uid " + std::to_string(st.st_uid) +
                 ") was not root's placeholder");
            Save(slot);
        }
        return true;
    }

    // What lies in the slot that nothing of root's may remove goes beside
    // the name under a name of its own, or failing that to the slot kKept,
    // which nothing of root's empties.
    void Save(const char* slot) {
        const std::string beside = AsideName(name_);
        if (!beside.empty() &&
            renameat2(cell_->fd(), slot, folderFd_, beside.c_str(), RENAME_NOREPLACE) == 0) {
            Note("it went back as " + beside);
            return;
        }
        const int error = errno;
        if (renameat2(cell_->fd(), slot, cell_->fd(), AsideCell::kKept, RENAME_NOREPLACE) == 0) {
            Note("it is kept in root's cell " + cell_->name(), error);
        } else {
            Note("it stays in root's cell " + cell_->name(), errno);
        }
    }

    // What came off, where it lies in root's cell. Its socket is judged only
    // where a live server keeps the name, and only when it is not the entry
    // seen before the turn, by the file alone: the turn reads no table.
    Standing JudgeWhatCameOff() const {
        return LookAtEntry(cell_->fd(), AsideCell::kHeld, &seen_,
                           LiveServerKeeps(folder_, name_) ? Judge::kInTurn : Judge::kNot);
    }

    // The session of off's owner as it is now, when it decides. Its
    // hastor.sock is judged only where its verdict can keep off, a socket of
    // off's owner, and only when it is not the one judged before the turn.
    Standing SessionNow(const Standing& off) const {
        if (!NeedsSession(off)) {
            return Standing();
        }
        HeldFd file;
        Standing now = LookAtEntry(runFd_, kHastorSocket.name, sessionJudged_ ? &session_ : nullptr,
                                   Judge::kNot, file.slot());
        if (SessionDecides(now, off.uid) && !(sessionJudged_ && SameEntry(now, session_))) {
            JudgeHeld(file.get(), &now, Judge::kInTurn);
        }
        return now;
    }

    // What came off but must stay goes back to the name, which root's
    // placeholder holds; failing that, to the name if it is free, or beside
    // it under a name of its own (Save). Never removed.
    void PutBack(const Standing& off) {
        if (SwapWithName(AsideCell::kHeld)) {
            return;
        }
        Note("what came off " + name_ + " (uid " + std::to_string(off.uid) +
                 ") could not go back from root's cell " + cell_->name(),
             errno);
        if (renameat2(cell_->fd(), AsideCell::kHeld, folderFd_, name_.c_str(), RENAME_NOREPLACE) ==
            0) {
            Note("it went back as " + name_);
            return;
        }
        Save(AsideCell::kHeld);
    }

    // A folder that came off is root's alone from now on: its owner's
    // descriptors into it make nothing more in root's cell. One that cannot
    // be made root's is never emptied (Morvane/FolderWalk.h), and is told.
    void MakeRootsFolder(const char* slot) {
        const int fd = openat(cell_->fd(), slot, kOpenFolder);
        if (fd < 0 || !TakeFolder(fd)) {
            Note("what came off " + name_ + " could not be made root's in root's cell " +
                     cell_->name(),
                 errno);
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    // The asker's entry back at its name. When that was taken again
    // meanwhile, the asker's own entry goes with the cell; anyone else's is
    // never removed for the asker, and goes back beside under another name.
    void ReturnEntry() {
        if (renameat2(cell_->fd(), AsideCell::kEntry, folderFd_, from_.c_str(), RENAME_NOREPLACE) ==
            0) {
            taken_ = false;
            return;
        }
        const int error = errno;
        struct stat st {};
        const std::string beside = AsideName(from_);
        const bool theirs = EntryAt(cell_->fd(), AsideCell::kEntry, &st) && st.st_uid == forUid_;
        if (!theirs && !beside.empty() &&
            renameat2(cell_->fd(), AsideCell::kEntry, folderFd_, beside.c_str(),
                      RENAME_NOREPLACE) == 0) {
            Note("what stood at " + from_ + " (uid " + std::to_string(st.st_uid) +
                     ") went back as " + beside,
                 error);
        } else {
            Note("what stood at " + from_ + " stays in root's cell " + cell_->name() +
                     " to be removed",
                 error);
        }
    }

    const Folder folder_;
    const int folderFd_;
    const std::string name_;
    const uid_t forUid_;
    const int runFd_;
    mode_t wanted_ = 0;
    bool userFile_ = false;
    std::string from_;
    struct stat mine_ {};
    HeldFd placeholderFd_;
    struct stat placeholder_ {};
    std::unique_ptr<AsideCell> cell_;
    bool taken_ = false;          // the asker's entry is in the cell
    Standing seen_;               // what stood at the name before the turn
    HeldFd seenFd_;               // and its descriptor, held until the request ends
    Standing session_;            // its owner's hastor.sock then, where that decides
    bool sessionJudged_ = false;  // whether session_ was judged
    HeldFd sessionFd_;
    Placement placement_;
};

}  // namespace

SocketProbe ConnectThrough(int file) {
    int error = 0;
    if (!ConnectThroughDescriptor(file, SOCK_STREAM, &error)) {
        return SocketProbe::kUnknown;
    }
    return error == 0 || error == EAGAIN || error == EINPROGRESS ? SocketProbe::kListening
           : error == ECONNREFUSED                               ? SocketProbe::kNobody
                                                                 : SocketProbe::kUnknown;
}

Standing LookAt(int folderFd, const char* name) {
    return LookAtEntry(folderFd, name, nullptr, Judge::kOutOfTurn);
}

Standing SeeAt(int folderFd, const char* name) {
    return LookAtEntry(folderFd, name, nullptr, Judge::kNot);
}

std::vector<Standing> LookAtEach(const std::vector<int>& folderFds,
                                 const std::vector<std::string>& names) {
    std::vector<const char*> name;
    for (const std::string& each : names) {
        name.push_back(each.c_str());
    }
    return LookAtEntries(folderFds, name, std::vector<const Standing*>(names.size(), nullptr),
                         Judge::kOutOfTurn);
}

SocketProbe ProbeSocket(int folderFd, const char* name) {
    const Standing standing = LookAt(folderFd, name);
    if (!standing.present || standing.type != S_IFSOCK) {
        return SocketProbe::kUnknown;
    }
    return standing.listening  ? SocketProbe::kListening
           : standing.unprobed ? SocketProbe::kUnknown
                               : SocketProbe::kNobody;
}

bool Displaceable(const Standing& standing, uid_t forUid, bool displaceLive) {
    return !standing.present || standing.uid == forUid || displaceLive ||
           !(standing.listening || standing.unprobed);
}

bool LiveServerKeeps(Folder folder, const std::string& name) {
    const Name* entry = Find(folder, name);
    return entry == nullptr || entry->holder == Holder::kSessionSocket;
}

mode_t EntryType(Holder holder) {
    switch (holder) {
        case Holder::kUserFolder:
            return S_IFDIR;
        case Holder::kSessionSocket:
        case Holder::kRootSocket:
            return S_IFSOCK;
        case Holder::kUserFile:
        case Holder::kRootFile:
            return S_IFREG;
        default:
            return 0;
    }
}

std::vector<std::string> TurnNames(Folder folder, const std::string& name) {
    std::vector<std::string> names{std::string(FolderWord(folder)) + "/" + name};
    const Name* entry = Find(folder, name);
    if (entry != nullptr && entry->holder == Holder::kUserFile) {
        names.push_back(std::string(FolderWord(kHastorSocket.folder)) + "/" + kHastorSocket.name);
    }
    return names;
}

Placement PlaceEntry(Folder folder, int folderFd, const std::string& from, const std::string& name,
                     uid_t forUid, int runFd, const TakeTurn& turn) {
    Placer placer(folder, folderFd, name, forUid, runFd);
    if (!placer.JudgeEntry(from)) {
        return placer.Finish(Placed::kNotTheirs);
    }
    placer.Look();
    if (placer.SeenStays()) {
        return placer.FinishKept(placer.seen());
    }
    const Placed taken = placer.TakeEntry();
    if (taken != Placed::kPlaced) {
        return placer.Finish(taken);
    }
    if (turn && !turn(TurnNames(folder, name))) {
        return placer.Finish(Placed::kBusy);
    }
    return placer.Finish(placer.PlaceInTurn());
}

void SetHoldRetryHook(HoldRetryHook hook) {
    g_holdRetryHook.store(hook);
}

void SetHoldClock(HoldClock clock) {
    g_holdClock.store(clock != nullptr ? clock : MonotonicNs);
}

void SetSocketJudgeHook(SocketJudgeHook hook) {
    g_judgeHook.store(hook);
}

}  // namespace shared
}  // namespace morvane
