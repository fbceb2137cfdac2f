#include "condense.h"

#include <bit>
#include <chrono>
#include <cstddef>
#include <memory>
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

// Cells for nKeys keys at a load of 0.8: the hash of node values is the
// largest index alive at the run's peak of memory, and a cell probed next is
// mostly on the same cache line. Any count works: a hash is mapped onto the
// cells by a multiply-shift, not a mask, so there is no rounding up to a power
// of two, which would cost up to twice the memory.
std::size_t capacityFor(std::size_t nKeys) { return nKeys + nKeys / 4 + 2; }

inline std::size_t cellFor(std::uint64_t hash, std::size_t nCells) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * nCells) >> 64);
}

inline std::size_t nextCell(std::size_t cell, std::size_t nCells) {
    return ++cell == nCells ? 0 : cell;
}

// Every loop over a table probes cells far apart in memory; asking for the
// cell of the item this many places ahead keeps several misses in flight.
constexpr std::size_t kAhead = 16;

inline void prefetch(const void* address) { __builtin_prefetch(address); }

}  // namespace

// A set of (fromIdx, toIdx) pairs packed by pairKey: open addressing with
// linear probing. The all-ones key marks an empty cell, so it is kept on the
// side.
class PairSet {
  public:
    explicit PairSet(std::size_t nKeys)
        : cells_(capacityFor(nKeys), kEmpty), nCells_(cells_.size()), seed_(runSeed()) {}

    void prefetchCell(std::uint64_t key) const { prefetch(&cells_[cellOf(key)]); }

    void insert(std::uint64_t key) {
        if (key == kEmpty) {
            hasEmptyKey_ = true;
            return;
        }
        std::size_t cell = cellOf(key);
        while (cells_[cell] != kEmpty && cells_[cell] != key) cell = nextCell(cell, nCells_);
        cells_[cell] = key;
    }

    bool contains(std::uint64_t key) const {
        if (key == kEmpty) return hasEmptyKey_;
        for (std::size_t cell = cellOf(key);; cell = nextCell(cell, nCells_)) {
            if (cells_[cell] == key) return true;
            if (cells_[cell] == kEmpty) return false;
        }
    }

  private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::size_t cellOf(std::uint64_t key) const { return cellFor(mix(key ^ seed_), nCells_); }

    LargeVector<std::uint64_t> cells_;
    std::size_t nCells_;
    std::uint64_t seed_;
    bool hasEmptyKey_ = false;
};

namespace {

// Numbers the distinct node values 0, 1, 2, ... in order of first lookup.
// Cells hold (label + 1) << 32 | value, so 0 is an empty cell.
class LabelMap {
  public:
    explicit LabelMap(std::size_t nExpected)
        : cells_(capacityFor(nExpected), 0), nCells_(cells_.size()), seed_(runSeed()) {
        arValues.reserve(nExpected);
    }

    void prefetchValue(std::int32_t value) const { prefetch(&cells_[cellOf(value)]); }

    std::int32_t labelOf(std::int32_t value) {
        const auto bits = static_cast<std::uint32_t>(value);
        for (std::size_t cell = cellOf(value);; cell = nextCell(cell, nCells_)) {
            const std::uint64_t entry = cells_[cell];
            if (entry == 0) {
                const auto label = static_cast<std::int32_t>(arValues.size());
                cells_[cell] = (std::uint64_t{static_cast<std::uint32_t>(label)} + 1) << 32 | bits;
                arValues.push_back(value);
                if (arValues.size() > nCells_ / 10 * 9) grow();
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
        return cellFor(mix(static_cast<std::uint32_t>(value) ^ seed_), nCells_);
    }

    void grow() {
        LargeVector<std::uint64_t> old(cells_.size() * 2, 0);
        old.swap(cells_);
        nCells_ = cells_.size();
        for (const std::uint64_t entry : old) {
            if (entry == 0) continue;
            std::size_t cell = cellOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(entry)));
            while (cells_[cell] != 0) cell = nextCell(cell, nCells_);
            cells_[cell] = entry;
        }
    }

    LargeVector<std::uint64_t> cells_;
    std::size_t nCells_;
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
// tail it was read with.
//
// Layout: index k holds the state of slot k and of label k side by side. Heads
// are labelled first, in slot order, so in a tree the label of a node is the
// slot entering it; the tail's label and the edge it extends, the two things a
// turn looks up, then share one cache line. The turn only stores into the
// edge table at the extended slot, so it never waits for that line.

constexpr std::int32_t kNone = -1;
constexpr std::int32_t kRemoved = INT32_MIN;  // head label of a removed slot

struct alignas(32) Node {
    // Slot k.
    std::int32_t headLabel;  // label of the current head, or kRemoved
    std::int32_t tailGroup;  // union-find node of the tail
    std::int32_t child;      // first child in the heap it is in
    std::int32_t sibling;    // next sibling in that heap
    std::int32_t cost;       // current cost, as in the edge table
    // Label k.
    std::int32_t link;     // union-find parent; at a root, -2 - the label its group leaves
    std::int32_t groupOf;  // root of the group leaving this label, or kNone
    std::int32_t heapTop;  // first slot of the heap entering this label, or kNone
};
static_assert(sizeof(Node) == 32, "two nodes to a cache line");

inline std::size_t at(std::int32_t index) { return static_cast<std::size_t>(index); }
inline std::int32_t rootLink(std::int32_t label) { return -2 - label; }

class Condenser {
    // Look-ahead distances of the main loop, the fastest measured.
    static constexpr std::size_t kNearTurn = 12;
    static constexpr std::size_t kFarTurn = 24;

  public:
    explicit Condenser(EdgeTable& arEdges) : arEdges_(arEdges) {
        const std::size_t nSlots = arEdges.size();
        arNodes_.resize(nSlots + 1);
        {
            LabelMap labels(nSlots + 1);
            for (std::size_t s = 0; s < nSlots; ++s) {
                if (s + kAhead < nSlots) labels.prefetchValue(arEdges[s + kAhead].toIdx);
                arNodes_[s].headLabel = labels.labelOf(arEdges[s].toIdx);
            }
            for (std::size_t s = 0; s < nSlots; ++s) {
                if (s + kAhead < nSlots) labels.prefetchValue(arEdges[s + kAhead].fromIdx);
                arNodes_[s].tailGroup = labels.labelOf(arEdges[s].fromIdx);
                arNodes_[s].cost = arEdges[s].cost;
            }
            arValues_ = std::move(labels.arValues);
        }

        // Every label starts as a group of its own leaving itself, and every
        // heap as the chain of the slots entering the label in slot order.
        const std::size_t nLabels = arValues_.size();
        if (nLabels > arNodes_.size()) arNodes_.resize(nLabels);
        for (std::size_t label = 0; label < nLabels; ++label) {
            const auto self = static_cast<std::int32_t>(label);
            arNodes_[label].link = rootLink(self);
            arNodes_[label].groupOf = self;
            arNodes_[label].heapTop = kNone;
        }
        for (std::size_t s = nSlots; s-- > 0;) {
            std::int32_t& top = arNodes_[at(arNodes_[s].headLabel)].heapTop;
            arNodes_[s].child = top;
            arNodes_[s].sibling = kNone;
            top = static_cast<std::int32_t>(s);
        }
    }

    void run() {
        const std::size_t nSlots = arEdges_.size();
        for (std::size_t i = 0; i < nSlots; ++i) {
            // Fetch ahead what the turn of a slot a few places on will most
            // likely read: first the node of its tail group, then, once that
            // has arrived, the group's parent and the top of the tail's heap.
            // Guesses only. Written out here rather than in a helper: the
            // helper measured half again slower on random trees of 10^7 nodes.
            if (i + kFarTurn < nSlots) prefetch(&arNodes_[at(arNodes_[i + kFarTurn].tailGroup)]);
            if (i + kNearTurn < nSlots) {
                const Node& ahead = arNodes_[at(arNodes_[i + kNearTurn].tailGroup)];
                if (ahead.link >= 0) prefetch(&arNodes_[at(ahead.link)]);
                if (ahead.heapTop >= 0) prefetch(&arNodes_[at(ahead.heapTop)]);
            }
            if (!arEdges_[i].canCondenzate) continue;
            Edge& removed = arEdges_[i];
            Node& dying = arNodes_[i];
            removed.dontExists = true;
            const std::int32_t head = dying.headLabel;
            dying.headLabel = kRemoved;
            // Drop the removed slot from its heap now while it is on top,
            // the common case, so the heap is ready for the edge moving in.
            std::int32_t& headTop = arNodes_[at(head)].heapTop;
            if (headTop == static_cast<std::int32_t>(i)) headTop = withoutTop(headTop);

            // A slot's fromIdx still holds the value it was read with, which
            // is its tail for as long as its group keeps its first label.
            const std::int32_t group = dying.tailGroup;
            const std::int32_t tail = groupLabel(group);
            if (tail != group) removed.fromIdx = arValues_[at(tail)];
            const std::int32_t q = firstLiveEntering(tail);
            if (q == kNone) continue;

            Node& extending = arNodes_[at(q)];
            const std::int64_t sum = std::int64_t{dying.cost} + extending.cost;
            if (sum < INT32_MIN || sum > INT32_MAX) {
                throw CostOverflow(
                    "cost sum out of the 32-bit signed range: " + std::to_string(dying.cost) +
                    " + " + std::to_string(extending.cost));
            }
            extending.cost = static_cast<std::int32_t>(sum);
            Edge& extended = arEdges_[at(q)];
            extended.cost = extending.cost;
            extended.toIdx = removed.toIdx;
            moveHead(q, tail, head);
            if (tail != head) moveTails(tail, head);
        }

        // Live slots take their tails from their groups; removed ones were
        // given theirs when they were removed.
        for (std::size_t s = 0; s < nSlots; ++s) {
            if (s + kAhead < nSlots) prefetch(&arNodes_[at(arNodes_[s + kAhead].tailGroup)]);
            if (arEdges_[s].dontExists) continue;
            const std::int32_t group = arNodes_[s].tailGroup;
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
        arNodes_[at(b)].sibling = arNodes_[at(a)].child;
        arNodes_[at(a)].child = b;
        return a;
    }

    // The heap left when its top is taken off: children melded in pairs from
    // the left, then the pairs melded from the right.
    std::int32_t withoutTop(std::int32_t top) {
        std::int32_t child = arNodes_[at(top)].child;
        arNodes_[at(top)].child = kNone;
        if (child == kNone || arNodes_[at(child)].sibling == kNone) return child;
        pairs_.clear();
        while (child != kNone) {
            const std::int32_t a = child;
            const std::int32_t b = arNodes_[at(a)].sibling;
            child = b == kNone ? kNone : arNodes_[at(b)].sibling;
            arNodes_[at(a)].sibling = kNone;
            if (b != kNone) arNodes_[at(b)].sibling = kNone;
            pairs_.push_back(meld(a, b));
        }
        std::int32_t result = pairs_.back();
        for (std::size_t k = pairs_.size() - 1; k-- > 0;) result = meld(pairs_[k], result);
        return result;
    }

    std::int32_t firstLiveEntering(std::int32_t label) {
        std::int32_t& top = arNodes_[at(label)].heapTop;
        while (top != kNone && arNodes_[at(top)].headLabel == kRemoved) top = withoutTop(top);
        return top;
    }

    // Slot q, the top of from's heap, now enters label to.
    void moveHead(std::int32_t q, std::int32_t from, std::int32_t to) {
        std::int32_t& fromTop = arNodes_[at(from)].heapTop;
        fromTop = withoutTop(q);
        arNodes_[at(q)].headLabel = to;
        std::int32_t& toTop = arNodes_[at(to)].heapTop;
        toTop = meld(toTop, q);
    }

    // --- tails ---------------------------------------------------------------

    std::int32_t findRoot(std::int32_t node) {
        // Path halving.
        while (arNodes_[at(node)].link >= 0) {
            const std::int32_t parent = arNodes_[at(node)].link;
            const std::int32_t grand = arNodes_[at(parent)].link;
            if (grand >= 0) arNodes_[at(node)].link = grand;
            node = parent;
        }
        return node;
    }

    std::int32_t groupLabel(std::int32_t node) {
        return rootLink(arNodes_[at(findRoot(node))].link);
    }

    // Linking by a random priority of the two roots keeps the trees shallow
    // in expectation without reading anything beyond the roots themselves.
    std::uint64_t priority(std::int32_t node) const {
        return mix(static_cast<std::uint32_t>(node) ^ seed_);
    }

    // Every slot leaving label from now leaves label to.
    void moveTails(std::int32_t from, std::int32_t to) {
        const std::int32_t moving = arNodes_[at(from)].groupOf;
        if (moving == kNone) return;
        arNodes_[at(from)].groupOf = kNone;
        std::int32_t root = moving;
        const std::int32_t staying = arNodes_[at(to)].groupOf;
        if (staying != kNone) {
            root = priority(staying) > priority(moving) ? staying : moving;
            arNodes_[at(root == staying ? moving : staying)].link = root;
        }
        arNodes_[at(to)].groupOf = root;
        arNodes_[at(root)].link = rootLink(to);
    }

    EdgeTable& arEdges_;
    const std::uint64_t seed_ = runSeed();
    LargeVector<std::int32_t> arValues_;  // label -> node value
    LargeVector<Node> arNodes_;
    std::vector<std::int32_t> pairs_;  // scratch for withoutTop
};

}  // namespace

// Each pair is inserted kAhead records after its cell was asked for, so the
// inserts wait on memory no longer than the reader takes for those records.
SecondTreePairs::SecondTreePairs(std::size_t nSlots2)
    : set_(std::make_unique<PairSet>(nSlots2)), nSlots2_(nSlots2) {}

SecondTreePairs::~SecondTreePairs() = default;

void SecondTreePairs::header(std::int32_t, std::int32_t) {}

void SecondTreePairs::edge(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t) {
    const std::uint64_t key = pairKey(fromIdx, toIdx);
    set_->prefetchCell(key);
    std::uint64_t& pending = arPending_[nNoted_ % kPending];
    if (nNoted_ >= kPending) set_->insert(pending);
    pending = key;
    ++nNoted_;
}

void SecondTreePairs::finish(std::size_t nRecords) {
    for (std::size_t k = nNoted_ > kPending ? nNoted_ - kPending : 0; k < nNoted_; ++k) {
        set_->insert(arPending_[k % kPending]);
    }
    nNoted_ = 0;
    if (nRecords < nSlots2_) set_->insert(pairKey(0, 0));
}

void markCondensableEdges(EdgeTable& arEdges1, const SecondTreePairs& pairs2,
                          std::int32_t rootNodeIdx1, std::int32_t rootNodeIdx2) {
    const PairSet& set = *pairs2.set_;
    const std::size_t n = arEdges1.size();
    for (std::size_t s = 0; s < n; ++s) {
        if (s + kAhead < n)
            set.prefetchCell(pairKey(arEdges1[s + kAhead].fromIdx, arEdges1[s + kAhead].toIdx));
        Edge& edge = arEdges1[s];
        const std::int32_t a = edge.fromIdx;
        const std::int32_t b = edge.toIdx;
        if (a == rootNodeIdx1 || b == rootNodeIdx1 || a == rootNodeIdx2 || b == rootNodeIdx2) {
            continue;
        }
        if (set.contains(pairKey(a, b))) edge.canCondenzate = true;
    }
}

void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2) {
    if (arEdges1.empty()) return;
    SecondTreePairs pairs2(arEdges2.size());
    for (const Edge& edge : arEdges2) pairs2.edge(edge.fromIdx, edge.toIdx, edge.cost);
    pairs2.finish(arEdges2.size());
    markCondensableEdges(arEdges1, pairs2, rootNodeIdx1, rootNodeIdx2);
}

void condenseEdges(EdgeTable& arEdges1) {
    bool anyMarked = false;
    for (const Edge& edge : arEdges1) anyMarked |= edge.canCondenzate;
    if (!anyMarked) return;
    Condenser condenser(arEdges1);
    condenser.run();
}

}  // namespace tc
