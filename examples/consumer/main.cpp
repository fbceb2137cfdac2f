// consumer FIRST SECOND NODES: condenses FIRST against SECOND through the
// library, as tree-condense does, then condenses the worked example held in
// memory, and writes both results.
#include <cstdio>
#include <optional>

#include "tree_condense/tree_condense.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: consumer FIRST SECOND NODES\n", stderr);
        return 2;
    }
    const std::optional<std::int32_t> nNodes = tree_condense::parseNodeCount(argv[3]);
    if (!nNodes) {
        std::fputs("consumer: node count out of range\n", stderr);
        return 2;
    }
    const tree_condense::RunResult fromFiles =
        tree_condense::condenseFiles(argv[1], argv[2], *nNodes);
    if (!fromFiles.ok()) {
        std::fputs(fromFiles.message.c_str(), stderr);
        return fromFiles.status;
    }
    tree_condense::writeTree(stdout, fromFiles.tree.cost, fromFiles.tree.rootNodeIdx,
                             fromFiles.tree.arEdges);

    // The table-level passes on a table built here.
    tree_condense::EdgeTable first(4);
    tree_condense::EdgeTable second(4);
    const int arFirst[4][3] = {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {2, 4, 5}};
    const int arSecond[4][2] = {{0, 1}, {1, 2}, {2, 3}, {1, 4}};
    for (int k = 0; k < 4; ++k) {
        first[k] = {arFirst[k][0], arFirst[k][1], arFirst[k][2], false, false};
        second[k] = {arSecond[k][0], arSecond[k][1], 0, false, false};
    }
    tree_condense::markCondensableEdges(first, second, 0, 0);
    tree_condense::condenseEdges(first);
    std::fputs(tree_condense::formatTree(14, 0, first).c_str(), stdout);
    return 0;
}
