// The sweeps over rows on threads.
//
// What the fold computes per node does not depend on the order in which its
// children come in: the highest marked slot below is a maximum, the cost a
// sum (whose leaving the 32-bit range is checked against each partial sum,
// as the one-thread fold does: with costs that can be negative the totals
// already bound every sum, and without them the partial sums only grow, so
// some sum leaves the range in any order exactly when one does in the
// one-thread order), and a node is ready once all its children are in. So
// the fold goes level by level from the leaves: a round folds every node of
// a level into its parent with atomic updates (plain ones where it is the
// last child still to come, as most are), and lists the parents whose last
// child came in, which make the next level. The survivor is not
// carried up beside the maximum, which would take a lock or a wider atomic:
// the survivor of a node is that of its highest marked slot below, or that
// slot's own head when nothing is marked below it. Only the tops' survivors
// are wanted (the names of the rest come from them on the way down), so a
// top's is found once its last child is in, down the highest slots, which
// stay within its component.
//
// Levels only shrink going up (every node of a level has a child in the one
// below, and no two share it), so from the first one too small to share out
// the rest is folded on the calling thread, as are, after each round, the
// children of a node with many still to come. The naming then goes down the
// same levels in reverse: a node takes its parent's name, named one level
// higher, the one-thread sweep's value.
#include "condense/tree_sweeps.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "index/condense_rules.h"
#include "index/hash.h"
#include "progress/progress.h"

namespace tree_condense::detail {

namespace {

TreeSweepTuning tuningInForce;

}  // namespace

const TreeSweepTuning& treeSweepTuning() { return tuningInForce; }

ScopedTreeSweepTuning::ScopedTreeSweepTuning(const TreeSweepTuning& tuning)
    : saved_(tuningInForce) {
    tuningInForce = tuning;
}

ScopedTreeSweepTuning::~ScopedTreeSweepTuning() { tuningInForce = saved_; }

// Lists the nodes that become ready into the next level at the end of
// arOrder, a few hundred at a time, so that the threads seldom meet on the
// list's end.
class ThreadedSweeps::Appender {
  public:
    Appender(std::int32_t* arOrder, std::atomic<std::size_t>& end) : arOrder_(arOrder), end_(end) {}
    ~Appender() { flush(); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void push(std::int32_t k) {
        arKept_[nKept_++] = k;
        if (nKept_ == kKept) flush();
    }
    void flush() {
        if (nKept_ == 0) return;
        const std::size_t at = end_.fetch_add(nKept_, std::memory_order_relaxed);
        std::copy(arKept_, arKept_ + nKept_, arOrder_ + at);
        nKept_ = 0;
    }

  private:
    static constexpr std::size_t kKept = 256;
    std::int32_t* arOrder_;
    std::atomic<std::size_t>& end_;
    std::int32_t arKept_[kKept];
    std::size_t nKept_ = 0;
};

ThreadedSweeps::Built ThreadedSweeps::buildRows(const TailBuckets& buckets,
                                                const std::vector<std::size_t>& arBucketTails) {
    const std::size_t n = arEdges_.size();
    const std::size_t nParts = runner_.parts();
    const std::size_t nBuckets = buckets.nBuckets;
    const std::size_t stride = buckets.stride;
    assert(arBucketTails.size() == nParts * stride);
    buckets_ = buckets;
    // Bucket by bucket, and within one part by part: the cursor where each
    // part lists its tails of each bucket.
    std::vector<std::size_t> arCursor(nParts * stride);
    arBucketStart_.assign(nBuckets + 1, 0);
    std::size_t nListed = 0;
    for (std::size_t bucket = 0; bucket < nBuckets; ++bucket) {
        arBucketStart_[bucket] = nListed;
        for (std::size_t part = 0; part < nParts; ++part) {
            arCursor[part * stride + bucket] = nListed;
            nListed += arBucketTails[part * stride + bucket];
        }
    }
    arBucketStart_[nBuckets] = nListed;
    // A slot that lists nothing writes its part's spare entry, so that the
    // tails are listed without a branch on the mark.
    for (std::size_t part = 0; part < nParts; ++part) {
        arCursor[part * stride + nBuckets] = nListed + kSpareGap * part;
    }
    std::vector<Built> arBuilt(nParts);
    runner_.run([&](std::size_t part) {
        std::size_t* const arMine = &arCursor[part * stride];
        Built built;
        const std::size_t last = partStart(n, nParts, part + 1);
        for (std::size_t k = partStart(n, nParts, part); k < last; ++k) {
            const Edge& edge = arEdges_[k];
            std::construct_at(&arRows_[k], rowOf(edge));
            built.totals.add(edge.cost);
            const bool marked = edge.canCondenzate;
            const bool listed = marked & (edge.fromIdx >= 0);
            built.tailless |= marked & !listed;
            std::size_t& cursor = arMine[buckets.of(listed, edge.fromIdx)];
            arOrder_[cursor] = edge.fromIdx;
            cursor += listed;
        }
        arBuilt[part] = built;
    });
    Built all;
    for (const Built& built : arBuilt) {
        all.tailless |= built.tailless;
        all.totals.add(built.totals);
    }
    progressPulse();
    return all;
}

std::size_t ThreadedSweeps::countChildren(std::uint8_t* arChildren) {
    const std::size_t n = arEdges_.size();
    const std::size_t nParts = runner_.parts();
    const std::size_t nBuckets = buckets_.nBuckets;
    // Part p counts the children of the nodes of buckets [arFirst[p],
    // arFirst[p + 1]).
    std::vector<std::size_t> arFirst(nParts + 1);
    for (std::size_t part = 0; part <= nParts; ++part)
        arFirst[part] = partStart(nBuckets, nParts, part);
    const auto firstNode = [&](std::size_t part) {
        return std::min(n, arFirst[part] << buckets_.shift);
    };
    std::vector<std::size_t> arLeaves(nParts + 1, 0);
    runner_.run([&](std::size_t part) {
        const std::size_t last = firstNode(part + 1);
        std::fill(arChildren + firstNode(part), arChildren + last, std::uint8_t{0});
        const std::size_t begin = arBucketStart_[arFirst[part]];
        const std::size_t end = arBucketStart_[arFirst[part + 1]];
        for (std::size_t j = begin; j < end; ++j) {
            if (j + kSweepAhead < end) prefetch(&arChildren[asIndex(arOrder_[j + kSweepAhead])]);
            const std::size_t tail = asIndex(arOrder_[j]);
            countChild(arChildren[tail], arRows_[tail]);
        }
        // The counts into the rows, and in their place whether the node is a
        // leaf: marked, without marked children.
        std::size_t nLeaves = 0;
        for (std::size_t k = firstNode(part); k < last; ++k) {
            const bool leaf = (arRows_[k].state += arChildren[k]) == TreeRow::kMarked;
            arChildren[k] = leaf;
            nLeaves += leaf;
        }
        arLeaves[part + 1] = nLeaves;
    });
    for (std::size_t part = 0; part < nParts; ++part) arLeaves[part + 1] += arLeaves[part];
    // The tails are all counted: the leaves take their place, in slot order.
    runner_.run([&](std::size_t part) {
        std::size_t next = arLeaves[part];
        const std::size_t stop = arLeaves[part + 1];
        for (std::size_t k = firstNode(part); next < stop; ++k) {
            arOrder_[next] = static_cast<std::int32_t>(k);
            next += arChildren[k];
        }
    });
    progressPulse();
    return arLeaves[nParts];
}

// The survivor of a node whose highest marked slot below is best, all of
// its component folded.
std::int32_t ThreadedSweeps::survivorOf(std::int32_t best) const {
    while (arRows_[asIndex(best)].best >= 0) best = arRows_[asIndex(best)].best;
    return arEdges_[asIndex(best)].toIdx;
}

// Folds a child's highest marked slot and cost into its parent's row. The
// thread that folds the last child in lists a marked parent for the next
// level, or finds an unmarked one's survivor: every update of the row by
// other threads came before their release of its count, which it acquired.
template <bool kShared>
void ThreadedSweeps::foldInto(std::int32_t parent, std::int32_t highest, std::int32_t cost,
                              Appender& out) {
    TreeRow& above = arRows_[asIndex(parent)];
    std::uint32_t left = 0;
    if constexpr (kShared) {
        std::atomic_ref<std::int32_t> best(above.best);
        std::int32_t seen = best.load(std::memory_order_relaxed);
        while (highest > seen &&
               !best.compare_exchange_weak(seen, highest, std::memory_order_relaxed)) {
        }
        const std::int32_t before =
            std::atomic_ref<std::int32_t>(above.cost).fetch_add(cost, std::memory_order_relaxed);
        if (!turnSumFits(std::int64_t{before} + cost)) {
            overflow_.store(true, std::memory_order_relaxed);
        }
        left =
            std::atomic_ref<std::uint32_t>(above.state).fetch_sub(1, std::memory_order_acq_rel) - 1;
    } else {
        above.best = std::max(above.best, highest);
        if (!turnSumFits(std::int64_t{above.cost} + cost)) {
            overflow_.store(true, std::memory_order_relaxed);
        }
        // Wrapped as the atomic sum wraps; the outcome is then the overflow.
        above.cost = static_cast<std::int32_t>(static_cast<std::uint32_t>(above.cost) +
                                               static_cast<std::uint32_t>(cost));
        left = --above.state;
    }
    if (left == TreeRow::kMarked) {
        out.push(parent);
    } else if (left == 0) {
        above.survivorOrParent = survivorOf(above.best);
    }
}

PassStats::StepReason ThreadedSweeps::fold(std::size_t nLeaves, std::size_t nMarked) {
    assert(foldsOnThreads(nLeaves));
    const std::size_t nParts = runner_.parts();
    std::atomic<std::size_t> end{nLeaves};
    std::vector<std::size_t> arHubsEnd(nParts);
    // What a node carries up: a leaf its edge's own, read from the edge
    // alone; a node above the leaves its row, which gets its survivor first.
    struct Carried {
        std::int32_t parent, highest, cost;
    };
    // alone (its row names the parent too); a node above the leaves its
    // row, which names its parent as it was built.
    const auto carried = [&](std::int32_t child, bool leaves) {
        if (leaves) {
            const Edge& edge = arEdges_[asIndex(child)];
            return Carried{edge.fromIdx, child, edge.cost};
        }
        const TreeRow& below = arRows_[asIndex(child)];
        return Carried{below.survivorOrParent, std::max(child, below.best), below.cost};
    };
    // A leaf's edge is read in slot order, so its parent's row is asked for
    // as far ahead as in the sweeps in slot order. Above the leaves, a
    // node's row gives its parent's.
    const auto fetchAhead = [&](std::size_t j, std::size_t stop, bool leaves) {
        if (leaves) {
            if (j + kSweepAhead < stop) {
                prefetch(&arRows_[asIndex(arEdges_[asIndex(arOrder_[j + kSweepAhead])].fromIdx)]);
            }
            return;
        }
        if (j + kFar < stop) prefetch(&arRows_[asIndex(arOrder_[j + kFar])]);
        if (j + kNear < stop) {
            prefetch(&arRows_[asIndex(arRows_[asIndex(arOrder_[j + kNear])].survivorOrParent)]);
        }
    };
    std::size_t begin = 0;
    std::size_t stop = nLeaves;
    arLevelStart_.assign(1, 0);
    while (stop - begin >= tuning_.minLevel) {
        const bool leaves = begin == 0;
        const std::size_t nLevel = stop - begin;
        // The children of a node with many still to come are moved to the
        // front of their part, and folded on this thread once the part is
        // done.
        runner_.run([&](std::size_t part) {
            const std::size_t first = begin + partStart(nLevel, nParts, part);
            const std::size_t last = begin + partStart(nLevel, nParts, part + 1);
            Appender out(arOrder_, end);
            std::size_t hubsEnd = first;
            for (std::size_t j = first; j < last; ++j) {
                fetchAhead(j, last, leaves);
                const Carried up = carried(arOrder_[j], leaves);
                const std::uint32_t waiting =
                    std::atomic_ref<std::uint32_t>(arRows_[asIndex(up.parent)].state)
                        .load(std::memory_order_acquire) &
                    TreeRow::kCount;
                if (waiting > tuning_.hubChildren) {
                    std::swap(arOrder_[j], arOrder_[hubsEnd++]);
                } else if (waiting == 1) {
                    // The last child, as most are: the other children's
                    // threads are done with the row, and no other comes.
                    foldInto<false>(up.parent, up.highest, up.cost, out);
                } else {
                    foldInto<true>(up.parent, up.highest, up.cost, out);
                }
            }
            arHubsEnd[part] = hubsEnd;
        });
        {
            Appender out(arOrder_, end);
            for (std::size_t part = 0; part < nParts; ++part) {
                for (std::size_t j = begin + partStart(nLevel, nParts, part); j < arHubsEnd[part];
                     ++j) {
                    const Carried up = carried(arOrder_[j], leaves);
                    foldInto<false>(up.parent, up.highest, up.cost, out);
                }
            }
        }
        begin = stop;
        stop = end.load(std::memory_order_relaxed);
        arLevelStart_.push_back(begin);
        progressPulse();
    }
    // The levels left, on this thread.
    while (begin < stop) {
        {
            Appender out(arOrder_, end);
            for (std::size_t j = begin; j < stop; ++j) {
                progressPulseAt(j);
                fetchAhead(j, stop, false);
                const Carried up = carried(arOrder_[j], false);
                foldInto<false>(up.parent, up.highest, up.cost, out);
            }
        }
        begin = stop;
        stop = end.load(std::memory_order_relaxed);
    }
    nOrder_ = stop;
    if (overflow_.load(std::memory_order_relaxed)) return PassStats::StepReason::kPossibleOverflow;
    // Nodes on a cycle of marked slots never become ready.
    if (nOrder_ != nMarked) return PassStats::StepReason::kMarkedCycle;
    return PassStats::StepReason::kNone;
}

void ThreadedSweeps::resolveDown() {
    const auto resolve = [&](std::size_t j, std::size_t bound, bool down) {
        // bound: the last item of the run in the direction it goes.
        const auto ahead = [&](std::size_t distance) -> const std::int32_t* {
            if (down ? j < bound + distance : j + distance > bound) return nullptr;
            return &arOrder_[down ? j - distance : j + distance];
        };
        if (const std::int32_t* far = ahead(kFar)) prefetch(&arRows_[asIndex(*far)]);
        if (const std::int32_t* near = ahead(kNear)) {
            prefetch(&arRows_[asIndex(arRows_[asIndex(*near)].survivorOrParent)]);
        }
        TreeRow& node = arRows_[asIndex(arOrder_[j])];
        node.best = nameOf(arRows_[asIndex(node.survivorOrParent)]);
        node.state |= TreeRow::kResolved;
    };
    // The levels folded on this thread, the top ones, parents last.
    const std::size_t firstLeft = arLevelStart_.back();
    for (std::size_t j = nOrder_; j-- > firstLeft;) {
        progressPulseAt(j);
        resolve(j, firstLeft, true);
    }
    // The levels folded on threads, from the highest down to the one above
    // the leaves; the leaves take their parents' names in the last pass.
    const std::size_t nParts = runner_.parts();
    for (std::size_t level = arLevelStart_.size() - 1; level-- > 1;) {
        const std::size_t begin = arLevelStart_[level];
        const std::size_t nLevel = arLevelStart_[level + 1] - begin;
        runner_.run([&](std::size_t part) {
            const std::size_t first = begin + partStart(nLevel, nParts, part);
            const std::size_t last = begin + partStart(nLevel, nParts, part + 1);
            for (std::size_t j = first; j < last; ++j) resolve(j, last - 1, false);
        });
        progressPulse();
    }
}

}  // namespace tree_condense::detail
