// The step-by-step condenser, for every table the tree path does not serve:
// nodes entered more than once, marked slots whose tail no slot enters,
// cycles of marked slots, and cost sums that may leave the 32-bit range.
#pragma once

#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

// Removes the marked slots of arEdges one at a time in slot order, with the
// results of the plain scans; see condenseEdges. Throws CostOverflow at the
// first sum that leaves the 32-bit range.
// arInto, when given, receives the contraction report of condenseEdges. The
// turns run on the calling thread, one after another; up to nThreads threads
// give the live slots their final tails after them, with the same result.
void condenseStepByStep(EdgeTable& arEdges, LargeVector<std::int32_t>* arInto = nullptr,
                        unsigned nThreads = 1);

}  // namespace tree_condense::detail
