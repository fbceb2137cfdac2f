// tc_baseline FIRST SECOND NODES: the tool's own reading and writing without
// the condensing. It reads both tree files with the tool's reader (same
// grammar, same edge tables, both stored) and writes the first tree back
// unchanged with the tool's writer. Against tc_floor, the least work a run
// must do, it shows what the tool's reader and writer cost beyond it; the
// tool's time over this program's time is roughly what the condensing adds.
//
// tc_baseline --read FILE NODES only reads one file with the tool's reader,
// the cost tree-check is measured against.
#include <cstdio>
#include <string_view>

#include "bench_run.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--read") {
        const std::int32_t nNodes = tree_condense::bench::parseNodeCount(argv[3]);
        const tree_condense::TreeFile tree = tree_condense::bench::readOne(argv[2], nNodes);
        return tree.arEdges.size() == tree_condense::slotCount(nNodes) ? 0 : 1;
    }
    const tree_condense::bench::Inputs inputs =
        tree_condense::bench::readInputs(argc, argv, "tc_baseline FIRST SECOND NODES");
    return tree_condense::bench::writeResult(inputs.first);
}
