#include "condense.h"

#include <bit>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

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

// The set of (fromIdx, toIdx) pairs of a table: open addressing with linear
// probing. The all-ones key marks an empty cell, so it is kept on the side.
class PairSet {
public:
    explicit PairSet(const EdgeTable& arEdges)
        : cells_(capacityFor(arEdges.size()), kEmpty), mask_(cells_.size() - 1) {
        const std::uint64_t seed = runSeed();
        for (const Edge& edge : arEdges) {
            const std::uint64_t key = pairKey(edge.fromIdx, edge.toIdx);
            if (key == kEmpty) {
                hasEmptyKey_ = true;
                continue;
            }
            std::size_t cell = mix(key ^ seed) & mask_;
            while (cells_[cell] != kEmpty && cells_[cell] != key) cell = (cell + 1) & mask_;
            cells_[cell] = key;
        }
        seed_ = seed;
    }

    bool contains(std::uint64_t key) const {
        if (key == kEmpty) return hasEmptyKey_;
        for (std::size_t cell = mix(key ^ seed_) & mask_;; cell = (cell + 1) & mask_) {
            if (cells_[cell] == key) return true;
            if (cells_[cell] == kEmpty) return false;
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::vector<std::uint64_t> cells_;
    std::size_t mask_;
    std::uint64_t seed_ = 0;
    bool hasEmptyKey_ = false;
};

// Numbers the distinct node values of a table 0, 1, 2, ... in order of first
// appearance. Cells hold (label + 1) << 32 | value, so 0 is an empty cell.
class LabelMap {
public:
    explicit LabelMap(std::size_t nExpected)
        : cells_(capacityFor(nExpected), 0), mask_(cells_.size() - 1), seed_(runSeed()) {
        arValues.reserve(nExpected);
    }

    std::int32_t labelOf(std::int32_t value) {
        const std::uint32_t bits = static_cast<std::uint32_t>(value);
        for (std::size_t cell = mix(bits ^ seed_) & mask_;; cell = (cell + 1) & mask_) {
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

    std::vector<std::int32_t> arValues;  // node value of each label

private:
    void grow() {
        std::vector<std::uint64_t> old(cells_.size() * 2, 0);
        old.swap(cells_);
        mask_ = cells_.size() - 1;
        for (const std::uint64_t entry : old) {
            if (entry == 0) continue;
            std::size_t cell = mix(static_cast<std::uint32_t>(entry) ^ seed_) & mask_;
            while (cells_[cell] != 0) cell = (cell + 1) & mask_;
            cells_[cell] = entry;
        }
    }

    std::vector<std::uint64_t> cells_;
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
//    slots are dropped lazily when they reach the top; a slot whose head
//    changes is taken off the top of one heap and melded into another.
//
//  * tails: every live slot leaving label x moves to leave label y. Slots
//    sharing a tail form one group of a union-find forest whose root carries
//    the group's current label; moving all of x to y renames x's group, or
//    unites it with y's group when y has one. A slot's tail is read back as
//    the label of its group's root.

constexpr std::int32_t kNone = -1;

class Condenser {
public:
    explicit Condenser(EdgeTable& arEdges) : arEdges_(arEdges) {
        const std::size_t nSlots = arEdges.size();
        LabelMap labels(nSlots + 1);
        arTailGroup_.resize(nSlots);
        arHeadLabel_.resize(nSlots);
        for (std::size_t s = 0; s < nSlots; ++s) {
            arHeadLabel_[s] = labels.labelOf(arEdges[s].toIdx);
            arTailGroup_[s] = labels.labelOf(arEdges[s].fromIdx);
        }
        arValues_ = std::move(labels.arValues);
        const std::size_t nLabels = arValues_.size();

        // Union-find: every label starts as a group of its own carrying itself.
        arParent_.assign(nLabels, -1);
        arGroupLabel_.resize(nLabels);
        arGroupOf_.resize(nLabels);
        for (std::size_t label = 0; label < nLabels; ++label) {
            arGroupLabel_[label] = static_cast<std::int32_t>(label);
            arGroupOf_[label] = static_cast<std::int32_t>(label);
        }

        // Heaps: pushing slots in decreasing order makes each heap a chain in
        // slot order, so the first removals from it cost nothing.
        arHeap_.assign(nLabels, kNone);
        arChild_.assign(nSlots, kNone);
        arSibling_.assign(nSlots, kNone);
        for (std::size_t s = nSlots; s-- > 0;) {
            std::int32_t& top = arHeap_[static_cast<std::size_t>(arHeadLabel_[s])];
            arChild_[s] = top;
            top = static_cast<std::int32_t>(s);
        }
    }

    void run() {
        const std::size_t nSlots = arEdges_.size();
        for (std::size_t i = 0; i < nSlots; ++i) {
            Edge& removed = arEdges_[i];
            if (!removed.canCondenzate) continue;
            removed.dontExists = true;
            const std::int32_t tail = groupLabel(arTailGroup_[i]);
            removed.fromIdx = arValues_[static_cast<std::size_t>(tail)];

            const std::int32_t q = firstLiveEntering(tail);
            if (q == kNone) continue;
            const std::int32_t head = arHeadLabel_[i];
            Edge& extended = arEdges_[static_cast<std::size_t>(q)];

            const std::int64_t sum = std::int64_t{removed.cost} + extended.cost;
            if (sum < INT32_MIN || sum > INT32_MAX) {
                throw CostOverflow("cost sum out of the 32-bit signed range: " +
                                   std::to_string(removed.cost) + " + " +
                                   std::to_string(extended.cost));
            }
            extended.cost = static_cast<std::int32_t>(sum);
            extended.toIdx = removed.toIdx;
            moveHead(q, tail, head);
            if (tail != head) moveTails(tail, head);
        }

        // Live slots take their tails from their groups; removed ones were
        // given theirs when they were removed.
        for (std::size_t s = 0; s < nSlots; ++s) {
            if (!arEdges_[s].dontExists) {
                arEdges_[s].fromIdx =
                    arValues_[static_cast<std::size_t>(groupLabel(arTailGroup_[s]))];
            }
        }
    }

private:
    // --- heads ---------------------------------------------------------------

    std::int32_t meld(std::int32_t a, std::int32_t b) {
        if (a == kNone) return b;
        if (b == kNone) return a;
        if (b < a) std::swap(a, b);
        arSibling_[static_cast<std::size_t>(b)] = arChild_[static_cast<std::size_t>(a)];
        arChild_[static_cast<std::size_t>(a)] = b;
        return a;
    }

    // The heap left when its top is taken off: children melded in pairs from
    // the left, then the pairs melded from the right.
    std::int32_t withoutTop(std::int32_t top) {
        std::int32_t child = arChild_[static_cast<std::size_t>(top)];
        arChild_[static_cast<std::size_t>(top)] = kNone;
        if (child == kNone || arSibling_[static_cast<std::size_t>(child)] == kNone) {
            return child;
        }
        pairs_.clear();
        while (child != kNone) {
            const std::int32_t a = child;
            const std::int32_t b = arSibling_[static_cast<std::size_t>(a)];
            child = b == kNone ? kNone : arSibling_[static_cast<std::size_t>(b)];
            arSibling_[static_cast<std::size_t>(a)] = kNone;
            if (b != kNone) arSibling_[static_cast<std::size_t>(b)] = kNone;
            pairs_.push_back(meld(a, b));
        }
        std::int32_t result = pairs_.back();
        for (std::size_t k = pairs_.size() - 1; k-- > 0;) result = meld(pairs_[k], result);
        return result;
    }

    std::int32_t firstLiveEntering(std::int32_t label) {
        std::int32_t& top = arHeap_[static_cast<std::size_t>(label)];
        while (top != kNone && arEdges_[static_cast<std::size_t>(top)].dontExists) {
            top = withoutTop(top);
        }
        return top;
    }

    // Slot q, the top of from's heap, now enters label to.
    void moveHead(std::int32_t q, std::int32_t from, std::int32_t to) {
        std::int32_t& fromTop = arHeap_[static_cast<std::size_t>(from)];
        fromTop = withoutTop(q);
        arHeadLabel_[static_cast<std::size_t>(q)] = to;
        std::int32_t& toTop = arHeap_[static_cast<std::size_t>(to)];
        toTop = meld(toTop, q);
    }

    // --- tails ---------------------------------------------------------------

    std::int32_t findRoot(std::int32_t node) {
        // Path halving; arParent_ holds minus the size at a root.
        while (arParent_[static_cast<std::size_t>(node)] >= 0) {
            const std::int32_t parent = arParent_[static_cast<std::size_t>(node)];
            const std::int32_t grand = arParent_[static_cast<std::size_t>(parent)];
            if (grand >= 0) arParent_[static_cast<std::size_t>(node)] = grand;
            node = parent;
        }
        return node;
    }

    std::int32_t groupLabel(std::int32_t node) {
        return arGroupLabel_[static_cast<std::size_t>(findRoot(node))];
    }

    // Every slot leaving label from now leaves label to.
    void moveTails(std::int32_t from, std::int32_t to) {
        const std::int32_t moving = arGroupOf_[static_cast<std::size_t>(from)];
        if (moving == kNone) return;
        arGroupOf_[static_cast<std::size_t>(from)] = kNone;
        std::int32_t root = moving;
        const std::int32_t staying = arGroupOf_[static_cast<std::size_t>(to)];
        if (staying != kNone) {
            // Union by size keeps the trees shallow.
            std::int32_t big = staying;
            std::int32_t small = moving;
            if (arParent_[static_cast<std::size_t>(big)] > arParent_[static_cast<std::size_t>(small)]) {
                std::swap(big, small);
            }
            arParent_[static_cast<std::size_t>(big)] += arParent_[static_cast<std::size_t>(small)];
            arParent_[static_cast<std::size_t>(small)] = big;
            root = big;
        }
        arGroupOf_[static_cast<std::size_t>(to)] = root;
        arGroupLabel_[static_cast<std::size_t>(root)] = to;
    }

    EdgeTable& arEdges_;
    std::vector<std::int32_t> arValues_;      // label -> node value
    std::vector<std::int32_t> arHeadLabel_;   // slot -> label of its current head
    std::vector<std::int32_t> arTailGroup_;   // slot -> union-find node of its tail
    std::vector<std::int32_t> arParent_;      // union-find parent, or -size at a root
    std::vector<std::int32_t> arGroupLabel_;  // root -> label its group leaves
    std::vector<std::int32_t> arGroupOf_;     // label -> root of the group leaving it
    std::vector<std::int32_t> arHeap_;        // label -> top of the heap entering it
    std::vector<std::int32_t> arChild_;       // slot -> first child in its heap
    std::vector<std::int32_t> arSibling_;     // slot -> next sibling in its heap
    std::vector<std::int32_t> pairs_;         // scratch for withoutTop
};

}  // namespace

void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2,
                          std::int32_t rootNodeIdx1, std::int32_t rootNodeIdx2) {
    if (arEdges1.empty()) return;
    const PairSet pairs2(arEdges2);
    for (Edge& edge : arEdges1) {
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
