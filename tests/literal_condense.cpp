/*
 * Shrinks the first tree by the edges it shares with the second: one pass marks them, the next
 * removes each marked edge, adding its cost to the first live edge entering its tail, if any.
 */
#include "literal_condense.h"

#include <cstddef>
#include <cstdint>

namespace tree_condense::literal {

void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2) {
    for (Edge& edge : arEdges1) {
        const std::int32_t a = edge.fromIdx;
        const std::int32_t b = edge.toIdx;
        // An edge touching either root stays unmarked, even when both tables hold it.
        if (a == rootNodeIdx1 || b == rootNodeIdx1 || a == rootNodeIdx2 || b == rootNodeIdx2) {
            continue;
        }
        bool existsIn2 = false;
        for (const Edge& other : arEdges2) {
            if (other.fromIdx == a && other.toIdx == b) {
                existsIn2 = true;
                break;
            }
        }
        if (existsIn2) edge.canCondenzate = true;
    }
}

bool condenseEdges(EdgeTable& arEdges1) {
    const std::size_t n = arEdges1.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!arEdges1[i].canCondenzate) continue;
        // Removed before the search, so an edge from a node to itself cannot match its own slot.
        arEdges1[i].dontExists = true;
        for (std::size_t q = 0; q < n; ++q) {
            if (arEdges1[q].dontExists || arEdges1[q].toIdx != arEdges1[i].fromIdx) continue;
            const std::int32_t wasToIdx = arEdges1[q].toIdx;
            // With 1->2 cost 3, marked 2->3 cost 4 and 2->5, this leaves 1->3 cost 7 and 3->5.
            arEdges1[q].toIdx = arEdges1[i].toIdx;
            const std::int64_t sum =
                std::int64_t{arEdges1[i].cost} + std::int64_t{arEdges1[q].cost};
            // On this return slot i is already removed and slot q redirected with its old cost.
            if (sum < INT32_MIN || sum > INT32_MAX) return false;
            arEdges1[q].cost = static_cast<std::int32_t>(sum);
            for (std::size_t j = 0; j < n; ++j) {
                if (!arEdges1[j].dontExists && arEdges1[j].fromIdx == wasToIdx) {
                    arEdges1[j].fromIdx = arEdges1[i].toIdx;
                }
            }
            break;
        }
    }
    return true;
}

}  // namespace tree_condense::literal
