// The two shapes in which the external path keeps data in scratch files:
// records spilled to partitions, read back a partition at a time, and arrays
// indexed by slot, read and written a range of slots at a time.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "external/scratch_file.h"
#include "memory/memory.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// Records of type Rec added to nParts partitions of one scratch file. Each
// partition collects its records in a buffer of chunkRecs records and writes
// it to the file's end as a chunk when it is full, so that every partition
// reads back in the order its records were added, a chunk at a time.
template <class Rec>
class Spill {
    static_assert(std::is_trivially_copyable_v<Rec>);

  public:
    // The file comes from pool, and goes back to it when the spill is gone.
    Spill(ScratchPool& pool, std::size_t nParts, std::size_t chunkRecs)
        : pool_(pool),
          file_(pool.take()),
          chunkRecs_(chunkRecs),
          buffer_(nParts * chunkRecs),
          fill_(nParts, 0),
          chunks_(nParts),
          counts_(nParts, 0) {
        assert(nParts > 0 && chunkRecs > 0);
    }
    ~Spill() { pool_.give(std::move(file_)); }
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    std::size_t partCount() const { return fill_.size(); }

    void add(std::size_t part, const Rec& rec) {
        assert(part < fill_.size());
        buffer_[part * chunkRecs_ + fill_[part]] = rec;
        if (++fill_[part] == chunkRecs_) flushPart(part);
    }

    // Writes every partial chunk; call once all records are added.
    void finish() {
        for (std::size_t part = 0; part < fill_.size(); ++part) {
            if (fill_[part] != 0) flushPart(part);
        }
        LargeVector<Rec>().swap(buffer_);  // assigning {} would keep the capacity
    }

    std::uint64_t count(std::size_t part) const { return counts_[part]; }

    // Reads the count(part) records of part into recs, in the order added.
    // Needs finish().
    void readPart(std::size_t part, Rec* recs) const {
        for (const Chunk& stored : chunks_[part]) {
            file_.read(stored.offset, recs, stored.nRecs * sizeof(Rec));
            recs += stored.nRecs;
        }
    }

    // Calls each(const Rec*, n) for the chunks of part, in the order added.
    // Needs finish().
    template <class Each>
    void forEachChunk(std::size_t part, Each each) const {
        std::vector<Rec> chunk(std::min<std::uint64_t>(chunkRecs_, counts_[part]));
        for (const Chunk& stored : chunks_[part]) {
            file_.read(stored.offset, chunk.data(), stored.nRecs * sizeof(Rec));
            each(static_cast<const Rec*>(chunk.data()), std::size_t{stored.nRecs});
        }
    }
    template <class Each>
    void forEach(std::size_t part, Each each) const {
        forEachChunk(part, [&](const Rec* recs, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) each(recs[i]);
        });
    }

  private:
    struct Chunk {
        std::uint64_t offset;
        std::uint32_t nRecs;
    };

    void flushPart(std::size_t part) {
        const std::uint32_t n = fill_[part];
        file_.write(end_, &buffer_[part * chunkRecs_], n * sizeof(Rec));
        chunks_[part].push_back(Chunk{end_, n});
        end_ += n * sizeof(Rec);
        counts_[part] += n;
        fill_[part] = 0;
    }

    ScratchPool& pool_;
    ScratchFile file_;
    std::size_t chunkRecs_;
    LargeVector<Rec> buffer_;  // chunkRecs records for each partition
    std::vector<std::uint32_t> fill_;
    std::vector<std::vector<Chunk>> chunks_;
    std::vector<std::uint64_t> counts_;
    std::uint64_t end_ = 0;
};

// The records of a partition, in the order added, into recs.
template <class Rec>
void loadPart(const Spill<Rec>& spill, std::size_t part, LargeVector<Rec>& recs) {
    resizeForOverwrite(recs, spill.count(part));
    spill.readPart(part, recs.data());
}

// An array of items of type T in a scratch file, indexed from 0, read and
// written a range of items at a time.
template <class T>
class ScratchArray {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    explicit ScratchArray(ScratchPool& pool) : pool_(pool), file_(pool.take()) {}
    ~ScratchArray() { pool_.give(std::move(file_)); }
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;

    void write(std::uint64_t first, const T* items, std::size_t n) {
        file_.write(first * sizeof(T), items, n * sizeof(T));
    }
    void read(std::uint64_t first, T* items, std::size_t n) const {
        file_.read(first * sizeof(T), items, n * sizeof(T));
    }

  private:
    ScratchPool& pool_;
    ScratchFile file_;
};

}  // namespace tree_condense::detail
