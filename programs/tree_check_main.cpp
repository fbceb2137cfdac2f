// tree-check FILE NODES: reports on one tree file, read as tree-condense reads
// it for NODES, and whether its table is a tree rooted at its root.
//
// This file is the command line only: options, usage, the node count, the
// file opened and read, the report written, and the one error printer. The
// check itself is in tree_check.cpp.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "tree_file/tree_scan.h"
#include "memory/memory.h"
#include "run/run.h"
#include "tree_condense/large_vector.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_check.h"
#include "tree_condense/tree_file.h"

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

// A run that ends with status 2: the message exactly as it is printed.
struct Trouble {
    std::string message;
};

// The one form of the program's messages: "tree-check: problem" and a line
// break.
Trouble trouble(const std::string& problem) { return {"tree-check: " + problem + "\n"}; }

// As tree-condense says it, without a line break.
const Trouble kUnopenable{"Unable to open file"};

// Reads the tree file at path for nNodes, opened as tree-condense opens its
// files. The line of each record goes to arLines when linesAlways is set, and
// also when the file is not a regular one, which cannot be read twice;
// returns whether they were kept.
bool readTree(const std::string& path, std::int32_t nNodes, bool linesAlways,
              tree_condense::TreeFile& tree, tree_condense::LargeVector<long>& arLines) {
    const tree_condense::TreeFileHandle file = tree_condense::openTreeFile(path);
    if (file == nullptr) throw kUnopenable;
    struct stat info {};
    const bool lines =
        linesAlways || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode);
    tree = tree_condense::TreeFile{};
    tree_condense::detail::TableSink sink(tree, nNodes, nullptr, lines ? &arLines : nullptr);
    try {
        tree_condense::detail::scanTree({file.get(), {}, nullptr}, nNodes, sink);
    } catch (const tree_condense::InputError& error) {
        throw trouble(path + ":" + std::to_string(error.line()) + ": " + error.what());
    } catch (const tree_condense::ReadFailure&) {
        throw kUnopenable;
    }
    return lines;
}

// The check of path for nNodes, from the memory check to the report.
int check(const std::string& path, std::int32_t nNodes) {
    try {
        tree_condense::detail::requireEstimate(tree_condense::checkEstimate(nNodes));
        // Lines are only wanted for a table that is not a tree, and keeping
        // them slows the reading down: a regular file is read again for
        // them when it turns out to need them; anything else, which cannot
        // be read twice, is read with them from the start.
        tree_condense::TreeFile tree;
        tree_condense::LargeVector<long> arLines;
        bool lines = readTree(path, nNodes, false, tree, arLines);
        tree_condense::TreeReport report =
            tree_condense::checkTree(tree, lines ? arLines.data() : nullptr);
        if (!report.isTree() && !lines) {
            readTree(path, nNodes, true, tree, arLines);
            report = tree_condense::checkTree(tree, arLines.data());
        }
        tree_condense::writeText(tree_condense::formatReport(report));
        return report.isTree() ? 0 : kExitNotTree;
    } catch (const tree_condense::detail::MemoryShortage& shortage) {
        throw trouble(tree_condense::memoryProblem(nNodes, shortage));
    }
}

int run(int argc, char** argv) {
    if (tree_condense::writeOptionText(argc, argv, kHelpTop, kHelpExitStatus,
                                       tree_condense::versionText("tree-check", TC_VERSION))) {
        return 0;
    }
    if (argc != 3) throw Trouble{std::string(kUsage)};
    const std::optional<std::int32_t> nNodes = tree_condense::parseNodeCount(argv[2]);
    if (!nNodes) throw trouble(std::string("node count out of range: ") + argv[2]);
    return check(argv[1], *nNodes);
}

}  // namespace

// The one error printer: every failure reaches standard error here, once.
int main(int argc, char** argv) {
    std::string message;
    try {
        return run(argc, argv);
    } catch (const Trouble& caught) {
        message = caught.message;
    } catch (const tree_condense::WriteError& error) {
        message = trouble(std::string("write error: ") + error.what()).message;
    } catch (const std::bad_alloc&) {
        message = trouble("out of memory").message;
    }
    std::fputs(message.c_str(), stderr);
    return kExitTrouble;
}
