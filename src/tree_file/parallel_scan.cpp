#include "tree_file/parallel_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "memory/memory.h"
#include "memory/memory_limit.h"
#include "progress/progress.h"
#include "threads/task_pool.h"
#include "threads/thread_count.h"
#include "tree_condense/error.h"
#include "tree_file/decimal.h"
#include "tree_file/record_parser.h"

namespace tree_condense::detail {
namespace {

// Bytes a chunk of a regular file reads of the chunk before, to find the
// line break it begins after: a line of a tree file is some 20 bytes, and a
// file whose line breaks lie further apart is read on one thread from there.
constexpr std::size_t kOverlapBytes = 4096;

std::size_t textBytes(std::size_t capacity) {
    return kOverlapBytes + capacity + kRecordParserPadding;
}
std::size_t recordBytes(std::size_t capacity) { return maxChunkRecords(capacity) * sizeof(Edge); }

// A chunk of the input and what its scan found. A chunk that is not the last
// ends with a white-space byte, so its scan from the right state ends just
// before a number: after a line break (or any white space) the reader is
// about to read a tree cost, a root, a tail, a head or an edge cost, and only
// the values read so far of the record it is in carry over. Which of them
// comes next is the chunk's phase.
//
// Every chunk after the first is scanned from a guessed phase: the predicted
// one where it is known when the chunk is read, else a record's start, which
// every file laid out a record a line gives. A chunk holds as many numbers
// (maximal runs of digits) from any phase, so each scan also gives the next
// chunk's phase: chunk k + 1 starts where chunk k's phase, moved on by its
// count, lands. Chunks whose guess the prediction contradicts are scanned
// again from the predicted phase, on the threads, as soon as it is known.
// The prediction only saves work: joining the scans in file order checks
// each chunk's phase against the exact state the chunk before left, takes
// the values carried over from there, and scans the chunk again from that
// state where the phase was wrong, where the scan failed, or where the table
// ran out of slots, so that the error thrown is the reader's own.
struct Chunk {
    enum class State { kFree, kReading, kRead, kScanning, kScanned, kConsuming };

    LargeBlock textBlock;
    std::size_t capacity = 0;  // of text, beside the padding
    std::size_t size = 0;
    bool final = false;  // the input ends with this chunk
    LargeBlock recordBlock;
    LargeBlock lineBlock;  // the line of each record, when the sink wants them
    std::size_t recordCapacity = 0;
    ScanState guess;  // where the last scan started: the phase guessed, and placeholders
    ChunkScan scan;
    bool skipped = false;        // the scan was not made: the input had ended before
    std::uint64_t nNumbers = 0;  // numbers in the chunk, as the scan found them
    std::size_t nHanded = 0;     // records handed to the consumer or the sink's slots
    std::size_t firstSlot = 0;   // the slot of the first of them: records before it in file order
    // Read on a thread from a regular file (kReading, kRead): the bytes from
    // rawBegin on, the text from head on, its first byte at offset begin.
    std::uint64_t rawBegin = 0;
    std::size_t head = 0;
    std::uint64_t begin = 0;
    std::size_t nOverlap = 0;  // of those bytes, the ones that lie in the chunk before
    bool cutFound = true;      // the text begins and ends after line breaks, as read
    int readError = 0;         // the errno of a read that failed
    State state = State::kFree;

    char* text() { return static_cast<char*>(textBlock.data()) + head; }
    Edge* records() { return static_cast<Edge*>(recordBlock.data()); }
    long* lines() { return static_cast<long*>(lineBlock.data()); }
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
          wantsLines_(sink.wantsLines()),
          // With lines, chunks of half the size: their records' room and
          // lines then take less than the records of a whole one.
          chunkBytes_(std::max<std::size_t>(threads.chunkBytes / (wantsLines_ ? 2 : 1), 1)),
          chunks_(std::size_t{threads.nThreads} * kChunksPerThread),
          pool_(threads.nThreads, 2 * chunks_.size()) {
        struct stat status {};
        if (source.fd >= 0 && ::fstat(source.fd, &status) == 0 && S_ISREG(status.st_mode)) {
            const off_t at = ::lseek(source.fd, 0, SEEK_CUR);
            positional_ = at >= 0;
            fd_ = source.fd;
            fileBase_ = static_cast<std::uint64_t>(std::max<off_t>(at, 0));
            const auto size = static_cast<std::uint64_t>(status.st_size);
            fileSize_ = size > fileBase_ ? size - fileBase_ : 0;
        }
    }

    // A failure leaves tasks queued: they skip their work, and the pool
    // waits for them before the chunks go.
    ~ThreadedScan() { cancelled_.store(true, std::memory_order_relaxed); }

    ScanResult run() {
        // Chunks are joined as soon as they are scanned and read as soon as
        // a chunk is free, so that neither waits for the other while the
        // threads have work. The last chunk's scan, which the input ends in,
        // throws unless it found the terminator, so the loop ends.
        while (!done_) {
            predict();
            const bool joinable =
                nJoined_ < nPredicted_ && stateOf(at(nJoined_)) == Chunk::State::kScanned;
            if (joinable) {
                join(at(nJoined_++));
                continue;
            }
            issueReads();
            const bool readable = nRead_ - nJoined_ < chunks_.size() && !eof_ && !settled_;
            // A chunk read on a thread is taken once read, any other once free.
            const Chunk::State fillable =
                nRead_ < nIssued_ ? Chunk::State::kRead : Chunk::State::kFree;
            // A chunk of a regular file still to be read is read on a
            // thread once free, not here.
            const bool awaitsRead = positional_ && nRead_ == nIssued_ && !rawDone_;
            if (readable && !awaitsRead && stateOf(at(nRead_)) == fillable) {
                if (fill(at(nRead_))) ++nRead_;
                continue;
            }
            const std::size_t nJoined = nJoined_;
            const std::size_t nPredicted = nPredicted_;
            const std::size_t nRead = nRead_;
            waitUntil([&] {
                return (nJoined < nPredicted && at(nJoined).state == Chunk::State::kScanned) ||
                       (nPredicted < nRead && at(nPredicted).state == Chunk::State::kScanned) ||
                       (readable && at(nRead).state == fillable);
            });
        }
        // What is still being scanned or read lies after the terminator.
        cancelled_.store(true, std::memory_order_relaxed);
        for (Chunk& chunk : chunks_) {
            waitUntil([&] {
                return chunk.state != Chunk::State::kConsuming &&
                       chunk.state != Chunk::State::kReading;
            });
        }
        // Past the terminator, as a read would have left it.
        if (positional_) ::lseek(fd_, static_cast<off_t>(fileBase_ + rawEnd_), SEEK_SET);
        if (nUsed_ > 0) sink_.filled(nUsed_);
        if (!slots_.empty() && nRecords_ > 0) sink_.filled(nRecords_);
        result_.nRecords = nRecords_;
        result_.nChunks = nRead_;
        result_.nSerialChunks = nSerial_;
        result_.nPlacedChunks = nPlaced_;
        result_.nThreadReadChunks = nThreadRead_;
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

    void reserveRecords(Chunk& chunk) const {
        if (chunk.recordCapacity >= chunk.capacity) return;
        chunk.recordBlock = LargeBlock();
        chunk.lineBlock = LargeBlock();
        chunk.recordBlock = LargeBlock(recordBytes(chunk.capacity));
        if (wantsLines_) {
            chunk.lineBlock = LargeBlock(maxChunkRecords(chunk.capacity) * sizeof(long));
        }
        chunk.recordCapacity = chunk.capacity;
    }

    // Reads the next chunk into chunk and hands it to a thread: true. False
    // when the terminator turned up while the chunks before were joined,
    // which the input had to wait for.
    bool fill(Chunk& chunk) {
        if (positional_ && takeRead(chunk)) return true;
        chunk.head = 0;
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
        reserveRecords(chunk);
        submitScan(chunk, guess);
        return true;
    }

    // Hands the next chunks of a regular file to threads to be read, each
    // with the end of the chunk before, as many as are free.
    void issueReads() {
        while (positional_ && !rawDone_ && nIssued_ - nJoined_ < chunks_.size()) {
            Chunk& chunk = at(nIssued_);
            if (stateOf(chunk) != Chunk::State::kFree) return;
            const std::uint64_t start = std::uint64_t{nIssued_} * chunkBytes_;
            chunk.head = 0;
            chunk.size = 0;
            reserveText(chunk, chunkBytes_);
            reserveRecords(chunk);
            chunk.nOverlap =
                static_cast<std::size_t>(std::min<std::uint64_t>(kOverlapBytes, start));
            chunk.rawBegin = start - chunk.nOverlap;
            rawEnd_ = std::min(start + chunkBytes_, fileSize_);
            // The chunk that reaches the end (as the file's size was) is the
            // last; should the file have grown, the reads go on one thread.
            rawDone_ = start + chunkBytes_ > fileSize_;
            ++nIssued_;
            setState(chunk, Chunk::State::kReading);
            pool_.submit({[](void* scan, std::size_t k) {
                              auto& self = *static_cast<ThreadedScan*>(scan);
                              self.readChunk(self.chunks_[k]);
                          },
                          this, static_cast<std::size_t>(&chunk - chunks_.data())});
        }
    }

    // On a thread: the chunk's bytes of the file, and where its text begins
    // and ends: after the last line break in the bytes of the chunk before,
    // and after its own last one, unless the file ends in it. Nothing here
    // throws or allocates.
    void readChunk(Chunk& chunk) {
        char* const base = static_cast<char*>(chunk.textBlock.data());
        const std::size_t want = chunk.nOverlap + chunkBytes_;
        std::size_t got = 0;
        int error = 0;
        while (got < want && !cancelled_.load(std::memory_order_relaxed)) {
            const ssize_t n = ::pread(fd_, base + got, want - got,
                                      static_cast<off_t>(fileBase_ + chunk.rawBegin + got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        const bool final = got < want;
        const auto lastBreak = [&](std::size_t from, std::size_t to) {
            while (to > from && base[to - 1] != '\n') --to;
            return to > from ? to : std::size_t{0};
        };
        const std::size_t head =
            chunk.nOverlap > 0 ? lastBreak(0, std::min(got, chunk.nOverlap)) : 0;
        const std::size_t end = final ? got : lastBreak(chunk.nOverlap, got);
        const std::lock_guard lock(mutex_);
        chunk.cutFound =
            (chunk.nOverlap == 0 || head > 0) && (final || end > 0) && got >= chunk.nOverlap;
        chunk.readError = error;
        chunk.final = final;
        chunk.head = chunk.cutFound ? head : 0;
        chunk.size = chunk.cutFound ? end - head : 0;
        chunk.begin = chunk.rawBegin + head;
        chunk.state = Chunk::State::kRead;
        changed_.notify_all();
    }

    // Hands the chunk a thread read on to a thread to be scanned: true.
    // False, with the reads left to this thread from the end of the chunks
    // before on, when its read failed, when its text does not begin where
    // the chunk before ended (line breaks further apart than the overlap),
    // or when it was never read (the file grew); the reads then come to
    // what they came to here, in the order they come to it.
    bool takeRead(Chunk& chunk) {
        if (nRead_ < nIssued_ && chunk.readError == 0 && chunk.cutFound &&
            chunk.begin == nextOffset_) {
            const ScanState guess = guessed();
            if (chunk.final) {
                eof_ = true;
            } else {
                nextOffset_ += chunk.size;
                nextAfterNewline_ = true;
            }
            ++nThreadRead_;
            submitScan(chunk, guess);
            return true;
        }
        positional_ = false;
        for (std::size_t k = nRead_ + 1; k < nIssued_; ++k) {
            Chunk& ahead = at(k);
            waitUntil([&] { return ahead.state == Chunk::State::kRead; });
            setState(ahead, Chunk::State::kFree);
        }
        nIssued_ = nRead_;
        if (::lseek(fd_, static_cast<off_t>(fileBase_ + nextOffset_), SEEK_SET) < 0) {
            const int error = errno;
            throw ReadFailure(ErrorKind::kReadFailed, std::strerror(error),
                              ErrorDetails::ofSystemError(error));
        }
        return false;
    }

    // Hands chunk to a thread, to be scanned from guess; urgent: first.
    void submitScan(Chunk& chunk, const ScanState& guess, bool urgent = false) {
        chunk.guess = guess;
        setState(chunk, Chunk::State::kScanning);
        pool_.submit({[](void* scan, std::size_t k) {
                          auto& self = *static_cast<ThreadedScan*>(scan);
                          self.scanGuessed(self.chunks_[k]);
                      },
                      this, static_cast<std::size_t>(&chunk - chunks_.data())},
                     urgent);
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

    // The state the next chunk is guessed to begin in, after the white space
    // the chunk before ended with: the predicted phase where the chunks
    // before have all been scanned, else a record's start.
    ScanState guessed() const {
        ScanState guess =
            withPlaceholders(nPredicted_ == nRead_ ? predictedPhase_ : Field::kTailNode);
        guess.offset = nextOffset_;
        guess.afterNewline = nextAfterNewline_;
        if (nextOffset_ == 0) guess.next = Field::kTreeCost;
        return guess;
    }

    // A state in phase next whose carried values are stand-ins, which the
    // join replaces: a tail of 1, so that a record begun before the chunk is
    // never taken for the terminator there.
    static ScanState withPlaceholders(Field next) {
        ScanState state;
        state.next = next;
        state.arValues[0] = 1;
        state.arValues[1] = 1;
        return state;
    }

    // Moves the prediction on over the chunks scanned in file order, and
    // hands each chunk whose guess it contradicts to a thread again, to be
    // scanned from the predicted phase. Where the joins have overtaken it
    // (a pipe that made them wait for nothing), it starts again from the
    // exact state.
    void predict() {
        if (nPredicted_ < nJoined_) {
            nPredicted_ = nJoined_;
            predictedPhase_ = exact_.next;
        }
        while (!done_ && nPredicted_ < nRead_) {
            Chunk& chunk = at(nPredicted_);
            if (stateOf(chunk) != Chunk::State::kScanned) return;
            const Field phase = predictedPhase_;
            predictedPhase_ = fieldAfter(phase, chunk.nNumbers);
            ++nPredicted_;
            if (chunk.guess.next != phase) {
                // Ahead of the first scans queued, which are of later chunks.
                ScanState guess = withPlaceholders(phase);
                guess.offset = chunk.guess.offset;
                guess.afterNewline = chunk.guess.afterNewline;
                submitScan(chunk, guess, true);
            }
        }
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
        const ChunkScan scan = exactScan(chunk, false);
        if (!scan.terminator) return false;
        settled_ = true;
        chunk.guess = exact_;
        chunk.scan = scan;
        chunk.skipped = false;
        chunk.nNumbers = scan.nNumbers;
        chunk.state = Chunk::State::kScanned;
        return true;
    }

    // The scan of what chunk holds from the exact state, on the calling
    // thread, which throws the reader's error where it stops at one.
    ChunkScan exactScan(Chunk& chunk, bool final) {
        ChunkScan scan = scanChunk(chunk.view(), exact_, final, nSlots_ - nRecords_,
                                   chunk.records(), chunk.lines());
        if (scan.failure.kind != ScanFailure::Kind::kNone) throwScanFailure(scan.failure, nNodes_);
        return scan;
    }

    // On a thread: the chunk's scan from its guessed state, with lines
    // counted from 1, and its count of numbers. A scan that stopped short
    // (a failure, or a terminator that a wrong phase can make of "0 0")
    // leaves the numbers after it uncounted; they are counted in the text.
    // Nothing here throws or allocates.
    void scanGuessed(Chunk& chunk) {
        ChunkScan scan;
        std::uint64_t nNumbers = 0;
        const bool skipped = cancelled_.load(std::memory_order_relaxed);
        if (!skipped) {
            scan =
                scanChunk(chunk.view(), chunk.guess, chunk.final,
                          std::numeric_limits<std::size_t>::max(), chunk.records(), chunk.lines());
            const bool throughout =
                scan.failure.kind == ScanFailure::Kind::kNone && !scan.terminator && scan.complete;
            nNumbers = throughout ? scan.nNumbers : countDigitRuns(chunk.view());
        }
        {
            const std::lock_guard lock(mutex_);
            chunk.scan = scan;
            chunk.skipped = skipped;
            chunk.nNumbers = nNumbers;
            chunk.state = Chunk::State::kScanned;
        }
        changed_.notify_all();
    }

    // Puts into the chunk's scan, made from its guess in the exact phase,
    // the values that the header or record it began inside carries from the
    // chunks before, for which the scan had placeholders: in the chunk's
    // first record where the chunk finished it, else in its end state. False
    // where they would have changed the scan: a record carried in with a
    // tail of 0 whose head the chunk reads as 0 is the terminator.
    bool carryIn(Chunk& chunk) {
        ChunkScan& scan = chunk.scan;
        const Field next = exact_.next;
        const std::int32_t* arCarried = exact_.arValues;
        if (next == Field::kRootNode) {
            (scan.header ? scan.cost : scan.end.arValues[0]) = arCarried[0];
            return true;
        }
        if (next != Field::kHeadNode && next != Field::kEdgeCost) return true;
        Edge* const arRecords = chunk.records();
        const bool finished = scan.nRecords > 0;  // its first record is the one carried in
        if (next == Field::kHeadNode && arCarried[0] == 0) {
            const bool headRead = finished || scan.end.next == Field::kEdgeCost;
            if (headRead && (finished ? arRecords[0].toIdx : scan.end.arValues[1]) == 0) {
                return false;
            }
        }
        const std::size_t nCarried = next == Field::kHeadNode ? 1 : 2;
        if (finished) {
            arRecords[0].fromIdx = arCarried[0];
            if (nCarried == 2) arRecords[0].toIdx = arCarried[1];
            if (wantsLines_) chunk.lines()[0] = exact_.recordLine;
        } else {
            std::copy_n(arCarried, nCarried, scan.end.arValues);
            scan.end.recordLine = exact_.recordLine;
        }
        return true;
    }

    // Takes the next chunk in file order.
    void join(Chunk& chunk) {
        waitUntil([&] { return chunk.state == Chunk::State::kScanned; });
        ChunkScan& scan = chunk.scan;
        const bool guessedRight = !chunk.skipped && scan.failure.kind == ScanFailure::Kind::kNone &&
                                  scan.complete && chunk.guess.next == exact_.next &&
                                  chunk.guess.offset == exact_.offset &&
                                  chunk.guess.afterNewline == exact_.afterNewline;
        const bool fits = scan.nRecords <= nSlots_ - nRecords_;
        if (guessedRight && fits) {
            // Lines were counted from the guess's 1.
            const long shift = exact_.line - chunk.guess.line;
            scan.end.line += shift;
            scan.end.recordLine += shift;
            if (wantsLines_) {
                long* const arLines = chunk.lines();
                for (std::size_t k = 0; k < scan.nRecords; ++k) arLines[k] += shift;
            }
        }
        if (!guessedRight || !fits || !carryIn(chunk)) {
            scan = exactScan(chunk, chunk.final);
            ++nSerial_;
        }
        assert(scan.complete || scan.terminator);
        if (scan.header) {
            sink_.header(scan.cost, scan.rootNodeIdx);
            takeSlots();
        }
        result_.nParsedRecords += scan.nParsedRecords;
        result_.nVectorRecords += scan.nVectorRecords;
        chunk.firstSlot = nRecords_;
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

    // The sink's slots, when it has them for the threads to fill: records
    // then go straight from a chunk to their slots, and the joins only say
    // where, rather than copy every record themselves.
    void takeSlots() {
        if (consumer_ != nullptr) return;
        const std::span<Edge> slots = sink_.slots();
        if (slots.size() < nSlots_) return;  // the scan stops at the last slot
        slots_ = slots;
        slotLines_ = wantsLines_ ? sink_.lines() : nullptr;
    }

    // On a thread: the chunk's records to the consumer or to their slots.
    // Nothing here throws or allocates.
    void pass(Chunk& chunk) {
        if (consumer_ != nullptr) {
            consumer_->consume({chunk.records(), chunk.nHanded});
            return;
        }
        std::copy_n(chunk.records(), chunk.nHanded, slots_.data() + chunk.firstSlot);
        if (slotLines_ != nullptr) {
            std::copy_n(chunk.lines(), chunk.nHanded, slotLines_ + chunk.firstSlot);
        }
    }

    // The chunk's records to the consumer or the sink's slots, on a thread,
    // or into the sink's rooms.
    void hand(Chunk& chunk, std::size_t nRecords) {
        if ((consumer_ != nullptr || !slots_.empty()) && nRecords > 0) {
            setState(chunk, Chunk::State::kConsuming);
            // Ahead of the scans queued: the chunk is free once it is done.
            chunk.nHanded = nRecords;
            if (consumer_ == nullptr) ++nPlaced_;
            pool_.submit({[](void* scan, std::size_t k) {
                              auto& self = *static_cast<ThreadedScan*>(scan);
                              Chunk& handed = self.chunks_[k];
                              self.pass(handed);
                              self.setState(handed, Chunk::State::kFree);
                          },
                          this, static_cast<std::size_t>(&chunk - chunks_.data())},
                         true);
            return;
        }
        const Edge* records = chunk.records();
        const long* lines = chunk.lines();
        while (consumer_ == nullptr && slots_.empty() && nRecords > 0) {
            if (nUsed_ == room_.size()) {
                room_ = sink_.room();
                roomLines_ = wantsLines_ ? sink_.lines() : nullptr;
                nUsed_ = 0;
            }
            const std::size_t n = std::min(nRecords, room_.size() - nUsed_);
            std::copy_n(records, n, room_.data() + nUsed_);
            if (wantsLines_) {
                std::copy_n(lines, n, roomLines_ + nUsed_);
                lines += n;
            }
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
    bool wantsLines_;
    std::size_t chunkBytes_;

    // Read on the calling thread: where the next chunk begins, and what
    // of the last read the chunk before left.
    std::vector<char> carry_;
    std::uint64_t nextOffset_ = 0;
    bool nextAfterNewline_ = false;
    bool eof_ = false;
    bool settled_ = false;  // a chunk read in full holds the terminator: no more reads

    // Predicted on the calling thread, in file order, ahead of the joins:
    // the phase chunk nPredicted_ starts in, as the counts before it give it.
    std::size_t nPredicted_ = 0;
    Field predictedPhase_ = Field::kTreeCost;

    // Joined on the calling thread, in file order.
    ScanState exact_;  // where the chunks joined so far left the scan
    std::size_t nRecords_ = 0;
    std::size_t nSerial_ = 0;  // chunks scanned again by the joins
    bool done_ = false;
    ScanResult result_;
    std::span<Edge> room_;
    long* roomLines_ = nullptr;  // the lines of room_'s slots
    std::size_t nUsed_ = 0;
    std::span<Edge> slots_;      // the sink's slots, filled on the threads; empty: rooms
    long* slotLines_ = nullptr;  // the lines of slots_
    std::size_t nPlaced_ = 0;    // chunks whose records went to slots_

    // A regular file is read on the threads, each chunk with pread(2) at
    // its offset, until a chunk cannot be, and from there on this thread.
    bool positional_ = false;
    int fd_ = -1;
    std::uint64_t fileBase_ = 0;  // where the descriptor stood: the input's offset 0
    std::uint64_t fileSize_ = 0;  // from there
    std::size_t nIssued_ = 0;     // chunks handed to threads to be read
    bool rawDone_ = false;        // the last of them reaches the end
    std::uint64_t rawEnd_ = 0;    // the end of the bytes they read
    std::size_t nThreadRead_ = 0;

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
    if (threads.nThreads <= 1) return scanTree(source, nNodes, sink);
    ThreadedScan scan(source, nNodes, sink, threads, consumer);
    return scan.run();
}

ScanThreads tableThreads(std::int32_t nNodes, std::uint64_t needBytes, unsigned requested) {
    ScanThreads threads;
    threads.nThreads = runThreads(slotCount(nNodes), requested);
    // One thread needs no look at the memory, which small tables read often
    // (tests, fuzzers, Python) would pay for on every call.
    if (threads.nThreads > 1) threads.nThreads = threadsFitting(needBytes, threads.nThreads);
    return threads;
}

TreeFile readTable(const TreeSource& source, std::int32_t nNodes, LargeVector<long>* arLines,
                   const ScanThreads& threads, ScanResult* scan) {
    const PhaseScope phase(Phase::kReadFirst, slotCount(nNodes));
    TreeFile tree;
    TableSink sink(tree, nNodes, nullptr, arLines, threads.nThreads);
    const ScanResult result = scanTreeThreaded(source, nNodes, sink, threads);
    if (scan != nullptr) *scan = result;
    return tree;
}

}  // namespace tree_condense::detail
