// Checks whether an edge table is a tree rooted at its root, and reports on
// it: what tree-check prints, for programs that read tables themselves.
//
//   tree_condense::TreeReport report = tree_condense::checkTreeFile("a.tree", nNodes);
//   std::fputs(tree_condense::formatReport(report).c_str(), stdout);
//   return report.isTree() ? 0 : 1;
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tree_condense/export.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {

struct CheckStats;

// The rule the first offending slot breaks; slots are looked at in slot
// order, and a slot that breaks several is reported for the first listed.
enum class TreeFault {
    kNone,           // no slot breaks a rule: the table is a tree
    kEntersRoot,     // the slot's edge enters the root
    kEnteredTwice,   // its head was entered by an earlier slot
    kTailUnreached,  // its tail cannot be reached from the root over the table's edges
};

// What checkTree finds. Slots are numbered from 0 here; formatReport numbers
// them from 1, as records are counted in the file.
struct TreeReport {
    std::size_t nRecords = 0;  // records read: they fill the first slots, zero edges the rest
    std::size_t nSlots = 0;
    // Distinct values among the tail and head nodes of all slots, zero slots
    // included (they name node 0); the root counts only where a slot names it.
    std::size_t nDistinctValues = 0;
    std::int32_t rootNodeIdx = 0;
    std::uint64_t smallestNodes = 1;  // nRecords + 1: the smallest NODES the reader accepts

    // The first offending slot; the fields below are meaningful only when
    // fault is not kNone.
    TreeFault fault = TreeFault::kNone;
    std::size_t slot = 0;
    long line = 0;  // line of the slot's record; 0 for a zero slot or when lines are not known
    std::int32_t fromIdx = 0;
    std::int32_t toIdx = 0;
    // kEnteredTwice: the first slot that entered the head, and its line.
    std::size_t firstEntrySlot = 0;
    long firstEntryLine = 0;
    // kTailUnreached: the tail lies on a cycle of the table (a self-loop
    // included), which the root then cannot reach either.
    bool tailOnCycle = false;

    bool isTree() const { return fault == TreeFault::kNone; }
};

// Checks tree.arEdges against tree.rootNodeIdx. The table is a tree rooted at
// its root when every node other than the root is entered by exactly one
// slot, the slots form no cycle, and every node is reachable from the root;
// a table with no slots is the tree of the root alone. Otherwise the report
// names the first slot, in slot order, that enters the root, enters a node
// an earlier slot entered, or leaves a node the root cannot reach.
//
// Slots from tree.nRecords on are the zero slots that no record filled.
// arLines, when given, holds the line of each filled slot's record (as
// readTreeFile gives them), indexed by slot; it is read for slots below
// tree.nRecords only. Time linear in the slots. Throws std::bad_alloc when
// memory runs out or a large block does not fit in what the process can
// still obtain (MemoryShortage). stats (pass_stats.h), when given, records
// how the verdict was found.
TREE_CONDENSE_API TreeReport checkTree(const TreeFile& tree, const long* arLines = nullptr,
                                       CheckStats* stats = nullptr);

// What tree-check FILE NODES reports: the file at path read for nNodes and
// its table checked, with the line of the first offending record. The memory
// the reading and the check need at their peak is checked first, before the
// file is opened. A regular file is read without lines, and again with them
// only when its table is not a tree; anything else is read with them from the
// start, since it cannot be read twice. Both readings take as many threads
// as a run does by default (RunLimits::threads 0), with the same report,
// lines and errors on any number. Throws the Errors of readTreeFile, with a
// shortage of memory for the check as well an Error of kind kMemoryShort
// naming path.
TREE_CONDENSE_API TreeReport checkTreeFile(const std::string& path, std::int32_t nNodes);

// The report as tree-check prints it, one "key: value" line each:
//
//   records: 4
//   distinct node values: 5
//   root: 0
//   smallest NODES: 5
//   tree: yes
//
// For a table that is not a tree the last line is "tree: no: WHERE: the edge
// A -> B REASON", WHERE being "line L" for a record whose line is known,
// "slot K (an unfilled zero edge)" for a zero slot and "slot K" otherwise,
// K counted from 1, and REASON one of
//
//   enters the root R
//   enters node B a second time (first entered on line L)    [or "in slot K"]
//   leaves node A, which the root does not reach
//   leaves node A, which lies on a cycle the root does not reach
TREE_CONDENSE_API std::string formatReport(const TreeReport& report);

}  // namespace tree_condense
