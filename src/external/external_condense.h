// The run for tables larger than memory: the same result as the in-memory
// path, byte for byte, computed through scratch files in passes that each
// hold a bounded piece of the table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tree_condense/pass_stats.h"
#include "tree_file/tree_scan.h"

namespace tree_condense::detail {

// Bytes of scratch space a run holds at its peak for each slot, with room to
// spare: the first table spilled by head and by tail (24), the second tree's
// pairs (8) and the joins' results written before those are dropped (32),
// the components' members and contraction rounds beside the dense slots,
// plus what the reuse of files of other sizes leaves (79 to 156 bytes were
// measured over the random, deep, star and broom trees of 10^6 nodes, the
// most for a deep tree whose edges are all shared).
inline constexpr std::uint64_t kScratchBytesPerSlot = 192;

// Memory the passes hold for each slot of the piece they work on, and for
// each marked slot of the components they contract; sizes the pieces.
inline constexpr std::uint64_t kPieceBytesPerSlot = 40;
inline constexpr std::uint64_t kPieceBytesPerMarked = 48;

// The run's steps, in the order of FileCondenser's: the first tree is
// spilled as it is read, the second tree's pairs likewise, and condense
// writes the result to out. Handles every table with distinct heads; a table
// that the in-memory path would condense step by step (marks and a head that
// repeats, a marked slot whose tail no slot enters, a cycle of marked slots) is
// refused with MemoryShortage for what that path needs, as are components of
// marked slots whose costs could overflow (the magnitudes of their top's and
// their members' costs sum past INT32_MAX) and that are too large for the
// memory left. Each step throws the reader's
// errors, CostOverflow exactly as the in-memory path reports it, and Error of
// kind kScratchFailed or kDiskShort.
class ExternalCondenser {
  public:
    // memoryBytes: what the passes may hold at once; availableBytes: the
    // memory a refusal reports as available; directory: where the scratch
    // files go, already checked for room.
    ExternalCondenser(std::int32_t nNodes, std::uint64_t memoryBytes, std::uint64_t availableBytes,
                      const std::string& directory, PassStats* stats);
    ~ExternalCondenser();

    void readFirst(const TreeSource& source);
    void readSecond(const TreeSource& source);
    void condense(std::FILE* out);

  private:
    // What the phases share: the run's figures and the spills between them.
    struct Phases;
    std::unique_ptr<Phases> phases_;
};

}  // namespace tree_condense::detail
