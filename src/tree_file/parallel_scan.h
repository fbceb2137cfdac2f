// The reader on several threads: a file read into chunks that end after white
// space, the chunks scanned at once, and their results joined in file order,
// with the same records, the same errors and the same lines as scanTree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tree_condense/tree_file.h"
#include "tree_file/tree_scan.h"

namespace tree_condense::detail {

// Bytes of a chunk: enough that handing it to a thread costs little beside
// scanning it, few enough that a thread's two chunks, room for their records
// (12 bytes for every 5 of text at most) and its stack stay within 4 MiB.
inline constexpr std::size_t kChunkBytes = std::size_t{512} << 10;

// Chunks in flight per thread: one being scanned while the next is read.
inline constexpr unsigned kChunksPerThread = 2;

// How a scan is split. nThreads 1 is the reader of scanTree itself.
struct ScanThreads {
    unsigned nThreads = 1;
    // Tests set a few KiB, so that every kind of boundary falls between
    // chunks; any size gives the same results.
    std::size_t chunkBytes = kChunkBytes;
};

// Takes the records of a scan on the scan's threads, in place of a sink's
// rooms: from any thread, several chunks at once and in any order, but only
// records that lie before the terminator of a file that reads without error
// up to them.
class ChunkConsumer {
  public:
    virtual ~ChunkConsumer() = default;
    virtual void consume(std::span<const Edge> records) = 0;
};

// The memory a scan on nThreads threads takes beside scanTree's: its chunks,
// their records' room and the threads' stacks; 0 for one thread.
std::uint64_t threadedScanBytes(unsigned nThreads, std::size_t chunkBytes = kChunkBytes);

// The most threads, nThreads at most, halving, whose scans fit beside a run
// that needs runBytes more than it holds, in what the process can still
// obtain: the result is the same on fewer threads, and a run that fits on one
// is not refused for its threads.
unsigned threadsFitting(std::uint64_t runBytes, unsigned nThreads);

// scanTree's scan, the same records, results and exceptions, on
// threads.nThreads threads. The sink's header() and, without a consumer,
// room() and filled() are called on the calling thread, in file order; with
// one, the records go to consumer instead, and all of its calls have
// returned when this returns. It reads ahead of the terminator only what a
// read gives without waiting; a stdio stream or a descriptor is left
// somewhere after the terminator. A sink that wants lines gets them, with
// chunks of half the size, and no consumer.
ScanResult scanTreeThreaded(const TreeSource& source, std::int32_t nNodes, RecordSink& sink,
                            const ScanThreads& threads, ChunkConsumer* consumer = nullptr);

// The threads a table for nNodes is read on: those requested (0: the CPUs
// the process may use) as runThreads gives them, as many as fit beside
// needBytes more than the process holds.
ScanThreads tableThreads(std::int32_t nNodes, std::uint64_t needBytes, unsigned requested = 0);

// The whole table of source for nNodes, read on threads, with the line of
// each record's first number in arLines when given (0 for slots no record
// filled); what the scan found in *scan when given.
TreeFile readTable(const TreeSource& source, std::int32_t nNodes, LargeVector<long>* arLines,
                   const ScanThreads& threads = {}, ScanResult* scan = nullptr);

}  // namespace tree_condense::detail
