// The tree path's sweeps over rows on several threads: the rows and the
// parents of the marked nodes, the child counts, the fold up and the naming
// on the way down. Each gives exactly the rows the one-thread sweeps of
// tree_path.cpp give, or their outcome, whatever the threads' timing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "condense/tree_rows.h"
#include "threads/parallel_for.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

// When the sweeps go on threads. Tests make every figure small, so that
// trees of a few hundred nodes take every threaded branch.
struct TreeSweepTuning {
    // Slots from which the sweeps over slots are cut into parts.
    std::size_t minSlots = kParallelItems;
    // Threads from which the fold and the naming run on them: on fewer, the
    // atomic updates cost more than the parts save.
    unsigned minFoldThreads = 4;
    // Nodes a level of the fold must hold to be folded on threads; the
    // levels above the first smaller one are folded on the calling thread
    // (levels only shrink going up). A round costs the threads' start and
    // join, some tens of microseconds, what a few thousand folds take.
    std::size_t minLevel = std::size_t{1} << 14;
    // Children still to fold from which a node takes them on the calling
    // thread after the round, as a broom's or a star's centre: threads
    // folding into one row all at once wait on its cache line for each
    // other. A random tree's nodes have a handful of children.
    std::uint32_t hubChildren = 256;
};

// The tuning in force: the defaults, unless a test has set others.
const TreeSweepTuning& treeSweepTuning();

// Sets tuning for as long as it lives, then restores what was in force.
// For tests, between runs: nothing may be condensing meanwhile.
class ScopedTreeSweepTuning {
  public:
    explicit ScopedTreeSweepTuning(const TreeSweepTuning& tuning);
    ~ScopedTreeSweepTuning();
    ScopedTreeSweepTuning(const ScopedTreeSweepTuning&) = delete;
    ScopedTreeSweepTuning& operator=(const ScopedTreeSweepTuning&) = delete;

  private:
    TreeSweepTuning saved_;
};

// The tails of marked slots sorted by the range of nodes they fall in, so
// that each thread counts the children of its own ranges and no two threads
// write one count: some 8 ranges a thread, so that the threads' shares of
// them differ by little.
struct TailBuckets {
    unsigned shift = 0;  // a range is 1 << shift nodes
    std::size_t nBuckets = 1;
    // Between two parts' counters of each bucket: their own cache lines,
    // as each thread counts all the time.
    std::size_t stride = 16;

    TailBuckets() = default;
    TailBuckets(std::size_t nSlots, std::size_t nParts) {
        while ((nSlots >> shift) >= 8 * nParts) ++shift;
        nBuckets = (nSlots >> shift) + 1;
        stride = (nBuckets + 7) / 8 * 8 + 8;
    }
    // The bucket of a marked slot with tail slot tail; for the others,
    // which count as nothing, the spare bucket nBuckets. Without a branch:
    // the marks are as good as random.
    std::size_t of(bool listed, std::int32_t tail) const {
        const std::size_t mask = -std::size_t{listed};
        return ((static_cast<std::uint32_t>(tail) >> shift) & mask) | (nBuckets & ~mask);
    }
};

// The sweeps over the rows of arEdges on the parts of runner (more than
// one), each slot's fromIdx holding its tail as TreeCondenser keeps it.
// The table is only read.
class ThreadedSweeps {
  public:
    ThreadedSweeps(const EdgeTable& arEdges, TreeRow* arRows, std::int32_t* arOrder,
                   PartRunner& runner, unsigned nThreads, const TreeSweepTuning& tuning)
        : arEdges_(arEdges),
          arRows_(arRows),
          arOrder_(arOrder),
          runner_(runner),
          nThreads_(nThreads),
          tuning_(tuning) {}

    // What building the rows found over all the slots.
    struct Built {
        bool tailless = false;  // a marked slot's tail is entered by no slot
        CostTotals totals;
    };
    // Builds every row, and lists the tail of every marked slot whose tail
    // a slot enters by buckets; arBucketTails holds, for each of the
    // runner's parts of the slots, how many of its tails each bucket gets
    // (part p's count of bucket b at p * stride + b). arOrder has room for
    // the marked slots and spareEntries more.
    Built buildRows(const TailBuckets& buckets, const std::vector<std::size_t>& arBucketTails);

    // Counts the marked children of every node into its row's state, with
    // arChildren (a byte a node, which it clears) to count in, then lists the marked
    // nodes without marked children in slot order in place of the tails;
    // returns how many there are.
    std::size_t countChildren(std::uint8_t* arChildren);

    // Room in arOrder beside the marked slots, for the entries that the
    // listing writes for the others: a cache line a part.
    static std::size_t spareEntries(std::size_t nParts) { return kSpareGap * nParts; }

    // Whether fold and resolveDown below take over from the one-thread fold
    // for nLeaves leaves.
    bool foldsOnThreads(std::size_t nLeaves) const {
        return nThreads_ >= tuning_.minFoldThreads && nLeaves >= tuning_.minLevel;
    }

    // The one-thread fold's outcome: every row folded up, the marked nodes
    // listed children first after the nLeaves leaves. kPossibleOverflow
    // when some sum leaves the 32-bit range, else kMarkedCycle when some
    // marked node is never ready.
    PassStats::StepReason fold(std::size_t nLeaves, std::size_t nMarked);

    // Names every folded node above the leaves, as the one-thread sweep
    // down does; after fold returned kNone.
    void resolveDown();

    // The levels fold cut into parts.
    std::size_t rounds() const { return arLevelStart_.empty() ? 0 : arLevelStart_.size() - 1; }

  private:
    static constexpr std::size_t kSpareGap = 16;
    class Appender;
    template <bool kShared>
    void foldInto(std::int32_t parent, std::int32_t highest, std::int32_t cost, Appender& out);
    std::int32_t survivorOf(std::int32_t best) const;

    const EdgeTable& arEdges_;
    TreeRow* arRows_;
    std::int32_t* arOrder_;
    PartRunner& runner_;
    unsigned nThreads_;
    const TreeSweepTuning& tuning_;
    TailBuckets buckets_;
    std::vector<std::size_t> arBucketStart_;  // where each bucket's tails begin
    std::atomic<bool> overflow_{false};
    // Where each level folded on threads begins in arOrder_, level 0 the
    // leaves, and where the levels folded on the calling thread begin.
    std::vector<std::size_t> arLevelStart_;
    std::size_t nOrder_ = 0;
};

}  // namespace tree_condense::detail
