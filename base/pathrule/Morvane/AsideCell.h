// The folders of root's own in the shared folders (cells) where what root
// takes off a name waits until it is removed, and wardeck's sweep of the
// cells that a bound or an end left (Morvane/SharedNamePlace.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace morvane {
namespace shared {

// A random name beside name, for an entry made before it is placed: nobody
// can take it ahead of us, and it matches no listed name. "" when the system
// gives no random bytes.
std::string AsideName(const std::string& name);

// The name of a cell of root's (AsideCell) beside name, and whether a name is
// one (*earlier: it is named as an aside name, as an earlier wardeck named
// its cells).
std::string CellName(const std::string& name);
bool IsCellName(const char* name, bool* earlier = nullptr);

// What one removal takes at most: entries of what a request put aside,
// removed after its answer, and of the cells left over, removed in one pass
// of wardeck's sweep. The rest waits for the next pass.
constexpr size_t kDropEntries = 4096;
constexpr size_t kSweepEntries = 16384;

// A folder of root's own, made under a random name (CellName) in a shared
// folder, for root's acts at one name there: the asker's entry is taken into
// it to be checked, root's placeholder waits in it, and what came off the
// name stays in it until it is removed (Clear), after root's turn is over.
// Nobody but root can reach into it or move what it holds. It is locked
// (flock) while in use: wardeck's sweep (SweepCells) takes only cells that
// nobody uses, the ones whose removal was cut short by its bound or by an
// end. Removed, when empty, with the object.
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

// Removes the cells of root's left in the shared folder open as folderFd
// (their removal cut short by its bound, or by an end), as far as budget
// reaches; a cell in use is left to its user, as is one that keeps what
// could not go back. told(name, gone) is called for each cell taken, gone
// telling whether it was removed whole. Only the work on root's cells costs
// the budget: a pass reads past whatever else the folder holds, however
// many names are made like a cell's.
void SweepCells(int folderFd, size_t* budget,
                const std::function<void(const std::string& name, bool gone)>& told);

}  // namespace shared
}  // namespace morvane
