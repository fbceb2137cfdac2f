// One run of the tool over two tree files: the memory check, the first file
// read with its heads indexed on the way, the second only scanned and marked
// against, and the first table condensed. Failures come as the exit status
// and the message the tool reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "detail/tree_scan.h"
#include "marking.h"
#include "tree_condense/condense.h"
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

// NODES as the tool reads it, the way atoi reads: leading white space, an
// optional sign, then the digits up to the first other character; no digits
// give 0. A negative count acts as 0. Throws Failure (status 2) when the
// digits lie outside the 32-bit signed range.
std::int32_t parseNodeCount(const char* text);

// Throws MemoryShortage when the tables of a tree of nNodes nodes cannot fit
// in the memory this process can still obtain.
void checkMemory(std::int32_t nNodes);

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
    std::int32_t nNodes_;
    PassStats* stats_;
    HeadIndexBuilder heads_;
    TreeFile first_;
    std::unique_ptr<SecondTreeMarker> marker_;
};

}  // namespace detail

// The whole run: checkMemory, then the first file read completely and closed
// before the second is opened. Returns the condensed first tree, or throws
// Failure with the tool's status and message: "Unable to open file" for a
// path that cannot be opened or read as a file, "PATH:LINE: problem" for
// malformed contents, and the messages of a cost overflow and of memory
// running out (the memory check's figures when the run knew its need
// beforehand, "out of memory" when an allocation failed). stats, when given, records the paths the passes took.
TreeFile condenseFiles(const char* path1, const char* path2, std::int32_t nNodes,
                       PassStats* stats = nullptr);

}  // namespace tree_condense
