// Phase 2 of the external path: the first table's heads joined with the
// second tree's pairs and with the first table's tails, a hash partition of
// node values at a time.
//
// A partition's heads fill one table, bucket by bucket of its places, and
// the pairs and then the tails probe it, each sorted by bucket first, so that
// the stretch of the table in use stays in the core's cache. A partition's
// heads are about a range's worth in any tree, as its values are hashed with
// the run's seed; its tails are not (a node with a million children puts a
// million tails in one partition), so where the probes are too many to hold
// they come a chunk at a time.
#include <algorithm>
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
// A partition's probes are held at once, with their sorted copies, when they
// take no more than this share of the budget: beside the heads, their table
// and the spills' chunks that leaves room to spare. In a random tree they
// take about a sixth.
constexpr std::uint64_t kProbeShare = 4;

}  // namespace

namespace {

// Whether a pair of the second tree matches a head that repeated, which the
// join's table does not hold: those heads are sorted a share of the budget
// at a time, and the partition's pairs looked up in them.
bool anyRepeatMarked(const PhaseContext& context, const Spill<HeadRec>& repeats,
                     const Spill<Pair>& pairs) {
    const auto key = [](std::int32_t head, std::int32_t tail) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(head)) << 32 |
               static_cast<std::uint32_t>(tail);
    };
    const std::size_t nHeld =
        std::max<std::size_t>(1, context.memoryBytes() / kProbeShare / sizeof(std::uint64_t));
    LargeVector<std::uint64_t> arKeys;
    for (std::size_t part = 0; part < repeats.partCount(); ++part) {
        bool found = false;
        const auto lookUp = [&] {
            std::sort(arKeys.begin(), arKeys.end());
            pairs.forEach(part, [&](const Pair& pair) {
                found |=
                    std::binary_search(arKeys.begin(), arKeys.end(), key(pair.toIdx, pair.fromIdx));
            });
            arKeys.clear();
        };
        repeats.forEach(part, [&](const HeadRec& rec) {
            arKeys.push_back(key(rec.toIdx, rec.fromIdx));
            if (arKeys.size() == nHeld) lookUp();
        });
        if (!arKeys.empty()) lookUp();
        if (found) return true;
    }
    return false;
}

}  // namespace

Joined joinByValue(const PhaseContext& context, std::unique_ptr<Spill<HeadRec>> heads,
                   std::unique_ptr<Spill<TailQuery>> tails, std::unique_ptr<Spill<Pair>> pairs) {
    const Partitioning& parts = context.parts();
    Joined joined;
    joined.slots = context.newSpill<SlotRec>();
    joined.tails = context.newSpill<TailAnswer>();
    joined.nameAsks = context.newSpill<NameAsk>();
    // Every slot whose head an earlier slot has, by the partition of its
    // head: written unmarked, as its mark only matters where it refuses the
    // table.
    auto repeats = context.newSpill<HeadRec>();
    JoinTable table;
    LargeVector<HeadRec> arHeads, arHeadsSorted;
    LargeVector<Pair> arPairs, arPairsSorted;
    LargeVector<TailQuery> arTails, arTailsSorted;
    std::vector<std::size_t> arHeadStarts, arPairStarts, arTailStarts;
    const auto hashOf = [&](std::int32_t value) { return parts.hashOf(value); };
    for (std::size_t part = 0; part < parts.partCount(); ++part) {
        // A partition's heads are held whole, with a sorted copy and a table
        // twice their number, where they take at most half the budget, as in
        // every partition of a tree; beyond that a node entered by many
        // slots crowds it, and its heads come a chunk at a time.
        const bool crowded = heads->count(part) * (2 * sizeof(HeadRec) + 2 * sizeof(HeadRec)) >
                             context.memoryBytes() / 2;
        unsigned bucketBits = 0;
        std::size_t nBuckets = 1;
        unsigned shift = 0;
        const auto setBuckets = [&](std::uint64_t nHeads) {
            bucketBits = 0;
            while (bucketBits < kMaxBucketBits && (nHeads >> bucketBits) > kBucketHeads) {
                ++bucketBits;
            }
            nBuckets = std::size_t{1} << bucketBits;
            shift = table.bits() - std::min(bucketBits, table.bits());
        };
        const auto bucketOf = [&](std::int32_t value) {
            return table.placeOf(parts.hashOf(value)) >> shift;
        };
        // The heads come in slot order, so the one a table keeps is the
        // first in slot order, which a probe is to find.
        const auto insertHead = [&](const HeadRec& rec) {
            if (table.insert(parts.hashOf(rec.toIdx), rec, hashOf)) return;
            joined.repeatedHead = true;
            repeats->add(part, rec);
            joined.slots->add(parts.rangeOf(rec.slot & kSlotBits),
                              SlotRec{rec.fromIdx, rec.toIdx, rec.cost, rec.slot & kSlotBits});
        };
        const auto insertHeads = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) insertHead(arHeadsSorted[i]);
        };
        const auto markPairs = [&](std::span<const Pair> arProbes) {
            for (const Pair& pair : arProbes) {
                HeadRec* const entry = table.find(parts.hashOf(pair.toIdx), pair.toIdx);
                if (entry == nullptr || entry->fromIdx != pair.fromIdx) continue;
                entry->slot |= kFlagBit;
                joined.anyMarked = true;
            }
        };
        // The tail slot's mark is final when its bucket's pairs came first.
        const auto answerTails = [&](std::span<const TailQuery> arProbes) {
            for (const TailQuery& query : arProbes) {
                const HeadRec* const entry = table.find(parts.hashOf(query.fromIdx), query.fromIdx);
                const std::uint32_t tail = entry == nullptr ? kNoSlotBits : entry->slot & kSlotBits;
                const std::uint32_t tailMark = entry == nullptr ? 0 : entry->slot & kFlagBit;
                joined.tails->add(parts.rangeOf(query.slot),
                                  TailAnswer{query.slot, tail | tailMark});
                if (tail != kNoSlotBits) {
                    joined.nameAsks->add(parts.rangeOf(tail), NameAsk{tail, query.slot});
                }
            }
        };
        const auto pairBucket = [&](const Pair& pair) { return bucketOf(pair.toIdx); };
        const auto tailBucket = [&](const TailQuery& query) { return bucketOf(query.fromIdx); };
        const std::uint64_t nProbes = pairs->count(part) + tails->count(part);
        if (!crowded && nProbes * 2 * sizeof(TailQuery) <= context.memoryBytes() / kProbeShare) {
            // All of the partition at once, bucket by bucket, each bucket's
            // stretch of the table filled and probed while the cache holds
            // it: the case of every partition of a random tree. The table
            // has room for every head, so it does not grow under the
            // buckets.
            loadPart(*heads, part, arHeads);
            table.reset(arHeads.size());
            setBuckets(arHeads.size());
            // Equal heads share a bucket and keep their slot order.
            sortIntoBuckets<HeadRec>(
                arHeads, nBuckets, [&](const HeadRec& rec) { return bucketOf(rec.toIdx); },
                arHeadsSorted, arHeadStarts);
            // The unsorted copies are given back at once: with the table they
            // would be the phase's peak.
            LargeVector<HeadRec>().swap(arHeads);
            loadPart(*pairs, part, arPairs);
            loadPart(*tails, part, arTails);
            sortIntoBuckets<Pair>(arPairs, nBuckets, pairBucket, arPairsSorted, arPairStarts);
            sortIntoBuckets<TailQuery>(arTails, nBuckets, tailBucket, arTailsSorted, arTailStarts);
            LargeVector<Pair>().swap(arPairs);
            LargeVector<TailQuery>().swap(arTails);
            for (std::size_t bucket = 0; bucket < nBuckets; ++bucket) {
                insertHeads(arHeadStarts[bucket], arHeadStarts[bucket + 1]);
                markPairs(std::span<const Pair>(arPairsSorted)
                              .subspan(arPairStarts[bucket],
                                       arPairStarts[bucket + 1] - arPairStarts[bucket]));
                answerTails(std::span<const TailQuery>(arTailsSorted)
                                .subspan(arTailStarts[bucket],
                                         arTailStarts[bucket + 1] - arTailStarts[bucket]));
            }
        } else {
            // A partition with a node of many children, or entered by many
            // slots: the heads and then the probes a chunk at a time, each
            // chunk of probes sorted by bucket of the table as it stands
            // once all heads are in. Its distinct heads are about a range's
            // worth, hashed as they are.
            table.reset(std::min<std::uint64_t>(heads->count(part), parts.rangeSize()));
            heads->forEach(part, insertHead);
            setBuckets(table.bits() > 0 ? std::uint64_t{1} << (table.bits() - 1) : 0);
            pairs->forEachChunk(part, [&](const Pair* arChunk, std::size_t n) {
                sortIntoBuckets<Pair>(std::span<const Pair>(arChunk, n), nBuckets, pairBucket,
                                      arPairsSorted, arPairStarts);
                markPairs(arPairsSorted);
            });
            tails->forEachChunk(part, [&](const TailQuery* arChunk, std::size_t n) {
                sortIntoBuckets<TailQuery>(std::span<const TailQuery>(arChunk, n), nBuckets,
                                           tailBucket, arTailsSorted, arTailStarts);
                answerTails(arTailsSorted);
            });
        }
        table.forEach([&](const HeadRec& rec) {
            joined.slots->add(parts.rangeOf(rec.slot & kSlotBits),
                              SlotRec{rec.fromIdx, rec.toIdx, rec.cost, rec.slot});
        });
    }
    repeats->finish();
    if (joined.repeatedHead && !joined.anyMarked) {
        joined.anyMarked = anyRepeatMarked(context, *repeats, *pairs);
    }
    joined.slots->finish();
    joined.tails->finish();
    joined.nameAsks->finish();
    return joined;
}

}  // namespace tree_condense::detail
