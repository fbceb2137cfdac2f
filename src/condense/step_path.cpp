// The step-by-step condenser: every removal replayed in slot order, on
// indexes that answer the scans' two questions in near-constant time.
#include "condense/step_path.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "index/hash.h"
#include "index/label_map.h"
#include "memory/memory.h"
#include "progress/progress.h"
#include "threads/parallel_for.h"
#include "tree_condense/condense.h"
#include "tree_condense/error.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

namespace {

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

inline std::int32_t rootLink(std::int32_t label) { return -2 - label; }

class StepCondenser {
    // Look-ahead of the main loop: kFarTurn slots ahead the node of a
    // slot's tail group is asked for, and kNearTurn slots ahead, once that
    // has had time to arrive, what it points to. A turn does several
    // dependent reads, so these are shorter than the tree path's distances;
    // bench/micro_bench.cpp's benchmark of a table with a repeated head
    // checks them.
    static constexpr std::size_t kNearTurn = 12;
    static constexpr std::size_t kFarTurn = 24;

  public:
    StepCondenser(EdgeTable& arEdges, std::int32_t* arInto) : arEdges_(arEdges), arInto_(arInto) {
        const std::size_t nSlots = arEdges.size();
        arNodes_.resize(nSlots + 1);
        {
            LabelMap labels(nSlots + 1);
            for (std::size_t s = 0; s < nSlots; ++s) {
                progressPulseAt(s);
                if (s + kAhead < nSlots) labels.prefetchValue(arEdges[s + kAhead].toIdx);
                arNodes_[s].headLabel = labels.labelOf(arEdges[s].toIdx);
            }
            for (std::size_t s = 0; s < nSlots; ++s) {
                progressPulseAt(s);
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
            std::int32_t& top = arNodes_[asIndex(arNodes_[s].headLabel)].heapTop;
            arNodes_[s].child = top;
            arNodes_[s].sibling = kNone;
            top = static_cast<std::int32_t>(s);
        }
    }

    void run(unsigned nThreads) {
        const std::size_t nSlots = arEdges_.size();
        for (std::size_t i = 0; i < nSlots; ++i) {
            progressAt(i);
            // Fetch ahead what the turn of a slot a few places on will most
            // likely read: first the node of its tail group, then, once that
            // has arrived, the group's parent and the top of the tail's heap.
            // Guesses only. Written out here rather than in a helper, so that
            // the loads stay in this loop's schedule.
            if (i + kFarTurn < nSlots)
                prefetch(&arNodes_[asIndex(arNodes_[i + kFarTurn].tailGroup)]);
            if (i + kNearTurn < nSlots) {
                const Node& ahead = arNodes_[asIndex(arNodes_[i + kNearTurn].tailGroup)];
                if (ahead.link >= 0) prefetch(&arNodes_[asIndex(ahead.link)]);
                if (ahead.heapTop >= 0) prefetch(&arNodes_[asIndex(ahead.heapTop)]);
            }
            if (!arEdges_[i].canCondenzate) continue;
            Edge& removed = arEdges_[i];
            Node& dying = arNodes_[i];
            removed.dontExists = true;
            const std::int32_t head = dying.headLabel;
            dying.headLabel = kRemoved;
            // Drop the removed slot from its heap now while it is on top,
            // the common case, so the heap is ready for the edge moving in.
            std::int32_t& headTop = arNodes_[asIndex(head)].heapTop;
            if (headTop == static_cast<std::int32_t>(i)) headTop = withoutTop(headTop);

            // A slot's fromIdx still holds the value it was read with, which
            // is its tail for as long as its group keeps its first label.
            const std::int32_t group = dying.tailGroup;
            const std::int32_t tail = groupLabel(group);
            if (tail != group) removed.fromIdx = arValues_[asIndex(tail)];
            const std::int32_t q = firstLiveEntering(tail);
            if (arInto_ != nullptr) arInto_[i] = q == kNone ? kIntoNone : q;
            if (q == kNone) continue;

            Node& extending = arNodes_[asIndex(q)];
            const std::int64_t sum = std::int64_t{dying.cost} + extending.cost;
            if (sum < INT32_MIN || sum > INT32_MAX) {
                throw CostOverflow(
                    ErrorKind::kCostOverflow,
                    "cost sum out of the 32-bit signed range: " + std::to_string(dying.cost) +
                        " + " + std::to_string(extending.cost));
            }
            extending.cost = static_cast<std::int32_t>(sum);
            Edge& extended = arEdges_[asIndex(q)];
            extended.cost = extending.cost;
            extended.toIdx = removed.toIdx;
            moveHead(q, tail, head);
            if (tail != head) moveTails(tail, head);
        }

        // Live slots take their tails from their groups; removed ones were
        // given theirs when they were removed. No turn changes the forest
        // any more, so on several threads its roots are found without
        // halving the paths, which lets every thread read it at once; each
        // slot is written by its part alone. On one, halving still shortens
        // the walks of the slots after.
        const bool alone = partsFor(nThreads, nSlots) == 1;
        parallelFor(nThreads, nSlots, [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t s = begin; s < end; ++s) {
                if (s + kAhead < end) prefetch(&arNodes_[asIndex(arNodes_[s + kAhead].tailGroup)]);
                if (arEdges_[s].dontExists) continue;
                const std::int32_t group = arNodes_[s].tailGroup;
                const std::int32_t tail = alone ? groupLabel(group) : finalLabel(group);
                if (tail != group) arEdges_[s].fromIdx = arValues_[asIndex(tail)];
            }
        });
    }

  private:
    // --- heads ---------------------------------------------------------------

    std::int32_t meld(std::int32_t a, std::int32_t b) {
        if (a == kNone) return b;
        if (b == kNone) return a;
        if (b < a) std::swap(a, b);
        arNodes_[asIndex(b)].sibling = arNodes_[asIndex(a)].child;
        arNodes_[asIndex(a)].child = b;
        return a;
    }

    // The heap left when its top is taken off: children melded in pairs from
    // the left, then the pairs melded from the right.
    std::int32_t withoutTop(std::int32_t top) {
        std::int32_t child = arNodes_[asIndex(top)].child;
        arNodes_[asIndex(top)].child = kNone;
        if (child == kNone || arNodes_[asIndex(child)].sibling == kNone) return child;
        pairs_.clear();
        while (child != kNone) {
            const std::int32_t a = child;
            const std::int32_t b = arNodes_[asIndex(a)].sibling;
            child = b == kNone ? kNone : arNodes_[asIndex(b)].sibling;
            arNodes_[asIndex(a)].sibling = kNone;
            if (b != kNone) arNodes_[asIndex(b)].sibling = kNone;
            pairs_.push_back(meld(a, b));
        }
        std::int32_t result = pairs_.back();
        for (std::size_t k = pairs_.size() - 1; k-- > 0;) result = meld(pairs_[k], result);
        return result;
    }

    std::int32_t firstLiveEntering(std::int32_t label) {
        std::int32_t& top = arNodes_[asIndex(label)].heapTop;
        while (top != kNone && arNodes_[asIndex(top)].headLabel == kRemoved) top = withoutTop(top);
        return top;
    }

    // Slot q, the top of from's heap, now enters label to.
    void moveHead(std::int32_t q, std::int32_t from, std::int32_t to) {
        std::int32_t& fromTop = arNodes_[asIndex(from)].heapTop;
        fromTop = withoutTop(q);
        arNodes_[asIndex(q)].headLabel = to;
        std::int32_t& toTop = arNodes_[asIndex(to)].heapTop;
        toTop = meld(toTop, q);
    }

    // --- tails ---------------------------------------------------------------

    std::int32_t findRoot(std::int32_t node) {
        // Path halving.
        while (arNodes_[asIndex(node)].link >= 0) {
            const std::int32_t parent = arNodes_[asIndex(node)].link;
            const std::int32_t grand = arNodes_[asIndex(parent)].link;
            if (grand >= 0) arNodes_[asIndex(node)].link = grand;
            node = parent;
        }
        return node;
    }

    std::int32_t groupLabel(std::int32_t node) {
        return rootLink(arNodes_[asIndex(findRoot(node))].link);
    }

    // groupLabel, reading the forest only.
    std::int32_t finalLabel(std::int32_t node) const {
        while (arNodes_[asIndex(node)].link >= 0) node = arNodes_[asIndex(node)].link;
        return rootLink(arNodes_[asIndex(node)].link);
    }

    // Linking by a random priority of the two roots keeps the trees shallow
    // in expectation without reading anything beyond the roots themselves.
    std::uint64_t priority(std::int32_t node) const {
        return mix(static_cast<std::uint32_t>(node) ^ seed_);
    }

    // Every slot leaving label from now leaves label to.
    void moveTails(std::int32_t from, std::int32_t to) {
        const std::int32_t moving = arNodes_[asIndex(from)].groupOf;
        if (moving == kNone) return;
        arNodes_[asIndex(from)].groupOf = kNone;
        std::int32_t root = moving;
        const std::int32_t staying = arNodes_[asIndex(to)].groupOf;
        if (staying != kNone) {
            root = priority(staying) > priority(moving) ? staying : moving;
            arNodes_[asIndex(root == staying ? moving : staying)].link = root;
        }
        arNodes_[asIndex(to)].groupOf = root;
        arNodes_[asIndex(root)].link = rootLink(to);
    }

    EdgeTable& arEdges_;
    std::int32_t* arInto_;  // the contraction report, or nullptr
    const std::uint64_t seed_ = runSeed();
    LargeVector<std::int32_t> arValues_;  // label -> node value
    LargeVector<Node> arNodes_;
    std::vector<std::int32_t> pairs_;  // scratch for withoutTop
};

}  // namespace

void condenseStepByStep(EdgeTable& arEdges, LargeVector<std::int32_t>* arInto, unsigned nThreads) {
    requireMemory(arEdges.size() * kStepBytesPerSlot);
    if (arInto != nullptr) arInto->assign(arEdges.size(), kNotContracted);
    StepCondenser(arEdges, arInto != nullptr ? arInto->data() : nullptr).run(nThreads);
    if (arInto == nullptr) return;
    // Slot i went into a slot live at its turn; one removed later has a
    // higher number, since turns go in slot order, so a sweep down from the
    // last slot finds every later survivor already final.
    std::int32_t* const into = arInto->data();
    for (std::size_t s = arEdges.size(); s-- > 0;) {
        const std::int32_t q = into[s];
        if (q >= 0 && arEdges[static_cast<std::size_t>(q)].dontExists) into[s] = into[q];
    }
}

}  // namespace tree_condense::detail
