// What every phase of the external path works with: the cut of the table
// into pieces, the scratch files, and the budget the chunks are sized by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "external/partitioning.h"
#include "external/scratch_file.h"
#include "external/spill.h"
#include "memory/memory.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

class PhaseContext {
  public:
    PhaseContext(const Partitioning& parts, ScratchPool& pool, std::uint64_t memoryBytes)
        : parts_(parts), pool_(pool), memoryBytes_(memoryBytes) {}

    const Partitioning& parts() const { return parts_; }
    std::uint64_t memoryBytes() const { return memoryBytes_; }
    ScratchPool& pool() const { return pool_; }

    // A spill with a partition per piece, its chunks sized so that every
    // spill being written at once stays a small part of the budget.
    template <class Rec>
    std::unique_ptr<Spill<Rec>> newSpill() const {
        return newSpillIn<Rec>(pool_);
    }
    // The same, its file from pool.
    template <class Rec>
    std::unique_ptr<Spill<Rec>> newSpillIn(ScratchPool& pool) const {
        const std::uint64_t bytes = std::clamp<std::uint64_t>(
            memoryBytes_ / (16 * parts_.partCount()), kMinChunkBytes, kMaxChunkBytes);
        const auto nRecs =
            static_cast<std::size_t>(std::max<std::uint64_t>(1, bytes / sizeof(Rec)));
        return std::make_unique<Spill<Rec>>(pool, parts_.partCount(), nRecs);
    }

    // Range range of array into items, resized to fit; and back.
    template <class T>
    void loadRange(const ScratchArray<T>& array, std::size_t range, LargeVector<T>& items) const {
        const std::uint64_t begin = parts_.rangeBegin(range);
        resizeForOverwrite(items, parts_.rangeEnd(range) - begin);
        array.read(begin, items.data(), items.size());
    }
    template <class T>
    void storeRange(ScratchArray<T>& array, std::size_t range, const LargeVector<T>& items) const {
        array.write(parts_.rangeBegin(range), items.data(), items.size());
    }

    // Chunks of at least kMinChunkBytes are written in one call, and at most
    // kMaxChunkBytes are buffered a partition.
    static constexpr std::size_t kMinChunkBytes = 256;
    static constexpr std::size_t kMaxChunkBytes = std::size_t{256} << 10;

  private:
    const Partitioning& parts_;
    ScratchPool& pool_;
    std::uint64_t memoryBytes_;
};

}  // namespace tree_condense::detail
