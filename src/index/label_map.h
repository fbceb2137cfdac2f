// Numbering of distinct node values, for the passes that work on labels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/hash.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// Numbers the distinct node values 0, 1, 2, ... in order of first lookup.
// Cells hold (label + 1) << 32 | value, so 0 is an empty cell.
class LabelMap {
  public:
    // nCells_ is set from cells_.size(), which relies on cells_ being declared before it.
    explicit LabelMap(std::size_t nExpected)
        : cells_(capacityFor(nExpected), 0), nCells_(cells_.size()), seed_(runSeed()) {
        arValues.reserve(nExpected);
    }

    void prefetchValue(std::int32_t value) const { prefetch(&cells_[cellOf(value)]); }

    std::int32_t labelOf(std::int32_t value) {
        const auto bits = static_cast<std::uint32_t>(value);
        // The probe ends at the value or at an empty cell, so the table must never fill up. The
        // first lookup of 7 in an empty map stores 1 << 32 | 7 and returns 0; later ones find that
        // cell and return 1 - 1 = 0.
        for (std::size_t cell = cellOf(value);; cell = nextCell(cell, nCells_)) {
            const std::uint64_t entry = cells_[cell];
            if (entry == 0) {
                const auto label = static_cast<std::int32_t>(arValues.size());
                cells_[cell] = (std::uint64_t{static_cast<std::uint32_t>(label)} + 1) << 32 | bits;
                arValues.push_back(value);
                // The division comes first: 127 cells give 12 * 9 = 108, so the 109th value
                // doubles the table, and below 10 cells the limit is 0.
                if (arValues.size() > nCells_ / 10 * 9) grow();
                return label;
            }
            if (static_cast<std::uint32_t>(entry) == bits) {
                return static_cast<std::int32_t>((entry >> 32) - 1);
            }
        }
    }

    // Its size is the next label to give out, so callers must not add or remove items.
    LargeVector<std::int32_t> arValues;  // node value of each label

  private:
    std::size_t cellOf(std::int32_t value) const {
        return cellFor(mix(static_cast<std::uint32_t>(value) ^ seed_), nCells_);
    }

    void grow() {
        LargeVector<std::uint64_t> old(cells_.size() * 2, 0);
        old.swap(cells_);
        // Has to be updated before the loop, as cellOf() scales hashes by it.
        nCells_ = cells_.size();
        for (const std::uint64_t entry : old) {
            if (entry == 0) continue;
            std::size_t cell = cellOf(static_cast<std::int32_t>(static_cast<std::uint32_t>(entry)));
            while (cells_[cell] != 0) cell = nextCell(cell, nCells_);
            // Entries move whole, so labels already given out stay valid. They are distinct, so no
            // values need comparing.
            cells_[cell] = entry;
        }
    }

    LargeVector<std::uint64_t> cells_;
    std::size_t nCells_;
    std::uint64_t seed_;
};

}  // namespace tree_condense::detail
