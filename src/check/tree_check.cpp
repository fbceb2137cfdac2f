// The tree check: a quick verdict for tables that are trees, and a plain
// search for the first offending slot of every other table.
//
// Why the three rules find exactly the tables that are not trees. The rules,
// for a slot u -> v: (a) v is the root; (b) an earlier slot entered v; (c) u
// cannot be reached from the root over the table's edges (all of them, later
// slots included). A tree rooted at r: every node but r is entered by exactly
// one slot, there is no cycle, and every node is reachable from r.
//
//  * A tree breaks no rule. An edge w -> r with w reachable from r would close
//    a cycle, so nothing enters r (a); every node is entered at most once (b);
//    every node, tails included, is reachable (c).
//  * A table that breaks no rule is a tree. By (c) every tail is reachable,
//    so every head is too, and r trivially: every node is reachable. A node
//    v != r is then the end of a path from r, whose last edge enters v, and by
//    (b) no other slot does: v is entered exactly once, and by (a) r never.
//    A cycle cannot contain r, which nothing enters; a path from r to one of
//    its nodes reaches the cycle first at some node c through an edge from
//    outside it, while the edge before c on the cycle enters c too, against
//    (b). (A self-loop v -> v is such a cycle.)
//
// So the first slot that breaks a rule exists exactly when the table is not
// a tree, and that is the slot reported.
#include "tree_condense/tree_check.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "check/check_file.h"
#include "index/hash.h"
#include "index/head_index.h"
#include "index/label_map.h"
#include "memory/memory.h"
#include "memory/memory_error.h"
#include "tree_condense/large_vector.h"
#include "tree_condense/pass_stats.h"
#include "tree_file/parallel_scan.h"
#include "tree_file/tree_open.h"
#include "tree_file/tree_scan.h"

namespace tree_condense {

namespace {

using detail::HeadIndex;
using detail::kAhead;
using detail::kSweepAhead;
using detail::LabelMap;
using detail::prefetch;

constexpr std::uint32_t kNone = UINT32_MAX;

// Bytes held at the peak for each slot: the table (16) and the line of each
// record (8) that the reading keeps, and then the larger of the two checks.
// The quick verdict holds the head index (16, whose block its walk takes
// over) and a label a slot (4). The search, while it labels the values,
// holds the map's cells (20, see mapRoom), the value of each label (8,
// reserved) and the tail and head labels (8); its later arrays take less,
// and as the map is made for every value a table can have (see mapRoom), no
// table needs more.
constexpr std::uint64_t kCheckBytesPerSlot = 60;

// The values a LabelMap for nSlots slots is made for. A table has at most
// 2 nSlots + 1 distinct values, the root included, so the map never grows;
// a tree has nSlots + 1, which fill its cells to half the load the map is
// made for. Near that load linear probing takes several probes a lookup, and
// the check does little but look values up.
std::size_t mapRoom(std::size_t nSlots) { return 2 * nSlots + 1; }

// Labels are read back as unsigned: a table of nearly 2^31 slots can have
// nearly 2^32 distinct values, whose labels LabelMap hands out modulo 2^32.
std::uint32_t labelOf(LabelMap& labels, std::int32_t value) {
    return static_cast<std::uint32_t>(labels.labelOf(value));
}

// ---------------------------------------------------------------------------
// The quick verdict.

// A node's first child and its next sibling: the children of a node are its
// first child and that child's chain of next siblings.
struct Family {
    std::uint32_t firstChild = kNone;
    std::uint32_t nextSibling = kNone;
};

// True when the table (nSlots >= 1) is a tree rooted at rootNodeIdx; false,
// as soon as it shows, otherwise. Only trees need this to be fast: anything
// else goes on to the search below, which finds the offending slot.
//
// Nodes are labelled by the slot entering them, as the tool's tree path
// numbers them: in a tree every node but the root is the head of exactly one
// slot, so the head index that the tool builds for its distinct heads gives
// each tail's label; a tail that no slot enters must be the root, labelled
// nSlots. Every node but the root then has exactly one parent, the tail of
// the slot entering it, and the table is a tree exactly when no head repeats,
// every tail is a head or the root, and a walk down from the root meets all
// nSlots + 1 labels: a node it does not meet is not reachable. A slot that
// enters the root needs no check of its own: every tail equal to the root
// then takes that slot's label, and the walk finds the root label without
// children. The walk needs no marks, as with one parent each no node is met
// twice.
bool isTree(const EdgeTable& arEdges, std::int32_t rootNodeIdx) {
    const std::size_t nSlots = arEdges.size();
    const auto rootLabel = static_cast<std::uint32_t>(nSlots);
    // The parent of each slot's head, then the queue of the walk: every label
    // is queued at most once, by the one node whose first child or next
    // sibling it is, and the root by no node.
    LargeVector<std::uint32_t> arLabels(nSlots + 1);
    // The families live in the index's block once the labels are known: the
    // block is at least 16 bytes a slot, and its pages are already mapped.
    detail::LargeBlock familyBlock;
    {
        HeadIndex heads(arEdges);
        if (!heads.unique()) return false;
        for (std::size_t slot = 0; slot < nSlots; ++slot) {
            if (slot + kSweepAhead < nSlots)
                heads.prefetchValue(arEdges[slot + kSweepAhead].fromIdx);
            const std::int32_t fromIdx = arEdges[slot].fromIdx;
            const std::int32_t parent = heads.slotEntering(fromIdx);
            if (parent != HeadIndex::kNoSlot) {
                arLabels[slot] = static_cast<std::uint32_t>(parent);
            } else if (fromIdx == rootNodeIdx) {
                arLabels[slot] = rootLabel;
            } else {
                return false;  // a tail that nothing enters
            }
        }
        familyBlock = heads.releaseBlock();
    }
    // Linked and walked a few sweeps apart, each fetching ahead the family it
    // is about to touch.
    static_assert(sizeof(Family) <= HeadIndex::kBytesPerSlot);
    assert(familyBlock.size() >= (nSlots + 1) * sizeof(Family));
    Family* const arFamily = static_cast<Family*>(familyBlock.data());
    std::uninitialized_fill_n(arFamily, nSlots + 1, Family{});
    for (std::size_t slot = 0; slot < nSlots; ++slot) {
        if (slot + kSweepAhead < nSlots) prefetch(&arFamily[arLabels[slot + kSweepAhead]]);
        Family& family = arFamily[arLabels[slot]];
        arFamily[slot].nextSibling = family.firstChild;
        family.firstChild = static_cast<std::uint32_t>(slot);
    }
    LargeVector<std::uint32_t>& arQueue = arLabels;
    std::size_t nQueued = 0;
    arQueue[nQueued++] = rootLabel;
    for (std::size_t next = 0; next < nQueued; ++next) {
        if (next + kSweepAhead < nQueued) prefetch(&arFamily[arQueue[next + kSweepAhead]]);
        const Family& family = arFamily[arQueue[next]];
        if (family.firstChild != kNone) arQueue[nQueued++] = family.firstChild;
        if (family.nextSibling != kNone) arQueue[nQueued++] = family.nextSibling;
    }
    return nQueued == nSlots + 1;
}

// ---------------------------------------------------------------------------
// The search, for any table.

constexpr std::uint8_t kUnseen = 0;
constexpr std::uint8_t kReached = 1;   // reachable from the root
constexpr std::uint8_t kFromTail = 2;  // reachable from the tail looked at, not from the root

// The slots leaving each label, by label: the heads of label l's slots are
// arHeads[arStart[l] .. arStart[l + 1]). The sweeps below fetch ahead the
// entries of labels they are about to touch, as the quick verdict does.
struct Children {
    LargeVector<std::uint32_t> arStart;
    LargeVector<std::uint32_t> arHeads;

    Children(const LargeVector<std::uint32_t>& arTail, const LargeVector<std::uint32_t>& arHead,
             std::size_t nLabels)
        : arStart(nLabels + 1, 0), arHeads(arTail.size()) {
        const std::size_t nSlots = arTail.size();
        for (std::size_t slot = 0; slot < nSlots; ++slot) {
            if (slot + kSweepAhead < nSlots) prefetch(&arStart[arTail[slot + kSweepAhead]]);
            ++arStart[arTail[slot]];
        }
        std::uint32_t sum = 0;
        for (std::size_t label = 0; label < nLabels; ++label) sum = arStart[label] += sum;
        arStart[nLabels] = sum;
        // Each slot steps its tail's start back from the end of its range, so
        // when all are placed every start is the beginning of its range.
        for (std::size_t slot = nSlots; slot-- > 0;) {
            if (slot >= kSweepAhead) prefetch(&arStart[arTail[slot - kSweepAhead]]);
            arHeads[--arStart[arTail[slot]]] = arHead[slot];
        }
    }

    template <class Visit>
    void forEach(std::uint32_t label, Visit visit) const {
        for (std::uint32_t k = arStart[label]; k < arStart[label + 1]; ++k) visit(arHeads[k]);
    }
};

// Marks kReached on every label the root reaches, arQueue being room for
// every label.
void markReached(const Children& children, std::uint32_t rootLabel,
                 LargeVector<std::uint8_t>& arMark, LargeVector<std::uint32_t>& arQueue) {
    std::size_t nQueued = 0;
    arMark[rootLabel] = kReached;
    arQueue[nQueued++] = rootLabel;
    for (std::size_t next = 0; next < nQueued; ++next) {
        if (next + kSweepAhead < nQueued) prefetch(&children.arStart[arQueue[next + kSweepAhead]]);
        children.forEach(arQueue[next], [&](std::uint32_t head) {
            if (arMark[head] != kUnseen) return;
            arMark[head] = kReached;
            arQueue[nQueued++] = head;
        });
    }
}

// Whether the edges lead from tailLabel, which the root does not reach, back
// to it. Nothing the root reaches leads there, so only unmarked labels are
// walked, and marked kFromTail.
bool onCycle(const Children& children, std::uint32_t tailLabel, LargeVector<std::uint8_t>& arMark,
             LargeVector<std::uint32_t>& arStack) {
    std::size_t nStacked = 0;
    bool found = false;
    const auto visit = [&](std::uint32_t head) {
        if (head == tailLabel) found = true;
        if (arMark[head] != kUnseen) return;
        arMark[head] = kFromTail;
        arStack[nStacked++] = head;
    };
    children.forEach(tailLabel, visit);
    while (!found && nStacked > 0) children.forEach(arStack[--nStacked], visit);
    return found;
}

// Fills in report's offending slot (fault kNone when there is none) and its
// count of distinct values.
void findOffence(const EdgeTable& arEdges, std::int32_t rootNodeIdx, TreeReport& report) {
    const std::size_t nSlots = arEdges.size();
    LargeVector<std::uint32_t> arTail(nSlots);
    LargeVector<std::uint32_t> arHead(nSlots);
    std::uint32_t rootLabel = 0;
    std::size_t nLabels = 0;
    {
        LabelMap labels(mapRoom(nSlots));
        for (std::size_t slot = 0; slot < nSlots; ++slot) {
            if (slot + kAhead < nSlots) {
                labels.prefetchValue(arEdges[slot + kAhead].fromIdx);
                labels.prefetchValue(arEdges[slot + kAhead].toIdx);
            }
            arTail[slot] = labelOf(labels, arEdges[slot].fromIdx);
            arHead[slot] = labelOf(labels, arEdges[slot].toIdx);
        }
        report.nDistinctValues = labels.arValues.size();
        rootLabel = labelOf(labels, rootNodeIdx);
        nLabels = labels.arValues.size();
    }

    // Rules (a) and (b): the slots before nClean break neither.
    std::size_t nClean = nSlots;
    {
        LargeVector<std::uint32_t> arFirstEntry(nLabels, kNone);
        for (std::size_t slot = 0; slot < nSlots; ++slot) {
            if (slot + kSweepAhead < nSlots) prefetch(&arFirstEntry[arHead[slot + kSweepAhead]]);
            std::uint32_t& firstEntry = arFirstEntry[arHead[slot]];
            if (arEdges[slot].toIdx == rootNodeIdx) {
                report.fault = TreeFault::kEntersRoot;
            } else if (firstEntry != kNone) {
                report.fault = TreeFault::kEnteredTwice;
                report.firstEntrySlot = firstEntry;
            } else {
                firstEntry = static_cast<std::uint32_t>(slot);
                continue;
            }
            nClean = slot;
            break;
        }
    }

    // Rule (c), over the slots before nClean: the first tail the root does not
    // reach, if any, comes before the slot found above.
    const Children children(arTail, arHead, nLabels);
    LargeVector<std::uint8_t> arMark(nLabels, kUnseen);
    LargeVector<std::uint32_t> arQueue(nLabels);
    markReached(children, rootLabel, arMark, arQueue);
    for (std::size_t slot = 0; slot < nClean; ++slot) {
        if (slot + kSweepAhead < nClean) prefetch(&arMark[arTail[slot + kSweepAhead]]);
        if (arMark[arTail[slot]] == kReached) continue;
        report.fault = TreeFault::kTailUnreached;
        report.tailOnCycle = onCycle(children, arTail[slot], arMark, arQueue);
        nClean = slot;
        break;
    }
    report.slot = nClean;
}

// Where a slot is, as the report names it; onLine tells whether by its line.
std::string slotPlace(const TreeReport& report, std::size_t slot, long line, bool& onLine) {
    onLine = slot < report.nRecords && line > 0;
    if (onLine) return "line " + std::to_string(line);
    return "slot " + std::to_string(slot + 1) +
           (slot < report.nRecords ? "" : " (an unfilled zero edge)");
}

}  // namespace

TreeReport checkTree(const TreeFile& tree, const long* arLines, CheckStats* stats) {
    const EdgeTable& arEdges = tree.arEdges;
    TreeReport report;
    report.nSlots = arEdges.size();
    report.nRecords = std::min(tree.nRecords, report.nSlots);
    report.rootNodeIdx = tree.rootNodeIdx;
    report.smallestNodes = static_cast<std::uint64_t>(report.nRecords) + 1;
    if (report.nSlots == 0) return report;
    if (isTree(arEdges, tree.rootNodeIdx)) {
        // Every node of a tree with an edge is a tail or a head: the root
        // leaves by some slot, and every other node is entered by one.
        report.nDistinctValues = report.nSlots + 1;
        if (stats != nullptr) stats->fastVerdict = true;
        return report;
    }
    findOffence(arEdges, tree.rootNodeIdx, report);
    if (report.isTree()) return report;
    const auto lineOf = [&](std::size_t slot) {
        return arLines != nullptr && slot < report.nRecords ? arLines[slot] : 0L;
    };
    const Edge& edge = arEdges[report.slot];
    report.fromIdx = edge.fromIdx;
    report.toIdx = edge.toIdx;
    report.line = lineOf(report.slot);
    if (report.fault == TreeFault::kEnteredTwice) {
        report.firstEntryLine = lineOf(report.firstEntrySlot);
    }
    return report;
}

std::string formatReport(const TreeReport& report) {
    std::string text = "records: " + std::to_string(report.nRecords) + "\n" +
                       "distinct node values: " + std::to_string(report.nDistinctValues) + "\n" +
                       "root: " + std::to_string(report.rootNodeIdx) + "\n" +
                       "smallest NODES: " + std::to_string(report.smallestNodes) + "\n";
    if (report.isTree()) return text + "tree: yes\n";

    bool onLine = false;
    text += "tree: no: " + slotPlace(report, report.slot, report.line, onLine) + ": the edge " +
            std::to_string(report.fromIdx) + " -> " + std::to_string(report.toIdx) + " ";
    switch (report.fault) {
        case TreeFault::kEntersRoot:
            text += "enters the root " + std::to_string(report.toIdx);
            break;
        case TreeFault::kEnteredTwice: {
            const std::string first =
                slotPlace(report, report.firstEntrySlot, report.firstEntryLine, onLine);
            text += "enters node " + std::to_string(report.toIdx) +
                    " a second time (first entered " + (onLine ? "on " : "in ") + first + ")";
            break;
        }
        case TreeFault::kTailUnreached:
            text += "leaves node " + std::to_string(report.fromIdx) + ", which " +
                    (report.tailOnCycle ? "lies on a cycle the root does not reach"
                                        : "the root does not reach");
            break;
        case TreeFault::kNone:
            break;
    }
    return text + "\n";
}

namespace {

// Bytes that reading a file for nNodes with the line of each record, and
// checking its table, hold at their peak whatever the table, with a margin
// for the program.
std::uint64_t checkEstimate(std::int32_t nNodes) {
    const std::uint64_t need = static_cast<std::uint64_t>(slotCount(nNodes)) * kCheckBytesPerSlot;
    return need + need / 8 + (std::uint64_t{16} << 20);
}

}  // namespace

namespace detail {

TreeReport checkFileOn(const std::string& path, std::int32_t nNodes, const ScanThreads* threads) {
    return readingPath(path, [&] {
        return detail::reportingMemory(nNodes, [&] {
            requireEstimate(checkEstimate(nNodes));
            const ScanThreads scanThreads =
                threads != nullptr ? *threads : tableThreads(nNodes, checkEstimate(nNodes));
            // Lines are only wanted for a table that is not a tree, and
            // keeping them slows the reading down: a regular file is read
            // again for them when it turns out to need them; anything else,
            // which cannot be read twice, is read with them from the start.
            LargeVector<long> arLines;
            TreeFileHandle file = openTreeFile(path);
            const bool rereadable = describeOpenFile(fileno(file.get())).type == FileType::kRegular;
            TreeFile tree = readTable(TreeSource::ofDescriptor(fileno(file.get())), nNodes,
                                      rereadable ? nullptr : &arLines, scanThreads);
            TreeReport report = checkTree(tree, rereadable ? nullptr : arLines.data());
            if (report.isTree() || !rereadable) return report;
            file.reset();
            tree = TreeFile{};
            file = openTreeFile(path);
            tree = readTable(TreeSource::ofDescriptor(fileno(file.get())), nNodes, &arLines,
                             scanThreads);
            return checkTree(tree, arLines.data());
        });
    });
}

}  // namespace detail

TreeReport checkTreeFile(const std::string& path, std::int32_t nNodes) {
    return detail::checkFileOn(path, nNodes, nullptr);
}

}  // namespace tree_condense
