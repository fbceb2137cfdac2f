// The condensing pass as the run calls it: with the head index that marking
// built, so that it is not built twice.
#pragma once

#include <memory>

#include "index/head_index.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

// The public condenseEdges, reusing heads, the index of arEdges1's heads that a
// SecondTreeMarker built (null: none, or a head repeats). The index is
// consumed.
// Up to nThreads threads take part, with the same result; more than one
// needs every slot's dontExists clear, as in a table just read.
void condenseTable(EdgeTable& arEdges1, std::unique_ptr<HeadIndex> heads, PassStats* stats,
                   unsigned nThreads = 1);

}  // namespace tree_condense::detail
