// tree-check FILE NODES: reports on one tree file, read as tree-condense reads
// it for NODES, and whether its table is a tree rooted at its root.
//
// This file is the command line only: options, usage, the node count and the
// report written. The check itself is the library's checkTreeFile.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "failure_report.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_check.h"

namespace {

// As cmp and diff: 0 the file is a tree, 1 it is not, 2 trouble.
constexpr int kExitNotTree = 1;
constexpr int kExitTrouble = 2;

constexpr std::string_view kUsage =
    "usage: tree-check FILE NODES\n"
    "Try 'tree-check --help' for more information.\n";

// The help text, before and after the paragraph on the options.
constexpr std::string_view kHelpTop =
    "usage: tree-check FILE NODES\n"
    "\n"
    "Read the tree file FILE as tree-condense reads it for NODES nodes and report\n"
    "on it: the record count, the number of distinct node values, the root, the\n"
    "smallest NODES that holds the file, and whether its table is a tree rooted\n"
    "at its root. When it is not, the report names the first offending record.\n"
    "\n"
    "The table has NODES-1 slots: the records in file order, then zero edges\n"
    "'0 0 0' for the slots no record fills. It is a tree when every node but the\n"
    "root is entered exactly once, there are no cycles, and every node is\n"
    "reachable from the root.\n"
    "\n"
    "Arguments:\n"
    "  FILE     tree file to check\n"
    "  NODES    node count; the file holds at most NODES-1 edges.\n"
    "           Read like atoi: '4x' is 4, 'x' is 0, a negative count is 0.\n"
    "\n";
constexpr std::string_view kHelpExitStatus =
    "Exit status:\n"
    "  0  the table is a tree\n"
    "  1  the file was read, but its table is not a tree\n"
    "  2  trouble: wrong usage, NODES out of the 32-bit range, a file that cannot\n"
    "     be opened or read or is malformed, memory short, or a failed write\n"
    "\n"
    "See tree-check(1) for the report and the messages.\n";

int run(int argc, char** argv) {
    using namespace tree_condense::programs;
    if (writeOptionText(argc, argv, kHelpTop, kHelpExitStatus,
                        versionText("tree-check"))) {
        return 0;
    }
    if (argc != 3) throw UsageError{std::string(kUsage)};
    const std::optional<std::int32_t> nNodes = tree_condense::parseNodeCount(argv[2]);
    if (!nNodes) throw usageError("tree-check", std::string("node count out of range: ") + argv[2]);
    tree_condense::requireInputIsNotOutput(argv[1]);
    const tree_condense::TreeReport report = tree_condense::checkTreeFile(argv[1], *nNodes);
    writeText(tree_condense::formatReport(report));
    return report.isTree() ? 0 : kExitNotTree;
}

}  // namespace

int main(int argc, char** argv) {
    tree_condense::programs::ignoreFileSizeSignal();
    return tree_condense::programs::reportFailures("tree-check", kExitTrouble, kExitTrouble,
                                                   [&] { return run(argc, argv); });
}
