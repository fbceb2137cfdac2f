// tc_external FIRST SECOND NODES [MEMORY_MIB]: the tool's run with a memory
// budget of MEMORY_MIB (default: what the process can obtain, as the tool
// takes it), the result to standard output, and the paths the run took as one
// line on standard error:
//   external=1 partitions=18 top_rounds=6 scratch_written=... scratch_read=...
//   scratch_peak=... contraction_rounds=3 replayed=0
// For the benchmark of the external path, which needs its scratch figures.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tree_condense/pass_stats.h"
#include "tree_condense/run.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: tc_external FIRST SECOND NODES [MEMORY_MIB]\n", stderr);
        return 2;
    }
    tree_condense::RunLimits limits;
    if (argc > 4) limits.memoryBytes = std::strtoull(argv[4], nullptr, 10) << 20;
    tree_condense::PassStats stats;
    const tree_condense::RunResult result = tree_condense::condenseFilesTo(
        stdout, argv[1], argv[2], std::atoi(argv[3]), limits, &stats);
    std::fprintf(stderr,
                 "external=%d partitions=%zu top_rounds=%zu scratch_written=%llu "
                 "scratch_read=%llu scratch_peak=%llu contraction_rounds=%zu replayed=%zu\n",
                 stats.external ? 1 : 0, stats.nPartitions, stats.nTopRounds,
                 stats.scratchBytesWritten, stats.scratchBytesRead, stats.scratchPeakBytes,
                 stats.nContractionRounds, stats.nReplayedComponents);
    if (!result.ok()) std::fputs(result.message.c_str(), stderr);
    return result.status;
}
