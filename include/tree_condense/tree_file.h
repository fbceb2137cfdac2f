// Tree files: the edge record, the edge table, and the reader and writer of
// the plain-text tree format.
//
// A tree file is a header (the tree's cost, then its root node), then edge
// records of three integers (tail node, head node, cost), then a terminator
// record whose first two numbers are both 0. Integers are an optional sign and
// decimal digits in the 32-bit signed range, each preceded by any white space.
// After the first and after the second number of a record exactly one
// character is discarded, whatever it is, so "1 2 5", "1,2,5" and "1-2 5" all
// read as the edge 1 -> 2 of cost 5. Nothing after the terminator's second
// number is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tree_condense/error.h"
#include "tree_condense/export.h"
#include "tree_condense/large_vector.h"
#include "tree_condense/run_limits.h"

namespace tree_condense {

// One directed, weighted edge with its two condensation flags.
struct Edge {
    std::int32_t fromIdx = 0;
    std::int32_t toIdx = 0;
    std::int32_t cost = 0;
    bool dontExists = false;     // removed by condensation; never written
    bool canCondenzate = false;  // chosen by the marking pass
};

// An edge table for a node count nNodes holds the nNodes - 1 slots that every
// pass looks at (none when nNodes <= 1), in file order, with every slot that no
// record filled left as the zero edge 0 -> 0 of cost 0. Zero slots are edges
// like any other.
using EdgeTable = LargeVector<Edge>;

// Number of slots of an edge table for nNodes nodes: max(nNodes - 1, 0).
TREE_CONDENSE_API std::size_t slotCount(std::int32_t nNodes);

struct TreeFile {
    std::int32_t cost = 0;
    std::int32_t rootNodeIdx = 0;
    EdgeTable arEdges;
    std::size_t nRecords = 0;  // edge records read before the terminator
};

// Reads one tree file from an open stream up to and including the second
// number of its terminator record (and the byte that ends it); the stream is
// left positioned somewhere after that. Each read takes what the input has,
// up to a large block: on glibc the bytes stdio already holds, then reads of
// the stream's descriptor, each taking what one read(2) returns, so a pipe
// whose writer keeps it open after the terminator is not waited on; the
// stream is then set to where those reads stopped when it can seek. Other C
// libraries read through fread, which on a pipe or a terminal waits for a
// whole block or the end of the input. A read that finds the end is final:
// the stream is not read again. Throws InputError (an Error of kind
// kMalformed or kTooManyRecords, with its line and no path), before storing
// anything beyond the table, on end of file or a non-number before the
// terminator, a number out of range, or more than slotCount(nNodes) edge
// records. Throws ReadFailure (kReadFailed) when the stream reports a read
// error, std::bad_alloc if the table cannot be allocated.
TREE_CONDENSE_API TreeFile readTreeFile(std::FILE* file, std::int32_t nNodes);

// The same for the file at path, opened as tree-condense opens its files and
// closed again; every Error it throws names path. A file that cannot be
// opened, or is a directory, is an Error of kind kUnopenable with errno's
// value. arLines, when given, receives the line of each record's first
// number, slot by slot, 0 for slots no record filled; reading is somewhat
// slower then. The table is checked against the memory the process can still
// obtain, as the run checks it: a shortage is an Error of kind kMemoryShort
// with its figures, a failed allocation one of kind kOutOfMemory, both naming
// path.
TREE_CONDENSE_API TreeFile readTreeFile(const std::string& path, std::int32_t nNodes,
                                        LargeVector<long>* arLines = nullptr);

// The same over text held in memory (tests, fuzzing).
TREE_CONDENSE_API TreeFile readTreeText(std::string_view text, std::int32_t nNodes);

// Which paths a read took: see pass_stats.h.
struct PassStats;

// readTreeFile (by path, without lines) and readTreeText on limits.threads
// threads (0: the CPUs the process may use), the text cut into chunks parsed
// at once and joined in file order, with the same table and the same errors;
// memoryBytes and scratchDirectory play no part. A table of fewer than 65,536
// slots takes one thread, and one whose memory is tight fewer. stats, when
// given, records the threads, the chunks and the records the parser took.
TREE_CONDENSE_API TreeFile readTreeFile(const std::string& path, std::int32_t nNodes,
                                        const RunLimits& limits, PassStats* stats = nullptr);
TREE_CONDENSE_API TreeFile readTreeText(std::string_view text, std::int32_t nNodes,
                                        const RunLimits& limits, PassStats* stats = nullptr);

// Writes cost, rootNodeIdx, every slot of arEdges whose dontExists is false as
// "from to cost", and the terminator line "0 0 0", one item per line. Output
// is built in large blocks and written to out's descriptor directly, after
// anything out had buffered; when out is a terminal each line is written as it
// is complete. A non-blocking descriptor that is full is waited on. Throws
// WriteError (kWriteFailed, with errno's value) if any byte cannot be
// written. When out is a regular file not opened for appending and this
// output began at its end (or past it), the file is first cut back to that
// end; when it began inside the file, what was written is left in place and
// what() ends in " (the output is incomplete)". Pipes, terminals and files
// opened for appending keep what was written.
TREE_CONDENSE_API void writeTree(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx,
                                 const EdgeTable& arEdges);

// writeTree on limits.threads threads (0: the CPUs the process may use):
// pieces of the table formatted on the threads and written in order by the
// calling thread, the same bytes with the same handling of a failed write;
// memoryBytes and scratchDirectory play no part. A table of fewer than 65,536
// slots, and a terminal, take one thread.
TREE_CONDENSE_API void writeTree(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx,
                                 const EdgeTable& arEdges, const RunLimits& limits);

// The same, returning the text (tests, fuzzing).
TREE_CONDENSE_API std::string formatTree(std::int32_t cost, std::int32_t rootNodeIdx,
                                         const EdgeTable& arEdges);

// Writes text to out the way writeTree writes its blocks, with the same
// handling of a full non-blocking descriptor and of a write that fails part
// way. Throws WriteError.
TREE_CONDENSE_API void writeText(std::FILE* out, std::string_view text);

// Throws an Error of kind kInputIsOutput naming path ("PATH: input file is
// output file") when standard output is the file at path (the same device
// and inode) and was emptied for this run: an empty regular file not opened
// for appending, as after "> path". Reading path would find nothing of what
// it held. A file appended to, or one written over in place while it still
// holds its data, passes: it is read whole before anything is written.
TREE_CONDENSE_API void requireInputIsNotOutput(const std::string& path);

}  // namespace tree_condense
