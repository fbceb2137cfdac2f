#include "index/marking.h"

#include <algorithm>
#include <atomic>

#include "index/hash.h"
#include "progress/progress.h"
#include "threads/parallel_for.h"

namespace tree_condense::detail {

void HeadIndexBuilder::stored(const EdgeTable& arEdges, std::size_t begin, std::size_t end) {
    if (!heads_) heads_ = std::make_unique<HeadIndex>(nSlots_, params_);
    heads_->add(arEdges, begin, end);
}

std::unique_ptr<HeadIndex> HeadIndexBuilder::finish(std::size_t nRecords) {
    if (!heads_) heads_ = std::make_unique<HeadIndex>(nSlots_, params_);
    heads_->finish(nRecords);
    return std::move(heads_);
}

std::unique_ptr<HeadIndex> HeadIndexBuilder::build(const EdgeTable& arEdges, std::size_t nRecords,
                                                   unsigned nThreads) {
    heads_ = std::make_unique<HeadIndex>(nSlots_, params_, nThreads);
    heads_->addAll(arEdges, nRecords, nThreads);
    heads_->finish(nRecords);
    return std::move(heads_);
}

SecondTreeMarker::SecondTreeMarker(EdgeTable& arEdges1, std::int32_t rootNodeIdx1,
                                   std::size_t nSlots2, std::unique_ptr<HeadIndex> heads,
                                   PassStats* stats, unsigned nThreads)
    : arEdges1_(arEdges1),
      rootNodeIdx1_(rootNodeIdx1),
      nSlots2_(nSlots2),
      stats_(stats),
      nThreads_(nThreads),
      heads_(heads ? std::move(heads) : std::make_unique<HeadIndex>(arEdges1)),
      arBatch_(std::make_unique<Edge[]>(kBatch)) {
    if (heads_->unique()) {
        arCandidates_ = std::make_unique<Candidate[]>(kBatch);
    } else {
        heads_.reset();
        pairs_ = std::make_unique<PairSet>(nSlots2);
    }
    if (stats_ != nullptr) {
        stats_->marking = pairs_ ? PassStats::Marking::kPairSet : PassStats::Marking::kHeadLookups;
    }
}

void SecondTreeMarker::header(std::int32_t, std::int32_t rootNodeIdx) {
    rootNodeIdx2_ = rootNodeIdx;
}

std::span<Edge> SecondTreeMarker::room() { return {arBatch_.get(), kBatch}; }

void SecondTreeMarker::filled(std::size_t nFilled) {
    if (!pairs_) {
        markBatch(arBatch_.get(), nFilled, arCandidates_.get());
        return;
    }
    for (std::size_t k = 0; k < nFilled; ++k) {
        const std::uint64_t key = pairKey(arBatch_[k].fromIdx, arBatch_[k].toIdx);
        pairs_->prefetchCell(key);
        pending_.push(key, [this](std::uint64_t queued) { pairs_->insert(queued); });
    }
}

void SecondTreeMarker::consume(std::span<const Edge> records) const {
    // A thread's own candidates: 16 KiB of its stack.
    Candidate arCandidates[kBatch];
    for (std::size_t done = 0; done < records.size(); done += kBatch) {
        markBatch(records.data() + done, std::min(kBatch, records.size() - done), arCandidates);
    }
}

// Two sweeps over the batch, each asking kSweepAhead items ahead for the one
// scattered line it reads an item: the slot of arEdges1 entering each
// record's head, then that slot's tail. The first kSweepAhead lines of each
// sweep are asked for before it starts, since a batch is swept thousands of
// times a run. Marks are set by relaxed atomic stores: threads marking
// chunks at once may set the same flag, always to true, and nothing reads it
// until the scan's threads are joined.
void SecondTreeMarker::markBatch(const Edge* arBatch, std::size_t nRecords,
                                 Candidate* arCandidates) const {
    nBatches_.fetch_add(1, std::memory_order_relaxed);
    const HeadIndex& heads = *heads_;

    // Heads: the record is kept, without a branch, where the tag of the
    // entering slot's tail admits it; the outcome is as good as random.
    for (std::size_t k = 0; k < std::min(nRecords, kSweepAhead); ++k) {
        heads.prefetchValue(arBatch[k].toIdx);
    }
    std::size_t nCandidates = 0;
    for (std::size_t k = 0; k < nRecords; ++k) {
        if (k + kSweepAhead < nRecords) heads.prefetchValue(arBatch[k + kSweepAhead].toIdx);
        const Edge& record = arBatch[k];
        const std::int32_t slot1 = heads.slotMaybeJoining(record.fromIdx, record.toIdx);
        arCandidates[nCandidates] = {record.fromIdx, slot1};
        nCandidates += static_cast<std::size_t>(
            (slot1 != HeadIndex::kNoSlot) &
            !touchesRoot(record.fromIdx, record.toIdx, rootNodeIdx1_, rootNodeIdx2_));
    }

    // Tails: a tag admits some pairs that are not edges, so the slot's own
    // tail decides.
    for (std::size_t j = 0; j < std::min(nCandidates, kSweepAhead); ++j) {
        prefetch(&arEdges1_[asIndex(arCandidates[j].slot1)]);
    }
    for (std::size_t j = 0; j < nCandidates; ++j) {
        if (j + kSweepAhead < nCandidates) {
            prefetch(&arEdges1_[asIndex(arCandidates[j + kSweepAhead].slot1)]);
        }
        Edge& edge = arEdges1_[asIndex(arCandidates[j].slot1)];
        if (edge.fromIdx == arCandidates[j].fromIdx) {
            std::atomic_ref<bool>(edge.canCondenzate).store(true, std::memory_order_relaxed);
        }
    }
}

void SecondTreeMarker::markAgainst(const EdgeTable& arEdges2, std::int32_t rootNodeIdx2) {
    header(0, rootNodeIdx2);
    for (std::size_t done = 0; done < arEdges2.size();) {
        const std::span<Edge> batch = room();
        const std::size_t n = std::min(batch.size(), arEdges2.size() - done);
        std::copy_n(arEdges2.begin() + static_cast<std::ptrdiff_t>(done), n, batch.begin());
        filled(n);
        done += n;
        progressTick(done);
    }
    finish(arEdges2.size());
}

void SecondTreeMarker::finish(std::size_t nRecords) {
    // The unfilled slots of the second table count as the pair 0 -> 0.
    if (nRecords < nSlots2_) {
        arBatch_[0] = Edge{};
        filled(1);
    }
    if (stats_ != nullptr) stats_->nLookupBatches += nBatches_.exchange(0);
    if (!pairs_) return;
    pending_.drain([this](std::uint64_t queued) { pairs_->insert(queued); });
    // The set is complete and only read now, and each part marks its own
    // slots.
    const PairSet& pairs = *pairs_;
    parallelFor(nThreads_, arEdges1_.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            if (s + kAhead < end) {
                pairs.prefetchCell(
                    pairKey(arEdges1_[s + kAhead].fromIdx, arEdges1_[s + kAhead].toIdx));
            }
            Edge& edge = arEdges1_[s];
            if (touchesRoot(edge.fromIdx, edge.toIdx, rootNodeIdx1_, rootNodeIdx2_)) continue;
            if (pairs.contains(pairKey(edge.fromIdx, edge.toIdx))) edge.canCondenzate = true;
        }
    });
    pairs_.reset();
}

}  // namespace tree_condense::detail
