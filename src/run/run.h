// The run's internals: its failures and its steps, for the public run
// functions (include/tree_condense/run.h), the command line, the tests and
// the fuzzers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tree_file/tree_scan.h"
#include "index/marking.h"
#include "memory/memory.h"
#include "tree_condense/condense.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A failed run: the exit status, and the message exactly as it is printed on
// standard error.
struct Failure {
    int status;
    std::string message;
};

// The one form of the tool's messages: "tree-condense: problem" and a line
// break.
Failure failure(int status, const std::string& problem);

// Throws detail::MemoryShortage when the tables of a tree of nNodes nodes cannot fit
// in the memory this process can still obtain.
void checkMemory(std::int32_t nNodes);

// The problem a shortage is reported as: "node count N needs about X MiB of
// memory, but only Y MiB are available".
std::string memoryProblem(std::int32_t nNodes, const detail::MemoryShortage& shortage);

// An open tree file, closed when it goes.
using TreeFileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// path opened for reading as a tree file, or null when it cannot be opened or
// is a directory: either is "Unable to open file".
TreeFileHandle openTreeFile(const std::string& path);

namespace detail {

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

}  // namespace detail

}  // namespace tree_condense
