// tc_baseline FIRST SECOND NODES: the work that no condensing run can skip.
// It reads both tree files with the tool's reader (same grammar, same edge
// tables) and writes the first tree back unchanged with the tool's writer.
// The tool's time over this program's time is its cost beyond I/O.
#include "bench_run.h"

int main(int argc, char** argv) {
    const tree_condense::bench::Inputs inputs =
        tree_condense::bench::readInputs(argc, argv, "tc_baseline FIRST SECOND NODES");
    return tree_condense::bench::writeResult(inputs.first);
}
