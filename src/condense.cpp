#include "tree_condense/condense.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "memory.h"

namespace tree_condense {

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

// Every loop over a table probes memory far apart; asking for the memory of
// the item so many places ahead keeps several misses in flight. How many
// measured best differs: kAhead for the loops of the step-by-step path, over
// hash tables at high load, and kSweepAhead for the tight loops of the tree
// path, one scattered line an item. At 10^7 nodes, 32 in the former cost
// 0.37 s, and 16 in the latter 0.09 s.
constexpr std::size_t kAhead = 16;
constexpr std::size_t kSweepAhead = 32;

inline void prefetch(const void* address) { __builtin_prefetch(address); }

// An edge touching either root is never marked.
inline bool touchesRoot(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t rootNodeIdx1,
                        std::int32_t rootNodeIdx2) {
    return fromIdx == rootNodeIdx1 || toIdx == rootNodeIdx1 || fromIdx == rootNodeIdx2 ||
           toIdx == rootNodeIdx2;
}

// Items handed on kDelay items after they arrive: whoever asked for an item's
// memory on arrival finds it there by the time the item comes out. For
// inserts into the pair set as its file is read, this measured faster than
// inserting a batch at a time (0.52 s against 0.87 s for the second file at
// 10^7 nodes), and a delay of 16 faster than 32 (0.62 s).
constexpr std::size_t kDelay = 16;

template <class T>
class DelayedQueue {
  public:
    // Queues item, first handing the one that arrived kDelay before to take.
    template <class Take>
    void push(const T& item, Take take) {
        T& place = arItems_[nPushed_ % kDelay];
        if (nPushed_ >= kDelay) take(place);
        place = item;
        ++nPushed_;
    }
    // Hands every queued item to take, oldest first, and empties the queue.
    template <class Take>
    void drain(Take take) {
        for (std::size_t k = nPushed_ > kDelay ? nPushed_ - kDelay : 0; k < nPushed_; ++k) {
            take(arItems_[k % kDelay]);
        }
        nPushed_ = 0;
    }

  private:
    T arItems_[kDelay] = {};
    std::size_t nPushed_ = 0;
};

}  // namespace

// The lookups of the second tree's records in the head index are not made as
// each record is read but gathered in batches and made a batch at a time, in
// loops that ask for the memory of the item kSweepAhead places on: interleaved
// with the parsing, the same lookups measured half again slower. (Inserts
// into the pair set behave the other way round; see DelayedQueue.)
constexpr std::size_t kBatch = 2048;

template <class T>
class Batch {
  public:
    // Adds item; true when the batch is then full.
    bool add(const T& item) {
        arItems_[nItems_++] = item;
        return nItems_ == kBatch;
    }

    // Hands every item to take in the order added, asking for the memory of
    // the item kSweepAhead places on through ask first, and keeps only the
    // items for which take returns true, in order. Keeping takes no branch,
    // so a keep that is as good as random costs no misprediction. The first
    // kSweepAhead items are asked for before the sweep starts: a batch is
    // swept thousands of times a run, and left out they measured 0.01 s of
    // the second file's 0.42 s at 10^7 nodes.
    template <class Ask, class Take>
    void sweep(Ask ask, Take take) {
        std::size_t nKept = 0;
        for (std::size_t k = 0; k < std::min(nItems_, kSweepAhead); ++k) ask(arItems_[k]);
        for (std::size_t k = 0; k < nItems_; ++k) {
            if (k + kSweepAhead < nItems_) ask(arItems_[k + kSweepAhead]);
            T item = arItems_[k];
            const bool keep = take(item);
            arItems_[nKept] = item;
            nKept += keep;
        }
        nItems_ = nKept;
    }

    void clear() { nItems_ = 0; }

  private:
    T arItems_[kBatch];
    std::size_t nItems_ = 0;
};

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

// The slot entering each head value of a table whose heads are all distinct.
// Open addressing over buckets of eight (value, slot) cells, one cache line
// each, at a load of at most one half: a value hashes to a bucket and sits in
// the first free cell of it or, when it is full, of the next one that is not.
// A lookup then reads one line, compares its eight values at once and takes
// no branch that depends on where in the bucket the value lies; cell by cell,
// the probes' branches mispredicted often enough to cost more than the
// misses. Hashing is a multiply-shift with a random odd multiplier per run,
// cheap enough to keep up with the reader and still not predictable from a
// file. Heads are added in runs of slots, in slot order, as the reader fills
// the table. Once condensing has read what it needs, it takes the buckets'
// block over for its own rows.
class HeadIndex {
  public:
    static constexpr std::int32_t kNoSlot = -1;
    static constexpr std::size_t kBytesPerSlot = 16;  // of the block, at least

    // An empty index for a table of nSlots slots.
    explicit HeadIndex(std::size_t nSlots)
        : nSlots_(nSlots),
          nBuckets_(nSlots / (kCells / 2) + 1),
          block_(nBuckets_ * sizeof(Bucket)),
          buckets_(static_cast<Bucket*>(block_.data())),
          seed_(runSeed()),
          mul_(mix(seed_) | 1),
          tagMul_(mix(mul_) | 1),
          slotMask_(static_cast<std::uint32_t>(std::bit_ceil(nSlots + 1) - 1)) {
        static_assert(sizeof(Bucket) / (kCells / 2) >= kBytesPerSlot);
        std::uninitialized_fill_n(buckets_, nBuckets_, Bucket{});
    }

    // The index of every head of arEdges.
    explicit HeadIndex(const EdgeTable& arEdges) : HeadIndex(arEdges.size()) {
        add(arEdges, 0, arEdges.size());
        finish(arEdges.size());
    }

    // Adds the heads of slots [begin, end) of arEdges; runs come in slot
    // order from 0.
    void add(const EdgeTable& arEdges, std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end && unique_; ++s) {
            if (s + kSweepAhead < end) prefetchValue(arEdges[s + kSweepAhead].toIdx);
            insert(arEdges[s].toIdx, static_cast<std::int32_t>(s), arEdges[s].fromIdx);
        }
    }

    // Every slot from nRecords on holds the zero edge, entering 0.
    void finish(std::size_t nRecords) {
        for (std::size_t s = nRecords; s < nSlots_ && unique_; ++s) {
            insert(0, static_cast<std::int32_t>(s), 0);
        }
        if (!unique_) releaseBlock();
    }

    // Whether no head repeats; if one does, the index is empty.
    bool unique() const { return unique_; }

    void prefetchValue(std::int32_t value) const { prefetch(&buckets_[bucketOf(value)]); }

    // The slot whose head is value, or kNoSlot.
    std::int32_t slotEntering(std::int32_t value) const {
        const std::uint32_t entry = entryOf(value);
        return entry == kFree ? kNoSlot : static_cast<std::int32_t>(entry & slotMask_);
    }

    // The slot whose head is toIdx, or kNoSlot, and kNoSlot too where the
    // slot's tag shows that its tail is not fromIdx. Tags never turn away
    // the true tail; one in 2^k others still pass, for the k bits below the
    // top that slot numbers leave free (7 at 10^7 slots).
    std::int32_t slotMaybeJoining(std::int32_t fromIdx, std::int32_t toIdx) const {
        // Tags leave the top bit clear, which the free entry has set, so the
        // tag alone turns it away. Written without a branch: the outcome is
        // as good as random where half the pairs are not edges.
        const std::uint32_t entry = entryOf(toIdx);
        const bool joins = (entry & ~slotMask_) == tagOf(fromIdx);
        return static_cast<std::int32_t>((entry & slotMask_) | (0U - std::uint32_t{!joins}));
    }

    // The buckets' memory, at least kBytesPerSlot a slot; the index is
    // empty after.
    LargeBlock releaseBlock() {
        buckets_ = nullptr;
        nBuckets_ = 0;
        return std::move(block_);
    }

  private:
    // A cell's entry is its slot, with the tag of the slot's tail in the bits
    // above; slots stay below slotMask_, so the free entry is never one.
    static constexpr std::uint32_t kFree = ~0U;
    static constexpr std::uint32_t kTopBit = 1U << 31;
    static constexpr unsigned kCells = 8;
    struct alignas(64) Bucket {
        std::int32_t arValues[kCells] = {};
        std::int32_t arSlots[kCells] = {kNoSlot, kNoSlot, kNoSlot, kNoSlot,
                                        kNoSlot, kNoSlot, kNoSlot, kNoSlot};
    };
    static_assert(sizeof(Bucket) == 64, "a bucket to a cache line");

    // Bit k set: arLanes[k] == value, for the kCells lanes.
    static unsigned lanesEqual(const std::int32_t* arLanes, std::int32_t value) {
#if defined(__SSE2__)
        const __m128i key = _mm_set1_epi32(value);
        const __m128i low =
            _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(arLanes)), key);
        const __m128i high =
            _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(arLanes + 4)), key);
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(low)) |
                                     _mm_movemask_ps(_mm_castsi128_ps(high)) << 4);
#else
        unsigned mask = 0;
        for (unsigned k = 0; k < kCells; ++k) mask |= unsigned{arLanes[k] == value} << k;
        return mask;
#endif
    }

    std::size_t bucketOf(std::int32_t value) const {
        return cellFor((static_cast<std::uint32_t>(value) ^ seed_) * mul_, nBuckets_);
    }

    std::uint32_t tagOf(std::int32_t fromIdx) const {
        const auto hash = static_cast<std::uint32_t>(
            ((static_cast<std::uint32_t>(fromIdx) ^ seed_) * tagMul_) >> 32);
        return hash & ~slotMask_ & ~kTopBit;
    }

    // The entry of the cell holding value, or kFree.
    std::uint32_t entryOf(std::int32_t value) const {
        if (nBuckets_ == 0) return kFree;
        for (std::size_t b = bucketOf(value);; b = nextCell(b, nBuckets_)) {
            const Bucket& bucket = buckets_[b];
            // Free cells hold the value 0 and kFree, and come after the
            // filled ones: a lookup of 0 that meets one has found that 0 is
            // not there, as nothing passed over a bucket that has room.
            const unsigned hits = lanesEqual(bucket.arValues, value);
            if (hits != 0)
                return static_cast<std::uint32_t>(bucket.arSlots[std::countr_zero(hits)]);
            if (bucket.arSlots[kCells - 1] == kNoSlot) return kFree;
        }
    }

    // Needs unique(); a head already in the index clears it.
    void insert(std::int32_t value, std::int32_t slot, std::int32_t fromIdx) {
        for (std::size_t b = bucketOf(value);; b = nextCell(b, nBuckets_)) {
            Bucket& bucket = buckets_[b];
            const unsigned free = lanesEqual(bucket.arSlots, kNoSlot);
            const unsigned filled = ~free & ((1U << kCells) - 1);
            if ((lanesEqual(bucket.arValues, value) & filled) != 0) {
                unique_ = false;  // a repeated head: not a table this index serves
                return;
            }
            if (free != 0) {
                const int cell = std::countr_zero(free);
                bucket.arValues[cell] = value;
                bucket.arSlots[cell] =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(slot) | tagOf(fromIdx));
                return;
            }
        }
    }

    std::size_t nSlots_;
    std::size_t nBuckets_;
    LargeBlock block_;
    Bucket* buckets_;
    std::uint64_t seed_;
    std::uint64_t mul_;
    std::uint64_t tagMul_;
    std::uint32_t slotMask_;  // the entry bits for slots; no slot sets them all
    bool unique_ = true;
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

// ---------------------------------------------------------------------------
// Condensation of a table whose heads are all distinct, in batch.
//
// With distinct heads a node is entered by at most one live slot at any time,
// so node values can be numbered by the slot entering them: node k is the head
// of slot k. The marked slots then fall apart into components, trees of
// marked edges hanging from a top node t whose entering slot is not marked.
// Components share nothing, and when t has an entering slot q0 the turns of a
// component always find a live entering slot, so in slot order they contract
// its edges one by one, each time merging the tail's side into the head's.
// That gives the outcome without replaying the turns:
//
//  * the component condenses into one node, its survivor: starting from t,
//    step to the head of the highest-numbered marked slot in the part below,
//    and repeat while marked slots are left below; that slot is contracted
//    last, so its head's side carries the final name;
//  * q0 enters the survivor and carries its own cost plus all the
//    component's costs;
//  * every live slot leaving a node of the component, t included, leaves the
//    survivor.
//
// The passes compute exactly this: tails (slot entering each tail, through
// the head index), counts of marked children, a bottom-up sweep in
// children-first order that folds highest slot, survivor and cost into each
// parent, a top-down sweep over the same order in reverse that gives every
// node of a component with marked children the survivor's value, and a final
// pass that writes the table, where a marked node without marked children
// takes its parent's. Each pass reads its items in a known order, so the rows
// it needs next are fetched ahead.
//
// Tables outside this shape are left to the Condenser, untouched: a marked
// slot whose tail no slot enters (its turn finds no entering slot), a cycle
// of marked slots, and costs that could leave the 32-bit range somewhere
// during the turns (the Condenser then reports the first such sum). Removed
// slots are not given the values they held at their turn.

class TreeCondenser {
    // Row k: node k, the head of slot k.
    struct Row {
        std::uint32_t state;  // kMarked, kResolved, and the marked children not yet folded in
        std::int32_t best;    // highest marked slot below, -1 if none; once resolved, the
                              // survivor's value
        // An unmarked row's survivor: the value of the node the marked part
        // below condenses into, its own value at first. A marked row's
        // parent, the tail slot, until a child is folded into it; then its
        // survivor until it is folded itself; then the parent again, for
        // the sweep back down and, for a leaf, for its name.
        std::int32_t survivorOrParent;
        std::int32_t cost;  // slot k's cost plus the costs folded into it
    };
    static constexpr std::uint32_t kMarked = 1U << 31;    // slot k is marked
    static constexpr std::uint32_t kResolved = 1U << 30;  // best holds the survivor's value
    static constexpr std::uint32_t kCount = kResolved - 1;
    static constexpr std::int32_t kNoSlot = HeadIndex::kNoSlot;

  public:
    static bool fits(const EdgeTable& arEdges) { return arEdges.size() <= kCount; }

    // Needs fits(arEdges) and heads built over arEdges with unique(); takes
    // the index's memory over, leaving it empty. Until run returns, each
    // slot's fromIdx holds its tail (see arEdges_).
    TreeCondenser(EdgeTable& arEdges, HeadIndex& heads) : arEdges_(arEdges) {
        const std::size_t n = arEdges.size();
        for (std::size_t s = 0; s < n; ++s) {
            if (s + kSweepAhead < n) heads.prefetchValue(arEdges[s + kSweepAhead].fromIdx);
            Edge& edge = arEdges[s];
            const std::int32_t tail = heads.slotEntering(edge.fromIdx);
            if (tail == kNoSlot) {  // in a tree, a child of the root
                if (arUnentered_.empty() || arUnentered_.back() != edge.fromIdx) {
                    arUnentered_.push_back(edge.fromIdx);
                }
                edge.fromIdx = -static_cast<std::int32_t>(arUnentered_.size());
            } else {
                edge.fromIdx = tail;
            }
            nMarked_ += edge.canCondenzate;
        }
        rowBlock_ = heads.releaseBlock();
    }

    // Condenses the table and returns true, or returns false with the table
    // unchanged when it is outside the shape handled here.
    bool run() {
        if (condense()) return true;
        // Every slot's tail value is the head of the slot entering it, which
        // only the final pass changes.
        for (Edge& edge : arEdges_) {
            const std::int32_t tail = edge.fromIdx;
            edge.fromIdx = tail >= 0 ? arEdges_[at(tail)].toIdx : unenteredValue(tail);
        }
        return false;
    }

  private:
    bool condense() {
        const std::size_t n = arEdges_.size();
        static_assert(sizeof(Row) <= HeadIndex::kBytesPerSlot);
        Row* const arRows = static_cast<Row*>(rowBlock_.data());
        // The rows, and the parent of every marked node listed in arOrder
        // for the count that follows: counting along the list takes no
        // branch on the marks, which are as good as random.
        const std::size_t nMarked = nMarked_;
        LargeVector<std::int32_t> arOrder(nMarked + 1);
        std::size_t nListed = 0;
        bool tailless = false;  // a marked slot's tail is entered by no slot
        CostTotals totals;
        for (std::size_t k = 0; k < n; ++k) {
            const Edge& edge = arEdges_[k];
            const bool marked = edge.canCondenzate;
            std::construct_at(&arRows[k], Row{marked ? kMarked : 0U, -1,
                                              select(marked, edge.fromIdx, edge.toIdx), edge.cost});
            totals.add(edge.cost);
            arOrder[nListed] = edge.fromIdx;
            nListed += marked;
            tailless |= marked & (edge.fromIdx < 0);  // no branch on the mark
        }
        if (tailless || !totals.negativeCostsCannotOverflow()) return false;

        // Marked children of every node, counted first in a byte per node:
        // a tenth of the rows' memory, which the caches hold far better.
        // Counts past 255 go on in the row's state, and the bytes are then
        // added to it.
        LargeVector<std::uint8_t> arChildren(n, 0);
        for (std::size_t j = 0; j < nMarked; ++j) {
            if (j + kSweepAhead < nMarked) prefetch(&arChildren[at(arOrder[j + kSweepAhead])]);
            const std::int32_t tail = arOrder[j];
            std::uint8_t& count = arChildren[at(tail)];
            if (count == kManyChildren) {
                ++arRows[at(tail)].state;
            } else {
                ++count;
            }
        }

        // Bottom-up: a marked node is folded into its parent once all its
        // marked children are; arOrder lists the nodes as they are folded.
        // Its room for one more entry lets every item be written before it
        // is known whether it counts, so the list grows without a branch.
        std::size_t nOrder = 0;
        for (std::size_t k = 0; k < n; ++k) {
            arOrder[nOrder] = static_cast<std::int32_t>(k);
            nOrder += (arRows[k].state += arChildren[k]) == kMarked;
        }
        const std::size_t nLeaves = nOrder;  // marked nodes without marked children
        // Folds a child that carries its highest marked slot, its survivor
        // and its cost sum into the parent's row, and lists the parent once
        // its last child is in; false when the sum leaves the 32-bit range.
        const auto foldInto = [&](std::int32_t parent, std::int32_t highest, std::int32_t survivor,
                                  std::int32_t cost) {
            Row& above = arRows[at(parent)];
            const bool higher = highest > above.best;
            above.survivorOrParent = higher ? survivor : above.survivorOrParent;
            above.best = higher ? highest : above.best;
            const std::int64_t sum = std::int64_t{above.cost} + cost;
            if (sum > INT32_MAX || sum < INT32_MIN) return false;
            above.cost = static_cast<std::int32_t>(sum);
            arOrder[nOrder] = parent;
            nOrder += --above.state == kMarked;
            return true;
        };
        // A leaf's row is complete as built: it names the parent, and what
        // the leaf carries up is its edge's own (no marked slot below, its
        // head, its cost). Its fold reads the edge alone, in slot order, so
        // the one scattered line of each leaf, its parent's row, is asked for
        // as far ahead as in the other passes in slot order (kNear here
        // measured 0.039 s against 0.036 s at 10^7 nodes).
        for (std::size_t j = 0; j < nLeaves; ++j) {
            if (j + kSweepAhead < nLeaves)
                prefetch(&arRows[at(arEdges_[at(arOrder[j + kSweepAhead])].fromIdx)]);
            const std::int32_t child = arOrder[j];
            const Edge& edge = arEdges_[at(child)];
            if (!foldInto(edge.fromIdx, child, edge.toIdx, edge.cost)) return false;
        }
        // The nodes above the leaves, as they become ready. The first child
        // folded into a node overwrote the parent in its row with a
        // survivor, so the parent is written back.
        for (std::size_t j = nLeaves; j < nOrder; ++j) {
            if (j + kFar < nOrder) {
                prefetch(&arRows[at(arOrder[j + kFar])]);
                prefetch(&arEdges_[at(arOrder[j + kFar])]);
            }
            if (j + kNear < nOrder) prefetch(&arRows[at(arEdges_[at(arOrder[j + kNear])].fromIdx)]);
            const std::int32_t child = arOrder[j];
            Row& below = arRows[at(child)];
            const std::int32_t parent = arEdges_[at(child)].fromIdx;
            if (!foldInto(parent, std::max(child, below.best), below.survivorOrParent,
                          below.cost)) {
                return false;
            }
            below.survivorOrParent = parent;
        }
        if (nOrder != nMarked) return false;  // a cycle of marked slots

        // Top-down: a parent comes after its children in arOrder. The nodes
        // folded as leaves, the first nLeaves of the order, are skipped:
        // nothing below them reads their name, and a live slot leaving one
        // takes its parent's (see nameRow). That is most marked nodes.
        for (std::size_t j = nOrder; j-- > nLeaves;) {
            if (j >= nLeaves + kFar) prefetch(&arRows[at(arOrder[j - kFar])]);
            if (j >= nLeaves + kNear) {
                prefetch(&arRows[at(arRows[at(arOrder[j - kNear])].survivorOrParent)]);
            }
            Row& node = arRows[at(arOrder[j])];
            node.best = nameOf(arRows[at(node.survivorOrParent)]);
            node.state |= kResolved;
        }

        // The table: removed slots, the slots entering the tops, and every
        // live slot leaving a condensed node. A tail's name may be one row
        // further on: kNear slots ahead each tail is replaced by the row
        // holding its name (nameRow), and that row is asked for.
        const auto toNameRow = [&](std::size_t k) {
            std::int32_t& tail = arEdges_[k].fromIdx;
            if (tail < 0) return;
            tail = nameRow(arRows, tail);
            prefetch(&arRows[at(tail)]);
        };
        for (std::size_t k = 0; k < std::min(n, kNear); ++k) toNameRow(k);
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kFinalAhead < n && arEdges_[k + kFinalAhead].fromIdx >= 0) {
                prefetch(&arRows[at(arEdges_[k + kFinalAhead].fromIdx)]);
            }
            if (k + kNear < n) toNameRow(k + kNear);
            // Written without a branch on the mark, which is as good as
            // random: a removed slot's values are left unspecified, so it
            // may take what a live one would.
            Edge& edge = arEdges_[k];
            edge.dontExists = edge.canCondenzate;
            // A live slot's row is unmarked: its survivor is its own value
            // unless marked slots were folded into it, and so is its cost.
            const Row& node = arRows[k];
            edge.toIdx = node.survivorOrParent;
            edge.cost = node.cost;
            const std::int32_t tail = edge.fromIdx;
            edge.fromIdx = tail < 0 ? unenteredValue(tail) : nameOf(arRows[at(tail)]);
        }
        return true;
    }

    // The name of row k's node once the top-down sweep is done, nameOf the
    // row that nameRow gives: the value of its component's survivor, or its
    // own value outside any component. An unmarked row carries it as its
    // survivor, and a marked one resolved by the sweep as its best.
    static std::int32_t nameOf(const Row& row) {
        return select((row.state & kMarked) != 0, row.best, row.survivorOrParent);
    }
    // A marked row left unresolved, folded as a leaf, has its parent's name.
    static std::int32_t nameRow(const Row* arRows, std::int32_t k) {
        const Row& row = arRows[at(k)];
        return select((row.state & (kMarked | kResolved)) == kMarked, row.survivorOrParent, k);
    }
    // chosen ? a : b in bit operations: for the plain form the compiler takes
    // a branch, which the final pass mispredicts as often as not (0.098 s
    // against 0.092 s at 10^7 nodes).
    static std::int32_t select(bool chosen, std::int32_t a, std::int32_t b) {
        const std::int32_t mask = -std::int32_t{chosen};
        return (mask & a) | (~mask & b);
    }

    // The tail value of a slot whose tail no slot enters.
    std::int32_t unenteredValue(std::int32_t tail) const { return arUnentered_[at(-1 - tail)]; }

    // Look-ahead of the sweeps (far: the row and edge of a node, near: its
    // parent's row); the fastest measured. The passes in slot order look
    // kSweepAhead slots ahead, but for the final one, whose tail rows are
    // read kNear slots ahead to find the rows naming them: kFinalAhead (32
    // there cost 0.125 s at 10^7 nodes, 64 0.110 s).
    static constexpr std::size_t kFar = 32;
    static constexpr std::size_t kNear = 16;
    static constexpr std::size_t kFinalAhead = 64;
    static constexpr std::uint8_t kManyChildren = 255;

    // Every cost a turn forms is a slot's cost plus those of some other slots
    // of its component. Without negative costs it is at most the component's
    // total, which the bottom-up sweep checks as it adds. With negative costs
    // it lies between the table's negative and positive totals.
    struct CostTotals {
        std::int64_t positive = 0;
        std::int64_t negative = 0;
        void add(std::int32_t cost) { (cost < 0 ? negative : positive) += cost; }
        bool negativeCostsCannotOverflow() const {
            return negative == 0 || (positive <= INT32_MAX && negative >= INT32_MIN);
        }
    };

    // While the passes run, slot k's fromIdx holds its tail: the slot entering
    // it, or, when no slot does, -1 - j for the value arUnentered_[j]. The
    // table thus carries the tails, and no array of its length is taken
    // fresh for them (0.03 s at 10^7 nodes).
    EdgeTable& arEdges_;
    LargeVector<std::int32_t> arUnentered_;  // tail values no slot enters, as first met
    std::size_t nMarked_ = 0;                // marked slots
    LargeBlock rowBlock_;                    // the rows, once they are built
};

}  // namespace

// The (fromIdx, toIdx) pairs of a second tree, for a first table whose heads
// repeat, each inserted kDelay pairs after its cell was asked for.
class SecondTreePairs {
  public:
    explicit SecondTreePairs(std::size_t nSlots2) : set_(nSlots2) {}

    void add(std::int32_t fromIdx, std::int32_t toIdx) {
        const std::uint64_t key = pairKey(fromIdx, toIdx);
        set_.prefetchCell(key);
        pending_.push(key, [this](std::uint64_t k) { set_.insert(k); });
    }

    // Sets canCondenzate on every slot of arEdges1 whose pair was added,
    // unless it touches a root.
    void mark(EdgeTable& arEdges1, std::int32_t rootNodeIdx1, std::int32_t rootNodeIdx2) {
        pending_.drain([this](std::uint64_t k) { set_.insert(k); });
        const std::size_t n = arEdges1.size();
        for (std::size_t s = 0; s < n; ++s) {
            if (s + kAhead < n) {
                set_.prefetchCell(
                    pairKey(arEdges1[s + kAhead].fromIdx, arEdges1[s + kAhead].toIdx));
            }
            Edge& edge = arEdges1[s];
            if (touchesRoot(edge.fromIdx, edge.toIdx, rootNodeIdx1, rootNodeIdx2)) continue;
            if (set_.contains(pairKey(edge.fromIdx, edge.toIdx))) edge.canCondenzate = true;
        }
    }

  private:
    PairSet set_;
    DelayedQueue<std::uint64_t> pending_;
};

void HeadIndexDeleter::operator()(HeadIndex* heads) const noexcept { delete heads; }

// The index is made at the first run of records, so that a file that cannot
// be opened costs nothing.
HeadIndexBuilder::HeadIndexBuilder(std::size_t nSlots) : nSlots_(nSlots) {}

void HeadIndexBuilder::stored(const EdgeTable& arEdges, std::size_t begin, std::size_t end) {
    if (!heads_) heads_.reset(new HeadIndex(nSlots_));
    heads_->add(arEdges, begin, end);
}

HeadIndexPtr HeadIndexBuilder::finish(std::size_t nRecords) {
    if (!heads_) heads_.reset(new HeadIndex(nSlots_));
    heads_->finish(nRecords);
    return std::move(heads_);
}

SecondTreeMarker::SecondTreeMarker(EdgeTable& arEdges1, std::int32_t rootNodeIdx1,
                                   std::size_t nSlots2, HeadIndexPtr heads)
    : arEdges1_(arEdges1),
      rootNodeIdx1_(rootNodeIdx1),
      nSlots2_(nSlots2),
      heads_(heads ? std::move(heads) : HeadIndexPtr(new HeadIndex(arEdges1))) {
    if (heads_->unique()) {
        pending_ = std::make_unique<Batch<Pending>>();
    } else {
        heads_.reset();
        pairs_ = std::make_unique<SecondTreePairs>(nSlots2);
    }
}

SecondTreeMarker::~SecondTreeMarker() = default;

void SecondTreeMarker::header(std::int32_t, std::int32_t rootNodeIdx) {
    rootNodeIdx2_ = rootNodeIdx;
}

void SecondTreeMarker::edge(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t) {
    if (pairs_) {
        pairs_->add(fromIdx, toIdx);
        return;
    }
    if (touchesRoot(fromIdx, toIdx, rootNodeIdx1_, rootNodeIdx2_)) return;  // not looked up
    if (pending_->add(Pending{fromIdx, toIdx, HeadIndex::kNoSlot})) markPending();
}

// Two sweeps over the batch: the slot of the first table entering each
// record's head, then that slot's tail.
void SecondTreeMarker::markPending() {
    pending_->sweep([this](const Pending& p) { heads_->prefetchValue(p.toIdx); },
                    [this](Pending& p) {
                        p.slot1 = heads_->slotMaybeJoining(p.fromIdx, p.toIdx);
                        return p.slot1 != HeadIndex::kNoSlot;
                    });
    pending_->sweep([this](const Pending& p) { prefetch(&arEdges1_[at(p.slot1)]); },
                    [this](const Pending& p) {
                        Edge& edge = arEdges1_[at(p.slot1)];
                        if (edge.fromIdx == p.fromIdx) edge.canCondenzate = true;
                        return false;  // done with it
                    });
    pending_->clear();
}

void SecondTreeMarker::finish(std::size_t nRecords) {
    // The unfilled slots of the second table count as the pair 0 -> 0.
    if (nRecords < nSlots2_) edge(0, 0, 0);
    if (pairs_) {
        pairs_->mark(arEdges1_, rootNodeIdx1_, rootNodeIdx2_);
        pairs_.reset();
        return;
    }
    markPending();
}

HeadIndexPtr SecondTreeMarker::releaseHeads() { return std::move(heads_); }

void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2) {
    if (arEdges1.empty()) return;
    SecondTreeMarker marker(arEdges1, rootNodeIdx1, arEdges2.size());
    marker.header(0, rootNodeIdx2);
    for (const Edge& edge : arEdges2) marker.edge(edge.fromIdx, edge.toIdx, edge.cost);
    marker.finish(arEdges2.size());
}

void condenseEdges(EdgeTable& arEdges1, HeadIndexPtr heads) {
    if (std::none_of(arEdges1.begin(), arEdges1.end(),
                     [](const Edge& edge) { return edge.canCondenzate; })) {
        return;
    }
    if (!heads) heads.reset(new HeadIndex(arEdges1));
    if (heads->unique() && TreeCondenser::fits(arEdges1)) {
        std::optional<TreeCondenser> condenser(std::in_place, arEdges1, *heads);
        if (condenser->run()) return;
        condenser.reset();
    }
    heads.reset();
    Condenser condenser(arEdges1);
    condenser.run();
}

void condenseEdges(EdgeTable& arEdges1) { condenseEdges(arEdges1, nullptr); }

FileCondenser::FileCondenser(std::int32_t nNodes) : nNodes_(nNodes), heads_(slotCount(nNodes)) {}

FileCondenser::~FileCondenser() = default;

void FileCondenser::readFirst(std::FILE* file) {
    first_ = readTreeFile(file, nNodes_, &heads_);
    marker_ = std::make_unique<SecondTreeMarker>(
        first_.arEdges, first_.rootNodeIdx, first_.arEdges.size(), heads_.finish(first_.nRecords));
}

void FileCondenser::markAgainst(std::FILE* file) {
    marker_->finish(scanTreeFile(file, nNodes_, *marker_).nRecords);
}

const TreeFile& FileCondenser::condense() {
    condenseEdges(first_.arEdges, marker_->releaseHeads());
    marker_.reset();
    return first_;
}

}  // namespace tree_condense
