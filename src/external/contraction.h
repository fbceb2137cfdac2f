// The survivors of the components of marked slots, out of core: the tree
// path's bottom-up fold (condense/tree_path.cpp) done by tree contraction
// over scratch files, so that no component, however large or deep, is held
// in memory at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "external/partitioning.h"
#include "external/phase_context.h"
#include "external/records.h"
#include "external/spill.h"

namespace tree_condense::detail {

// The coin of slot in a round of a contraction, heads or tails, seeded per
// run with the value hash so that no input can make a chain's coins agree.
inline bool showsHeads(const Partitioning& parts, std::uint32_t slot, std::size_t round) {
    return (mix(parts.hashOf(static_cast<std::int32_t>(slot)) + round) >> 40 & 1) != 0;
}

struct Contraction {
    // The pairs that arrive at the components' tops, by range of top. A
    // top's survivor is the survivor of its arrival with the highest best.
    std::unique_ptr<Spill<Arrival>> atTops;
    std::size_t nRounds = 0;  // rounds over scratch files before the rest fit in memory
};

// nodes: every marked slot of a component (lone loops are none), by range of
// its slot and within a range in slot order, with its parent, its number of
// marked children, best -1, survivor its own head and above the identity.
// Needs a forest: every chain of parents ends at a top. Consumes nodes.
Contraction contractComponents(const PhaseContext& context,
                               std::unique_ptr<Spill<ContractNode>> nodes);

}  // namespace tree_condense::detail
