// The two shapes in which the external path keeps data in scratch files:
// records spilled to partitions, read back a partition at a time, and arrays
// indexed by slot, read and written a range of slots at a time.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "external/scratch_file.h"
#include "external/scratch_stream.h"
#include "memory/memory.h"
#include "progress/progress.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// Records of type Rec added to nParts partitions of one scratch file. Each
// partition collects its records in a buffer of chunkRecs records and writes
// it to the file's end as a chunk when it is full, so that every partition
// reads back in the order its records were added, a chunk at a time. One
// thread at a time.
//
// Where the file system allows it, and the chunks stay of
// kMinDirectChunkBytes or more, the spill goes past the page cache: its
// writes go behind and its reads ahead on a ScratchStream's thread, the
// partitions' chunks queued in the order readPart and forEachChunk will ask
// for them when they are asked for in increasing order. The stream's
// kStreamSlots blocks come out of the memory the caller gave the partitions:
// their chunks are cut to nParts / (nParts + kStreamSlots) of chunkRecs, and
// to a multiple of the direct I/O block, so that the spill holds no more
// than nParts * chunkRecs records' worth at any time. Smaller chunks stay on
// the page cache, which serves their reads in pages that hold the chunks of
// several partitions.
template <class Rec>
class Spill {
    static_assert(std::is_trivially_copyable_v<Rec>);

  public:
    // Below this a direct read of one chunk at a time waits on the disk's
    // latency more than it moves data.
    static constexpr std::size_t kMinDirectChunkBytes = std::size_t{64} << 10;
    // The blocks of a direct spill's stream: one being filled or read, one
    // in transfer on each of the stream's two threads, and one queued
    // behind them.
    static constexpr std::size_t kStreamSlots = 4;

    // The file comes from pool, and goes back to it when the spill is gone.
    Spill(ScratchPool& pool, std::size_t nParts, std::size_t chunkRecs)
        : pool_(pool),
          file_(pool.take()),
          chunkRecs_(planChunks(file_, nParts, chunkRecs)),
          arOpen_(nParts),
          fill_(nParts, 0),
          chunks_(nParts),
          counts_(nParts, 0) {
        assert(nParts > 0 && chunkRecs > 0);
        if (file_.direct()) {
            try {
                stream_ =
                    std::make_unique<ScratchStream>(file_, chunkRecs_ * sizeof(Rec), kStreamSlots);
            } catch (const std::system_error&) {
                // No thread to be had (a process or address-space limit):
                // the page cache does the writing behind and reading ahead.
                file_.useDirect(false);
            }
        }
        char* base = nullptr;
        std::size_t stride = chunkRecs_ * sizeof(Rec);
        if (stream_) {
            // Blocks the stream can take in place of its own.
            stride = stream_->slotBytes();
            directBuffer_ = AlignedBlock(nParts * stride, ScratchFile::kAlign);
            base = directBuffer_.data();
        } else {
            buffer_.resize(nParts * chunkRecs_);
            base = reinterpret_cast<char*>(buffer_.data());
        }
        for (std::size_t part = 0; part < nParts; ++part) {
            arOpen_[part] = reinterpret_cast<Rec*>(base + part * stride);
        }
    }
    ~Spill() {
        stream_.reset();
        pool_.give(std::move(file_));
    }
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    std::size_t partCount() const { return fill_.size(); }

    void add(std::size_t part, const Rec& rec) {
        assert(part < fill_.size());
        arOpen_[part][fill_[part]] = rec;
        if (++fill_[part] == chunkRecs_) flushPart(part);
    }

    // Writes every partial chunk; call once all records are added.
    void finish() {
        for (std::size_t part = 0; part < fill_.size(); ++part) {
            if (fill_[part] != 0) flushPart(part);
        }
        if (stream_) {
            stream_->drain();
            stream_->reclaim();
        }
        LargeVector<Rec>().swap(buffer_);  // assigning {} would keep the capacity
        directBuffer_ = AlignedBlock();
        arOpen_ = {};
    }

    std::uint64_t count(std::size_t part) const { return counts_[part]; }

    // Reads the count(part) records of part into recs, in the order added.
    // Needs finish().
    void readPart(std::size_t part, Rec* recs) const {
        if (!stream_) {
            for (const Chunk& stored : chunks_[part]) {
                file_.read(stored.offset, recs, stored.nRecs * sizeof(Rec));
                recs += stored.nRecs;
            }
            return;
        }
        eachStreamed(part, recs, [&](const Rec* chunk, std::size_t n) {
            if (chunk != recs) std::memcpy(static_cast<void*>(recs), chunk, n * sizeof(Rec));
            recs += n;
        });
    }

    // Calls each(const Rec*, n) for the chunks of part, in the order added.
    // Needs finish().
    template <class Each>
    void forEachChunk(std::size_t part, Each each) const {
        if (stream_) {
            eachStreamed(part, nullptr, each);
            return;
        }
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
    // A chunk of the spill, in the order readPart and forEachChunk take
    // them: partition, then the chunk's index in it; {partCount(), 0} past
    // the last.
    struct Place {
        std::size_t part = 0;
        std::size_t chunk = 0;
        bool operator==(const Place&) const = default;
    };

    // The records a chunk holds, and the file's path: direct, with chunks
    // cut to leave room for the stream, when they stay large enough and the
    // file takes it.
    static std::size_t planChunks(ScratchFile& file, std::size_t nParts, std::size_t chunkRecs) {
        const std::size_t unit = std::lcm(sizeof(Rec), ScratchFile::kAlign) / sizeof(Rec);
        const std::size_t cut = static_cast<std::size_t>(static_cast<std::uint64_t>(chunkRecs) *
                                                         nParts / (nParts + kStreamSlots)) /
                                unit * unit;
        const bool large = cut != 0 && cut * sizeof(Rec) >= kMinDirectChunkBytes;
        return file.useDirect(large) ? cut : chunkRecs;
    }

    void flushPart(std::size_t part) {
        const std::uint32_t n = fill_[part];
        const std::size_t bytes = n * sizeof(Rec);
        chunks_[part].push_back(Chunk{end_, n});
        if (stream_) {
            // The full chunk is written from where it was filled, and the
            // partition goes on in the block the stream gives back.
            char* block = reinterpret_cast<char*>(arOpen_[part]);
            end_ += stream_->writeInstead(end_, bytes, block);
            arOpen_[part] = reinterpret_cast<Rec*>(block);
            file_.noteEnd(end_);
        } else {
            file_.write(end_, arOpen_[part], bytes);
            end_ += bytes;
        }
        counts_[part] += n;
        fill_[part] = 0;
    }

    // place, or the first chunk after it when it names none.
    Place settled(Place place) const {
        while (place.part < chunks_.size() && place.chunk >= chunks_[place.part].size()) {
            ++place.part;
            place.chunk = 0;
        }
        return place;
    }

    // Each chunk of part from the stream, its reads queued ahead as far as
    // the stream has blocks, on into the partitions after part. A part
    // other than the one the queued reads began with drops them. With into
    // (where part's records go), the full chunks of part not queued yet are
    // read straight to their place there when it is aligned for direct I/O,
    // and each gets that place.
    template <class Each>
    void eachStreamed(std::size_t part, Rec* into, Each each) const {
        if (chunks_[part].empty()) return;
        const Place first{part, 0};
        if (!(nextTaken_ == first)) {
            stream_->drain();
            nextTaken_ = nextQueued_ = first;
        }
        while (nextTaken_.part == part) {
            while (stream_->canQueue() && nextQueued_.part < chunks_.size()) {
                const Chunk& stored = chunks_[nextQueued_.part][nextQueued_.chunk];
                Rec* const place = into != nullptr && nextQueued_.part == part
                                       ? into + nextQueued_.chunk * chunkRecs_
                                       : nullptr;
                if (place != nullptr && stored.nRecs == chunkRecs_ &&
                    reinterpret_cast<std::uintptr_t>(place) % ScratchFile::kAlign == 0) {
                    stream_->queueReadInto(stored.offset, stored.nRecs * sizeof(Rec),
                                           reinterpret_cast<char*>(place));
                } else {
                    stream_->queueRead(stored.offset, stored.nRecs * sizeof(Rec));
                }
                nextQueued_ = settled({nextQueued_.part, nextQueued_.chunk + 1});
            }
            const Chunk& taken = chunks_[part][nextTaken_.chunk];
            const Rec* const recs = reinterpret_cast<const Rec*>(stream_->awaitRead());
            each(recs, std::size_t{taken.nRecs});
            // Only now, so that the reads queued stay those from nextTaken_
            // on to nextQueued_ when each throws.
            stream_->release();
            nextTaken_ = settled({part, nextTaken_.chunk + 1});
        }
        progressTickIn(Phase::kExternal, scratchBytesWritten() + scratchBytesRead());
    }

    ScratchPool& pool_;
    ScratchFile file_;
    std::size_t chunkRecs_;
    // chunkRecs records for each partition: in buffer_ on the page cache,
    // in blocks of the stream's size in directBuffer_ or the stream's own
    // when direct; arOpen_ says where each partition fills its chunk.
    LargeVector<Rec> buffer_;
    AlignedBlock directBuffer_;
    std::vector<Rec*> arOpen_;
    std::vector<std::uint32_t> fill_;
    std::vector<std::vector<Chunk>> chunks_;
    std::vector<std::uint64_t> counts_;
    std::uint64_t end_ = 0;
    // Direct I/O only: the stream, and the next chunk it hands over and the
    // next whose read it queues (the reads queued are those in between).
    std::unique_ptr<ScratchStream> stream_;
    mutable Place nextTaken_{};
    mutable Place nextQueued_{};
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
    // Direct I/O where the file system takes it: a range of slots is read
    // and written whole, in transfers of up to 256 KiB.
    explicit ScratchArray(ScratchPool& pool) : pool_(pool), file_(pool.take()) {
        file_.useDirect(true);
    }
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
