// The folder of root's own in a shared folder (a cell) where root's act at a
// name keeps what it moves about (Morvane/SharedNamePlace.h), and where what
// came off the name waits until it is removed, after root's turn is over.
#pragma once

#include <cstddef>
#include <string>

namespace morvane {
namespace shared {

// What one removal of a request's cell takes at most, in entries: the rest
// is left to wardeck's sweep (Morvane/CellSweep.h).
constexpr size_t kDropEntries = 4096;

// A folder of root's own, made under a random name (CellName) in a shared
// folder, for root's acts at one name there: the asker's entry is taken into
// it to be checked, root's placeholder waits in it, and what came off the
// name stays in it until it is removed (Clear). Nobody but root can reach
// into it or move what it holds. It is locked (flock) while in use, so that
// wardeck's sweep takes only the cells nobody uses: the ones whose removal
// was cut short by its bound or by an end. Removed, when empty, with the
// object.
class AsideCell {
public:
    AsideCell(int folderFd, const std::string& name);
    ~AsideCell();
    AsideCell(const AsideCell&) = delete;
    AsideCell& operator=(const AsideCell&) = delete;

    // 0 when the cell stands, else the errno of its making.
    int error() const { return error_; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Makes root's placeholder in the slot kHeld, unless something is there:
    // an empty folder where a folder is to be placed, an empty file for any
    // other kind, so that the entry placed replaces it in one rename.
    bool MakePlaceholder(bool folder);

    // Removes what the cell holds within budget, and the cell once it is
    // empty: true when it is gone. A cell that keeps something (kKept) is
    // never emptied.
    bool Clear(size_t budget);

    // The slots: the asker's entry; root's placeholder, which holds what
    // came off the name once the two are exchanged; and what came off a name
    // where it had to stay but could not go back, which nothing of root's
    // ever removes.
    static constexpr const char* kEntry = "entry";
    static constexpr const char* kHeld = "held";
    static constexpr const char* kKept = "kept";

private:
    int Make(const std::string& name);

    int folderFd_ = -1;
    std::string name_;
    int fd_ = -1;
    int error_ = 0;
};

// Locks the cell open as fd for its user, without waiting: false when
// another holds it, a cell in use.
bool LockCell(int fd);

}  // namespace shared
}  // namespace morvane
