// The tool's whole run from a program: two tree files, streams or texts and
// a node count in; the condensed first tree, or the failure exactly as
// tree-condense reports it, out.
//
//   tree_condense::RunResult result =
//       tree_condense::condenseFiles("first.tree", "second.tree", 5);
//   if (!result.ok()) { std::fputs(result.message.c_str(), stderr); return result.status; }
//   tree_condense::writeTree(stdout, result.tree.cost, result.tree.rootNodeIdx,
//                            result.tree.arEdges);
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tree_condense/condense.h"
#include "tree_condense/error.h"
#include "tree_condense/export.h"
#include "tree_condense/run_limits.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {

// The status of a failed run, as tree-condense exits with it.
inline constexpr int kRunFailed = 1;

// What a run gives. On success status is 0, error empty, message empty and
// tree the condensed first tree: its header as read, its table condensed
// (removed slots have dontExists set; writeTree skips them). On failure error
// says what failed (its kind, the file and line it concerns, the figures
// behind it), tree is empty, status is kRunFailed and message is what
// tree-condense prints on standard error, byte for byte:
// formatMessage(*error, "tree-condense").
struct RunResult {
    int status = 0;
    std::string message;
    TreeFile tree;
    std::optional<Error> error;

    bool ok() const { return status == 0; }
};

// The run of tree-condense FIRST SECOND NODES, up to the writing: the memory
// check, firstPath read completely and closed before secondPath is opened,
// marking and condensing. stats, when given, records the paths the passes
// took.
TREE_CONDENSE_API RunResult condenseFiles(const std::string& firstPath,
                                          const std::string& secondPath, std::int32_t nNodes,
                                          PassStats* stats = nullptr);

// The same over two open streams, read from where they stand up to the second
// number of each terminator record, each read taking what the stream has
// ready (or one byte when it knows of none), so a stream over a pipe is not
// waited on past the terminator; firstName and secondName stand for the
// paths in messages. A stream that fails to read is an error of kind
// kReadFailed.
TREE_CONDENSE_API RunResult condenseStreams(std::istream& first, std::istream& second,
                                            std::int32_t nNodes,
                                            const std::string& firstName = "first",
                                            const std::string& secondName = "second",
                                            PassStats* stats = nullptr);

// The same over two texts in memory.
TREE_CONDENSE_API RunResult condenseTexts(std::string_view first, std::string_view second,
                                          std::int32_t nNodes,
                                          const std::string& firstName = "first",
                                          const std::string& secondName = "second",
                                          PassStats* stats = nullptr);

// condenseFiles, condenseStreams and condenseTexts on limits.threads threads
// (0: the CPUs the process may use, as the three above take), with the same
// results; memoryBytes and scratchDirectory play no part, since a run that
// returns its tree holds it in memory.
TREE_CONDENSE_API RunResult condenseFiles(const std::string& firstPath,
                                          const std::string& secondPath, std::int32_t nNodes,
                                          const RunLimits& limits, PassStats* stats = nullptr);
TREE_CONDENSE_API RunResult condenseStreams(std::istream& first, std::istream& second,
                                            std::int32_t nNodes, const RunLimits& limits,
                                            const std::string& firstName = "first",
                                            const std::string& secondName = "second",
                                            PassStats* stats = nullptr);
TREE_CONDENSE_API RunResult condenseTexts(std::string_view first, std::string_view second,
                                          std::int32_t nNodes, const RunLimits& limits,
                                          const std::string& firstName = "first",
                                          const std::string& secondName = "second",
                                          PassStats* stats = nullptr);

// The run of tree-condense FIRST SECOND NODES, the writing included: the
// result goes to out, as writeTree writes it, and the result's tree is
// empty. Before an external run writes a scratch file, the free space of its
// directory is checked (an Error of kind kDiskShort); a scratch file that
// cannot be written or read is an Error of kind kScratchFailed. Scratch files
// have no name and vanish when the run ends, however it ends.
TREE_CONDENSE_API RunResult condenseFilesTo(std::FILE* out, const std::string& firstPath,
                                            const std::string& secondPath, std::int32_t nNodes,
                                            const RunLimits& limits = {},
                                            PassStats* stats = nullptr);

// The same over two streams, as condenseStreams reads them.
TREE_CONDENSE_API RunResult condenseStreamsTo(std::FILE* out, std::istream& first,
                                              std::istream& second, std::int32_t nNodes,
                                              const RunLimits& limits = {},
                                              const std::string& firstName = "first",
                                              const std::string& secondName = "second",
                                              PassStats* stats = nullptr);

// The same over two texts in memory.
TREE_CONDENSE_API RunResult condenseTextsTo(std::FILE* out, std::string_view first,
                                            std::string_view second, std::int32_t nNodes,
                                            const RunLimits& limits = {},
                                            const std::string& firstName = "first",
                                            const std::string& secondName = "second",
                                            PassStats* stats = nullptr);

// NODES as tree-condense reads it, the way atoi reads: leading white space,
// an optional sign, then the digits up to the first other character; no
// digits give 0, and a negative count gives 0. Empty when the digits lie
// outside the 32-bit signed range, which tree-condense refuses.
TREE_CONDENSE_API std::optional<std::int32_t> parseNodeCount(const char* text);

}  // namespace tree_condense
