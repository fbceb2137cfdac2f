// tree-condense FIRST SECOND NODES: condenses the first tree against the
// second and writes the result to standard output.
//
// This file is the command line only: options, usage, the node count, and the
// one error printer. The run itself is in run.cpp.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "run/run.h"
#include "tree_condense/tree_file.h"
#include "tree_file/descriptor.h"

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

int run(int argc, char** argv) {
    if (tree_condense::writeOptionText(argc, argv, kHelpTop, kHelpExitStatus,
                                       tree_condense::versionText("tree-condense", TC_VERSION))) {
        return 0;
    }
    if (argc < 4) throw tree_condense::Failure{tree_condense::kExitUsage, std::string(kUsage)};

    const std::optional<std::int32_t> nNodes = tree_condense::parseNodeCount(argv[3]);
    if (!nNodes) {
        throw tree_condense::failure(tree_condense::kExitUsage,
                                     std::string("node count out of range: ") + argv[3]);
    }
    // The shell emptied the output file before the run began; were it an
    // input, the run would read it empty and blame its contents.
    for (const char* path : {argv[1], argv[2]}) {
        if (tree_condense::detail::isEmptiedOutput(path)) {
            throw tree_condense::failure(tree_condense::kExitFailure,
                                         std::string(path) + ": input file is output file");
        }
    }
    const tree_condense::RunResult result = tree_condense::condenseFiles(argv[1], argv[2], *nNodes);
    if (!result.ok()) throw tree_condense::Failure{result.status, result.message};
    const tree_condense::TreeFile& first = result.tree;
    tree_condense::writeTree(stdout, first.cost, first.rootNodeIdx, first.arEdges);
    return 0;
}

}  // namespace

// The one error printer: every failure reaches standard error here, once.
int main(int argc, char** argv) {
    // A file size limit fails the write, which then cuts the output back,
    // instead of killing the run with a partial record in the file.
    std::signal(SIGXFSZ, SIG_IGN);
    std::optional<tree_condense::Failure> failure;
    try {
        return run(argc, argv);
    } catch (const tree_condense::Failure& caught) {
        failure = caught;
    } catch (const tree_condense::WriteError& error) {
        failure = tree_condense::failure(tree_condense::kExitFailure,
                                         std::string("write error: ") + error.what());
    } catch (const std::bad_alloc&) {
        failure = tree_condense::failure(tree_condense::kExitFailure, "out of memory");
    }
    std::fputs(failure->message.c_str(), stderr);
    return failure->status;
}
