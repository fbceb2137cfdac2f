// The rows of the tree path's sweeps: one per node, node k being the head of
// slot k, held in the head index's block once the tails are found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/hash.h"
#include "index/head_index.h"
#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

struct TreeRow {
    std::uint32_t state;  // kMarked, kResolved, and the marked children not yet folded in
    std::int32_t best;    // highest marked slot below, -1 if none; once resolved, the
                          // survivor's value
    // An unmarked row's survivor: the value of the node the marked part
    // below condenses into, its own value at first. A marked row's parent,
    // the tail slot; on one thread, from its first child's fold on, its
    // survivor until it is folded itself, and then the parent again, for the
    // sweep back down and, for a leaf, for its name.
    std::int32_t survivorOrParent;
    std::int32_t cost;  // slot k's cost plus the costs folded into it

    static constexpr std::uint32_t kMarked = 1U << 31;    // slot k is marked
    static constexpr std::uint32_t kResolved = 1U << 30;  // best holds the survivor's value
    static constexpr std::uint32_t kCount = kResolved - 1;
};
static_assert(sizeof(TreeRow) <= HeadIndex::kBytesPerSlot, "rows live in the index's block");

// Look-ahead of the sweeps over nodes (far: the row and edge of a node,
// near: the rows found through them, as its parent's). The near distance
// must cover the far line's miss before the parent's address is read from
// it; the far one twice that. The sweeps in slot order look kSweepAhead
// slots ahead.
inline constexpr std::size_t kFar = 32;
inline constexpr std::size_t kNear = 16;

// One more marked child of row's node, counted first in a byte per node
// (count): a tenth of the rows' memory, which the caches hold far better.
// Counts past 255 go on in the row's state, and the bytes are then added
// to it.
inline void countChild(std::uint8_t& count, TreeRow& row) {
    if (count == 255) {
        ++row.state;
    } else {
        ++count;
    }
}

// chosen ? a : b in bit operations: for the plain form the compiler takes
// a branch, which the final pass mispredicts as often as not.
inline std::int32_t selectValue(bool chosen, std::int32_t a, std::int32_t b) {
    const std::int32_t mask = -std::int32_t{chosen};
    return (mask & a) | (~mask & b);
}

// The name of a row's node once the top-down sweep is done, for the row
// that nameRow gives: the value of its component's survivor, or its own
// value outside any component. An unmarked row carries it as its survivor,
// and a marked one resolved by the sweep as its best.
inline std::int32_t nameOf(const TreeRow& row) {
    return selectValue((row.state & TreeRow::kMarked) != 0, row.best, row.survivorOrParent);
}

// The row holding row k's name: a marked row left unresolved, folded as a
// leaf, has its parent's name.
inline std::int32_t nameRow(const TreeRow* arRows, std::int32_t k) {
    const TreeRow& row = arRows[asIndex(k)];
    return selectValue((row.state & (TreeRow::kMarked | TreeRow::kResolved)) == TreeRow::kMarked,
                       row.survivorOrParent, k);
}

// Slot k's row as built: marked or not, nothing folded in yet.
inline TreeRow rowOf(const Edge& edge) {
    const bool marked = edge.canCondenzate;
    return TreeRow{marked ? TreeRow::kMarked : 0U, -1,
                   selectValue(marked, edge.fromIdx, edge.toIdx), edge.cost};
}

// Every cost a turn forms is a slot's cost plus those of some other slots
// of its component. Without negative costs it is at most the component's
// total, which the bottom-up sweep checks as it adds. With negative costs
// it lies between the table's negative and positive totals.
struct CostTotals {
    std::int64_t positive = 0;
    std::int64_t negative = 0;
    void add(std::int32_t cost) { (cost < 0 ? negative : positive) += cost; }
    void add(const CostTotals& other) {
        positive += other.positive;
        negative += other.negative;
    }
    bool negativeCostsCannotOverflow() const {
        return negative == 0 || (positive <= INT32_MAX && negative >= INT32_MIN);
    }
};

}  // namespace tree_condense::detail
