// How the external path cuts a table into pieces that fit its memory budget:
// ranges of slots for data keyed by slot, hash partitions for data keyed by
// node value, the same number of each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "index/hash.h"

namespace tree_condense::detail {

// Slot numbers fit in 31 bits (a table has at most 2^31 - 2 slots), which
// leaves the top bit of a 32-bit word for a flag.
inline constexpr std::uint32_t kFlagBit = std::uint32_t{1} << 31;
inline constexpr std::uint32_t kSlotBits = kFlagBit - 1;
// "No slot", every slot bit set: a tail that no slot enters, a free place in
// a join's table. (The in-memory head index, with signed slots, has its own
// HeadIndex::kNoSlot.)
inline constexpr std::uint32_t kNoSlotBits = kSlotBits;

class Partitioning {
  public:
    // nSlots slots cut into nParts ranges of at most rangeSize() slots.
    Partitioning(std::uint64_t nSlots, std::size_t nParts, std::uint64_t seed)
        : nSlots_(nSlots),
          nParts_(nParts),
          rangeSize_(std::max<std::uint64_t>(1, (nSlots + nParts - 1) / nParts)),
          rangeReciprocal_(rangeSize_ == 1 ? 0 : UINT64_MAX / rangeSize_ + 1),
          seed_(seed) {}

    std::size_t partCount() const { return nParts_; }
    std::uint64_t slotCount() const { return nSlots_; }
    std::uint64_t rangeSize() const { return rangeSize_; }

    // slot / rangeSize() without a division, which would cost more than the
    // rest of a record's handling: for 32-bit dividends the high half of the
    // product with ceil(2^64 / d) is exact (Lemire, Kaser and Kurz, "Faster
    // remainder by direct computation", 2019).
    std::size_t rangeOf(std::uint32_t slot) const {
        if (rangeReciprocal_ == 0) return slot;
        return static_cast<std::size_t>((static_cast<unsigned __int128>(rangeReciprocal_) * slot) >>
                                        64);
    }
    std::uint64_t rangeBegin(std::size_t range) const {
        return std::min(nSlots_, range * rangeSize_);
    }
    std::uint64_t rangeEnd(std::size_t range) const { return rangeBegin(range + 1); }

    // A node value's hash, seeded per run so that no input can be made to
    // pile into one partition or one chain; its high half picks the
    // partition, its low bits the place in a partition's table.
    std::uint64_t hashOf(std::int32_t value) const {
        return mix(static_cast<std::uint32_t>(value) ^ seed_);
    }
    std::size_t partOf(std::int32_t value) const {
        return static_cast<std::size_t>(((hashOf(value) >> 32) * nParts_) >> 32);
    }

  private:
    std::uint64_t nSlots_;
    std::size_t nParts_;
    std::uint64_t rangeSize_;
    std::uint64_t rangeReciprocal_;  // ceil(2^64 / rangeSize_), 0 for a size of 1
    std::uint64_t seed_;
};

}  // namespace tree_condense::detail
