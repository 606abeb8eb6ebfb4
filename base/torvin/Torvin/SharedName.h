// The names of the shared folders (Morvane/SharedNames.h) when something is
// already there: what stands at a name, seen without following or opening
// it; and how whatever another user left at a name the user needs is put
// aside. A user cannot remove another user's file in a sticky folder, so
// root does it: root's own programs themselves, everyone else's through
// root's wardeck (method "place_name" on wardeck.sock), which acts only for
// the uid its socket names and never on a socket somebody serves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Morvane/AsideNames.h"
#include "Morvane/SharedNamePlace.h"
#include "Morvane/SharedNames.h"

namespace torvin {

// What stands at a name of a folder, by lstat: never followed, never
// opened; whether a server holds a socket (Morvane/SharedNamePlace.h).
using NameHolder = morvane::shared::Standing;
inline NameHolder LookAt(int folderFd, const std::string& name) {
    return morvane::shared::LookAt(folderFd, name.c_str());
}
inline bool SocketListens(int folderFd, const std::string& name) {
    return morvane::shared::ProbeSocket(folderFd, name.c_str()) ==
           morvane::shared::SocketProbe::kListening;
}

// "<path> is held by uid N (name)", with ", not a <kind>," after the path
// when what stands there is not of the type wanted (S_IFSOCK, S_IFDIR or
// S_IFREG).
std::string HeldText(const std::string& path, const NameHolder& holder, mode_t wanted);

// Opens the shared folder for the work below: never through a link, and only
// when root (or this process's own user, in tests that run without root) owns
// it. -1 with *why.
int OpenSharedFolder(morvane::shared::Folder folder, std::string* why);

// Root's step, in wardeck for a caller or in a root program for itself: puts
// the entry from (of forUid, of the kind the name takes, with one name only,
// in the shared folder open as folderFd) at name, in place of whatever stands
// there (Morvane/SharedNamePlace.h). Judged in place and left untouched, with
// *why naming the holder: a socket of another user that a server holds,
// where the name is one session's at a time (a user's folder, root's sockets
// and files are theirs whoever listens there), and another user's file of a
// session while that user's session is live (its hastor.sock served). Never
// follows a link, never connects to a socket that the kernel's table shows
// served, never opens what it displaces but to remove a folder's entries.
// *displaced (when given) says what came off the name, "" when nothing stood
// there. What came off waits in a folder of root's own: in *aside when given,
// for the caller to remove (Clear) once its turn is over; else removed here,
// as far as its bound reaches (wardeck's sweep takes the rest). Two acts of
// root's on one name must not interleave: wardeck's requests act in turn at
// each name, which turn takes, with the names the act needs, when root is
// ready to act. A rename that failed where it
// should not have is logged, with what stands where. *judged (when given) is
// false when root did not judge the request, which is worth making again:
// the turn was not had, or the name was made and removed again each time
// root acted on it.
bool PlaceEntry(morvane::shared::Folder folder, int folderFd, const std::string& from,
                const std::string& name, uid_t forUid, std::string* displaced, std::string* why,
                std::unique_ptr<morvane::shared::AsideCell>* aside = nullptr,
                bool* judged = nullptr,
                const morvane::shared::TakeTurn& turn = morvane::shared::TakeTurn());

// How long a user's program waits for root's wardeck to answer a request to
// place an entry, at most.
constexpr int kRootPlaceMs = 15000;

// The error code of wardeck's answer when root did not judge the request:
// its turn at the names was not had in time, or the name was made and
// removed again each time root acted on it. Worth asking again.
constexpr int32_t kRootPlaceAskAgain = 2;

// How a user's program asks root's wardeck to place an entry of its own:
// libgarvo, which writes the suite's requests, installs it when it loads
// (libtorvin lies below it). Waits at most timeoutMs for the answer. Returns
// whether the entry was placed; *why otherwise, and *answered whether
// wardeck judged the request (false: no answer, or kRootPlaceAskAgain).
typedef bool (*RootPlaceRequest)(morvane::shared::Folder folder, const std::string& from,
                                 const std::string& name, int timeoutMs, std::string* why,
                                 bool* answered);
void SetRootPlaceRequest(RootPlaceRequest request);

// Puts our entry from at name in the shared folder (open as folderFd):
// ourselves when we are root, through wardeck otherwise, waiting at most
// timeoutMs for its answer. On failure from is still ours to remove, *why
// tells the holder, and *answered (when given) whether root judged the
// request: false when wardeck could not be asked, said nothing in time, or
// asks to be asked again.
bool PlaceOurEntry(morvane::shared::Folder folder, int folderFd, const std::string& from,
                   const std::string& name, std::string* why, int timeoutMs = kRootPlaceMs,
                   bool* answered = nullptr);

// For a write in one step (Torvin/AtomicFile.h) whose rename was refused:
// when dir is a shared folder and name one of its users' files in the list
// (Holder::kUserFile), has the temporary file tempName of that folder put in
// place of what another user left there. False otherwise, with *why ("" when
// the name is none of those).
bool PlaceOurFile(const std::string& dir, const std::string& tempName, const std::string& name,
                  std::string* why);

// A mark another program of the session leaves in a shared folder (the
// list's Holder::kSessionMark): trusted only when it is a regular file of
// this user's own or root's, opened without following a link or waiting on
// a pipe. Its first max bytes go to *content when given. False when nothing
// to trust stands there; whatever another user left is ignored, not read.
bool ReadSessionMark(const std::string& path, size_t max, std::string* content);

using morvane::shared::AsideName;

}  // namespace torvin
