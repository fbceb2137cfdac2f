#include "index/head_index.h"

#include <vector>

namespace tree_condense::detail {

namespace {

// Slots sorted at a time: their slot numbers take 1 MiB, and a block keeps
// each thread's share of the inserts long enough that the three passes over
// it cost little beside them.
constexpr std::size_t kSortedSlots = std::size_t{1} << 18;

}  // namespace

void HeadIndex::addAll(const EdgeTable& arEdges, std::size_t end, unsigned nThreads) {
    assert(nAdded_ == 0 && end <= nSlots_);
    nAdded_ = end;
    const std::size_t nRanges = partsFor(nThreads, end);
    if (nRanges == 1) {
        nAdded_ = 0;
        add(arEdges, 0, end);
        return;
    }
    // Range r holds the buckets b with b * nRanges / nBuckets_ == r: those
    // from ceil(r * nBuckets_ / nRanges) on.
    const auto rangeOf = [&](std::size_t bucket) { return bucket * nRanges / nBuckets_; };
    const auto lastOf = [&](std::size_t range) {
        return ((range + 1) * nBuckets_ + nRanges - 1) / nRanges - 1;
    };
    PartRunner runner(nRanges);
    std::vector<std::int32_t> arSorted(std::min(kSortedSlots, end));
    // arCounts[part * nRanges + range]: a part's slots homed in a range, then
    // where they go in arSorted.
    std::vector<std::size_t> arCounts(nRanges * nRanges);
    std::vector<std::size_t> arRangeStart(nRanges + 1);
    // Of each range's slots in arSorted, the first arLeft[range] are those
    // whose probe would leave the range, moved there as the range is filled
    // (the threads allocate nothing: see TaskPool).
    std::vector<std::size_t> arLeft(nRanges);
    std::vector<char> arRepeated(nRanges, 0);
    for (std::size_t first = 0; first < end; first += kSortedSlots) {
        const std::size_t n = std::min(kSortedSlots, end - first);
        const auto slotsOf = [&](std::size_t part, auto each) {
            const std::size_t stop = first + partStart(n, nRanges, part + 1);
            for (std::size_t s = first + partStart(n, nRanges, part); s < stop; ++s) each(s);
        };
        runner.run([&](std::size_t part) {
            std::size_t* const counts = &arCounts[part * nRanges];
            std::fill_n(counts, nRanges, 0);
            slotsOf(part, [&](std::size_t s) { ++counts[rangeOf(bucketOf(arEdges[s].toIdx))]; });
        });
        std::size_t at = 0;
        for (std::size_t range = 0; range < nRanges; ++range) {
            arRangeStart[range] = at;
            for (std::size_t part = 0; part < nRanges; ++part) {
                const std::size_t count = arCounts[part * nRanges + range];
                arCounts[part * nRanges + range] = at;
                at += count;
            }
        }
        arRangeStart[nRanges] = at;
        runner.run([&](std::size_t part) {
            std::size_t* const next = &arCounts[part * nRanges];
            slotsOf(part, [&](std::size_t s) {
                arSorted[next[rangeOf(bucketOf(arEdges[s].toIdx))]++] =
                    static_cast<std::int32_t>(s);
            });
        });
        runner.run([&](std::size_t range) {
            const std::size_t last = lastOf(range);
            const std::size_t start = arRangeStart[range];
            const std::size_t stop = arRangeStart[range + 1];
            std::size_t nLeft = 0;
            for (std::size_t j = start; j < stop && !arRepeated[range]; ++j) {
                if (j + kSweepAhead < stop) {
                    prefetchValue(arEdges[asIndex(arSorted[j + kSweepAhead])].toIdx);
                }
                const std::int32_t slot = arSorted[j];
                const Edge& edge = arEdges[asIndex(slot)];
                const std::size_t home = bucketOf(edge.toIdx);
                switch (insertUpTo(edge.toIdx, slot, edge.fromIdx, home, last)) {
                    case Inserted::kDone:
                        break;
                    case Inserted::kRepeated:
                        arRepeated[range] = 1;
                        break;
                    case Inserted::kLeft:
                        arSorted[start + nLeft++] = slot;
                        break;
                }
            }
            arLeft[range] = nLeft;
        });
        for (const char repeated : arRepeated) unique_ = unique_ && !repeated;
        // What would leave its range, alone: its probe may go on into the
        // next ranges and wrap.
        for (std::size_t range = 0; range < nRanges && unique_; ++range) {
            for (std::size_t j = 0; j < arLeft[range] && unique_; ++j) {
                const std::int32_t slot = arSorted[arRangeStart[range] + j];
                const Edge& edge = arEdges[asIndex(slot)];
                insert(edge.toIdx, slot, edge.fromIdx);
            }
        }
        if (!unique_) return;
    }
}

}  // namespace tree_condense::detail
