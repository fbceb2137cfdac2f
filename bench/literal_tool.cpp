// tc_literal_tool FIRST SECOND NODES: the tool's run with the literal nested
// scans of the test suite in place of the indexed passes. Quadratic: meant for
// up to about 10^5 nodes, as the reference point for the passes' speed-up and
// as a second opinion on the tool's output.
#include <cstdio>

#include "bench_run.h"
#include "literal_condense.h"

int main(int argc, char** argv) {
    tree_condense::bench::Inputs inputs =
        tree_condense::bench::readInputs(argc, argv, "tc_literal_tool FIRST SECOND NODES");
    tree_condense::literal::markCondensableEdges(inputs.first.arEdges, inputs.second.arEdges,
                                                 inputs.first.rootNodeIdx,
                                                 inputs.second.rootNodeIdx);
    if (!tree_condense::literal::condenseEdges(inputs.first.arEdges)) {
        std::fprintf(stderr, "tree-condense: cost sum out of the 32-bit signed range\n");
        return 1;
    }
    return tree_condense::bench::writeResult(inputs.first);
}
