// Condensation of a table whose heads are all distinct, in batch.
//
// The idea. With distinct heads a node is entered by at most one live slot at
// any time, so node values can be numbered by the slot entering them: node k
// is the head of slot k. The marked slots then fall apart into components,
// trees of marked edges hanging from a top node t whose entering slot is not
// marked. Components share nothing, and when t has an entering slot q0 the
// turns of a component always find a live entering slot, so in slot order
// they contract its edges one by one, each time merging the tail's side into
// the head's. That gives the outcome without replaying the turns:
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
// The phases compute exactly this:
//  1. tails: the slot entering each slot's tail, through the head index;
//  2. rows: a row per node, and the parents of the marked nodes listed;
//  3. counts of marked children;
//  4. fold up: a bottom-up sweep in children-first order that folds highest
//     slot, survivor and cost into each parent;
//  5. resolve down: a top-down sweep over the same order in reverse that
//     gives every node of a component with marked children the survivor's
//     value;
//  6. the table: a pass that writes every slot, where a marked node without
//     marked children takes its parent's name.
// Each phase reads its items in a known order, so the rows it needs next are
// fetched ahead. On threads, the sweeps over slots are cut into a part per
// thread, and the rows, the counts, the fold and the naming go as
// tree_sweeps.cpp says.
//
// Tables outside this shape are left to the step-by-step path, untouched: a
// marked slot whose tail no slot enters (its turn finds no entering slot), a
// cycle of marked slots, and costs that could leave the 32-bit range somewhere
// during the turns (the step-by-step path then reports the first such sum).
// Removed slots are not given the values they held at their turn.
#include "condense/tree_path.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "condense/tree_rows.h"
#include "condense/tree_sweeps.h"
#include "index/condense_rules.h"
#include "index/hash.h"
#include "memory/memory.h"
#include "progress/progress.h"
#include "threads/parallel_for.h"

namespace tree_condense::detail {

namespace {

using StepReason = PassStats::StepReason;

class TreeCondenser {
  public:
    // Needs heads built over arEdges with unique(); takes the index's memory
    // over, leaving it empty. Until run returns, each slot's fromIdx holds its
    // tail (see arEdges_).
    TreeCondenser(EdgeTable& arEdges, HeadIndex& heads, unsigned nThreads)
        : arEdges_(arEdges),
          nThreads_(nThreads),
          tuning_(treeSweepTuning()),
          runner_(arEdges.size() < tuning_.minSlots
                      ? 1
                      : std::min<std::size_t>(nThreads, arEdges.size())) {
        findTails(heads);
        rowBlock_ = heads.releaseBlock();
        arRows_ = static_cast<Row*>(rowBlock_.data());
    }

    static bool fits(const EdgeTable& arEdges) { return arEdges.size() <= kCount; }

    // Condenses the table and returns kNone, or returns why it is outside
    // the shape handled here, with the table unchanged.
    StepReason run() {
        StepReason reason = buildRows();
        if (reason == StepReason::kNone) reason = foldUp();
        if (reason == StepReason::kNone) {
            if (foldedOnThreads_) {
                sweeps_->resolveDown();
                orderBlock_ = {};
            } else {
                resolveDown();
            }
            writeTable();
            return StepReason::kNone;
        }
        restoreTails();
        return reason;
    }

    // The levels of the fold that ran on threads.
    std::size_t foldRounds() const { return foldedOnThreads_ ? sweeps_->rounds() : 0; }

  private:
    // Row k: node k, the head of slot k.
    using Row = TreeRow;
    static constexpr std::uint32_t kMarked = Row::kMarked;
    static constexpr std::uint32_t kResolved = Row::kResolved;
    static constexpr std::uint32_t kCount = Row::kCount;

    // Look-ahead of the final pass, whose tail rows are read kNear slots
    // ahead to find the rows naming them and are asked for again
    // kFinalAhead slots ahead, so that both misses are in flight at once.
    // bench/micro_bench.cpp's condensing benchmark checks it with kFar and
    // kNear.
    static constexpr std::size_t kFinalAhead = 64;

    // The tail value of a slot whose tail no slot enters.
    std::int32_t unenteredValue(std::int32_t tail) const {
        assert(tail < 0);
        return arUnentered_[asIndex(-1 - tail)];
    }

    // --- 1. tails -----------------------------------------------------------
    // Each slot's fromIdx becomes the slot entering its tail, or -1 - j for
    // the value arUnentered_[j] that no slot enters, a value listed once for
    // each run of slots in a row that have it (in a tree, the root's
    // children). On threads the slots are cut into a part per thread: a
    // first sweep finds the tails, keeping a value no slot enters where it
    // is, with dontExists set (clear in every slot until the last pass), and
    // counts the runs of each part; a second gives them their places in the
    // list. The threads allocate nothing (see TaskPool).
    void findTails(const HeadIndex& heads) {
        const std::size_t n = arEdges_.size();
        const std::size_t nParts = runner_.parts();
        if (nParts == 1) {
            for (std::size_t s = 0; s < n; ++s) {
                progressAt(s);
                if (s + kSweepAhead < n) heads.prefetchValue(arEdges_[s + kSweepAhead].fromIdx);
                Edge& edge = arEdges_[s];
                const std::int32_t tail = heads.slotEntering(edge.fromIdx);
                if (tail == HeadIndex::kNoSlot) {  // in a tree, a child of the root
                    if (arUnentered_.empty() || arUnentered_.back() != edge.fromIdx) {
                        arUnentered_.push_back(edge.fromIdx);
                    }
                    edge.fromIdx = -static_cast<std::int32_t>(arUnentered_.size());
                } else {
                    edge.fromIdx = tail;
                }
                nMarked_ += edge.canCondenzate;
            }
            return;
        }
        assert(std::none_of(arEdges_.begin(), arEdges_.end(),
                            [](const Edge& edge) { return edge.dontExists; }));
        buckets_ = TailBuckets(n, nParts);
        arBucketTails_.assign(nParts * buckets_.stride, 0);
        std::vector<std::size_t> arMarked(nParts);
        std::vector<std::size_t> arRuns(nParts + 1);
        inParts([&](std::size_t part, std::size_t begin, std::size_t end) {
            std::size_t* const arBucketTails = &arBucketTails_[part * buckets_.stride];
            std::size_t nMarked = 0;
            std::size_t nRuns = 0;
            bool inRun = false;
            std::int32_t runValue = 0;
            for (std::size_t s = begin; s < end; ++s) {
                if (s + kSweepAhead < end) heads.prefetchValue(arEdges_[s + kSweepAhead].fromIdx);
                Edge& edge = arEdges_[s];
                const std::int32_t tail = heads.slotEntering(edge.fromIdx);
                if (tail == HeadIndex::kNoSlot) {
                    nRuns += !inRun || runValue != edge.fromIdx;
                    inRun = true;
                    runValue = edge.fromIdx;
                    edge.dontExists = true;
                } else {
                    edge.fromIdx = tail;
                }
                nMarked += edge.canCondenzate;
                const bool listed = edge.canCondenzate & (tail != HeadIndex::kNoSlot);
                arBucketTails[buckets_.of(listed, tail)] += listed;
            }
            arMarked[part] = nMarked;
            arRuns[part] = nRuns;
        });
        std::size_t nUnentered = 0;
        for (std::size_t part = 0; part < nParts; ++part) {
            nMarked_ += arMarked[part];
            const std::size_t nRuns = arRuns[part];
            arRuns[part] = nUnentered;
            nUnentered += nRuns;
        }
        arRuns[nParts] = nUnentered;
        arUnentered_ = LargeVector<std::int32_t>(nUnentered);
        inParts([&](std::size_t part, std::size_t begin, std::size_t end) {
            std::size_t next = arRuns[part];
            if (next == arRuns[part + 1]) return;
            for (std::size_t s = begin; s < end; ++s) {
                Edge& edge = arEdges_[s];
                if (!edge.dontExists) continue;
                edge.dontExists = false;
                if (next == arRuns[part] || arUnentered_[next - 1] != edge.fromIdx) {
                    arUnentered_[next++] = edge.fromIdx;
                }
                edge.fromIdx = -static_cast<std::int32_t>(next);
            }
        });
    }

    // Every slot's tail value is the head of the slot entering it, which
    // only the final pass changes.
    void restoreTails() {
        for (Edge& edge : arEdges_) {
            const std::int32_t tail = edge.fromIdx;
            edge.fromIdx = tail >= 0 ? arEdges_[asIndex(tail)].toIdx : unenteredValue(tail);
        }
    }

    // --- 2. rows ------------------------------------------------------------
    // The rows, and the parent of every marked node listed in arOrder_ for
    // the count that follows: counting along the list takes no branch on the
    // marks, which are as good as random.
    StepReason buildRows() {
        const std::size_t n = arEdges_.size();
        Row* const arRows = arRows_;
        if (runner_.parts() > 1) {
            // Taken as it is: the threads write every entry before it is
            // read, and their first touches of its pages are spread out.
            orderBlock_ = LargeBlock(sizeof(std::int32_t) *
                                     (nMarked_ + ThreadedSweeps::spareEntries(runner_.parts())));
            sweeps_.emplace(arEdges_, arRows, orderData(), runner_, nThreads_, tuning_);
            const ThreadedSweeps::Built built = sweeps_->buildRows(buckets_, arBucketTails_);
            if (built.tailless) return StepReason::kTaillessMark;
            if (!built.totals.negativeCostsCannotOverflow()) return StepReason::kPossibleOverflow;
            return StepReason::kNone;
        }
        arOrder_ = LargeVector<std::int32_t>(nMarked_ + 1);
        std::int32_t* const arOrder = arOrder_.data();
        std::size_t nListed = 0;
        bool tailless = false;  // a marked slot's tail is entered by no slot
        CostTotals totals;
        for (std::size_t k = 0; k < n; ++k) {
            progressAt(k, n);
            const Edge& edge = arEdges_[k];
            const bool marked = edge.canCondenzate;
            std::construct_at(&arRows[k], rowOf(edge));
            totals.add(edge.cost);
            arOrder[nListed] = edge.fromIdx;
            nListed += marked;
            tailless |= marked & (edge.fromIdx < 0);  // no branch on the mark
        }
        assert(nListed == nMarked_);
        if (tailless) return StepReason::kTaillessMark;
        if (!totals.negativeCostsCannotOverflow()) return StepReason::kPossibleOverflow;
        return StepReason::kNone;
    }

    // --- 3. counts ----------------------------------------------------------
    // Marked children of every node (see countChild), along the list of
    // tails.
    void countChildren() {
        const std::size_t nMarked = nMarked_;
        const std::int32_t* const arOrder = arOrder_.data();
        arChildren_ = LargeVector<std::uint8_t>(arEdges_.size(), 0);
        std::uint8_t* const arChildren = arChildren_.data();
        for (std::size_t j = 0; j < nMarked; ++j) {
            progressPulseAt(j);
            if (j + kSweepAhead < nMarked) prefetch(&arChildren[asIndex(arOrder[j + kSweepAhead])]);
            const std::int32_t tail = arOrder[j];
            countChild(arChildren[asIndex(tail)], arRows_[asIndex(tail)]);
        }
    }

    // --- 4. fold up ---------------------------------------------------------
    // A marked node is folded into its parent once all its marked children
    // are; arOrder_ lists the nodes as they are folded, the leaves first.
    StepReason foldUp() {
        std::size_t nLeaves = 0;  // marked nodes without marked children
        if (sweeps_) {
            const LargeBlock childBlock(arEdges_.size());
            nLeaves = sweeps_->countChildren(static_cast<std::uint8_t*>(childBlock.data()));
            if (sweeps_->foldsOnThreads(nLeaves)) {
                foldedOnThreads_ = true;
                return sweeps_->fold(nLeaves, nMarked_);
            }
        } else {
            countChildren();
            nLeaves = listLeaves();
        }
        return foldFrom(nLeaves);
    }

    // The counts into the rows, and the leaves listed in slot order.
    std::size_t listLeaves() {
        const std::size_t n = arEdges_.size();
        Row* const arRows = arRows_;
        std::int32_t* const arOrder = arOrder_.data();
        const std::uint8_t* const arChildren = arChildren_.data();
        // The list's room for one more entry lets every item be written
        // before it is known whether it counts, so it grows without a branch.
        std::size_t nOrder = 0;
        for (std::size_t k = 0; k < n; ++k) {
            progressAt(k, 2 * n);
            arOrder[nOrder] = static_cast<std::int32_t>(k);
            nOrder += (arRows[k].state += arChildren[k]) == kMarked;
        }
        arChildren_ = {};
        return nOrder;
    }

    // The fold from the nLeaves leaves listed in arOrder_.
    StepReason foldFrom(std::size_t nLeaves) {
        Row* const arRows = arRows_;
        std::int32_t* const arOrder = orderData();
        std::size_t nOrder = nLeaves;
        // Folds a child that carries its highest marked slot, its survivor
        // and its cost sum into the parent's row, and lists the parent once
        // its last child is in; false when the sum leaves the 32-bit range.
        const auto foldInto = [&](std::int32_t parent, std::int32_t highest, std::int32_t survivor,
                                  std::int32_t cost) {
            Row& above = arRows[asIndex(parent)];
            const bool higher = highest > above.best;
            above.survivorOrParent = higher ? survivor : above.survivorOrParent;
            above.best = higher ? highest : above.best;
            const std::int64_t sum = std::int64_t{above.cost} + cost;
            if (!turnSumFits(sum)) return false;
            above.cost = static_cast<std::int32_t>(sum);
            arOrder[nOrder] = parent;
            nOrder += --above.state == kMarked;
            return true;
        };
        // A leaf's row is complete as built: it names the parent, and what
        // the leaf carries up is its edge's own (no marked slot below, its
        // head, its cost). Its fold reads the edge alone, in slot order, so
        // the one scattered line of each leaf, its parent's row, is asked for
        // as far ahead as in the other passes in slot order.
        for (std::size_t j = 0; j < nLeaves; ++j) {
            progressPulseAt(j);
            if (j + kSweepAhead < nLeaves) {
                prefetch(&arRows[asIndex(arEdges_[asIndex(arOrder[j + kSweepAhead])].fromIdx)]);
            }
            const std::int32_t child = arOrder[j];
            const Edge& edge = arEdges_[asIndex(child)];
            if (!foldInto(edge.fromIdx, child, edge.toIdx, edge.cost)) {
                return StepReason::kPossibleOverflow;
            }
        }
        // The nodes above the leaves, as they become ready. The first child
        // folded into a node overwrote the parent in its row with a
        // survivor, so the parent is written back.
        for (std::size_t j = nLeaves; j < nOrder; ++j) {
            progressPulseAt(j);
            if (j + kFar < nOrder) {
                prefetch(&arRows[asIndex(arOrder[j + kFar])]);
                prefetch(&arEdges_[asIndex(arOrder[j + kFar])]);
            }
            if (j + kNear < nOrder) {
                prefetch(&arRows[asIndex(arEdges_[asIndex(arOrder[j + kNear])].fromIdx)]);
            }
            const std::int32_t child = arOrder[j];
            Row& below = arRows[asIndex(child)];
            const std::int32_t parent = arEdges_[asIndex(child)].fromIdx;
            if (!foldInto(parent, std::max(child, below.best), below.survivorOrParent,
                          below.cost)) {
                return StepReason::kPossibleOverflow;
            }
            below.survivorOrParent = parent;
        }
        // Nodes on a cycle of marked slots never become ready.
        if (nOrder != nMarked_) return StepReason::kMarkedCycle;
        nLeaves_ = nLeaves;
        return StepReason::kNone;
    }

    // --- 5. resolve down ----------------------------------------------------
    // A parent comes after its children in arOrder_. The nodes folded as
    // leaves, the first nLeaves_ of the order, are skipped: nothing below
    // them reads their name, and a live slot leaving one takes its parent's
    // (see nameRow). That is most marked nodes.
    void resolveDown() {
        Row* const arRows = arRows_;
        const std::int32_t* const arOrder = orderData();
        const std::size_t nLeaves = nLeaves_;
        for (std::size_t j = nMarked_; j-- > nLeaves;) {
            progressPulseAt(j);
            if (j >= nLeaves + kFar) prefetch(&arRows[asIndex(arOrder[j - kFar])]);
            if (j >= nLeaves + kNear) {
                prefetch(&arRows[asIndex(arRows[asIndex(arOrder[j - kNear])].survivorOrParent)]);
            }
            Row& node = arRows[asIndex(arOrder[j])];
            node.best = nameOf(arRows[asIndex(node.survivorOrParent)]);
            node.state |= kResolved;
        }
        arOrder_ = {};
        orderBlock_ = {};
    }

    // --- 6. the table -------------------------------------------------------
    // Removed slots, the slots entering the tops, and every live slot leaving
    // a condensed node. A tail's name may be one row further on: kNear slots
    // ahead each tail is replaced by the row holding its name (nameRow), and
    // that row is asked for.
    // The rows are only read, and each slot is written alone, so the slots
    // are cut into a part per thread.
    // Progress is reported only where the table is one part: a part on the
    // calling thread must not throw the stop a report may ask for.
    void writeTable() {
        const std::size_t n = arEdges_.size();
        if (runner_.parts() == 1) {
            writeSlots(0, n, true);
            return;
        }
        inParts([&](std::size_t, std::size_t begin, std::size_t end) {
            writeSlots(begin, end, false);
        });
        progressPulse();
    }

    void writeSlots(std::size_t begin, std::size_t n, bool report) {
        const Row* const arRows = arRows_;
        const auto toNameRow = [&](std::size_t k) {
            std::int32_t& tail = arEdges_[k].fromIdx;
            if (tail < 0) return;
            tail = nameRow(arRows, tail);
            prefetch(&arRows[asIndex(tail)]);
        };
        for (std::size_t k = begin; k < std::min(n, begin + kNear); ++k) toNameRow(k);
        for (std::size_t k = begin; k < n; ++k) {
            if (report) progressAt(k, 3 * arEdges_.size());
            if (k + kFinalAhead < n && arEdges_[k + kFinalAhead].fromIdx >= 0) {
                prefetch(&arRows[asIndex(arEdges_[k + kFinalAhead].fromIdx)]);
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
            edge.fromIdx = tail < 0 ? unenteredValue(tail) : nameOf(arRows[asIndex(tail)]);
        }
    }

    // The parents of the marked nodes, then the fold order.
    std::int32_t* orderData() {
        return orderBlock_.data() != nullptr ? static_cast<std::int32_t*>(orderBlock_.data())
                                             : arOrder_.data();
    }

    // Calls body(part, begin, end) for each of the runner's parts of the slots.
    template <class Body>
    void inParts(Body body) {
        const std::size_t n = arEdges_.size();
        const std::size_t nParts = runner_.parts();
        runner_.run([&](std::size_t part) {
            body(part, partStart(n, nParts, part), partStart(n, nParts, part + 1));
        });
    }

    // While the passes run, slot k's fromIdx holds its tail: the slot entering
    // it, or, when no slot does, -1 - j for the value arUnentered_[j]. The
    // table thus carries the tails, and no array of its length is taken
    // fresh for them.
    EdgeTable& arEdges_;
    unsigned nThreads_;  // for the phases cut into parts
    TreeSweepTuning tuning_;
    // A part of the slots per thread, or one below tuning_.minSlots; its
    // threads serve every phase.
    PartRunner runner_;
    // On threads, the tails of marked slots by bucket and part (findTails).
    TailBuckets buckets_;
    std::vector<std::size_t> arBucketTails_;
    std::optional<ThreadedSweeps> sweeps_;  // with more than one part
    bool foldedOnThreads_ = false;
    LargeVector<std::int32_t> arUnentered_;  // tail values no slot enters, as first met
    std::size_t nMarked_ = 0;                // marked slots
    LargeBlock rowBlock_;                    // the head index's block, holding the rows
    Row* arRows_ = nullptr;
    LargeVector<std::int32_t> arOrder_;     // parents of marked nodes, then the fold order
    LargeBlock orderBlock_;                 // in place of arOrder_ on threads
    LargeVector<std::uint8_t> arChildren_;  // marked children of each node, up to 255
    std::size_t nLeaves_ = 0;               // marked nodes without marked children
};

}  // namespace

StepReason condenseDistinctHeads(EdgeTable& arEdges, HeadIndex& heads, unsigned nThreads,
                                 std::size_t* nFoldRounds) {
    assert(heads.unique());
    if (!TreeCondenser::fits(arEdges)) {
        heads.releaseBlock();
        return StepReason::kTooManySlots;
    }
    // Four sweeps over the slots report progress (see their progressAt).
    PhaseScope::setTotal(4 * std::uint64_t{arEdges.size()});
    TreeCondenser condenser(arEdges, heads, nThreads);
    const StepReason reason = condenser.run();
    if (nFoldRounds != nullptr) *nFoldRounds = condenser.foldRounds();
    return reason;
}

}  // namespace tree_condense::detail
