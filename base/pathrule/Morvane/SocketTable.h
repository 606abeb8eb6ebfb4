// The kernel's table of unix sockets (sock_diag's unix_diag, as `ss -xl`
// reads it): whether a socket of a live process is bound to a socket file.
// Root reads it to tell a live server at a shared name without connecting
// to it (Morvane/SharedNamePlace.h).
//
// The table is read as a dump, and a dump is no snapshot: the kernel goes on
// from a place inside a hash bucket at each batch, so that sockets closed
// ahead of ours between two batches make it step over ours. A socket found
// is bound; a socket not found may still be, and a caller that acts on
// "none" wants a second sign (ConnectThrough in Morvane/SharedNamePlace.h).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace morvane {
namespace shared {

// Whether a socket that listens, or is bound and not yet listening, belongs
// to the socket file with inode ino: 1 when the table holds one, 0 when it
// holds none, -1 when it cannot be read. A connection a server accepted
// carries the file's name too, and may outlive the server in a child: it
// does not count.
//
// Matched by the inode alone. The table gives the device of the file system
// where stat(2) may give another (a btrfs subvolume, an overlay's layer), and
// a match of another file system's socket with the same inode only ever
// keeps a name that might have gone. The table is of this process's network
// namespace: a server in another one is not in it, though a connection to
// its file still reaches it.
int SocketBehind(ino_t ino);

// Tests: every record of the table passes through hook before it is matched,
// which may change its device and inode, or drop it (false), as a dump that
// stepped over it would. nullptr: none.
using TableRecordHook = bool (*)(uint32_t* device, uint32_t* inode);
void SetTableRecordHook(TableRecordHook hook);

}  // namespace shared
}  // namespace morvane
