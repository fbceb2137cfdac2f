// The writer a line at a time, for a result that is not held as a table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

// writeTree on up to nThreads threads, the same bytes: pieces of the table
// are formatted on threads and written in order by the calling thread. A
// terminal, which is given a line at a time, is written by writeTree itself.
void writeTreeThreaded(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx,
                       const EdgeTable& arEdges, unsigned nThreads);

// Writes a tree to out exactly as writeTree does, given its header at
// construction and then its live edges one by one; finish() adds the
// terminator line and writes what is left. Throws WriteError as writeTree
// does, with the same handling of the output when a write fails.
class TreeWriter {
  public:
    TreeWriter(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx);
    ~TreeWriter();
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    void edge(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t cost);
    void finish();
    // For a run that fails after writing began for another reason than a
    // write: cuts the output back as a failed write would, and returns
    // whether it is left incomplete instead.
    bool abandon();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace tree_condense::detail
