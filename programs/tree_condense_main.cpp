// tree-condense FIRST SECOND NODES: condenses the first tree against the
// second and writes the result to standard output.
//
// This file is the command line only: options, usage and the node count. The
// run itself is the library's condenseFilesTo.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "failure_report.h"
#include "progress_line.h"
#include "tree_condense/progress.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tree-condense FIRST SECOND NODES\n"
    "Try 'tree-condense --help' for more information.\n";

// The help text, before and after the paragraph on the options.
constexpr std::string_view kHelpTop =
    "usage: tree-condense FIRST SECOND NODES\n"
    "\n"
    "Condense the tree in file FIRST against the tree in file SECOND and write the\n"
    "condensed first tree to standard output, in the same format.\n"
    "\n"
    "Every edge of FIRST that SECOND also has, in the same direction, and that\n"
    "touches neither root is contracted: the edge entering its tail is extended\n"
    "to its head and takes on its cost, and the tail's other edges leave the head.\n"
    "\n"
    "Arguments:\n"
    "  FIRST    tree file to condense\n"
    "  SECOND   tree file whose edges decide what is condensed\n"
    "  NODES    node count of both trees; each file holds at most NODES-1 edges.\n"
    "           Read like atoi: '4x' is 4, 'x' is 0, a negative count is 0.\n"
    "\n"
    "A tree file holds the tree's cost and its root node, then one line\n"
    "'FROM TO COST' per edge, then the terminator line '0 0 0'. A file that lists\n"
    "fewer than NODES-1 edges is padded with zero edges '0 0 0', which take part\n"
    "like any other edge and are written back as '0 0 0' lines where they remain.\n"
    "\n";
constexpr std::string_view kHelpExitStatus =
    "Exit status:\n"
    "  0  the condensed tree was written\n"
    "  1  a file could not be opened or read, was malformed, a condensed cost left\n"
    "     the 32-bit range, memory was short, or the output could not be written\n"
    "  2  wrong usage: too few arguments, or NODES out of the 32-bit range\n"
    "\n"
    "See tree-condense(1) for the file format and the messages.\n";

constexpr int kExitFailure = tree_condense::kRunFailed;
constexpr int kExitUsage = 2;

int run(int argc, char** argv) {
    using namespace tree_condense::programs;
    if (writeOptionText(argc, argv, kHelpTop, kHelpExitStatus,
                        versionText("tree-condense"))) {
        return 0;
    }
    if (argc < 4) throw UsageError{std::string(kUsage)};

    const std::optional<std::int32_t> nNodes = tree_condense::parseNodeCount(argv[3]);
    if (!nNodes) {
        throw usageError("tree-condense", std::string("node count out of range: ") + argv[3]);
    }
    // The shell emptied the output file before the run began; were it an
    // input, the run would read it empty and blame its contents.
    for (const char* path : {argv[1], argv[2]}) tree_condense::requireInputIsNotOutput(path);
    ProgressLine progress;
    tree_condense::RunResult result;
    {
        const tree_condense::ProgressScope scope(&progress);
        result = tree_condense::condenseFilesTo(stdout, argv[1], argv[2], *nNodes);
    }
    // A run stopped by SIGINT or SIGTERM ends here, by the signal, without a
    // message, as sort does.
    progress.finish();
    if (!result.ok()) throw *result.error;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tree_condense::programs::ignoreFileSizeSignal();
    return tree_condense::programs::reportFailures("tree-condense", kExitUsage, kExitFailure,
                                                   [&] { return run(argc, argv); });
}
