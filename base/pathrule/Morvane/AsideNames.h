// The names root and the suite's programs make beside a name of the shared
// folders (Morvane/SharedNames.h): random, so that nobody can take one ahead
// of its maker, and made so that none of them is a name of the list.
#pragma once

#include <string>

namespace morvane {
namespace shared {

// 16 random hex digits; "" when the system gives no random bytes.
std::string RandomHex();

// A random name beside name, for an entry made before it is placed:
// ".<name>.<16 hex digits>.new". "" when the system gives no random bytes.
std::string AsideName(const std::string& name);

// The name of one of root's cells (Morvane/AsideCell.h) beside name:
// ".<name>.<16 hex digits>.cell".
std::string CellName(const std::string& name);

// Whether a name is made as a cell's (*earlier: it is made as an aside name,
// as an earlier wardeck named its cells).
bool IsCellName(const char* name, bool* earlier = nullptr);

// The last part of a cell's name and of an aside name.
constexpr const char kCellEnd[] = ".cell";
constexpr const char kAsideEnd[] = ".new";

}  // namespace shared
}  // namespace morvane
