// How root puts an entry at a name of the shared folders (Morvane/SharedNames.h)
// in place of whatever another user left there: what stands at a name, judged
// in place without following or opening it; whether a server holds a socket,
// from the kernel's table of unix sockets (Morvane/SocketTable.h) and, where
// that table holds none, from a connection that only a live server would
// take; the exchange that gives root the name while it judges what came off;
// and the cell of root's own where what came off waits to be removed
// (Morvane/AsideCell.h). In libc alone, for root's daemon pellowd, which may
// not link libtorvin; libtorvin's Torvin/SharedName.h builds its messages,
// and its request to root's wardeck, on it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Morvane/AsideCell.h"
#include "Morvane/SharedNames.h"

namespace morvane {
namespace shared {

// Whether a server holds a socket file.
enum class SocketProbe {
    kListening,  // a socket of a live process is bound to it: listening, or about to
    kNobody,     // none: whoever bound it has closed it
    kUnknown,    // not a socket, or it could not be told
};

// What stands at a name, judged in place through one descriptor of the
// entry itself (O_PATH, never followed, never opened for reading).
struct Standing {
    bool present = false;
    uid_t uid = 0;
    mode_t type = 0;  // the S_IFMT bits
    // Which entry it was. Root's act holds the entry it judged open until
    // it has judged again, so that no file made since can have this inode
    // number; nobody can set that, as its owner can set the times.
    dev_t dev = 0;
    ino_t ino = 0;
    bool listening = false;  // a socket that a server holds
    // A socket whose server could not be told: the kernel's socket table
    // could not be read (root never connects to another user's server to
    // find out then), or the connection where it held none failed otherwise
    // than by a refusal. Counts as served wherever that keeps a name.
    bool unprobed = false;
};

// Connects to the socket file open as the O_PATH descriptor file, through
// /proc's name of that descriptor, so that the socket tried is the one
// looked at wherever a link in its place would lead: kListening when a
// server takes the connection or its queue is full, kNobody when the
// connection is refused, kUnknown otherwise. A file with no socket bound to
// it has nobody to answer, so nothing is written anywhere.
SocketProbe ConnectThrough(int file);

// What stands at name in the folder open as folderFd. A socket is served
// when the kernel's table holds a socket bound to it: asked by the file
// (Morvane/SocketTable.h), or, where that cannot answer, read whole and
// then, where it holds none, a connection to it through our descriptor
// taken; it is nobody's only when the table holds none and that connection
// is refused. Where the table cannot be read, a socket of another user's is
// not connected to and counts as unprobed. A user who may not write to
// another user's socket learns only whether it listens (unprobed else).
Standing LookAt(int folderFd, const char* name);

// What stands at name in the folder open as folderFd, its socket not
// judged (neither listening nor unprobed): for a caller that leaves the
// judgement to root.
Standing SeeAt(int folderFd, const char* name);

// LookAt at each names[i] of folderFds[i], looked at first, one after the
// other; what of them needs the table read whole is judged by one read.
std::vector<Standing> LookAtEach(const std::vector<int>& folderFds,
                                 const std::vector<std::string>& names);

// Whether a server holds the socket at name of folderFd.
SocketProbe ProbeSocket(int folderFd, const char* name);

// Whether what stands at a name may be put aside for forUid: anything but
// another user's socket that a server holds (or might: one that could not be
// told keeps it too) where live servers keep their name.
bool Displaceable(const Standing& standing, uid_t forUid, bool displaceLive);

// Whether a server that listens at the name keeps it: only at a name one
// session holds at a time. A user's folder, root's sockets and files are
// theirs whoever listens there.
bool LiveServerKeeps(Folder folder, const std::string& name);

// The kind of entry a name of the list takes: S_IFDIR, S_IFSOCK or S_IFREG
// (0 for a name no entry is placed at).
mode_t EntryType(Holder holder);

enum class Placed {
    kPlaced,     // from stands at name
    kKept,       // the name stays with its holder
    kNotTheirs,  // from is not an entry of forUid's of the kind the name takes
    kMadeAgain,  // the name was made and removed again each time root acted on it
    kBusy,       // root's turn at the names was not had: nothing was done
    kFailed,     // a system call failed
};

// What root's step did.
struct Placement {
    Placed result = Placed::kFailed;
    Standing displaced;  // kPlaced: what came off the name (present: false for nothing)
    Standing holder;     // kKept: what keeps the name
    int error = 0;       // kFailed: the errno
    // A rename or exchange that failed where it should not have, with what
    // stands where, for the log ("" when none did).
    std::string trouble;
    // Holds what came off the name: removed by the caller (Clear) once its
    // turn is over, so that nobody waits on the removal.
    std::unique_ptr<AsideCell> aside;
};

// The names whose turns root's act at name in folder holds, each as
// "<folder word>/<name>", in the one order every act takes them: the name
// itself, and, at a file of a user's session, then the run folder's
// hastor.sock, whose server decides whether the file stays. As no act takes
// a name after hastor.sock, no two acts ever wait on each other.
std::vector<std::string> TurnNames(Folder folder, const std::string& name);

// Root's turn at the names of the shared folders, where several of root's
// acts could meet at one name (wardeck's requests): called with TurnNames
// when root is ready to act, and held by the caller until PlaceEntry has
// returned. False when it was not had in time.
using TakeTurn = std::function<bool(const std::vector<std::string>& names)>;

// Root's step: puts the entry from (of forUid, in the shared folder open as
// folderFd) at name, in place of whatever stands there. runFd is the run
// folder, where a user's session is seen live (-1: none is, for names that
// are no user's files).
//
// 1. The asker's entry is judged on a descriptor.
// 2. What stands at the name is judged in place, before the turn: the
//    kernel's table is asked here, and, at a file of a user's session, of
//    the file owner's hastor.sock. What stays (another user's live server,
//    another live session's file) is not touched at all. What was judged
//    is held open from here on, so that it can be told from anything made
//    since.
// 3. The asker's entry is taken into a cell of root's and checked there by
//    device and inode, so that the asker cannot change it afterwards.
// 4. In the turn: a free name takes the entry in one rename that replaces
//    nothing; otherwise root's placeholder takes the name in one exchange,
//    and from then on nobody but root can change it. While another user
//    makes and removes an entry at the name without pause, root tries the
//    two again and again, for a few milliseconds and reading nothing between
//    them. What came off is judged once, where it lies in root's cell: the
//    entry judged in step 2 keeps its verdict, another one is judged there
//    by its file alone (the turn asks the table once at most, and never
//    reads it whole; a socket of another user's that cannot be judged so
//    stays). A session's hastor.sock is judged again only where it is
//    another entry than in step 2 and its verdict can keep what came off. What must stay goes back;
//    anything else is replaced by the asker's entry, and waits in the cell
//    for the caller to remove after its turn. A folder goes the same way.
Placement PlaceEntry(Folder folder, int folderFd, const std::string& from, const std::string& name,
                     uid_t forUid, int runFd = -1, const TakeTurn& turn = TakeTurn());

// How long root keeps trying to hold a name that another user makes and
// removes without pause: each attempt is one rename or exchange, and no
// loop of another user's can be on the wrong side of every one of them for
// long. At least kHoldAttempts are made, however slow the machine is.
constexpr long kHoldNs = 5 * 1000 * 1000;
constexpr int kHoldAttempts = 64;

// Tests: the clock (in nanoseconds) that root's attempts to hold a name are
// timed by. nullptr: the monotonic clock.
using HoldClock = long (*)();
void SetHoldClock(HoldClock clock);

// Tests: called in root's turn each time an attempt to hold the name found
// it otherwise than it needed, before the next attempt: found is EEXIST when
// the rename that replaces nothing met an entry there, ENOENT when the
// exchange found the name free. nullptr: none.
using HoldRetryHook = void (*)(int folderFd, const char* name, int found);
void SetHoldRetryHook(HoldRetryHook hook);

// Tests: called each time a socket file (its inode) is judged, before the
// kernel's table is asked for it. nullptr: none.
using SocketJudgeHook = void (*)(ino_t ino);
void SetSocketJudgeHook(SocketJudgeHook hook);

}  // namespace shared
}  // namespace morvane
