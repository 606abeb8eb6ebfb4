// The mark of an installation of the suite's package. While root's updater
// installs one, a file of root's stands at paths::UpdateMarkFile(), in root's
// own run folder, which only root can write and every user can look into; no
// session starts meanwhile. The test looks up two names and reads nothing
// else: no table that other users can grow, nothing they can open, hold or
// make there.
#pragma once

#include <sys/types.h>

namespace torvin {

// Whether an installation runs, for a session start. No folder, or nothing at
// the mark's name in it: false. A regular file of owner's in a folder of
// owner's that nobody else may write: true. Anything else (a file or folder
// of another user, a folder others may write, another kind of file, a lookup
// that fails) counts as an installation too, its reason logged: the test
// fails closed.
bool UpdateMarkStands(uid_t owner = 0);

// The updater's side: the mark stands from Set() until Remove() or the end of
// the object. A process that dies in between leaves it behind, holding its
// pid, for RemoveUpdateMarkOf.
class UpdateMark {
public:
    UpdateMark() = default;
    ~UpdateMark();
    UpdateMark(const UpdateMark&) = delete;
    UpdateMark& operator=(const UpdateMark&) = delete;

    // Makes the mark anew in the folder, which must be a folder of this
    // process's user that nobody else may write (checked on its descriptor).
    // Only the holder of the update's installation lock calls it, so a mark found
    // there was left by an installer that died: it is replaced. False
    // (logged) when the mark cannot be made.
    bool Set();
    void Remove();

private:
    bool set_ = false;
};

// Removes the mark left by the process pid (-1: by whoever left it), for the
// updater's parent once that process has ended. True when one was removed.
bool RemoveUpdateMarkOf(pid_t pid);

}  // namespace torvin
