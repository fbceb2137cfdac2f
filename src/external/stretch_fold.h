// The fold that the contraction of components carries up, as functions of
// its records: what a stretch does to a pair passing through it, how two
// stretches compose, and the fold of a forest in memory, children first.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "external/partitioning.h"
#include "external/records.h"
#include "memory/memory.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail::stretch {

inline bool parentIsTop(const ContractNode& node) { return (node.parentAndTop & kFlagBit) != 0; }
inline std::uint32_t parentOf(const ContractNode& node) { return node.parentAndTop & kSlotBits; }

// A pair passing up through fold.
inline void passThrough(const StretchFold& fold, std::int32_t& best, std::int32_t& survivor) {
    if (best <= fold.threshold) survivor = fold.survivor;
    best = std::max(best, fold.best);
}
// The fold of first and then second, the stretch above first.
inline StretchFold then(const StretchFold& first, const StretchFold& second) {
    const bool firstWins = first.best > second.threshold;
    return {std::max(first.best, second.best), firstWins ? first.threshold : second.threshold,
            firstWins ? first.survivor : second.survivor};
}
// What node does to the pair of its one remaining child: its own slot and
// the children folded in so far join the pair.
inline StretchFold ownFold(const ContractNode& node) {
    return {std::max(static_cast<std::int32_t>(node.slot), node.best), node.best, node.survivor};
}
// The pair node sends its parent once it has no live children.
inline Arrival arrivalFrom(const ContractNode& node) {
    Arrival arrival{parentOf(node), std::max(static_cast<std::int32_t>(node.slot), node.best),
                    node.survivor};
    passThrough(node.above, arrival.best, arrival.survivor);
    return arrival;
}
inline void foldIn(ContractNode& node, const Arrival& arrival) {
    if (arrival.best > node.best) {
        node.best = arrival.best;
        node.survivor = arrival.survivor;
    }
    --node.nChildren;
}

// The node of slot among arNodes, in slot order.
inline ContractNode& nodeOf(std::span<ContractNode> arNodes, std::uint32_t slot) {
    const auto at = std::lower_bound(
        arNodes.begin(), arNodes.end(), slot,
        [](const ContractNode& node, std::uint32_t value) { return node.slot < value; });
    assert(at != arNodes.end() && at->slot == slot);
    return *at;
}

// Folds arNodes, a forest in slot order whose every chain of parents ends at
// a top, children first, calling atTop(arrival) for each pair that arrives at
// a top. arReady is room for a stack of ready nodes, reused between calls.
template <class AtTop>
void foldInMemory(std::span<ContractNode> arNodes, LargeVector<std::size_t>& arReady, AtTop atTop) {
    // Each node is pushed once, so the stack needs no more room than there
    // are nodes.
    if (arReady.size() < arNodes.size()) resizeForOverwrite(arReady, arNodes.size());
    std::size_t nReady = 0;
    for (std::size_t i = 0; i < arNodes.size(); ++i) {
        if (arNodes[i].nChildren == 0) arReady[nReady++] = i;
    }
    std::size_t nDone = 0;
    while (nReady > 0) {
        const ContractNode& node = arNodes[arReady[--nReady]];
        ++nDone;
        const Arrival arrival = arrivalFrom(node);
        if (parentIsTop(node)) {
            atTop(arrival);
            continue;
        }
        ContractNode& parent = nodeOf(arNodes, arrival.slot);
        foldIn(parent, arrival);
        if (parent.nChildren == 0) {
            arReady[nReady++] = static_cast<std::size_t>(&parent - arNodes.data());
        }
    }
    assert(nDone == arNodes.size());  // no cycles: the tops were all found
    (void)nDone;
}

}  // namespace tree_condense::detail::stretch
