// Marking while the files are read: the first table's heads are indexed as
// the reader fills it, and the second tree is marked against as it is read,
// without being stored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "index/head_index.h"
#include "index/pair_set.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_file.h"
#include "tree_file/parallel_scan.h"
#include "tree_file/tree_scan.h"

namespace tree_condense::detail {

// Indexes the heads of a first table while a TableSink fills it: pass it as
// the sink's observer, then hand what finish returns to a SecondTreeMarker.
class HeadIndexBuilder final : public TableObserver {
  public:
    // nSlots: the slots of the table, slotCount(nNodes).
    explicit HeadIndexBuilder(std::size_t nSlots, const HashParams& params = HashParams::forRun())
        : nSlots_(nSlots), params_(params) {}
    void stored(const EdgeTable& arEdges, std::size_t begin, std::size_t end) override;
    // The table was read with nRecords records; the slots after them hold
    // 0 -> 0. Call once.
    std::unique_ptr<HeadIndex> finish(std::size_t nRecords);
    // In place of stored and finish: the index of arEdges, read in full with
    // nRecords records, built at once on up to nThreads threads.
    std::unique_ptr<HeadIndex> build(const EdgeTable& arEdges, std::size_t nRecords,
                                     unsigned nThreads);

  private:
    std::size_t nSlots_;
    HashParams params_;
    std::unique_ptr<HeadIndex>
        heads_;  // made at the first run, so an unopenable file costs nothing
};

// The marking pass as a RecordSink for the second tree's scan: sets
// canCondenzate on arEdges1 exactly as markCondensableEdges does, taking
// rootNodeIdx2 from the header it is given. When no head repeats in arEdges1
// (every tree), each record is looked up among the first table's heads, a
// batch of records at a time; otherwise the (fromIdx, toIdx) pairs are
// gathered in a hash set and finish looks the first table's slots up there.
//
// When no head repeats it also takes the records of a threaded scan on the
// scan's threads (chunkConsumer): the index is only read then, and a mark is
// only ever set, so the order does not matter.
class SecondTreeMarker final : public RecordSink {
  public:
    // The records of a batch. The lookups of one record are not made as it
    // is read but a batch at a time, in loops that ask for the memory of the
    // item kSweepAhead places on: interleaved with the parsing, each lookup
    // waits for its miss. Long enough that the look-ahead's start and end cost
    // little, short enough that the batch stays in the first-level cache.
    // bench/micro_bench.cpp's marking benchmark checks it.
    static constexpr std::size_t kBatch = 2048;

    // nSlots2: the slots of the second table, slotCount(nNodes). heads: the
    // index of arEdges1's heads from a HeadIndexBuilder, or null to build it
    // here. arEdges1 and stats, when given, must outlive the marker. nThreads:
    // the threads that look the first table's slots up in the set of pairs
    // when a head repeats, the set only read by then.
    SecondTreeMarker(EdgeTable& arEdges1, std::int32_t rootNodeIdx1, std::size_t nSlots2,
                     std::unique_ptr<HeadIndex> heads = nullptr, PassStats* stats = nullptr,
                     unsigned nThreads = 1);

    void header(std::int32_t cost, std::int32_t rootNodeIdx) override;
    std::span<Edge> room() override;
    void filled(std::size_t nFilled) override;
    // Marks against records, from any thread, several at once.
    void consume(std::span<const Edge> records) const;
    // What takes the records on threads when no head repeats; else null, and
    // the records must come through room and filled.
    ChunkConsumer* chunkConsumer() { return heads_ ? &consumer_ : nullptr; }
    // nRecords records were given; the slots they left unfilled hold 0 -> 0.
    // The marks are complete once this returns.
    void finish(std::size_t nRecords);

    // header, every slot of arEdges2 as a record, and finish: marking against
    // a second table held in memory.
    void markAgainst(const EdgeTable& arEdges2, std::int32_t rootNodeIdx2);

    // After finish: the index of arEdges1's heads, for condensing, or null
    // when a head repeats.
    std::unique_ptr<HeadIndex> releaseHeads() { return std::move(heads_); }

  private:
    // A record whose head's slot in arEdges1 may join it, until the slot's
    // tail is compared.
    struct Candidate {
        std::int32_t fromIdx;
        std::int32_t slot1;
    };
    // Marks against arRecords[0, nRecords), nRecords at most kBatch, with
    // arCandidates as room.
    void markBatch(const Edge* arRecords, std::size_t nRecords, Candidate* arCandidates) const;

    EdgeTable& arEdges1_;
    std::int32_t rootNodeIdx1_;
    std::int32_t rootNodeIdx2_ = 0;
    std::size_t nSlots2_;
    PassStats* stats_;
    unsigned nThreads_;
    std::unique_ptr<HeadIndex> heads_;
    std::unique_ptr<Edge[]> arBatch_;
    std::unique_ptr<Candidate[]> arCandidates_;
    // When a head repeats: the second tree's pairs, each inserted kDelay
    // pairs after its cell was asked for.
    std::unique_ptr<PairSet> pairs_;
    DelayedQueue<std::uint64_t> pending_;
    mutable std::atomic<std::size_t> nBatches_{0};  // markBatch calls, for stats_
    struct Consumer final : ChunkConsumer {
        explicit Consumer(const SecondTreeMarker& owner) : marker(owner) {}
        void consume(std::span<const Edge> records) override { marker.consume(records); }
        const SecondTreeMarker& marker;
    } consumer_{*this};  // markBatch calls, for stats_
};

// An edge touching either root is never marked.
inline bool touchesRoot(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t rootNodeIdx1,
                        std::int32_t rootNodeIdx2) {
    return fromIdx == rootNodeIdx1 || toIdx == rootNodeIdx1 || fromIdx == rootNodeIdx2 ||
           toIdx == rootNodeIdx2;
}

}  // namespace tree_condense::detail
