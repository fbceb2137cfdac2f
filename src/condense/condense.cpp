// The two passes, and the choice between the condensing paths: tables whose
// heads are distinct (every tree) take the tree path; everything else, and
// every table the tree path turns away, goes step by step.
#include "tree_condense/condense.h"

#include <algorithm>
#include <memory>

#include "condense/condense_dispatch.h"
#include "condense/step_path.h"
#include "condense/tree_path.h"
#include "index/marking.h"
#include "progress/progress.h"
#include "threads/parallel_for.h"
#include "threads/thread_count.h"
#include "tree_condense/pass_stats.h"

namespace tree_condense {

// Compares one edge table with another through a SecondTreeMarker, then contracts flagged edges of
// the first in place. Condensing acts on the canCondenzate flags it finds, so marking has to come
// first, and a table with no flag set keeps its edges as they are. The overloads taking RunLimits
// settle a thread count and may build the head index on several threads. Condensing without a
// report meets in condenseTable, which takes over the index and picks the path.
void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2, PassStats* stats) {
    if (arEdges1.empty()) return;
    const detail::PhaseScope phase(Phase::kMark, arEdges2.size());
    detail::SecondTreeMarker(arEdges1, rootNodeIdx1, arEdges2.size(), nullptr, stats)
        .markAgainst(arEdges2, rootNodeIdx2);
}

void condenseEdges(EdgeTable& arEdges1, PassStats* stats) {
    const detail::PhaseScope phase(Phase::kCondense, arEdges1.size());
    detail::condenseTable(arEdges1, nullptr, stats);
}

void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2, const RunLimits& limits, PassStats* stats) {
    // The larger table decides, since the index is built over the first and the scan runs over the
    // second.
    const unsigned nThreads =
        detail::runThreads(std::max(arEdges1.size(), arEdges2.size()), limits.threads);
    if (stats != nullptr) stats->nScanThreads = nThreads;
    if (nThreads <= 1 || arEdges1.empty()) {
        markCondensableEdges(arEdges1, arEdges2, rootNodeIdx1, rootNodeIdx2, stats);
        return;
    }
    const detail::PhaseScope phase(Phase::kMark, arEdges2.size());
    detail::SecondTreeMarker marker(
        arEdges1, rootNodeIdx1, arEdges2.size(),
        detail::HeadIndexBuilder(arEdges1.size()).build(arEdges1, arEdges1.size(), nThreads),
        stats, nThreads);
    detail::ChunkConsumer* const consumer = marker.chunkConsumer();
    if (consumer == nullptr) {
        marker.markAgainst(arEdges2, rootNodeIdx2);
        return;
    }
    // The index is only read now and a mark only ever set, so the parts may
    // look up their slots in any order.
    marker.header(0, rootNodeIdx2);
    // A part from 250 to 500 hands over 250 edges starting at slot 250. The header goes before all
    // parts, and finish gets the whole table's count after them.
    detail::parallelFor(nThreads, arEdges2.size(),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                            consumer->consume({arEdges2.data() + begin, end - begin});
                        });
    marker.finish(arEdges2.size());
}

void condenseEdges(EdgeTable& arEdges1, const RunLimits& limits, PassStats* stats) {
    // The sweeps in parts take every slot as live at the start.
    bool anyRemoved = false;
    bool anyMarked = false;
    for (const Edge& edge : arEdges1) {
        anyRemoved |= edge.dontExists;
        anyMarked |= edge.canCondenzate;
    }
    // On threads the tree path borrows dontExists to flag tails no slot enters, then clears it; a
    // flag already set would be mistaken for one of those.
    const unsigned nThreads = anyRemoved ? 1 : detail::runThreads(arEdges1.size(), limits.threads);
    const detail::PhaseScope phase(Phase::kCondense, arEdges1.size());
    std::unique_ptr<detail::HeadIndex> heads;
    if (nThreads > 1 && anyMarked) {
        heads =
            detail::HeadIndexBuilder(arEdges1.size()).build(arEdges1, arEdges1.size(), nThreads);
    }
    detail::condenseTable(arEdges1, std::move(heads), stats, nThreads);
}

// The tree path yields no report, so this goes by steps even for a tree. With slots 0->1, 2->3 and
// 1->2, the last two marked, slot 1 goes into slot 2 and slot 2 into slot 0, so arInto finally
// gives 0 for both.
void condenseEdges(EdgeTable& arEdges1, LargeVector<std::int32_t>& arInto, PassStats* stats) {
    const detail::PhaseScope phase(Phase::kCondense, arEdges1.size());
    PassStats ignored;
    PassStats& path = stats != nullptr ? *stats : ignored;
    path.condensing = PassStats::Condensing::kStepByStep;
    path.stepReason = PassStats::StepReason::kReportAsked;
    detail::condenseStepByStep(arEdges1, &arInto);
}

namespace detail {

void condenseTable(EdgeTable& arEdges1, std::unique_ptr<HeadIndex> heads, PassStats* stats,
                   unsigned nThreads) {
    PassStats ignored;
    PassStats& path = stats != nullptr ? *stats : ignored;
    if (std::none_of(arEdges1.begin(), arEdges1.end(),
                     [](const Edge& edge) { return edge.canCondenzate; })) {
        path.condensing = PassStats::Condensing::kNothingMarked;
        return;
    }
    if (!heads) heads = std::make_unique<HeadIndex>(arEdges1);
    // Stands only if a head repeats; otherwise the tree path's answer replaces it.
    path.stepReason = PassStats::StepReason::kRepeatedHead;
    if (heads->unique()) {
        // This uses up the index, whose memory becomes the rows. On refusal the tails are back in
        // fromIdx, so the step path starts from the same table.
        path.stepReason = condenseDistinctHeads(arEdges1, *heads, nThreads, &path.nFoldRounds);
        if (path.stepReason == PassStats::StepReason::kNone) {
            path.condensing = PassStats::Condensing::kDistinctHeads;
            return;
        }
    }
    // Frees the index before the step path allocates its own nodes.
    heads.reset();
    path.condensing = PassStats::Condensing::kStepByStep;
    // The tree path may have set the total to four sweeps; 1000 slots then count as 4000, but the
    // turns report only 1000.
    PhaseScope::setTotal(arEdges1.size());
    condenseStepByStep(arEdges1, nullptr, nThreads);
}

}  // namespace detail

}  // namespace tree_condense
