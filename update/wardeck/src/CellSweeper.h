// wardeck's sweep of the cells root left in the shared folders
// (Morvane/CellSweep.h): what a placement put aside is removed after its
// request's answer as far as one bound reaches; the rest, and whatever an
// end cut short, is taken here, a bounded pass at a time, by descriptor.
#pragma once

#include <set>
#include <string>

namespace wardeck {

// One pass over the run, tmp and log folders, within the sweep's bound.
// Logs, once for each cell (told keeps which), that it could not be removed
// whole yet, and when it is gone at last. False when the bound cut it short.
bool SweepCellsOnce(std::set<std::string>* told);

// The sweeping child's life: a pass, then one every intervalMs (or after a
// second, while passes are cut short), until it is ended by a signal (its
// parent's, or its parent's own end). Never returns.
[[noreturn]] void RunCellSweeper(int intervalMs);

}  // namespace wardeck
