// wardeck's sweep of root's cells (Morvane/AsideCell.h) that a bound or an
// end left in a shared folder.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace morvane {
namespace shared {

// What one pass of the sweep takes at most, in entries of root's cells: the
// rest waits for the next pass.
constexpr size_t kSweepEntries = 16384;

// Removes the cells of root's left in the shared folder open as folderFd, as
// far as budget reaches; a cell in use is left to its user, as is one that
// keeps what could not go back. told(name, gone) is called for each cell
// taken, gone telling whether it was removed whole. Only the work on root's
// cells costs the budget: a pass reads past whatever else the folder holds,
// however many names are made like a cell's.
void SweepCells(int folderFd, size_t* budget,
                const std::function<void(const std::string& name, bool gone)>& told);

}  // namespace shared
}  // namespace morvane
