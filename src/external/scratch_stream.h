// Writes behind and reads ahead for one scratch file: blocks moved by a
// thread of their own while the caller goes on with its pass.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "external/scratch_file.h"

namespace tree_condense::detail {

// A ring of nSlots blocks of slotBytes each (aligned for direct I/O, taken
// from allocateLarge on the constructing thread, so counted in its run's
// budget) and kThreads threads that move them to and from file, each taking
// the oldest block not yet taken, so that up to kThreads transfers are in
// flight. The caller gets its blocks back in the order it queued them. The
// threads neither throw nor allocate: a failure is kept with its block, and
// the Error it makes (ScratchFile::failWrite, failRead) is thrown on the
// caller's thread when the caller next waits for that block. One caller
// thread at a time; the file must outlive the stream and have no other I/O
// while blocks are queued, and blocks in flight together must not overlap.
class ScratchStream {
  public:
    // Throws std::system_error when the thread cannot be made.
    ScratchStream(ScratchFile& file, std::size_t slotBytes, std::size_t nSlots);
    // Waits for the block in transfer, if any, and stops the thread; what
    // is queued behind it is dropped, failures included.
    ~ScratchStream();
    ScratchStream(const ScratchStream&) = delete;
    ScratchStream& operator=(const ScratchStream&) = delete;

    std::size_t slotBytes() const { return slotBytes_; }

    // Writing. The block to fill next: waits while every block is queued,
    // and throws the Error of a write that failed.
    char* blockToFill();
    // Queues the block from blockToFill, size bytes of it, to be written at
    // offset (a multiple of ScratchFile::kAlign). The block goes out rounded
    // up to a multiple of kAlign, the bytes past size zeroed; the rounded
    // size is returned, and is where the next block can start. The caller
    // counts the file's size (ScratchFile::noteEnd).
    std::size_t write(std::uint64_t offset, std::size_t size);

    // As blockToFill and write, for a block of the caller's: block (of
    // slotBytes(), aligned, not the stream's own) is queued as it is, and
    // comes back as the free block the stream would have handed out, for
    // the caller to fill next. The stream's own blocks come back with
    // reclaim.
    std::size_t writeInstead(std::uint64_t offset, std::size_t size, char*& block);
    // After drain: every block the stream holds is its own again, those of
    // the caller's that it held given up (the caller may then free them).
    void reclaim() noexcept;

    // Reading. Whether a block is free to queue a read into.
    bool canQueue() const { return nQueued_ < arSlots_.size(); }
    // Queues a read of the need bytes at offset (a multiple of kAlign) into
    // a free block; rounded up as a write is, and need <= slotBytes().
    void queueRead(std::uint64_t offset, std::size_t need);
    // As queueRead, into the caller's memory at into (aligned, with room
    // for need rounded up) instead of a block of the stream's; awaitRead
    // then hands back into.
    void queueReadInto(std::uint64_t offset, std::size_t need, char* into);
    // The oldest queued read, waited for; throws the Error of a failure,
    // and a read error (EIO) when the file holds less than its need. Valid
    // until release().
    const char* awaitRead();
    // Frees the oldest queued block.
    void release();

    // Waits for every queued block, writes and reads, and frees them all;
    // throws the Error of the first failed write among them (failed reads
    // were not asked for any more).
    void drain();
    // Waits for every queued block and frees them all, failures dropped.
    void settle() noexcept;
    // Whether nothing is queued.
    bool empty() const { return nQueued_ == 0; }

  private:
    struct Slot {
        char* data = nullptr;
        char* keep = nullptr;  // its own block while data is the caller's
        std::uint64_t offset = 0;
        std::size_t size = 0;  // rounded to kAlign
        std::size_t need = 0;  // bytes a read must find
        std::size_t nRead = 0;
        int error = 0;
        bool isWrite = false;
        bool done = false;
    };

    static void* start(void* stream);
    void run() noexcept;

    // A thread's stack: its calls go no deeper than pread and a mutex.
    static constexpr std::size_t kStackBytes = std::size_t{64} << 10;
    // Two transfers in flight keep a disk busy while one of them waits on
    // its latency; a third adds little.
    static constexpr std::size_t kThreads = 2;
    // Waits until the oldest block is done, then hands back its error (0
    // for none) and frees it.
    int popOldest();
    void waitOldest();
    void queue(Slot& slot);

    ScratchFile& file_;
    std::size_t slotBytes_;
    AlignedBlock block_;
    std::vector<Slot> arSlots_;
    // Ring positions, mod arSlots_.size(): the oldest queued block, and how
    // many are queued; the thread's next block to move.
    std::size_t oldest_ = 0;
    std::size_t nQueued_ = 0;
    std::size_t nSubmitted_ = 0;  // queued blocks ever
    std::size_t nClaimed_ = 0;    // those a thread has taken
    bool stop_ = false;
    mutable std::mutex mutex_;
    std::condition_variable work_;   // to the thread: a block queued, or stop
    std::condition_variable moved_;  // to the caller: a block done
    pthread_t arThreads_[kThreads] = {};
    std::size_t nThreads_ = 0;
};

}  // namespace tree_condense::detail
