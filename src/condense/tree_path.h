// Condensation of a table whose heads are all distinct, every tree's shape,
// in a few sweeps over arrays instead of one removal at a time.
#pragma once

#include <cstddef>

#include "index/head_index.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

// Condenses arEdges, whose heads are distinct and indexed by heads (unique()),
// exactly as the removals in slot order would, and returns kNone. A table
// outside the shape this path handles (a marked slot whose tail no slot
// enters, a cycle of marked slots, costs that could leave the 32-bit range
// during the removals, more slots than the rows can count) is left unchanged,
// and the reason is returned. Either way the index's memory is taken over and
// the index left empty. The sweeps over slots are cut into parts for up to
// nThreads threads, with the same result; more than one needs every slot's
// dontExists clear, as in a table just read. nFoldRounds, when given, is set
// to the levels of the fold that ran on threads (tree_sweeps.h).
PassStats::StepReason condenseDistinctHeads(EdgeTable& arEdges, HeadIndex& heads,
                                            unsigned nThreads = 1,
                                            std::size_t* nFoldRounds = nullptr);

}  // namespace tree_condense::detail
