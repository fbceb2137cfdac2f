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
#include "tree_condense/large_vector.h"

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
std::size_t slotCount(std::int32_t nNodes);

struct TreeFile {
    std::int32_t cost = 0;
    std::int32_t rootNodeIdx = 0;
    EdgeTable arEdges;
    std::size_t nRecords = 0;  // edge records read before the terminator
};

// Reads one tree file from an open stream, in large blocks, up to and including
// the second number of its terminator record; the stream is left positioned
// somewhere after that. Throws InputError (an Error of kind kMalformed or
// kTooManyRecords, with its line and no path), before storing anything beyond
// the table, on end of file or a non-number before the terminator, a number
// out of range, or more than slotCount(nNodes) edge records. Throws
// ReadFailure (kReadFailed) when the stream reports a read error,
// std::bad_alloc if the table cannot be allocated.
TreeFile readTreeFile(std::FILE* file, std::int32_t nNodes);

// The same for the file at path, opened as tree-condense opens its files and
// closed again; every Error it throws names path. A file that cannot be
// opened, or is a directory, is an Error of kind kUnopenable with errno's
// value. arLines, when given, receives the line of each record's first
// number, slot by slot, 0 for slots no record filled; reading is somewhat
// slower then. The table is checked against the memory the process can still
// obtain, as the run checks it (MemoryShortage).
TreeFile readTreeFile(const std::string& path, std::int32_t nNodes,
                      LargeVector<long>* arLines = nullptr);

// The same over text held in memory (tests, fuzzing).
TreeFile readTreeText(std::string_view text, std::int32_t nNodes);

// Writes cost, rootNodeIdx, every slot of arEdges whose dontExists is false as
// "from to cost", and the terminator line "0 0 0", one item per line. Output
// is built in large blocks and written to out's descriptor directly, after
// anything out had buffered; when out is a terminal each line is written as it
// is complete. Throws WriteError (kWriteFailed, with errno's value) if any
// byte cannot be written; when out is a
// regular file not opened for appending, the file is first cut back to where
// this output began.
void writeTree(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx,
               const EdgeTable& arEdges);

// The same, returning the text (tests, fuzzing).
std::string formatTree(std::int32_t cost, std::int32_t rootNodeIdx, const EdgeTable& arEdges);

}  // namespace tree_condense
