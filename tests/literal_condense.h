// The reference passes: the nested scans in slot order, written as plainly as
// possible and quadratic on purpose. The tool's indexed passes are checked
// against these on many tables; nothing outside the tests uses them.
#pragma once

#include "tree_condense/tree_file.h"

namespace tree_condense::literal {

void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2);

// Returns false, at the first cost sum that leaves the 32-bit signed range,
// where the tool reports an error; the table is then left as it stands.
bool condenseEdges(EdgeTable& arEdges1);

}  // namespace tree_condense::literal
