// The kernel's table of unix sockets: whether a socket of a live process is
// bound to a socket file. Root asks it to tell a live server at a shared
// name without connecting to it (Morvane/SharedNamePlace.h).
//
// Two ways to ask:
// - By the file itself (SocketBoundTo): a datagram socket's connect through
//   a descriptor of the file, which the kernel answers from the table by the
//   file's inode before it reaches any socket: "refused" when none is bound,
//   "wrong type" when a stream server is. It costs the same however many
//   sockets the machine holds, reaches no stream server (the suite's are
//   all stream servers) and makes nothing a datagram socket bound there
//   would see but the state its connect gives it. It needs the right to
//   write to the file: root has it, and a user for its own sockets.
// - As a dump (SocketBehind), sock_diag's unix_diag as `ss -xl` reads it,
//   which goes through every socket of the machine: its cost is set by
//   whoever holds the most sockets, so it is the way only where the first
//   cannot answer, and one read at a time in a process serves every judge
//   that waits for one.
//
// A dump is no snapshot: the kernel goes on from a place inside a hash
// bucket at each batch, so that sockets closed ahead of ours between two
// batches make it step over ours. A socket found is bound; a socket not
// found may still be, and a caller that acts on "none" wants a second sign
// (ConnectThrough in Morvane/SharedNamePlace.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace morvane {
namespace shared {

// Connects a new socket of type (non-blocking) to the socket file open as the
// O_PATH descriptor file, through /proc's name of that descriptor, so that
// the socket tried is the one looked at wherever a link in its place would
// lead, and closes it again: *error is 0 when the connection was made, else
// its errno. False when no socket could be made to try with.
bool ConnectThroughDescriptor(int file, int type, int* error);

// Whether a socket is bound to the socket file open as the O_PATH
// descriptor file: 1 when one is (listening or not), 0 when none is, -1 when
// the kernel would not tell (no right to write to the file, no /proc, no
// socket to ask with). A file with no socket bound to it never gets one:
// a bind makes a new file.
int SocketBoundTo(int file);

// The rows of the dump that count.
enum class TableRows {
    kBound,      // a socket that listens, or is bound and not yet listening
    kListening,  // a socket that listens
};

// Whether a socket of the rows belongs to the socket file with inode ino: 1
// when the table holds one, 0 when it holds none, -1 when it cannot be
// read. A connection a server accepted carries the file's name too, and may
// outlive the server in a child: it does not count.
//
// One read of the table at a time in the process: a caller waits for a read
// that begins after it asked, and that read looks for every inode asked
// before it began, so that any number of judges waiting costs one read.
//
// Matched by the inode alone. The table gives the device of the file system
// where stat(2) may give another (a btrfs subvolume, an overlay's layer), and
// a match of another file system's socket with the same inode only ever
// keeps a name that might have gone. The table is of this process's network
// namespace: a server in another one is not in it, though a connection to
// its file still reaches it.
int SocketBehind(ino_t ino, TableRows rows = TableRows::kBound);

// One inode asked of the table, and its answer (as SocketBehind's).
struct TableAsk {
    ino_t inode = 0;
    TableRows rows = TableRows::kBound;
    int result = -1;
};
// SocketBehind for count inodes at once, answered by one read.
void SocketsBehind(TableAsk* asks, size_t count);

// Tests: every record of the table passes through hook before it is matched,
// which may change its device and inode, or drop it (false), as a dump that
// stepped over it would. nullptr: none.
using TableRecordHook = bool (*)(uint32_t* device, uint32_t* inode);
void SetTableRecordHook(TableRecordHook hook);

// Tests: how many callers wait for a read of the table that has not begun.
size_t TableJudgesWaiting();

}  // namespace shared
}  // namespace morvane
