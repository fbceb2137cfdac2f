// The rules of condensing that every path applies alike: which edges may be
// marked, and when a turn's cost sum fails the run and with what message.
#pragma once

#include <cstdint>
#include <string>

#include "tree_condense/error.h"

namespace tree_condense::detail {

// An edge touching either root is never marked.
inline bool touchesRoot(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t rootNodeIdx1,
                        std::int32_t rootNodeIdx2) {
    return fromIdx == rootNodeIdx1 || toIdx == rootNodeIdx1 || fromIdx == rootNodeIdx2 ||
           toIdx == rootNodeIdx2;
}

// A turn adds the dying slot's cost to the extended slot's; a sum outside the
// 32-bit signed range fails the run.
inline bool turnSumFits(std::int64_t sum) { return sum >= INT32_MIN && sum <= INT32_MAX; }
inline CostOverflow turnOverflow(std::int32_t dyingCost, std::int32_t extendingCost) {
    return CostOverflow(ErrorKind::kCostOverflow,
                        "cost sum out of the 32-bit signed range: " + std::to_string(dyingCost) +
                            " + " + std::to_string(extendingCost));
}

}  // namespace tree_condense::detail
