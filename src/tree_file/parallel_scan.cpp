#include "tree_file/parallel_scan.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "memory/memory.h"
#include "memory/memory_limit.h"
#include "progress/progress.h"
#include "threads/task_pool.h"
#include "tree_condense/error.h"
#include "tree_file/decimal.h"
#include "tree_file/record_parser.h"

namespace tree_condense::detail {
namespace {

std::size_t textBytes(std::size_t capacity) { return capacity + kRecordParserPadding; }
std::size_t recordBytes(std::size_t capacity) { return maxChunkRecords(capacity) * sizeof(Edge); }

// A chunk of the input and what its scan found. A chunk that is not the last
// ends with a white-space byte, so its scan from the right state ends just
// before a number: after a line break (or any white space) the reader is
// about to read a tree cost, a root, a tail, a head or an edge cost, and only
// the values read so far of the record it is in carry over. Every chunk after
// the first is first scanned as if it began a record, which every file laid
// out a record a line gives; joining the scans in order then checks that
// guess against the exact state the chunk before left, and scans again from
// that state where it was wrong, where the scan failed, or where the table
// ran out of slots, so that the error thrown is the reader's own.
struct Chunk {
    enum class State { kFree, kScanning, kScanned, kConsuming };

    LargeBlock textBlock;
    std::size_t capacity = 0;  // of text, beside the padding
    std::size_t size = 0;
    bool final = false;  // the input ends with this chunk
    LargeBlock recordBlock;
    std::size_t recordCapacity = 0;
    ScanState guess;
    ChunkScan scan;
    bool failed = false;      // the guessed scan threw
    std::size_t nHanded = 0;  // records handed to the consumer
    State state = State::kFree;

    char* text() { return static_cast<char*>(textBlock.data()); }
    Edge* records() { return static_cast<Edge*>(recordBlock.data()); }
    std::string_view view() { return {text(), size}; }
};

class ThreadedScan {
  public:
    ThreadedScan(const TreeSource& source, std::int32_t nNodes, RecordSink& sink,
                 const ScanThreads& threads, ChunkConsumer* consumer)
        : reader_(source),
          nNodes_(nNodes),
          nSlots_(slotCount(nNodes)),
          sink_(sink),
          consumer_(consumer),
          chunkBytes_(std::max<std::size_t>(threads.chunkBytes, 1)),
          chunks_(std::size_t{threads.nThreads} * kChunksPerThread),
          pool_(threads.nThreads, 2 * chunks_.size()) {}

    // A failure leaves tasks queued: they skip their work, and the pool
    // waits for them before the chunks go.
    ~ThreadedScan() { cancelled_.store(true, std::memory_order_relaxed); }

    ScanResult run() {
        // Chunks are joined as soon as they are scanned and read as soon as
        // a chunk is free, so that neither waits for the other while the
        // threads have work. The last chunk's scan, which the input ends in,
        // throws unless it found the terminator, so the loop ends.
        while (!done_) {
            const bool joinable =
                nJoined_ < nRead_ && stateOf(at(nJoined_)) == Chunk::State::kScanned;
            if (joinable) {
                join(at(nJoined_++));
                continue;
            }
            const bool readable = nRead_ - nJoined_ < chunks_.size() && !eof_ && !settled_;
            if (readable && stateOf(at(nRead_)) == Chunk::State::kFree) {
                if (fill(at(nRead_))) ++nRead_;
                continue;
            }
            const std::size_t nJoined = nJoined_;
            const std::size_t nRead = nRead_;
            waitUntil([&] {
                return (nJoined < nRead && at(nJoined).state == Chunk::State::kScanned) ||
                       (readable && at(nRead).state == Chunk::State::kFree);
            });
        }
        // What is still being scanned lies after the terminator.
        cancelled_.store(true, std::memory_order_relaxed);
        for (Chunk& chunk : chunks_) {
            waitUntil([&] { return chunk.state != Chunk::State::kConsuming; });
        }
        if (nUsed_ > 0) sink_.filled(nUsed_);
        result_.nRecords = nRecords_;
        result_.nChunks = nRead_;
        return result_;
    }

  private:
    Chunk& at(std::size_t k) { return chunks_[k % chunks_.size()]; }

    template <class Ready>
    void waitUntil(Ready ready) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, ready);
    }

    Chunk::State stateOf(Chunk& chunk) {
        const std::lock_guard lock(mutex_);
        return chunk.state;
    }

    void setState(Chunk& chunk, Chunk::State state) {
        {
            const std::lock_guard lock(mutex_);
            chunk.state = state;
        }
        changed_.notify_all();
    }

    // Room for capacity bytes of text, what the chunk holds kept.
    static void reserveText(Chunk& chunk, std::size_t capacity) {
        if (chunk.capacity >= capacity) return;
        LargeBlock grown(textBytes(capacity));
        if (chunk.size > 0) std::memcpy(grown.data(), chunk.text(), chunk.size);
        chunk.textBlock = std::move(grown);
        chunk.capacity = capacity;
    }

    static void reserveRecords(Chunk& chunk) {
        if (chunk.recordCapacity >= chunk.capacity) return;
        chunk.recordBlock = LargeBlock();
        chunk.recordBlock = LargeBlock(recordBytes(chunk.capacity));
        chunk.recordCapacity = chunk.capacity;
    }

    // Reads the next chunk into chunk and hands it to a thread: true. False
    // when the terminator turned up while the chunks before were joined,
    // which the input had to wait for.
    bool fill(Chunk& chunk) {
        chunk.size = 0;
        chunk.final = false;
        reserveText(chunk, std::max(chunkBytes_, 2 * carry_.size()));
        if (!carry_.empty()) std::memcpy(chunk.text(), carry_.data(), carry_.size());
        chunk.size = carry_.size();
        carry_.clear();
        const ScanState guess = guessed();
        for (;;) {
            if (eof_) {
                chunk.final = true;
                break;
            }
            if (chunk.size == chunk.capacity) {
                if (cut(chunk)) break;
                reserveText(chunk, 2 * chunk.capacity);  // not one white-space byte in it
            }
            if (!reader_.ready()) {
                if (cut(chunk)) break;
                // Nothing to hand on, and the next read may wait: a pipe
                // whose writer keeps it open after the terminator must not
                // hold the run. So everything before is joined, and what the
                // chunk holds is scanned from the exact state, which ends
                // the input if it holds the terminator.
                while (nJoined_ < nRead_ && !done_) join(at(nJoined_++));
                if (done_) return false;
                // The reader reads on where the first bytes may open a
                // compressor's magic, to name it; no terminator fits in them.
                const bool magicUntold = nextOffset_ == 0 && mayOpenCompressedFile(chunk.view());
                if (chunk.size > 0 && !magicUntold && settles(chunk)) return true;
            }
            const std::size_t got = read(chunk);
            if (done_) return false;
            if (settled_) return true;
            if (got == 0) eof_ = true;
            chunk.size += got;
        }
        chunk.guess = guess;
        reserveRecords(chunk);
        chunk.state = Chunk::State::kScanning;
        pool_.submit({[](void* scan, std::size_t k) {
                          auto& self = *static_cast<ThreadedScan*>(scan);
                          self.scanGuessed(self.chunks_[k]);
                      },
                      this, nRead_ % chunks_.size()});
        return true;
    }

    // Reads into chunk after what it holds. A read that fails is reported
    // only if the reader would have come to it: not if what was read before
    // holds an error or the terminator.
    std::size_t read(Chunk& chunk) {
        try {
            return reader_.read(chunk.text() + chunk.size, chunk.capacity - chunk.size);
        } catch (const ReadFailure&) {
            while (nJoined_ < nRead_ && !done_) join(at(nJoined_++));
            if (done_ || (chunk.size > 0 && settles(chunk))) return 0;
            throw;
        }
    }

    // The state the next chunk is guessed to begin in: a record's start,
    // after the white space the chunk before ended with.
    ScanState guessed() const {
        ScanState guess;
        guess.offset = nextOffset_;
        guess.afterNewline = nextAfterNewline_;
        if (nextOffset_ != 0) guess.next = Field::kTailNode;
        return guess;
    }

    // Ends chunk after its last line break, or its last white space when it
    // holds none; what follows goes to the next chunk. False when chunk holds
    // no white space.
    bool cut(Chunk& chunk) {
        const char* text = chunk.text();
        std::size_t end = chunk.size;
        while (end > 0 && text[end - 1] != '\n') --end;
        if (end == 0) {
            end = chunk.size;
            while (end > 0 && !isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
        }
        if (end == 0) return false;
        carry_.assign(text + end, text + chunk.size);
        chunk.size = end;
        nextOffset_ += end;
        nextAfterNewline_ = text[end - 1] == '\n';
        return true;
    }

    // Scans what chunk holds from the exact state, which all chunks before
    // it left; true, with the chunk handed on as scanned, when it holds the
    // terminator. Throws the reader's error if the chunk holds one.
    bool settles(Chunk& chunk) {
        reserveRecords(chunk);
        const ChunkScan scan =
            scanChunk(chunk.view(), exact_, false, nNodes_, nSlots_ - nRecords_, chunk.records());
        if (!scan.terminator) return false;
        settled_ = true;
        chunk.guess = exact_;
        chunk.scan = scan;
        chunk.failed = false;
        chunk.state = Chunk::State::kScanned;
        return true;
    }

    // On a thread: the chunk's scan from its guessed state, with lines
    // counted from 1.
    void scanGuessed(Chunk& chunk) {
        ChunkScan scan;
        bool failed = cancelled_.load(std::memory_order_relaxed);
        if (!failed) {
            try {
                scan = scanChunk(chunk.view(), chunk.guess, chunk.final, nNodes_,
                                 std::numeric_limits<std::size_t>::max(), chunk.records());
            } catch (...) {
                failed = true;  // scanned again from the exact state
            }
        }
        {
            const std::lock_guard lock(mutex_);
            chunk.scan = scan;
            chunk.failed = failed;
            chunk.state = Chunk::State::kScanned;
        }
        changed_.notify_all();
    }

    // Takes the next chunk in file order.
    void join(Chunk& chunk) {
        waitUntil([&] { return chunk.state == Chunk::State::kScanned; });
        const std::size_t nSlotsLeft = nSlots_ - nRecords_;
        ChunkScan& scan = chunk.scan;
        const bool guessedRight =
            !chunk.failed && scan.complete && chunk.guess.next == exact_.next &&
            chunk.guess.offset == exact_.offset && chunk.guess.afterNewline == exact_.afterNewline;
        if (guessedRight && scan.nRecords <= nSlotsLeft) {
            // Lines were counted from the guess's 1.
            scan.end.line += exact_.line - chunk.guess.line;
            scan.end.recordLine += exact_.line - chunk.guess.line;
        } else {
            scan =
                scanChunk(chunk.view(), exact_, chunk.final, nNodes_, nSlotsLeft, chunk.records());
        }
        assert(scan.complete || scan.terminator);
        if (scan.header) sink_.header(scan.cost, scan.rootNodeIdx);
        result_.nParsedRecords += scan.stats.nParsedRecords;
        result_.nVectorRecords += scan.stats.nVectorRecords;
        nRecords_ += scan.nRecords;
        // On the calling thread; a stop thrown here waits for the pool, the
        // last member, before the chunks go.
        progressTick(nRecords_);
        exact_ = scan.end;
        if (scan.terminator) {
            done_ = true;
            cancelled_.store(true, std::memory_order_relaxed);
        }
        hand(chunk, scan.nRecords);
    }

    // The chunk's records to the consumer, on a thread, or into the sink's
    // rooms.
    void hand(Chunk& chunk, std::size_t nRecords) {
        if (consumer_ != nullptr && nRecords > 0) {
            setState(chunk, Chunk::State::kConsuming);
            // Ahead of the scans queued: the chunk is free once it is done.
            chunk.nHanded = nRecords;
            pool_.submit({[](void* scan, std::size_t k) {
                              auto& self = *static_cast<ThreadedScan*>(scan);
                              Chunk& handed = self.chunks_[k];
                              self.consumer_->consume({handed.records(), handed.nHanded});
                              self.setState(handed, Chunk::State::kFree);
                          },
                          this, static_cast<std::size_t>(&chunk - chunks_.data())},
                         true);
            return;
        }
        const Edge* records = chunk.records();
        while (consumer_ == nullptr && nRecords > 0) {
            if (nUsed_ == room_.size()) {
                room_ = sink_.room();
                nUsed_ = 0;
            }
            const std::size_t n = std::min(nRecords, room_.size() - nUsed_);
            std::copy_n(records, n, room_.data() + nUsed_);
            records += n;
            nRecords -= n;
            nUsed_ += n;
            if (nUsed_ == room_.size()) {
                sink_.filled(nUsed_);
                room_ = {};
                nUsed_ = 0;
            }
        }
        setState(chunk, Chunk::State::kFree);
    }

    SourceReader reader_;
    std::int32_t nNodes_;
    std::size_t nSlots_;
    RecordSink& sink_;
    ChunkConsumer* consumer_;
    std::size_t chunkBytes_;

    // Read on the calling thread: where the next chunk begins, and what
    // of the last read the chunk before left.
    std::vector<char> carry_;
    std::uint64_t nextOffset_ = 0;
    bool nextAfterNewline_ = false;
    bool eof_ = false;
    bool settled_ = false;  // a chunk read in full holds the terminator: no more reads

    // Joined on the calling thread, in file order.
    ScanState exact_;  // where the chunks joined so far left the scan
    std::size_t nRecords_ = 0;
    bool done_ = false;
    ScanResult result_;
    std::span<Edge> room_;
    std::size_t nUsed_ = 0;

    std::size_t nRead_ = 0;    // chunks read
    std::size_t nJoined_ = 0;  // of them, chunks joined
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Chunk> chunks_;
    TaskPool pool_;  // last: its threads are joined before the chunks go
};

}  // namespace

std::uint64_t threadedScanBytes(unsigned nThreads, std::size_t chunkBytes) {
    if (nThreads <= 1) return 0;
    return std::uint64_t{nThreads} *
           (kChunksPerThread * (textBytes(chunkBytes) + recordBytes(chunkBytes)) +
            TaskPool::kStackBytes);
}

unsigned threadsFitting(std::uint64_t runBytes, unsigned nThreads) {
    const std::uint64_t available = availableMemory();
    while (nThreads > 1 && runBytes + threadedScanBytes(nThreads) > available) nThreads /= 2;
    return nThreads;
}

ScanResult scanTreeThreaded(const TreeSource& source, std::int32_t nNodes, RecordSink& sink,
                            const ScanThreads& threads, ChunkConsumer* consumer) {
    if (threads.nThreads <= 1 || sink.wantsLines()) return scanTree(source, nNodes, sink);
    ThreadedScan scan(source, nNodes, sink, threads, consumer);
    return scan.run();
}

}  // namespace tree_condense::detail
