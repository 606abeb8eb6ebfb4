// How root reads and removes what a folder holds when another user made it:
// by descriptor, never following a link, at any depth, within a bound of
// entries a call may take. For root's cells in the shared folders
// (Morvane/AsideCell.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace morvane {
namespace shared {

// Calls each(name, d_type) for the entries of the folder open as folderFd,
// "." and ".." aside, until it returns false or the folder is read through.
// False when the folder could not be read.
bool EachName(int folderFd, const std::function<bool(const char* name, unsigned char type)>& each);

// The first max names in the folder open as folderFd.
std::vector<std::string> NamesIn(int folderFd, size_t max);

// Empties the folder name of the folder open as cellFd (a cell of root's) as
// far as budget reaches, each entry costing one. Its files go; its folders
// are made root's and moved up into the cell, to be emptied in their turn,
// so that no depth is beyond reach and nothing is followed. A folder that
// cannot be made root's is left as it is, with what it holds.
void EmptyFolder(int cellFd, const char* name, size_t* budget);

// Removes what the folder open as cellFd holds, as far as budget reaches:
// true when it is empty.
bool ClearFolder(int cellFd, size_t* budget);

}  // namespace shared
}  // namespace morvane
