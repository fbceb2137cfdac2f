// The table of a bucket's heads in the external path's join by value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "external/partitioning.h"
#include "external/records.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// A partition's slots in an open-addressing table by head value, the records
// themselves in it, at most half full: one cache line answers most probes.
// A record's slot may take kFlagBit, its mark; kNoSlotBits marks a free place.
class JoinTable {
  public:
    void reset(std::uint64_t n) {
        std::size_t size = 16;
        while (size < 2 * n) size *= 2;
        arEntries_.assign(size, HeadRec{0, 0, 0, kNoSlotBits});
        mask_ = size - 1;
        nBits_ = 0;
        while ((std::size_t{1} << nBits_) < size) ++nBits_;
    }
    // The place a probe for hash starts at is in the 2^bits() places.
    unsigned bits() const { return nBits_; }
    std::size_t placeOf(std::uint64_t hash) const { return hash & mask_; }
    // Stores rec; false when its head was there already.
    bool insert(std::uint64_t hash, const HeadRec& rec) {
        bool fresh = true;
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            HeadRec& entry = arEntries_[at];
            if (entry.slot == kNoSlotBits) {
                entry = rec;
                return fresh;
            }
            fresh &= entry.toIdx != rec.toIdx;
        }
    }
    // Calls each(entry) for every entry with this head.
    template <class Each>
    void forEachWithHead(std::uint64_t hash, std::int32_t head, Each each) {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            HeadRec& entry = arEntries_[at];
            if (entry.slot == kNoSlotBits) return;
            if (entry.toIdx == head) each(entry);
        }
    }
    HeadRec* find(std::uint64_t hash, std::int32_t head) {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            HeadRec& entry = arEntries_[at];
            if (entry.slot == kNoSlotBits) return nullptr;
            if (entry.toIdx == head) return &entry;
        }
    }
    template <class Each>
    void forEach(Each each) const {
        for (const HeadRec& entry : arEntries_) {
            if (entry.slot != kNoSlotBits) each(entry);
        }
    }

  private:
    LargeVector<HeadRec> arEntries_;
    std::size_t mask_ = 0;
    unsigned nBits_ = 0;
};

}  // namespace tree_condense::detail
