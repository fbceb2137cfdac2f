// Scratch files of the external path: where they go, the check of their
// directory's free space, and the files themselves, which no name outlives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory/memory.h"

namespace tree_condense::detail {

// The directory for scratch files: chosen when not empty, else $TMPDIR when
// set and not empty, else /tmp.
std::string scratchDirectory(const std::string& chosen);

// Throws an Error of kind kDiskShort naming directory unless its file system
// has bytes free for an unprivileged writer ("DIR: needs about X MiB of
// scratch space, but only Y MiB are free"); kScratchFailed when the directory
// cannot be examined. A directory whose files are held in memory (tmpfs,
// ramfs) must also find the bytes beside the run's budgetBytes within the
// availableBytes of memory the process can obtain, else an Error of kind
// kMemoryShort naming it, with the advice to point TMPDIR at a disk: under a
// memory cgroup its pages are charged to the run, which would be killed.
// Passed, it settles DirectScratch::kWhereItPays for the scratch files
// opened after it.
void requireScratchSpace(const std::string& directory, std::uint64_t bytes,
                         std::uint64_t budgetBytes, std::uint64_t availableBytes);

// Bytes of scratch files written and read by this process since it started;
// what PassStats reports for a run is the difference across it.
std::uint64_t scratchBytesWritten();
std::uint64_t scratchBytesRead();
// The largest sum of the open scratch files' sizes since resetScratchPeak.
std::uint64_t scratchPeakBytes();
void resetScratchPeak();

// Bytes of those moved with O_DIRECT, past the page cache.
std::uint64_t scratchDirectBytes();

// When scratch files use O_DIRECT, where their file system takes it.
enum class DirectScratch {
    // Once requireScratchSpace has found the run's scratch bytes and its
    // budget more than the memory available: the page cache cannot keep the
    // files, so every byte goes to the disk anyway, and the cache would only
    // add a copy, its pages and their reclaim. Where it can keep them it
    // serves the reads at memory speed, faster than direct reads from disk.
    // The default; the last check in the process decides.
    kWhereItPays,
    kAlways,
    kNever,
};
void setDirectScratch(DirectScratch policy);

// A block of allocateLarge (so counted in the run's budget) whose bytes
// from data() on, size() of them, start at a multiple of align.
class AlignedBlock {
  public:
    AlignedBlock() = default;
    AlignedBlock(std::size_t size, std::size_t align)
        : block_(size + align - 1),
          data_(static_cast<char*>(block_.data()) +
                (align - reinterpret_cast<std::uintptr_t>(block_.data()) % align) % align),
          size_(size) {}
    AlignedBlock(AlignedBlock&& other) noexcept
        : block_(std::move(other.block_)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    AlignedBlock& operator=(AlignedBlock&& other) noexcept {
        block_ = std::move(other.block_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    LargeBlock block_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

class ScratchStream;

// A file in directory that has no name: created with O_TMPFILE where the file
// system supports it, else created under a unique name and unlinked at once,
// so that nothing of it is left after any exit, SIGKILL included. Its space
// is freed when it is closed. Every failure throws an Error of kind
// kScratchFailed naming the directory, with errno's value.
//
// Its I/O goes past the page cache (O_DIRECT) where the file system allows
// it, so that scratch traffic costs neither a copy into the cache, nor the
// cache's pages, nor their reclaim; a file system that refuses O_DIRECT
// (tmpfs, whose pages are the file), on open or on the first transfer,
// leaves the file on the page cache, which then serves every call alike.
class ScratchFile {
  public:
    // Offsets, sizes and addresses of the blocks of direct I/O are multiples
    // of this: the logical block size of any disk, and the page size.
    static constexpr std::size_t kAlign = 4096;

    explicit ScratchFile(const std::string& directory);
    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&& other) noexcept;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();

    // Whether the file's I/O bypasses the page cache now.
    bool direct() const { return direct_.load(std::memory_order_relaxed); }
    // Asks for direct I/O (want) or the page cache; direct() after it, false
    // wherever direct I/O is not allowed or was refused.
    bool useDirect(bool want);

    // Writes size bytes at offset, growing the file as needed. Direct, the
    // bytes are copied into the blocks of the file's own ScratchStream (up to
    // kStreamSlots of at most kSlotBytes, no larger than a quarter of the
    // largest transfer asked for; made on the first call, given back by
    // releaseBuffers) and written behind: a failure shows on a later call.
    // The blocks at either end of a range not aligned are read first where
    // the file holds them. Through the page cache, every kWritebackWindow bytes
    // written, the writeback of what the file was given is started, once
    // the writeback started the time before is done: the file's dirty pages
    // stay below two windows. Dirty pages count as used memory until
    // written back (a cgroup fills with them long before the kernel's global
    // dirty limits act), while clean ones are reclaimable, so a run under a
    // memory limit keeps its room.
    void write(std::uint64_t offset, const void* data, std::size_t size);
    // Reads size bytes at offset; the file must hold them. Direct, after the
    // writes behind are done, through the stream's blocks, two at a time.
    void read(std::uint64_t offset, void* data, std::size_t size) const;

    // For the threads of ScratchStream, which must neither throw nor
    // allocate: a block moved whole, its offset, size and address multiples
    // of kAlign while direct(). 0, or the errno of the failure (ENOSPC for a
    // write that takes nothing); a read stops at the file's end, *nRead
    // saying where. Transfers of blocks that do not overlap may run at
    // once; the file's size is counted by the caller beforehand (noteEnd).
    int writeBlock(std::uint64_t offset, const void* data, std::size_t size) noexcept;
    int readBlock(std::uint64_t offset, void* data, std::size_t size,
                  std::size_t* nRead) const noexcept;
    // Counts the file as size end at least (the held bytes, the peak).
    void noteEnd(std::uint64_t end);
    // The Errors of failed writes and reads ("scratch file write error: ..."
    // and "... read error: ...").
    [[noreturn]] void failWrite(int error) const;
    [[noreturn]] void failRead(int error) const;

    // Gives back the stream and its blocks; writes behind are dropped.
    void releaseBuffers() noexcept;

  private:
    [[noreturn]] void fail(const char* what, int error) const;
    // Closes the file and gives up its bytes; the object is then empty.
    void close() noexcept;
    // O_DIRECT refused on a transfer: the file goes on through the cache.
    void fallBackToCache() const noexcept;
    // A transfer through call (pread or pwrite) counted in counter, taken on
    // through the cache from where direct I/O refused it (EINVAL).
    template <class Call>
    int transferOrFallBack(Call call, std::uint64_t offset, std::size_t size,
                           std::atomic<std::uint64_t>& counter, std::size_t* nDone) const noexcept;
    // The file's stream, its blocks sized for transfers of size bytes, once
    // the blocks queued on the one it replaces are done; null when no thread
    // can be had, and the file is then on the page cache.
    ScratchStream* streamFor(std::size_t size);
    // The block at offset into block: what the file holds of it, zeros past
    // its end.
    void readEdge(std::uint64_t offset, char* block) const;
    void writeDirect(ScratchStream& stream, std::uint64_t offset, const char* data,
                     std::size_t size);
    void readDirect(ScratchStream& stream, std::uint64_t offset, char* data,
                    std::size_t size) const;

    // Large enough that writeback goes in long runs, small beside any memory
    // limit a run this large would meet.
    static constexpr std::uint64_t kWritebackWindow = std::uint64_t{32} << 20;
    // Direct transfers of 256 KiB, two at a time, reach most of a disk's
    // rate, and four blocks (one filled, two in transfer, one queued) stay
    // small beside a budget of a few MiB, whose ranges of a ScratchArray are
    // about that size.
    static constexpr std::size_t kSlotBytes = std::size_t{256} << 10;
    static constexpr std::size_t kStreamSlots = 4;

    void startWriteback();

    int fd_ = -1;
    bool memoryBacked_ = false;  // tmpfs, ramfs: the page cache is the file
    mutable std::atomic<bool> direct_{false};
    mutable std::atomic<bool> refused_{false};  // O_DIRECT failed once
    std::uint64_t size_ = 0;                    // bytes counted as held
    std::uint64_t diskEnd_ = 0;                 // the end of what was written
    std::uint64_t nUnflushed_ = 0;              // bytes written since the last writeback began
    std::unique_ptr<ScratchStream> stream_;
    AlignedBlock edges_;  // the blocks at either end of a write, read first
    std::string directory_;
};

// Scratch files handed back for reuse. Writing over a file's pages that the
// page cache still holds costs far less than fresh pages, which the kernel
// allocates, clears and charges one by one; and the file system has its
// blocks already.
class ScratchPool {
  public:
    explicit ScratchPool(std::string directory) : directory_(std::move(directory)) {}

    const std::string& directory() const { return directory_; }
    // The file handed back last, or a new one.
    ScratchFile take();
    // Keeps file for take, its stream given back.
    void give(ScratchFile file);

  private:
    std::string directory_;
    std::vector<ScratchFile> arFree_;
};

}  // namespace tree_condense::detail
