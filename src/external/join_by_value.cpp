// Phase 2 of the external path: the first table's heads joined with the
// second tree's pairs and with the first table's tails, a hash partition of
// node values at a time.
//
// A partition's heads fill one table, bucket by bucket of its places, so that
// the stretch of the table being filled stays in the core's cache; the pairs
// and then the tails probe it a chunk at a time, each chunk sorted by bucket
// first. A partition's heads are about a range's worth in any tree, as its
// values are hashed with the run's seed; its tails are not (a node with a
// million children puts a million tails in one partition), so they are
// never held together.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "external/bucket_sort.h"
#include "external/join_table.h"
#include "external/phases.h"
#include "memory/memory.h"

namespace tree_condense::detail {

namespace {

// A bucket of a partition's table holds about this many heads, in twice as
// many 16-byte places: 512 KiB, half the core's second-level cache. More
// than 2^12 buckets would make a chunk's sort cost more than it saves.
constexpr std::size_t kBucketHeads = std::size_t{1} << 14;
constexpr unsigned kMaxBucketBits = 12;

}  // namespace

Joined joinByValue(const PhaseContext& context, std::unique_ptr<Spill<HeadRec>> heads,
                   std::unique_ptr<Spill<TailQuery>> tails, std::unique_ptr<Spill<Pair>> pairs) {
    const Partitioning& parts = context.parts();
    Joined joined;
    joined.slots = context.newSpill<SlotRec>();
    joined.tails = context.newSpill<TailAnswer>();
    joined.nameAsks = context.newSpill<NameAsk>();
    JoinTable table;
    LargeVector<HeadRec> arHeads, arHeadsSorted;
    LargeVector<Pair> arPairsSorted;
    LargeVector<TailQuery> arTailsSorted;
    std::vector<std::size_t> arStarts;
    for (std::size_t part = 0; part < parts.partCount(); ++part) {
        loadPart(*heads, part, arHeads);
        table.reset(arHeads.size());
        unsigned bucketBits = 0;
        while (bucketBits < kMaxBucketBits && (arHeads.size() >> bucketBits) > kBucketHeads) {
            ++bucketBits;
        }
        const std::size_t nBuckets = std::size_t{1} << bucketBits;
        const unsigned shift = table.bits() - std::min(bucketBits, table.bits());
        const auto bucketOf = [&](std::int32_t value) {
            return table.placeOf(parts.hashOf(value)) >> shift;
        };
        // Equal heads share a bucket and keep their slot order, so a probe
        // finds the first of them in slot order.
        sortIntoBuckets<HeadRec>(
            arHeads, nBuckets, [&](const HeadRec& rec) { return bucketOf(rec.toIdx); },
            arHeadsSorted, arStarts);
        for (const HeadRec& rec : arHeadsSorted) {
            joined.repeatedHead |= !table.insert(parts.hashOf(rec.toIdx), rec);
        }
        pairs->forEachChunk(part, [&](const Pair* arChunk, std::size_t n) {
            sortIntoBuckets<Pair>(
                std::span<const Pair>(arChunk, n), nBuckets,
                [&](const Pair& pair) { return bucketOf(pair.toIdx); }, arPairsSorted, arStarts);
            for (const Pair& pair : arPairsSorted) {
                table.forEachWithHead(parts.hashOf(pair.toIdx), pair.toIdx, [&](HeadRec& entry) {
                    if (entry.fromIdx != pair.fromIdx) return;
                    entry.slot |= kFlagBit;
                    joined.anyMarked = true;
                });
            }
        });
        tails->forEachChunk(part, [&](const TailQuery* arChunk, std::size_t n) {
            sortIntoBuckets<TailQuery>(
                std::span<const TailQuery>(arChunk, n), nBuckets,
                [&](const TailQuery& query) { return bucketOf(query.fromIdx); }, arTailsSorted,
                arStarts);
            for (const TailQuery& query : arTailsSorted) {
                const HeadRec* const entry = table.find(parts.hashOf(query.fromIdx), query.fromIdx);
                const std::uint32_t tail = entry == nullptr ? kNoSlotBits : entry->slot & kSlotBits;
                // The tail slot's mark is final here: the pairs came first.
                const std::uint32_t tailMark = entry == nullptr ? 0 : entry->slot & kFlagBit;
                joined.tails->add(parts.rangeOf(query.slot),
                                  TailAnswer{query.slot, tail | tailMark});
                if (tail != kNoSlotBits) {
                    joined.nameAsks->add(parts.rangeOf(tail), NameAsk{tail, query.slot});
                }
            }
        });
        table.forEach([&](const HeadRec& rec) {
            joined.slots->add(parts.rangeOf(rec.slot & kSlotBits),
                              SlotRec{rec.fromIdx, rec.toIdx, rec.cost, rec.slot});
        });
    }
    joined.slots->finish();
    joined.tails->finish();
    joined.nameAsks->finish();
    return joined;
}

}  // namespace tree_condense::detail
