// Which path the passes take. Every path gives the same results, so a fast
// path that silently stopped being used would pass every other test: these
// pin each table shape to its path, and check the results against the
// reference scans on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "expected_parser.h"
#include "index/marking.h"
#include "literal_condense.h"
#include "run/run.h"
#include "table_compare.h"
#include "tree_condense/condense.h"
#include "tree_condense/tree_file.h"
#include "tree_file/record_parser.h"

namespace tree_condense {
namespace {

using Marking = PassStats::Marking;
using Condensing = PassStats::Condensing;
using StepReason = PassStats::StepReason;

using test::tableOf;
using test::Triple;

// A random tree on nNodes nodes rooted at node 0, its slots shuffled, and a
// second tree that keeps each edge's parent with probability one half.
struct TreePair {
    EdgeTable first, second;
};

TreePair randomTrees(std::size_t nNodes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    TreePair t{EdgeTable(nNodes - 1), EdgeTable(nNodes - 1)};
    for (std::size_t k = 1; k < nNodes; ++k) {
        const auto parent = std::uniform_int_distribution<std::size_t>(0, k - 1)(rng);
        const auto parent2 =
            rng() % 2 == 0 ? parent : std::uniform_int_distribution<std::size_t>(0, k - 1)(rng);
        t.first[k - 1] = {static_cast<std::int32_t>(parent), static_cast<std::int32_t>(k),
                          static_cast<std::int32_t>(k % 7), false, false};
        t.second[k - 1] = {static_cast<std::int32_t>(parent2), static_cast<std::int32_t>(k), 0,
                           false, false};
    }
    std::shuffle(t.first.begin(), t.first.end(), rng);
    std::shuffle(t.second.begin(), t.second.end(), rng);
    return t;
}

struct PathCase {
    const char* name;
    EdgeTable first;
    EdgeTable second;
    std::int32_t root;  // of both trees
    Marking marking;
    Condensing condensing;
    StepReason reason;
    bool overflows;  // the reference scans meet a sum out of range
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

std::vector<PathCase> pathCases() {
    TreePair trees = randomTrees(5000, 1);
    TreePair repeated = randomTrees(5000, 2);
    repeated.first[1].toIdx = repeated.first[0].toIdx;
    return {
        {"a tree", trees.first, trees.second, 0, Marking::kHeadLookups, Condensing::kDistinctHeads,
         StepReason::kNone, false},
        {"a repeated head", repeated.first, repeated.second, 0, Marking::kPairSet,
         Condensing::kStepByStep, StepReason::kRepeatedHead, false},
        // 1 -> 2 is marked, and no slot enters 1.
        {"a marked edge whose tail no edge enters", tableOf({{1, 2, 10}, {2, 3, 1}, {9, 4, 1}}),
         tableOf({{1, 2, 0}, {8, 8, 0}, {8, 8, 0}}), 9, Marking::kHeadLookups,
         Condensing::kStepByStep, StepReason::kTaillessMark, false},
        {"a cycle of marked edges", tableOf({{1, 2, 1}, {2, 3, 1}, {3, 1, 1}, {9, 4, 1}}),
         tableOf({{1, 2, 0}, {2, 3, 0}, {3, 1, 0}, {8, 8, 0}}), 9, Marking::kHeadLookups,
         Condensing::kStepByStep, StepReason::kMarkedCycle, false},
        {"a sum out of range", tableOf({{9, 1, INT32_MAX}, {1, 2, 1}}),
         tableOf({{1, 2, 0}, {8, 8, 0}}), 9, Marking::kHeadLookups, Condensing::kStepByStep,
         StepReason::kPossibleOverflow, true},
        // The totals of negative and of positive costs leave the range, so
        // some order of the turns could; this one does not.
        {"negative and positive totals out of range",
         tableOf({{9, 1, INT32_MIN}, {1, 2, 5}, {9, 3, INT32_MAX}, {3, 4, -5}}),
         tableOf({{1, 2, 0}, {3, 4, 0}, {8, 8, 0}, {8, 8, 0}}), 9, Marking::kHeadLookups,
         Condensing::kStepByStep, StepReason::kPossibleOverflow, false},
        {"nothing shared", tableOf({{9, 1, 1}, {1, 2, 1}}), tableOf({{9, 2, 1}, {2, 1, 1}}), 9,
         Marking::kHeadLookups, Condensing::kNothingMarked, StepReason::kNone, false},
    };
}

class Paths : public ::testing::TestWithParam<PathCase> {};

TEST_P(Paths, PassesTakeTheirPathAndAgreeWithTheScans) {
    const PathCase& c = GetParam();
    EdgeTable fast = c.first;
    EdgeTable reference = c.first;
    PassStats stats;
    markCondensableEdges(fast, c.second, c.root, c.root, &stats);
    literal::markCondensableEdges(reference, c.second, c.root, c.root);
    EXPECT_EQ(stats.marking, c.marking);
    if (c.marking == Marking::kHeadLookups) {
        // The second table goes through in full batches and one last part.
        const std::size_t nBatch = detail::SecondTreeMarker::kBatch;
        EXPECT_EQ(stats.nLookupBatches, (c.second.size() + nBatch - 1) / nBatch);
    } else {
        EXPECT_EQ(stats.nLookupBatches, 0U);
    }

    if (c.overflows) {
        EXPECT_THROW(condenseEdges(fast, &stats), CostOverflow);
        EXPECT_FALSE(literal::condenseEdges(reference));
    } else {
        condenseEdges(fast, &stats);
        ASSERT_TRUE(literal::condenseEdges(reference));
        EXPECT_EQ(test::describeTable(fast), test::describeTable(reference));
    }
    EXPECT_EQ(stats.condensing, c.condensing);
    EXPECT_EQ(stats.stepReason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Table, Paths, ::testing::ValuesIn(pathCases()));

// The run over files takes the same paths: heads indexed while the first file
// is read, one lookup batch for each batch of the second file's records.
TEST(Paths, TheRunOverFilesIndexesHeadsAndLooksUpInBatches) {
    const TreePair trees = randomTrees(20000, 3);
    const std::string text1 = formatTree(5, 0, trees.first);
    const std::string text2 = formatTree(5, 0, trees.second);
    const auto nNodes = static_cast<std::int32_t>(trees.first.size() + 1);

    PassStats stats;
    detail::FileCondenser condenser(nNodes, &stats);
    condenser.readFirst({nullptr, text1});
    condenser.markAgainst({nullptr, text2});
    const TreeFile& result = condenser.condense();

    const std::size_t nBatch = detail::SecondTreeMarker::kBatch;
    EXPECT_EQ(stats.marking, Marking::kHeadLookups);
    EXPECT_EQ(stats.nLookupBatches, (trees.second.size() + nBatch - 1) / nBatch);
    EXPECT_EQ(stats.condensing, Condensing::kDistinctHeads);
    // Text in memory has no room after it, so the parser leaves its last 64
    // bytes, a few records, to the byte-wise reading.
    const std::size_t nRecords = 2 * trees.first.size();
    EXPECT_GE(stats.nParsedRecords, nRecords - 20);
    EXPECT_LE(stats.nParsedRecords, nRecords);
    // The vector path where the build has it and the CPU runs it, and
    // nowhere else.
    EXPECT_EQ(detail::recordParserKind(), test::expectedRecordParserKind());
    if (test::expectedRecordParserKind() == detail::RecordParserKind::kAvx512) {
        EXPECT_GE(stats.nVectorRecords, nRecords - 100);
    } else {
        EXPECT_EQ(stats.nVectorRecords, 0U);
    }

    EdgeTable reference = trees.first;
    literal::markCondensableEdges(reference, trees.second, 0, 0);
    ASSERT_TRUE(literal::condenseEdges(reference));
    EXPECT_EQ(test::describeTable(result.arEdges), test::describeTable(reference));
}

// Unfilled slots of both files are zero edges; the first table's then repeat
// the head 0, so condensing goes step by step.
TEST(Paths, UnfilledSlotsOfTheFirstFileRepeatTheirHead) {
    PassStats stats;
    detail::FileCondenser condenser(6, &stats);
    condenser.readFirst({nullptr, "1\n9\n9 1 1\n1 2 1\n0 0 0\n"});
    condenser.markAgainst({nullptr, "1\n9\n1 2 1\n0 0 0\n"});
    const TreeFile& result = condenser.condense();
    EXPECT_EQ(stats.marking, Marking::kPairSet);
    EXPECT_EQ(stats.condensing, Condensing::kStepByStep);
    EXPECT_EQ(stats.stepReason, StepReason::kRepeatedHead);
    EXPECT_EQ(formatTree(result.cost, result.rootNodeIdx, result.arEdges), "1\n9\n9 2 2\n0 0 0\n");
}

}  // namespace
}  // namespace tree_condense
