// The records the external path writes to its scratch files, each named for
// what it carries and, in its comment, for the key its spill is cut by.
#pragma once

#include <cstdint>

#include "external/partitioning.h"

namespace tree_condense::detail {

struct HeadRec {  // a slot of the first table, by its head value
    std::int32_t toIdx, fromIdx, cost;
    std::uint32_t slot;
};
struct TailQuery {  // a slot asking for the slot that enters its tail value
    std::int32_t fromIdx;
    std::uint32_t slot;
};
struct Pair {  // a pair of the second tree, by its head value
    std::int32_t fromIdx, toIdx;
};
struct SlotRec {  // a slot with its mark (kFlagBit) and its values
    std::int32_t fromIdx, toIdx, cost;
    std::uint32_t slotAndMark;
};
struct TailAnswer {  // a slot and the slot entering its tail, with that slot's mark
    std::uint32_t slot, tailAndMark;
};
struct NameAsk {  // a slot asking for the name of its tail's node, by range of the tail slot
    std::uint32_t tail, slot;
};
struct OpenSlot {  // a marked slot whose top is not known yet, by range of its tail's slot
    std::uint32_t tail, slot;
};
// A marked slot in the search for tops, by range of its slot: its state (see
// Slots::states: its parent, or kFlagBit and its top) and its live children.
struct TopNode {
    std::uint32_t slot, parentAndTop, nChildren;
};
// A slot and where its top is to be found: kFlagBit and the top itself, or
// the slot whose top it shares. By range of the slot, or of that other slot
// when it waits for it.
struct TopLink {
    std::uint32_t slot, parentAndTop;
};
struct CompRec {  // a marked slot of a component, by the range of its top
    std::uint32_t slot, parent;
    std::int32_t cost, toIdx;
    std::uint32_t top;
};
struct TopRec {  // an unmarked slot with marked slots below it, condensed
    std::uint32_t slot;
    std::int32_t name, cost;
};
struct SlotName {  // a slot and a node's final name
    std::uint32_t slot;
    std::int32_t name;
};
// A slot in slot order: its values as read, its mark (kFlagBit) and the slot
// entering its tail (kNoSlotBits for none).
struct DenseSlot {
    std::int32_t fromIdx, toIdx, cost;
    std::uint32_t tailAndMark;
    bool marked() const { return (tailAndMark & kFlagBit) != 0; }
    std::uint32_t tail() const { return tailAndMark & kSlotBits; }
};

// What a condensed stretch of a component does to the (best, survivor) pair
// that the part below it carries up: best is the highest marked slot below,
// survivor the value that part condenses into (see condense/tree_path.cpp).
// The stretch holds marked slots up to best, and slots folded in beside the
// path up to threshold with their survivor: a pair (b, s) passing through
// leaves it as (max(best, b), b > threshold ? s : survivor). best is never
// below threshold; -1 stands for no slot.
struct StretchFold {
    std::int32_t best, threshold, survivor;
    static StretchFold identity() { return {-1, -1, 0}; }
};
// A marked slot still in the contraction of its component, by range of its
// slot: the slot entering its tail (kFlagBit when that is the component's
// top), its marked children not yet folded in, the highest of the slots
// folded in and its survivor, and the fold of the stretch that lies between
// it and its parent.
struct ContractNode {
    std::uint32_t slot, parentAndTop, nChildren;
    std::int32_t best, survivor;
    StretchFold above;
};
// The (best, survivor) pair that arrives at a slot from one child's side, by
// range of that slot.
struct Arrival {
    std::uint32_t slot;
    std::int32_t best, survivor;
};
// A child of a marked slot that may be spliced out, by range of the parent.
struct SpliceAsk {
    std::uint32_t parent, child;
};
// A spliced slot's answer to its only child, by range of the child: its new
// parent and the fold of the spliced stretch.
struct SpliceAnswer {
    std::uint32_t child, parentAndTop;
    StretchFold fold;
};

// The state of a marked loop that is removed alone (see gatherSlots): closed,
// with no top. No slot has the number kNoSlotBits.
constexpr std::uint32_t kLoneLoop = kFlagBit | kNoSlotBits;

}  // namespace tree_condense::detail
