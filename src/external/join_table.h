// The table of a bucket's heads in the external path's join by value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "external/partitioning.h"
#include "external/records.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// A partition's slots in an open-addressing table by head value, the records
// themselves in it, one a head, at most half full: one cache line answers
// most probes. A record's slot may take kFlagBit, its mark; kNoSlotBits marks
// a free place. A head that repeats is not stored again, so that a node
// entered by many slots costs one probe each, not a probe past all of them.
class JoinTable {
  public:
    // Room for n heads; the table grows past them, each time to twice its
    // size, with hashOf giving a stored record's hash.
    void reset(std::uint64_t n) {
        std::size_t size = 16;
        while (size < 2 * n) size *= 2;
        arEntries_.assign(size, HeadRec{0, 0, 0, kNoSlotBits});
        mask_ = size - 1;
        nBits_ = 0;
        while ((std::size_t{1} << nBits_) < size) ++nBits_;
        nStored_ = 0;
    }
    // The place a probe for hash starts at is in the 2^bits() places.
    unsigned bits() const { return nBits_; }
    std::size_t placeOf(std::uint64_t hash) const { return hash & mask_; }
    // Stores rec; false, storing nothing, when its head was there already.
    template <class HashOf>
    bool insert(std::uint64_t hash, const HeadRec& rec, HashOf hashOf) {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            HeadRec& entry = arEntries_[at];
            if (entry.slot == kNoSlotBits) break;
            if (entry.toIdx == rec.toIdx) return false;
        }
        if (2 * (nStored_ + 1) > arEntries_.size()) grow(hashOf);
        place(hash, rec);
        ++nStored_;
        return true;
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
    void place(std::uint64_t hash, const HeadRec& rec) {
        std::size_t at = hash & mask_;
        while (arEntries_[at].slot != kNoSlotBits) at = (at + 1) & mask_;
        arEntries_[at] = rec;
    }
    template <class HashOf>
    void grow(HashOf hashOf) {
        LargeVector<HeadRec> arOld;
        arOld.swap(arEntries_);
        const std::size_t nStored = nStored_;
        reset(arOld.size());  // twice the places: reset keeps them twice n
        nStored_ = nStored;
        for (const HeadRec& entry : arOld) {
            if (entry.slot != kNoSlotBits) place(hashOf(entry.toIdx), entry);
        }
    }

    LargeVector<HeadRec> arEntries_;
    std::size_t nStored_ = 0;
    std::size_t mask_ = 0;
    unsigned nBits_ = 0;
};

}  // namespace tree_condense::detail
