// The tree check: the report on tables of every shape, the first offending
// slot against a literal reading of the rules on random tables, and the line
// of each record as the reader keeps it for the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_check.h"
#include "tree_condense/tree_file.h"
#include "tree_file/parallel_scan.h"

namespace tree_condense {
namespace {

// A table read from text as tree-check reads it, with the line of each record.
struct ReadTable {
    TreeFile tree;
    LargeVector<long> arLines;
};

ReadTable readWithLines(const detail::TreeSource& source, std::int32_t nNodes) {
    ReadTable read;
    read.tree = detail::readTable(source, nNodes, &read.arLines);
    return read;
}

ReadTable readWithLines(std::string_view text, std::int32_t nNodes) {
    return readWithLines(detail::TreeSource::ofText(text), nNodes);
}

std::string report(std::size_t nRecords, std::size_t nDistinct, std::int32_t rootNodeIdx,
                   std::uint64_t smallestNodes, const std::string& verdict) {
    return "records: " + std::to_string(nRecords) +
           "\ndistinct node values: " + std::to_string(nDistinct) +
           "\nroot: " + std::to_string(rootNodeIdx) +
           "\nsmallest NODES: " + std::to_string(smallestNodes) + "\ntree: " + verdict + "\n";
}

// ---------------------------------------------------------------------------
// Reports on tables of every shape.

struct ReportCase {
    const char* name;
    std::string text;
    std::int32_t nNodes;
    std::string report;
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

const ReportCase kReportCases[] = {
    // Trees.
    {"ChainThroughNodeZeroAndNegatives", "10\n-3\n-3 0 1\n0 -7 1\n-7 12 1\n0 0 0\n", 4,
     report(3, 4, -3, 4, "yes")},
    {"Star", "4\n5\n5 1 1\n5 2 1\n5 3 1\n5 4 1\n0 0 0\n", 5, report(4, 5, 5, 5, "yes")},
    {"RootLeavesByTheLastSlot", "3\n4\n1 2 1\n2 3 1\n4 1 1\n0 0 0\n", 4, report(3, 4, 4, 4, "yes")},
    {"BranchingWithTheExtremeValues",
     "0\n2147483647\n2147483647 -2147483648 1\n-2147483648 0 1\n-2147483648 7 1\n"
     "2147483647 9 1\n0 0 0\n",
     5, report(4, 5, 2147483647, 5, "yes")},
    {"ZeroIsAnOrdinaryNode", "0\n7\n7 0 1\n0 -1 1\n0 0\n", 3, report(2, 3, 7, 3, "yes")},

    // One rule broken.
    {"RepeatedHead", "10\n1\n1 2 1\n2 3 1\n\n1 4 1\n3 4 1\n0 0 0\n", 5,
     report(4, 4, 1, 5,
            "no: line 7: the edge 3 -> 4 enters node 4 a second time (first entered on line 6)")},
    {"EdgeIntoTheRoot", "6\n1\n1 2 1\n2 3 1\n3 1 1\n0 0 0\n", 4,
     report(3, 3, 1, 4, "no: line 5: the edge 3 -> 1 enters the root 1")},
    {"CycleTheRootDoesNotReach", "3\n1\n1 2 1\n5 6 1\n6 5 1\n0 0 0\n", 4,
     report(3, 4, 1, 4,
            "no: line 4: the edge 5 -> 6 leaves node 5, which lies on a cycle the root does not "
            "reach")},
    {"CycleHangingOffTheTree", "4\n1\n1 2 1\n2 3 1\n3 4 1\n4 2 1\n0 0 0\n", 5,
     report(4, 4, 1, 5,
            "no: line 6: the edge 4 -> 2 enters node 2 a second time (first entered on line 3)")},
    {"UnreachableChain", "3\n1\n1 2 1\n7 8 1\n8 9 1\n0 0 0\n", 4,
     report(3, 5, 1, 4,
            "no: line 4: the edge 7 -> 8 leaves node 7, which the root does not reach")},
    {"RootInNoRecord", "2\n9\n1 2 1\n2 3 1\n0 0 0\n", 3,
     report(2, 3, 9, 3,
            "no: line 3: the edge 1 -> 2 leaves node 1, which the root does not reach")},
    {"SelfLoopTheRootDoesNotReach", "2\n1\n1 2 1\n3 3 1\n0 0 0\n", 3,
     report(2, 3, 1, 3,
            "no: line 4: the edge 3 -> 3 leaves node 3, which lies on a cycle the root does not "
            "reach")},
    {"SelfLoopOnATreeNode", "2\n1\n1 2 1\n2 2 1\n0 0 0\n", 3,
     report(2, 2, 1, 3,
            "no: line 4: the edge 2 -> 2 enters node 2 a second time (first entered on line 3)")},
    {"SelfLoopAtTheRoot", "1\n1\n1 1 1\n0 0 0\n", 2,
     report(1, 1, 1, 2, "no: line 3: the edge 1 -> 1 enters the root 1")},

    // Which rule and which slot: the first slot breaking any, named for the
    // first rule it breaks; reachability over every slot, later ones too.
    {"UnreachableEdgeIntoTheRootNamesTheRoot", "2\n1\n1 2 1\n5 1 1\n0 0 0\n", 3,
     report(2, 3, 1, 3, "no: line 4: the edge 5 -> 1 enters the root 1")},
    {"UnreachableTailBeforeARepeatedHead", "3\n1\n1 2 1\n5 6 1\n1 2 1\n0 0 0\n", 4,
     report(3, 4, 1, 4,
            "no: line 4: the edge 5 -> 6 leaves node 5, which the root does not reach")},
    {"TailReachedOnlyThroughALaterSecondEntry", "3\n1\n4 5 1\n9 4 1\n1 4 1\n0 0 0\n", 4,
     report(3, 4, 1, 4,
            "no: line 4: the edge 9 -> 4 leaves node 9, which the root does not reach")},

    // Zero slots: NODES - 1 slots, the records first.
    {"ZeroSlotEntersRootZero", "14\n0\n0 1 2\n1 2 3\n0 0 0\n", 5,
     report(2, 3, 0, 3, "no: slot 3 (an unfilled zero edge): the edge 0 -> 0 enters the root 0")},
    {"ZeroSlotEntersALeafZero", "2\n1\n1 0 1\n1 2 1\n0 0 0\n", 4,
     report(2, 3, 1, 3,
            "no: slot 3 (an unfilled zero edge): the edge 0 -> 0 enters node 0 a second time "
            "(first entered on line 3)")},
    {"ZeroSlotOnItsOwnCycle", "1\n1\n1 2 1\n0 0 0\n", 4,
     report(1, 3, 1, 2,
            "no: slot 2 (an unfilled zero edge): the edge 0 -> 0 leaves node 0, which lies on a "
            "cycle the root does not reach")},
    {"NoRecordsOneZeroSlot", "5\n7\n0 0 0\n", 2,
     report(0, 1, 7, 1,
            "no: slot 1 (an unfilled zero edge): the edge 0 -> 0 leaves node 0, which lies on a "
            "cycle the root does not reach")},

    // No slots: the root alone.
    {"NodeCountOne", "5\n7\n0 0 0\n", 1, report(0, 0, 7, 1, "yes")},
    {"NodeCountZero", "5\n7\n0 0", 0, report(0, 0, 7, 1, "yes")},
    {"NodeCountNegative", "5\n-7\n0 0 0\n", -4, report(0, 0, -7, 1, "yes")},

    // Lines: a record's line is that of its first number, wherever the rest
    // of it lies.
    {"RecordsOverSeveralLines", "10\n1\n1\n\n2\n5\n2 3\n1\n\n3\n2 1\n0 0 0\n", 4,
     report(3, 3, 1, 4,
            "no: line 10: the edge 3 -> 2 enters node 2 a second time (first entered on line 3)")},
    {"CrlfAndCommas", "2\r\n1\r\n1,2,1\r\n1,2,1\r\n0 0 0\r\n", 3,
     report(2, 2, 1, 3,
            "no: line 4: the edge 1 -> 2 enters node 2 a second time (first entered on line 3)")},
    {"RecordsSharingALine", "3\n1\n1 2 1 2 3 1   3 2 1\n0 0 0\n", 4,
     report(3, 3, 1, 4,
            "no: line 3: the edge 3 -> 2 enters node 2 a second time (first entered on line 3)")},
};

class ReportCases : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportCases, ReportAsPrinted) {
    const ReportCase& c = GetParam();
    ReadTable read = readWithLines(c.text, c.nNodes);
    CheckStats stats;
    const TreeReport result = checkTree(read.tree, read.arLines.data(), &stats);
    EXPECT_EQ(formatReport(result), c.report);
    // A tree's verdict comes from the quick walk, every other from the search.
    EXPECT_EQ(stats.fastVerdict, result.isTree() && result.nSlots > 0);
}

// Bytes after the terminator are never read, but with them every record has
// room after it, and the reader takes whole records at a time.
TEST_P(ReportCases, SameWithRoomAfterTheRecords) {
    const ReportCase& c = GetParam();
    ReadTable read = readWithLines(c.text + std::string(300, 'x'), c.nNodes);
    EXPECT_EQ(formatReport(checkTree(read.tree, read.arLines.data())), c.report);
}

INSTANTIATE_TEST_SUITE_P(Table, ReportCases, testing::ValuesIn(kReportCases),
                         [](const testing::TestParamInfo<ReportCase>& rowInfo) {
                             return std::string(rowInfo.param.name);
                         });

// Without lines, slots are named by number, counted from 1.
TEST(ReportWithoutLines, NamesSlots) {
    ReadTable read = readWithLines("10\n1\n1 2 1\n2 3 1\n1 4 1\n3 4 1\n0 0 0\n", 5);
    EXPECT_EQ(formatReport(checkTree(read.tree)),
              report(4, 4, 1, 5,
                     "no: slot 4: the edge 3 -> 4 enters node 4 a second time (first entered in "
                     "slot 3)"));
}

// ---------------------------------------------------------------------------
// The first offending slot against the rules read literally.

struct E {
    std::int32_t fromIdx;
    std::int32_t toIdx;
};

// The nodes reachable from start over one or more edges.
std::set<std::int32_t> reachableFrom(const std::vector<E>& arSlots, std::int32_t start) {
    std::map<std::int32_t, std::vector<std::int32_t>> heads;
    for (const E& e : arSlots) heads[e.fromIdx].push_back(e.toIdx);
    std::set<std::int32_t> reached;
    std::vector<std::int32_t> stack{start};
    while (!stack.empty()) {
        const std::int32_t node = stack.back();
        stack.pop_back();
        for (const std::int32_t head : heads[node]) {
            if (reached.insert(head).second) stack.push_back(head);
        }
    }
    return reached;
}

// The rules, slot by slot, in the order the report names them.
TreeReport literalCheck(const std::vector<E>& arSlots, std::int32_t rootNodeIdx) {
    TreeReport want;
    std::set<std::int32_t> values;
    for (const E& e : arSlots) values.insert({e.fromIdx, e.toIdx});
    want.nDistinctValues = values.size();
    std::set<std::int32_t> reached = reachableFrom(arSlots, rootNodeIdx);
    reached.insert(rootNodeIdx);
    for (std::size_t slot = 0; slot < arSlots.size(); ++slot) {
        const E& e = arSlots[slot];
        want.slot = slot;
        if (e.toIdx == rootNodeIdx) {
            want.fault = TreeFault::kEntersRoot;
            return want;
        }
        for (std::size_t earlier = 0; earlier < slot; ++earlier) {
            if (arSlots[earlier].toIdx == e.toIdx) {
                want.fault = TreeFault::kEnteredTwice;
                want.firstEntrySlot = earlier;
                return want;
            }
        }
        if (reached.count(e.fromIdx) == 0) {
            want.fault = TreeFault::kTailUnreached;
            want.tailOnCycle = reachableFrom(arSlots, e.fromIdx).count(e.fromIdx) != 0;
            return want;
        }
    }
    return want;
}

// A tree as defined: every node but the root entered exactly once, no cycle,
// every node reachable from the root.
bool isTreeByDefinition(const std::vector<E>& arSlots, std::int32_t rootNodeIdx) {
    std::map<std::int32_t, int> nEntered;
    nEntered[rootNodeIdx];
    for (const E& e : arSlots) {
        nEntered[e.fromIdx];
        ++nEntered[e.toIdx];
    }
    const std::set<std::int32_t> reached = reachableFrom(arSlots, rootNodeIdx);
    for (const auto& [node, n] : nEntered) {
        if (node != rootNodeIdx && n != 1) return false;
        if (node != rootNodeIdx && reached.count(node) == 0) return false;
        if (reachableFrom(arSlots, node).count(node) != 0) return false;  // on a cycle
    }
    return true;
}

// Random tables near trees: a tree on random values in random slot order,
// then a few changes (a head or a tail moved, an edge reversed, a self-loop,
// another root), and zero slots after the records.
struct RandomTable {
    TreeFile tree;
    std::vector<E> arSlots;
};

RandomTable randomTable(std::mt19937& rng, std::size_t maxNodes, std::int32_t valueRange) {
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto value = [&] {
        return static_cast<std::int32_t>(below(static_cast<std::size_t>(2 * valueRange + 1))) -
               valueRange;
    };
    const std::size_t nNodes = 1 + below(maxNodes);
    std::vector<std::int32_t> arNames;
    std::set<std::int32_t> used;
    while (arNames.size() < nNodes) {
        const std::int32_t name = value();
        if (used.insert(name).second || below(8) == 0) arNames.push_back(name);
    }
    std::vector<E> arSlots;
    for (std::size_t node = 1; node < nNodes; ++node) {
        arSlots.push_back({arNames[below(node)], arNames[node]});
    }
    std::shuffle(arSlots.begin(), arSlots.end(), rng);
    std::int32_t rootNodeIdx = arNames[0];
    for (std::size_t nChanges = below(4); nChanges-- > 0 && !arSlots.empty();) {
        E& e = arSlots[below(arSlots.size())];
        switch (below(5)) {
            case 0:
                e.toIdx = below(2) ? value() : arNames[below(nNodes)];
                break;
            case 1:
                e.fromIdx = below(2) ? value() : arNames[below(nNodes)];
                break;
            case 2:
                std::swap(e.fromIdx, e.toIdx);
                break;
            case 3:
                e.toIdx = e.fromIdx;
                break;
            default:
                rootNodeIdx = below(2) ? value() : arNames[below(nNodes)];
        }
    }
    RandomTable table;
    table.tree.rootNodeIdx = rootNodeIdx;
    table.tree.nRecords = arSlots.size();
    for (std::size_t nZeros = below(4) == 0 ? below(3) : 0; nZeros-- > 0;) {
        arSlots.push_back({0, 0});
    }
    table.arSlots = arSlots;
    for (const E& e : arSlots) table.tree.arEdges.push_back(Edge{e.fromIdx, e.toIdx, 1});
    return table;
}

void expectAsTheRules(const RandomTable& table) {
    const std::vector<E>& arSlots = table.arSlots;
    std::string shown = "root " + std::to_string(table.tree.rootNodeIdx) + ", " +
                        std::to_string(table.tree.nRecords) + " records:";
    for (const E& e : arSlots) {
        // Appended piece by piece: GCC 12 warns of a false overlap in
        // " " + std::to_string(...).
        shown += ' ';
        shown += std::to_string(e.fromIdx);
        shown += '>';
        shown += std::to_string(e.toIdx);
    }
    SCOPED_TRACE(shown);

    // The line of slot k is 100 + k, so that a mixed-up slot shows.
    LargeVector<long> arLines;
    for (std::size_t slot = 0; slot < arSlots.size(); ++slot) {
        arLines.push_back(100 + static_cast<long>(slot));
    }
    CheckStats stats;
    const TreeReport got = checkTree(table.tree, arLines.data(), &stats);
    const TreeReport want = literalCheck(arSlots, table.tree.rootNodeIdx);
    // The rules find exactly the tables that are not trees (the definition
    // takes quadratic time, so only on small tables).
    if (arSlots.size() <= 50) {
        ASSERT_EQ(want.isTree(), isTreeByDefinition(arSlots, table.tree.rootNodeIdx));
    }

    EXPECT_EQ(got.nRecords, table.tree.nRecords);
    EXPECT_EQ(got.smallestNodes, table.tree.nRecords + 1);
    EXPECT_EQ(got.nDistinctValues, want.nDistinctValues);
    ASSERT_EQ(got.fault, want.fault);
    EXPECT_EQ(stats.fastVerdict, got.isTree() && !arSlots.empty());
    if (got.isTree()) return;
    const auto lineOf = [&](std::size_t slot) {
        return slot < table.tree.nRecords ? 100 + static_cast<long>(slot) : 0L;
    };
    ASSERT_EQ(got.slot, want.slot);
    EXPECT_EQ(got.fromIdx, arSlots[want.slot].fromIdx);
    EXPECT_EQ(got.toIdx, arSlots[want.slot].toIdx);
    EXPECT_EQ(got.line, lineOf(want.slot));
    if (want.fault == TreeFault::kEnteredTwice) {
        EXPECT_EQ(got.firstEntrySlot, want.firstEntrySlot);
        EXPECT_EQ(got.firstEntryLine, lineOf(want.firstEntrySlot));
    }
    if (want.fault == TreeFault::kTailUnreached) {
        EXPECT_EQ(got.tailOnCycle, want.tailOnCycle);
    }
}

// Small tables over few values, so that heads repeat and cycles close often.
TEST(CheckAgainstTheRules, SmallRandomTables) {
    std::mt19937 rng(20261224);
    std::size_t nTrees = 0;
    for (int k = 0; k < 20000; ++k) {
        const RandomTable table = randomTable(rng, 9, k % 2 ? 4 : 1000);
        expectAsTheRules(table);
        nTrees += checkTree(table.tree).isTree() ? 1 : 0;
        if (testing::Test::HasFailure()) return;
    }
    // Both verdicts are common enough to have been tested.
    EXPECT_GT(nTrees, 2000u);
    EXPECT_LT(nTrees, 18000u);
}

// Tables long enough that the look-ahead of every sweep runs past its end.
TEST(CheckAgainstTheRules, LongRandomTables) {
    std::mt19937 rng(77);
    for (int k = 0; k < 60; ++k) {
        expectAsTheRules(randomTable(rng, 3000, k % 3 ? 100000 : 3000));
        if (testing::Test::HasFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// The line of each record, as the reader keeps it.

struct LinesCase {
    const char* name;
    std::string records;  // after the header "9\n1\n", before the terminator
    std::vector<long> arLines;
};

void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

const LinesCase kLinesCases[] = {
    {"OneRecordALine", "1 2 3\n4 5 6\n7 8 9\n", {3, 4, 5}},
    {"NumbersOnLinesOfTheirOwn", "1\n2\n3\n4\n5\n6\n", {3, 6}},
    {"BlankLinesBefore", "\n\n1 2 3\n\n\n\n4 5 6\n", {5, 9}},
    {"SeveralOnALine", "1 2 3 4 5 6\n7 8 9\n", {3, 3, 4}},
    {"Crlf", "1 2 3\r\n4 5 6\r\n", {3, 4}},
    {"CarriageReturnVerticalTabFormFeedBreakNoLine", "1 2 3\r4 5 6\v7 8 9\f1 1 1\n", {3, 3, 3, 3}},
    {"LineBreakAsTheSkippedCharacter", "1\n2\n3 4\n5\n6\n", {3, 5}},
    {"LongWhiteSpace", "1          2 3\n          \n\n4 5          6\n", {3, 6}},
    {"LeadingZerosAndSigns", "+0001 -2 +3\n-0004 5 -6\n", {3, 4}},
    {"ManyDigits", "000000000000000000001 2 3\n4 5 6\n", {3, 4}},
};

class LinesCases : public testing::TestWithParam<LinesCase> {};

void expectLines(const LinesCase& c, const std::string& text) {
    const auto nNodes = static_cast<std::int32_t>(c.arLines.size() + 3);
    ReadTable read = readWithLines(text, nNodes);
    ASSERT_EQ(read.tree.nRecords, c.arLines.size());
    ASSERT_EQ(read.arLines.size(), c.arLines.size() + 2);
    for (std::size_t slot = 0; slot < c.arLines.size(); ++slot) {
        EXPECT_EQ(read.arLines[slot], c.arLines[slot]) << "record " << slot + 1;
    }
    EXPECT_EQ(read.arLines[c.arLines.size()], 0) << "a zero slot";
}

TEST_P(LinesCases, LineOfEachRecord) {
    const LinesCase& c = GetParam();
    expectLines(c, "9\n1\n" + c.records + "0 0 0\n");
}

TEST_P(LinesCases, SameWithRoomAfterTheRecords) {
    const LinesCase& c = GetParam();
    expectLines(c, "9\n1\n" + c.records + "0 0 0\n" + std::string(300, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Table, LinesCases, testing::ValuesIn(kLinesCases),
                         [](const testing::TestParamInfo<LinesCase>& rowInfo) {
                             return std::string(rowInfo.param.name);
                         });

// Records in mixed layouts over several read blocks of a file, so that records
// straddle the ends of blocks: the lines from the file are those of the text.
TEST(LinesFromAFile, AcrossReadBlocks) {
    std::mt19937 rng(5);
    std::string text = "0\n1\n";
    std::vector<long> arWant;
    long line = 3;
    while (text.size() < (std::size_t{3} << 20)) {
        switch (rng() % 4) {
            case 0:
                text += "\n";
                ++line;
                break;
            case 1:
                arWant.push_back(line);
                text += "12\n345\n6789\n";
                line += 3;
                break;
            case 2:
                arWant.push_back(line);
                text += std::to_string(rng() % 2000000000) + "            7 -1 ";
                break;
            default:
                arWant.push_back(line);
                text += "1 " + std::to_string(rng() % 100000) + " 2\r\n";
                ++line;
        }
    }
    text += "\n0 0 0\n";
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    std::rewind(file);
    const auto nNodes = static_cast<std::int32_t>(arWant.size() + 1);
    ReadTable fromFile = readWithLines(detail::TreeSource::ofFile(file), nNodes);
    std::fclose(file);
    ReadTable fromText = readWithLines(text, nNodes);
    ASSERT_EQ(fromFile.tree.nRecords, arWant.size());
    ASSERT_EQ(fromText.tree.nRecords, arWant.size());
    for (std::size_t slot = 0; slot < arWant.size(); ++slot) {
        ASSERT_EQ(fromFile.arLines[slot], arWant[slot]) << "record " << slot + 1 << ", file";
        ASSERT_EQ(fromText.arLines[slot], arWant[slot]) << "record " << slot + 1 << ", text";
    }
}

}  // namespace
}  // namespace tree_condense
