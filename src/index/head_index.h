// The slot entering each head value of a table whose heads are all distinct.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/hash.h"
#include "memory/memory.h"
#include "progress/progress.h"
#include "threads/parallel_for.h"
#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

// Open addressing over buckets of eight (value, slot) cells, one cache line
// each, at a load of at most one half: a value hashes to a bucket and sits in
// the first free cell of it or, when it is full, of the next one that is not
// (wrapping at the last bucket). A lookup then reads one line, compares its
// eight values at once and takes no branch that depends on where in the
// bucket the value lies; cell by cell, the probes' branches mispredicted often
// enough to cost more than the misses. Hashing is a multiply-shift with a
// random odd multiplier per run, cheap enough to keep up with the reader and
// still not predictable from a file.
//
// Each cell's entry also carries a tag: a few bits of a hash of the slot's
// tail, in the bits above the slot number. A lookup of a (tail, head) pair
// turns most pairs that are not edges of the table away on the tag alone,
// before the table's edge is read; a tag that matches still has to be
// confirmed against the edge.
//
// Heads are added in runs of slots, in slot order, as the reader fills the
// table. Once condensing has read what it needs, it takes the buckets' block
// over for its own rows.
class HeadIndex {
  public:
    static constexpr std::int32_t kNoSlot = -1;
    static constexpr std::size_t kBytesPerSlot = 16;  // of the block, at least

    // An empty index for a table of nSlots slots, its block cleared on up to
    // nThreads threads.
    explicit HeadIndex(std::size_t nSlots, const HashParams& params = HashParams::forRun(),
                       unsigned nThreads = 1)
        : nSlots_(nSlots),
          nBuckets_(nSlots / (kCells / 2) + 1),
          block_(nBuckets_ * sizeof(Bucket)),
          buckets_(static_cast<Bucket*>(block_.data())),
          seed_(params.seed),
          mul_(params.multiplier),
          tagMul_(params.tagMultiplier),
          slotMask_(static_cast<std::uint32_t>(std::bit_ceil(nSlots + 1) - 1)) {
        static_assert(sizeof(Bucket) / (kCells / 2) >= kBytesPerSlot);
        if (nThreads > 1) {
            parallelFor(nThreads, nBuckets_, [&](std::size_t, std::size_t begin, std::size_t end) {
                std::uninitialized_fill_n(buckets_ + begin, end - begin, Bucket{});
            });
        } else {
            // In pieces, each a first touch of fresh pages, so that a stop
            // is seen within the reports' interval: a billion slots' block
            // takes seconds.
            for (std::size_t b = 0; b < nBuckets_; b += kProgressStride) {
                std::uninitialized_fill_n(buckets_ + b, std::min(kProgressStride, nBuckets_ - b),
                                          Bucket{});
                progressPulse();
            }
        }
    }

    // The index of every head of arEdges, all of whose slots are filled.
    explicit HeadIndex(const EdgeTable& arEdges, const HashParams& params = HashParams::forRun())
        : HeadIndex(arEdges.size(), params) {
        for (std::size_t begin = 0; begin < arEdges.size(); begin += kProgressStride) {
            add(arEdges, begin, std::min(arEdges.size(), begin + kProgressStride));
            progressTick(begin);
        }
        finish(arEdges.size());
    }

    // Adds the heads of slots [begin, end) of arEdges; runs come in slot
    // order from 0. Stops at the first head already in the index.
    void add(const EdgeTable& arEdges, std::size_t begin, std::size_t end) {
        assert(begin == nAdded_ && end <= nSlots_);
        for (std::size_t s = begin; s < end && unique_; ++s) {
            if (s + kSweepAhead < end) prefetchValue(arEdges[s + kSweepAhead].toIdx);
            insert(arEdges[s].toIdx, static_cast<std::int32_t>(s), arEdges[s].fromIdx);
        }
        nAdded_ = end;
    }

    // Adds the heads of slots [0, end) of arEdges, all at once, on up to
    // nThreads threads, in place of add. The buckets are cut into a range
    // per thread, and the slots, a block at a time, sorted by the range of
    // their home bucket, so that each thread fills its own range; a head
    // whose probe would leave its range is added alone after its block. A
    // head and its repeat share their home bucket and so their thread, and a
    // probe left alone passes over where the other lies, so a repeat is
    // always seen.
    void addAll(const EdgeTable& arEdges, std::size_t end, unsigned nThreads);

    // Every slot from nRecords on holds the zero edge, entering 0.
    void finish(std::size_t nRecords) {
        for (std::size_t s = nRecords; s < nSlots_ && unique_; ++s) {
            insert(0, static_cast<std::int32_t>(s), 0);
        }
        if (!unique_) releaseBlock();
    }

    // Whether no head repeats; if one does, the index is empty.
    bool unique() const { return unique_; }

    void prefetchValue(std::int32_t value) const { prefetch(&buckets_[bucketOf(value)]); }

    // The slot whose head is value, or kNoSlot.
    std::int32_t slotEntering(std::int32_t value) const {
        const std::uint32_t entry = entryOf(value);
        return entry == kFree ? kNoSlot : static_cast<std::int32_t>(entry & slotMask_);
    }

    // The slot whose head is toIdx, or kNoSlot, and kNoSlot too where the
    // slot's tag shows that its tail is not fromIdx. Tags never turn away
    // the true tail; one in 2^k others still pass, for the k bits below the
    // top that slot numbers leave free (7 at 10^7 slots), so the caller
    // confirms the tail of the slot returned.
    std::int32_t slotMaybeJoining(std::int32_t fromIdx, std::int32_t toIdx) const {
        // Tags leave the top bit clear, which the free entry has set, so the
        // tag alone turns it away. Written without a branch: the outcome is
        // as good as random where half the pairs are not edges.
        const std::uint32_t entry = entryOf(toIdx);
        const bool joins = (entry & ~slotMask_) == tagOf(fromIdx);
        return static_cast<std::int32_t>((entry & slotMask_) | (0U - std::uint32_t{!joins}));
    }

    // The buckets' memory, at least kBytesPerSlot a slot; the index is
    // empty after.
    LargeBlock releaseBlock() {
        buckets_ = nullptr;
        nBuckets_ = 0;
        return std::move(block_);
    }

  private:
    // A cell's entry is its slot, with the tag of the slot's tail in the bits
    // above; slots stay below slotMask_, so the free entry is never one.
    static constexpr std::uint32_t kFree = ~0U;
    static constexpr std::uint32_t kTopBit = 1U << 31;
    static constexpr unsigned kCells = 8;
    struct alignas(64) Bucket {
        std::int32_t arValues[kCells] = {};
        std::int32_t arSlots[kCells] = {kNoSlot, kNoSlot, kNoSlot, kNoSlot,
                                        kNoSlot, kNoSlot, kNoSlot, kNoSlot};
    };
    static_assert(sizeof(Bucket) == 64, "a bucket to a cache line");

    // Bit k set: arLanes[k] == value, for the kCells lanes.
    static unsigned lanesEqual(const std::int32_t* arLanes, std::int32_t value) {
#if defined(__SSE2__)
        const __m128i key = _mm_set1_epi32(value);
        const __m128i low =
            _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(arLanes)), key);
        const __m128i high =
            _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(arLanes + 4)), key);
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(low)) |
                                     _mm_movemask_ps(_mm_castsi128_ps(high)) << 4);
#else
        unsigned mask = 0;
        for (unsigned k = 0; k < kCells; ++k) mask |= unsigned{arLanes[k] == value} << k;
        return mask;
#endif
    }

    std::size_t bucketOf(std::int32_t value) const {
        return cellFor((static_cast<std::uint32_t>(value) ^ seed_) * mul_, nBuckets_);
    }

    std::uint32_t tagOf(std::int32_t fromIdx) const {
        const auto hash = static_cast<std::uint32_t>(
            ((static_cast<std::uint32_t>(fromIdx) ^ seed_) * tagMul_) >> 32);
        return hash & ~slotMask_ & ~kTopBit;
    }

    // The entry of the cell holding value, or kFree.
    std::uint32_t entryOf(std::int32_t value) const {
        if (nBuckets_ == 0) return kFree;
        for (std::size_t b = bucketOf(value);; b = nextCell(b, nBuckets_)) {
            const Bucket& bucket = buckets_[b];
            // Free cells hold the value 0 and kFree, and come after the
            // filled ones: a lookup of 0 that meets one has found that 0 is
            // not there, as nothing passed over a bucket that has room.
            const unsigned hits = lanesEqual(bucket.arValues, value);
            if (hits != 0)
                return static_cast<std::uint32_t>(bucket.arSlots[std::countr_zero(hits)]);
            if (bucket.arSlots[kCells - 1] == kNoSlot) return kFree;
        }
    }

    enum class Inserted { kDone, kRepeated, kLeft };

    // Inserts value, probing from its home bucket up to bucket last (the
    // probe wraps only where last lies before the home bucket): kRepeated
    // when value is there already, kLeft when the probe would go past last.
    Inserted insertUpTo(std::int32_t value, std::int32_t slot, std::int32_t fromIdx,
                        std::size_t home, std::size_t last) {
        for (std::size_t b = home;; b = nextCell(b, nBuckets_)) {
            Bucket& bucket = buckets_[b];
            const unsigned free = lanesEqual(bucket.arSlots, kNoSlot);
            const unsigned filled = ~free & ((1U << kCells) - 1);
            if ((lanesEqual(bucket.arValues, value) & filled) != 0) return Inserted::kRepeated;
            if (free != 0) {
                const int cell = std::countr_zero(free);
                bucket.arValues[cell] = value;
                bucket.arSlots[cell] =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(slot) | tagOf(fromIdx));
                return Inserted::kDone;
            }
            if (b == last) return Inserted::kLeft;
        }
    }

    // Needs unique(); a head already in the index clears it.
    void insert(std::int32_t value, std::int32_t slot, std::int32_t fromIdx) {
        // A probe that has not ended by the bucket before its home bucket
        // never does: the index has room for every slot.
        const std::size_t home = bucketOf(value);
        const std::size_t last = home == 0 ? nBuckets_ - 1 : home - 1;
        if (insertUpTo(value, slot, fromIdx, home, last) == Inserted::kRepeated) {
            unique_ = false;  // a repeated head: not a table this index serves
        }
    }

    std::size_t nSlots_;
    std::size_t nBuckets_;
    LargeBlock block_;
    Bucket* buckets_;
    std::uint64_t seed_;
    std::uint64_t mul_;
    std::uint64_t tagMul_;
    std::uint32_t slotMask_;  // the entry bits for slots; no slot sets them all
    std::size_t nAdded_ = 0;  // slots added so far
    bool unique_ = true;
};

}  // namespace tree_condense::detail
