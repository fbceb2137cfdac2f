// The run's internals: the memory check before reading and the in-memory
// run a step at a time, for the public run functions (tree_condense/run.h),
// the tests and the fuzzers. What the steps throw becomes an Error in
// run.cpp, through memory/memory_error.h.
#pragma once

#include <cstdint>
#include <memory>

#include "index/marking.h"
#include "memory/memory.h"
#include "tree_condense/error.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_file.h"
#include "tree_file/tree_scan.h"

namespace tree_condense::detail {

// Throws MemoryShortage when the tables of a tree of nNodes nodes cannot fit
// in the memory this process can still obtain.
void checkMemory(std::int32_t nNodes);

// The run, a step at a time, so that each file can be opened, read and closed
// in turn. Call the steps once each, in order; each throws the reader's and
// the passes' exceptions.
class FileCondenser {
  public:
    explicit FileCondenser(std::int32_t nNodes, PassStats* stats = nullptr);

    // Reads the first tree, indexing its heads.
    void readFirst(const TreeSource& source);
    // Marks the first table against the second tree, which is only scanned.
    void markAgainst(const TreeSource& source);
    // Condenses the first table and returns the first tree.
    TreeFile& condense();

  private:
    void noteScan(const ScanResult& scan);

    std::int32_t nNodes_;
    PassStats* stats_;
    HeadIndexBuilder heads_;
    TreeFile first_;
    std::unique_ptr<SecondTreeMarker> marker_;
};

}  // namespace tree_condense::detail
