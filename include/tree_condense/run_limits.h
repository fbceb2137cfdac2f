// RunLimits: what a run may use (memory, scratch space, threads), and what
// the reader and the passes on tables may use (threads), for the calls that
// take one.
#pragma once

#include <cstdint>
#include <string>

namespace tree_condense {

// What a run that writes its own result may use. A run whose tables need
// more memory than memoryBytes goes external: it keeps its tables in scratch
// files in scratchDirectory, holding a piece of them at a time, and writes
// the same result, byte for byte, as far as the disk allows. A table that is
// not a tree's (a node entered twice, a shared edge whose tail no edge
// enters, a cycle of shared edges) and has edges to contract is then refused
// as short of memory, since only the in-memory path condenses it. The calls
// that return a table or change one in memory read threads alone.
struct RunLimits {
    // Bytes of memory, and never more than the process can still obtain as
    // the memory check measures it; 0 for all of that, of which the external
    // path then takes half.
    std::uint64_t memoryBytes = 0;
    // Empty for $TMPDIR when set and not empty, else /tmp.
    std::string scratchDirectory;
    // Threads for reading, marking, condensing and writing in memory; 0 for
    // the CPUs the process may use (its affinity mask, capped by its
    // cgroup's CPU quota). A table of fewer than 65,536 slots takes one
    // whatever is asked, and a run whose memory is tight fewer. The result,
    // the messages and the statuses are the same for every count.
    unsigned threads = 0;
};

}  // namespace tree_condense
