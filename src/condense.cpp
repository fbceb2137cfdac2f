#include "condense.h"

#include <bit>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "memory.h"

namespace tc {

namespace {

// ---------------------------------------------------------------------------
// Hashing. Node values come from the input, so every table hashes them with a
// per-run random seed: a file cannot be crafted to make the probes collide.

std::uint64_t runSeed() {
    static const std::uint64_t seed = [] {
        int local = 0;
        const auto now =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return now * 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<std::uintptr_t>(&local);
    }();
    return seed;
}

// A bijective 64-bit mixer (the splitmix64 finaliser).
inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline std::uint64_t pairKey(std::int32_t fromIdx, std::int32_t toIdx) {
    return std::uint64_t{static_cast<std::uint32_t>(fromIdx)} << 32 |
           static_cast<std::uint32_t>(toIdx);
}

// Power-of-two capacity keeping the load at or below two thirds.
std::size_t capacityFor(std::size_t nKeys) { return std::bit_ceil(nKeys + nKeys / 2 + 1); }

// Every loop over a table probes cells far apart in memory; asking for the
// cell of the item this many places ahead keeps several misses in flight.
constexpr std::size_t kAhead = 16;

inline void prefetch(const void* address) { __builtin_prefetch(address); }

// The set of (fromIdx, toIdx) pairs of a table: open addressing with linear
// probing. The all-ones key marks an empty cell, so it is kept on the side.
class PairSet {
  public:
    explicit PairSet(const EdgeTable& arEdges)
        : cells_(capacityFor(arEdges.size()), kEmpty), mask_(cells_.size() - 1), seed_(runSeed()) {
        const std::size_t n = arEdges.size();
        for (std::size_t s = 0; s < n; ++s) {
            if (s + kAhead < n) prefetchCell(keyOf(arEdges[s + kAhead]));
            const std::uint64_t key = keyOf(arEdges[s]);
            if (key == kEmpty) {
                hasEmptyKey_ = true;
                continue;
            }
            std::size_t cell = cellOf(key);
            while (cells_[cell] != kEmpty && cells_[cell] != key) cell = (cell + 1) & mask_;
            cells_[cell] = key;
        }
    }

    static std::uint64_t keyOf(const Edge& edge) { return pairKey(edge.fromIdx, edge.toIdx); }

    void prefetchCell(std::uint64_t key) const { prefetch(&cells_[cellOf(key)]); }

    bool contains(std::uint64_t key) const {
        if (key == kEmpty) return hasEmptyKey_;
        for (std::size_t cell = cellOf(key);; cell = (cell + 1) & mask_) {
            if (cells_[cell] == key) return true;
            if (cells_[cell] == kEmpty) return false;
        }
    }

  private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::size_t cellOf(std::uint64_t key) const { return mix(key ^ seed_) & mask_; }

    LargeVector<std::uint64_t> cells_;
    std::size_t mask_;
    std::uint64_t seed_;
    bool hasEmptyKey_ = false;
};

// Numbers the distinct node values 0, 1, 2, ... in order of first lookup.
// Cells hold (label + 1) << 32 | value, so 0 is an empty cell.
class LabelMap {
  public:
    explicit LabelMap(std::size_t nExpected)
        : cells_(capacityFor(nExpected), 0), mask_(cells_.size() - 1), seed_(runSeed()) {
        arValues.reserve(nExpected);
    }

    void prefetchValue(std::int32_t value) const { prefetch(&cells_[cellOf(value)]); }

    std::int32_t labelOf(std::int32_t value) {
        const auto bits = static_cast<std::uint32_t>(value);
        for (std::size_t cell = cellOf(value);; cell = (cell + 1) & mask_) {
            const std::uint64_t entry = cells_[cell];
            if (entry == 0) {
                const auto label = static_cast<std::int32_t>(arValues.size());
                cells_[cell] = (std::uint64_t{static_cast<std::uint32_t>(label)} + 1) << 32 | bits;
                arValues.push_back(value);
                if (arValues.size() > cells_.size() / 3 * 2) grow();
                return label;
            }
            if (static_cast<std::uint32_t>(entry) == bits) {
                return static_cast<std::int32_t>((entry >> 32) - 1);
            }
        }
    }

    LargeVector<std::int32_t> arValues;  // node value of each label

  private:
    std::size_t cellOf(std::int32_t value) const {
        return mix(static_cast<std::uint32_t>(value) ^ seed_) & mask_;
    }

    void grow() {
        LargeVector<std::uint64_t> old(cells_.size() * 2, 0);
        old.swap(cells_);
        mask_ = cells_.size() - 1;
        for (const std::uint64_t entry : old) {
            if (entry == 0) continue;
            std::size_t cell = cellOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(entry)));
            while (cells_[cell] != 0) cell = (cell + 1) & mask_;
            cells_[cell] = entry;
        }
    }

    LargeVector<std::uint64_t> cells_;
    std::size_t mask_;
    std::uint64_t seed_;
};

// ---------------------------------------------------------------------------
// Condensation as relabelling.
//
// Node values only ever change into other values already in the table, so the
// distinct values are numbered once ("labels") and the pass works on labels.
// It needs two queries, both of which the plain scans answer in slot order:
//
//  * heads: the first live slot whose head is a given label. Each label keeps
//    the slots entering it in a pairing min-heap on slot number. Removed
//    slots are dropped when they reach the top; a slot whose head changes is
//    taken off the top of one heap and melded into another.
//
//  * tails: every live slot leaving label x moves to leave label y. Slots
//    sharing a tail form one group of a union-find forest whose root carries
//    the group's current label; moving all of x to y renames x's group, or
//    unites it with y's group when y has one. A slot's tail is read back as
//    the label of its group's root.
//
// Labels double as union-find nodes: a slot's group node is the label of the
// tail it was read with. Everything a step needs about one label, or about one
// slot, shares a cache line.

constexpr std::int32_t kNone = -1;

struct LabelState {
    std::int32_t parent;      // union-find parent, or minus the group size at a root
    std::int32_t groupLabel;  // at a root: the label every slot of the group leaves
    std::int32_t groupOf;     // root of the group leaving this label, or kNone
    std::int32_t heapTop;     // first slot of the heap entering this label, or kNone
};

struct SlotState {
    std::int32_t headLabel;  // label of the current head
    std::int32_t tailGroup;  // union-find node of the tail
    std::int32_t child;      // first child in its heap
    std::int32_t sibling;    // next sibling in its heap
};

inline std::size_t at(std::int32_t index) { return static_cast<std::size_t>(index); }

class Condenser {
  public:
    explicit Condenser(EdgeTable& arEdges) : arEdges_(arEdges) {
        const std::size_t nSlots = arEdges.size();
        arSlots_.resize(nSlots);
        {
            // Heads first: in a tree every head is a different node, so the
            // label of slot s's head is mostly s, and the per-label records a
            // slot touches lie close to its own.
            LabelMap labels(nSlots + 1);
            for (std::size_t s = 0; s < nSlots; ++s) {
                if (s + kAhead < nSlots) labels.prefetchValue(arEdges[s + kAhead].toIdx);
                arSlots_[s].headLabel = labels.labelOf(arEdges[s].toIdx);
            }
            for (std::size_t s = 0; s < nSlots; ++s) {
                if (s + kAhead < nSlots) labels.prefetchValue(arEdges[s + kAhead].fromIdx);
                arSlots_[s].tailGroup = labels.labelOf(arEdges[s].fromIdx);
            }
            arValues_ = std::move(labels.arValues);
        }

        // Every label starts as a group of its own leaving itself, and every
        // heap as the chain of the slots entering the label in slot order.
        const std::size_t nLabels = arValues_.size();
        arLabels_.resize(nLabels);
        for (std::size_t label = 0; label < nLabels; ++label) {
            const auto self = static_cast<std::int32_t>(label);
            arLabels_[label] = {-1, self, self, kNone};
        }
        for (std::size_t s = nSlots; s-- > 0;) {
            std::int32_t& top = arLabels_[at(arSlots_[s].headLabel)].heapTop;
            arSlots_[s].child = top;
            arSlots_[s].sibling = kNone;
            top = static_cast<std::int32_t>(s);
        }
    }

    void run() {
        const std::size_t nSlots = arEdges_.size();
        for (std::size_t i = 0; i < nSlots; ++i) {
            if (!arEdges_[i].canCondenzate) continue;
            Edge& removed = arEdges_[i];
            removed.dontExists = true;
            const std::int32_t head = arSlots_[i].headLabel;
            // Drop the removed slot from its heap now while it is on top,
            // the common case, so the heap is ready for the edge moving in.
            std::int32_t& headTop = arLabels_[at(head)].heapTop;
            if (headTop == static_cast<std::int32_t>(i)) headTop = withoutTop(headTop);

            // A slot's fromIdx still holds the value it was read with, which
            // is its tail for as long as its group keeps its first label.
            const std::int32_t group = arSlots_[i].tailGroup;
            const std::int32_t tail = groupLabel(group);
            if (tail != group) removed.fromIdx = arValues_[at(tail)];
            const std::int32_t q = firstLiveEntering(tail);
            if (q == kNone) continue;

            Edge& extended = arEdges_[at(q)];
            const std::int64_t sum = std::int64_t{removed.cost} + extended.cost;
            if (sum < INT32_MIN || sum > INT32_MAX) {
                throw CostOverflow(
                    "cost sum out of the 32-bit signed range: " + std::to_string(removed.cost) +
                    " + " + std::to_string(extended.cost));
            }
            extended.cost = static_cast<std::int32_t>(sum);
            extended.toIdx = removed.toIdx;
            moveHead(q, tail, head);
            if (tail != head) moveTails(tail, head);
        }

        // Live slots take their tails from their groups; removed ones were
        // given theirs when they were removed.
        for (std::size_t s = 0; s < nSlots; ++s) {
            if (s + kAhead < nSlots) prefetch(&arLabels_[at(arSlots_[s + kAhead].tailGroup)]);
            if (arEdges_[s].dontExists) continue;
            const std::int32_t group = arSlots_[s].tailGroup;
            const std::int32_t tail = groupLabel(group);
            if (tail != group) arEdges_[s].fromIdx = arValues_[at(tail)];
        }
    }

  private:
    // --- heads ---------------------------------------------------------------

    std::int32_t meld(std::int32_t a, std::int32_t b) {
        if (a == kNone) return b;
        if (b == kNone) return a;
        if (b < a) std::swap(a, b);
        arSlots_[at(b)].sibling = arSlots_[at(a)].child;
        arSlots_[at(a)].child = b;
        return a;
    }

    // The heap left when its top is taken off: children melded in pairs from
    // the left, then the pairs melded from the right.
    std::int32_t withoutTop(std::int32_t top) {
        std::int32_t child = arSlots_[at(top)].child;
        arSlots_[at(top)].child = kNone;
        if (child == kNone || arSlots_[at(child)].sibling == kNone) return child;
        pairs_.clear();
        while (child != kNone) {
            const std::int32_t a = child;
            const std::int32_t b = arSlots_[at(a)].sibling;
            child = b == kNone ? kNone : arSlots_[at(b)].sibling;
            arSlots_[at(a)].sibling = kNone;
            if (b != kNone) arSlots_[at(b)].sibling = kNone;
            pairs_.push_back(meld(a, b));
        }
        std::int32_t result = pairs_.back();
        for (std::size_t k = pairs_.size() - 1; k-- > 0;) result = meld(pairs_[k], result);
        return result;
    }

    std::int32_t firstLiveEntering(std::int32_t label) {
        std::int32_t& top = arLabels_[at(label)].heapTop;
        while (top != kNone && arEdges_[at(top)].dontExists) top = withoutTop(top);
        return top;
    }

    // Slot q, the top of from's heap, now enters label to.
    void moveHead(std::int32_t q, std::int32_t from, std::int32_t to) {
        std::int32_t& fromTop = arLabels_[at(from)].heapTop;
        fromTop = withoutTop(q);
        arSlots_[at(q)].headLabel = to;
        std::int32_t& toTop = arLabels_[at(to)].heapTop;
        toTop = meld(toTop, q);
    }

    // --- tails ---------------------------------------------------------------

    std::int32_t findRoot(std::int32_t node) {
        // Path halving.
        while (arLabels_[at(node)].parent >= 0) {
            const std::int32_t parent = arLabels_[at(node)].parent;
            const std::int32_t grand = arLabels_[at(parent)].parent;
            if (grand >= 0) arLabels_[at(node)].parent = grand;
            node = parent;
        }
        return node;
    }

    std::int32_t groupLabel(std::int32_t node) { return arLabels_[at(findRoot(node))].groupLabel; }

    // Every slot leaving label from now leaves label to.
    void moveTails(std::int32_t from, std::int32_t to) {
        const std::int32_t moving = arLabels_[at(from)].groupOf;
        if (moving == kNone) return;
        arLabels_[at(from)].groupOf = kNone;
        std::int32_t root = moving;
        const std::int32_t staying = arLabels_[at(to)].groupOf;
        if (staying != kNone) {
            // Union by size keeps the trees shallow.
            std::int32_t big = staying;
            std::int32_t small = moving;
            if (arLabels_[at(big)].parent > arLabels_[at(small)].parent) std::swap(big, small);
            arLabels_[at(big)].parent += arLabels_[at(small)].parent;
            arLabels_[at(small)].parent = big;
            root = big;
        }
        arLabels_[at(to)].groupOf = root;
        arLabels_[at(root)].groupLabel = to;
    }

    EdgeTable& arEdges_;
    LargeVector<std::int32_t> arValues_;  // label -> node value
    LargeVector<LabelState> arLabels_;
    LargeVector<SlotState> arSlots_;
    std::vector<std::int32_t> pairs_;  // scratch for withoutTop
};

}  // namespace

void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2) {
    if (arEdges1.empty()) return;
    const PairSet pairs2(arEdges2);
    const std::size_t n = arEdges1.size();
    for (std::size_t s = 0; s < n; ++s) {
        if (s + kAhead < n) pairs2.prefetchCell(PairSet::keyOf(arEdges1[s + kAhead]));
        Edge& edge = arEdges1[s];
        const std::int32_t a = edge.fromIdx;
        const std::int32_t b = edge.toIdx;
        if (a == rootNodeIdx1 || b == rootNodeIdx1 || a == rootNodeIdx2 || b == rootNodeIdx2) {
            continue;
        }
        if (pairs2.contains(pairKey(a, b))) edge.canCondenzate = true;
    }
}

void condenseEdges(EdgeTable& arEdges1) {
    bool anyMarked = false;
    for (const Edge& edge : arEdges1) anyMarked |= edge.canCondenzate;
    if (!anyMarked) return;
    Condenser condenser(arEdges1);
    condenser.run();
}

}  // namespace tc
