// The marking and condensing passes: documented cases on small tables, and
// the indexed passes against the reference scans on many random tables built
// to collide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "literal_condense.h"
#include "run/run.h"
#include "table_compare.h"
#include "tree_condense/condense.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {
namespace {

using test::describeInput;
using test::tableOf;
using test::Triple;

std::string describe(const EdgeTable& table) { return test::describeTable(table); }

// The live edges as "from to cost" lines, the way the writer shows them.
std::vector<std::string> liveEdges(const EdgeTable& table) {
    std::vector<std::string> lines;
    for (const Edge& e : table) {
        if (!e.dontExists) {
            lines.push_back(std::to_string(e.fromIdx) + " " + std::to_string(e.toIdx) + " " +
                            std::to_string(e.cost));
        }
    }
    return lines;
}

struct CondenseCase {
    const char* name;
    std::vector<Triple> first;
    std::vector<Triple> second;
    std::size_t nSlots;
    std::int32_t root1, root2;
    std::vector<std::string> expected;  // live edges after both passes
};

void PrintTo(const CondenseCase& c, std::ostream* out) { *out << c.name; }

class CondenseCases : public ::testing::TestWithParam<CondenseCase> {};

TEST_P(CondenseCases, GivesTheExpectedLiveEdges) {
    const CondenseCase& c = GetParam();
    EdgeTable first = tableOf(c.first, c.nSlots);
    const EdgeTable second = tableOf(c.second, c.nSlots);
    markCondensableEdges(first, second, c.root1, c.root2);
    condenseEdges(first);
    EXPECT_EQ(liveEdges(first), c.expected) << c.name << ": " << describe(first);

    // The reference scans agree on every field of every slot.
    EdgeTable reference = tableOf(c.first, c.nSlots);
    literal::markCondensableEdges(reference, second, c.root1, c.root2);
    ASSERT_TRUE(literal::condenseEdges(reference)) << c.name;
    EXPECT_EQ(describe(first), describe(reference)) << c.name;
}

const CondenseCase kCondenseCases[] = {
    {"worked example",
     {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {2, 4, 5}},
     {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {1, 4, 1}},
     4,
     0,
     0,
     {"0 3 9", "3 4 5"}},
    {"shared edge touching the first root stays",
     {{5, 1, 1}, {1, 2, 1}},
     {{5, 1, 1}, {1, 2, 1}},
     2,
     1,
     5,
     {"5 1 1", "1 2 1"}},
    {"shared edge touching only the second root stays",
     {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}},
     {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}},
     3,
     0,
     2,
     {"0 1 1", "1 2 1", "2 3 1"}},
    {"edge shared only in the opposite direction stays",
     {{0, 1, 1}, {1, 2, 1}},
     {{0, 1, 1}, {2, 1, 1}},
     2,
     0,
     0,
     {"0 1 1", "1 2 1"}},
    {"chain of two shared edges, in order",
     {{9, 1, 1}, {1, 2, 10}, {2, 3, 100}},
     {{9, 1, 0}, {1, 2, 0}, {2, 3, 0}},
     3,
     9,
     9,
     {"9 3 111"}},
    {"chain of two shared edges, reversed",
     {{2, 3, 100}, {1, 2, 10}, {9, 1, 1}},
     {{9, 1, 0}, {1, 2, 0}, {2, 3, 0}},
     3,
     9,
     9,
     {"9 3 111"}},
    {"siblings before and after the contracted edge move to its head",
     {{1, 7, 4}, {9, 1, 1}, {1, 2, 10}, {1, 8, 5}},
     {{9, 1, 0}, {1, 2, 0}},
     4,
     9,
     9,
     {"2 7 4", "9 2 11", "2 8 5"}},
    {"marked edge with no entering edge is just dropped",
     {{1, 2, 10}, {2, 3, 1}},
     {{1, 2, 0}},
     2,
     9,
     9,
     {"2 3 1"}},
    {"zero slots are marked and removed when node 0 is in neither file",
     {{5, 6, 1}},
     {{5, 6, 1}},
     3,
     5,
     5,
     {"5 6 1"}},
    {"zero slots are written when a root is 0",
     {{0, 6, 1}},
     {{0, 6, 1}},
     3,
     0,
     0,
     {"0 6 1", "0 0 0", "0 0 0"}},
    {"negative and zero node values are ordinary nodes",
     {{-3, 0, 1}, {0, -7, 2}, {-7, 4, 3}},
     {{-3, 0, 0}, {0, -7, 0}, {-7, 4, 0}},
     3,
     -3,
     -3,
     {"-3 4 6"}},
    {"cost sum reaching INT32_MIN from below does not overflow",
     {{9, 1, -2147483647}, {1, 2, -1}},
     {{1, 2, 0}},
     2,
     9,
     9,
     {"9 2 -2147483648"}},
    {"self-loop contracted onto itself",
     {{9, 1, 1}, {1, 1, 5}, {1, 2, 3}},
     {{1, 1, 0}},
     3,
     9,
     9,
     {"9 1 6", "1 2 3"}},
    {"two edges entering one node: the first in slot order is extended",
     {{9, 1, 1}, {8, 1, 2}, {1, 2, 10}},
     {{1, 2, 0}},
     3,
     9,
     9,
     {"9 2 11", "8 1 2"}},
    {"nothing to look at with no slots", {}, {}, 0, 0, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, CondenseCases, ::testing::ValuesIn(kCondenseCases));

TEST(Condense, CostOverflowIsReported) {
    EdgeTable first = tableOf({{9, 1, 2147483647}, {1, 2, 1}}, 2);
    const EdgeTable second = tableOf({{1, 2, 0}}, 2);
    markCondensableEdges(first, second, 9, 9);
    EXPECT_THROW(condenseEdges(first), CostOverflow);

    EdgeTable low = tableOf({{9, 1, -2147483648}, {1, 2, -1}}, 2);
    markCondensableEdges(low, second, 9, 9);
    EXPECT_THROW(condenseEdges(low), CostOverflow);
}

TEST(Condense, MarksAreDecidedOnTheTableAsRead) {
    // 2->3 is shared only after condensation would have rewired 1->3 to 2->3;
    // marks are never revised, so 1->3 stays and is only moved.
    EdgeTable first = tableOf({{9, 1, 1}, {1, 2, 1}, {1, 3, 1}}, 3);
    const EdgeTable second = tableOf({{1, 2, 0}, {2, 3, 0}}, 3);
    markCondensableEdges(first, second, 9, 9);
    EXPECT_FALSE(first[2].canCondenzate);
    condenseEdges(first);
    EXPECT_EQ(liveEdges(first), (std::vector<std::string>{"9 2 2", "2 3 1"}));
}

// ---------------------------------------------------------------------------
// The indexed passes against the reference scans.

struct RandomTables {
    EdgeTable first, second;
    std::int32_t root1, root2;
};

// Small tables with few distinct node values, so that repeats, cycles,
// self-loops, several edges into a node and zero slots are common. Some are
// well-formed trees with a share of common edges, the shape the tool sees most.
RandomTables randomTables(std::mt19937& rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::size_t nSlots = static_cast<std::size_t>(pick(0, 12));
    const int nValues = pick(1, 7);
    const int offset = pick(-4, 2);
    auto node = [&] { return static_cast<std::int32_t>(pick(0, nValues - 1) + offset); };
    auto cost = [&] { return static_cast<std::int32_t>(pick(-3, 9)); };

    RandomTables t{EdgeTable(nSlots), EdgeTable(nSlots), node(), node()};
    if (pick(0, 3) == 0) {
        // A tree on 0..nSlots relabelled, and a second tree sharing part of it.
        std::vector<std::int32_t> label(nSlots + 1);
        for (std::size_t k = 0; k < label.size(); ++k) {
            label[k] = static_cast<std::int32_t>(k) + offset;
        }
        std::shuffle(label.begin(), label.end(), rng);
        std::vector<std::size_t> order(nSlots);
        for (std::size_t k = 0; k < nSlots; ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t k = 1; k <= nSlots; ++k) {
            const std::size_t parent = static_cast<std::size_t>(pick(0, static_cast<int>(k) - 1));
            Edge& e = t.first[order[k - 1]];
            e = {label[parent], label[k], cost(), false, false};
            const std::size_t parent2 =
                pick(0, 2) == 0 ? static_cast<std::size_t>(pick(0, static_cast<int>(k) - 1))
                                : parent;
            t.second[k - 1] = {label[parent2], label[k], 0, false, false};
        }
        t.root1 = label[0];
        t.root2 = pick(0, 4) == 0 ? node() : label[0];
        return t;
    }
    const std::size_t nFilled1 = static_cast<std::size_t>(pick(0, static_cast<int>(nSlots)));
    const std::size_t nFilled2 = static_cast<std::size_t>(pick(0, static_cast<int>(nSlots)));
    for (std::size_t s = 0; s < nFilled1; ++s) t.first[s] = {node(), node(), cost(), false, false};
    for (std::size_t s = 0; s < nFilled2; ++s) {
        // Often copy an edge of the first table so that many are shared.
        t.second[s] =
            pick(0, 1) == 0 && nFilled1 > 0
                ? t.first[static_cast<std::size_t>(pick(0, static_cast<int>(nFilled1) - 1))]
                : Edge{node(), node(), 0, false, false};
    }
    std::shuffle(t.first.begin(), t.first.end(), rng);
    std::shuffle(t.second.begin(), t.second.end(), rng);
    return t;
}

enum class Outcome { kSame, kOverflow };

// Marks and condenses t's first table with the passes and with the reference
// scans, failing on any difference; tells whether the tables were compared
// or both found a sum out of range.
void checkAgainstReference(const RandomTables& t, int round, Outcome* outcome) {
    EdgeTable fast = t.first;
    EdgeTable reference = t.first;
    markCondensableEdges(fast, t.second, t.root1, t.root2);
    literal::markCondensableEdges(reference, t.second, t.root1, t.root2);
    const std::string input = describeInput(t.first) + " | " + describeInput(t.second) + " roots " +
                              std::to_string(t.root1) + "," + std::to_string(t.root2);
    ASSERT_EQ(describe(fast), describe(reference)) << "marking, round " << round << ": " << input;
    if (!literal::condenseEdges(reference)) {
        EXPECT_THROW(condenseEdges(fast), CostOverflow) << "round " << round << ": " << input;
        *outcome = Outcome::kOverflow;
        return;
    }
    condenseEdges(fast);
    ASSERT_EQ(describe(fast), describe(reference)) << "round " << round << ": " << input;
    *outcome = Outcome::kSame;
}

TEST(CondenseAgainstReference, TenThousandRandomTables) {
    std::mt19937 rng(20261222);
    int nCompared = 0;
    for (int round = 0; round < 10000; ++round) {
        Outcome outcome{};
        checkAgainstReference(randomTables(rng), round, &outcome);
        if (HasFatalFailure()) return;
        nCompared += outcome == Outcome::kSame;
    }
    EXPECT_GT(nCompared, 9000);
}
// Tables in which no head repeats, as every tree has, but which need not be
// trees: tails may be values no slot enters, marked slots may form cycles
// and self-loops, and costs may be large enough to overflow or negative.
RandomTables distinctHeadTables(std::mt19937& rng, std::size_t nSlots) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int offset = pick(-3, 1);
    std::vector<std::int32_t> heads(nSlots + 2);
    for (std::size_t k = 0; k < heads.size(); ++k) heads[k] = static_cast<std::int32_t>(k) + offset;
    std::shuffle(heads.begin(), heads.end(), rng);
    // Costs: small; small with negatives; some a third of the range, which
    // overflow when three meet; some near the top next to small negative
    // ones, which overflow in some turn orders and not in others.
    const int costKind = pick(0, 3);
    auto cost = [&]() -> std::int32_t {
        switch (costKind) {
            case 0:
                return pick(0, 9);
            case 1:
                return pick(-9, 9);
            case 2:
                return pick(0, 1) == 0 ? INT32_MAX / 3 : pick(0, 9);
            default:
                return pick(0, 2) == 0 ? INT32_MAX - pick(0, 9) : pick(-9, 9);
        }
    };
    const bool tree = pick(0, 1) == 0;
    RandomTables t{EdgeTable(nSlots), EdgeTable(nSlots), heads[nSlots], heads[nSlots]};
    for (std::size_t k = 0; k < nSlots; ++k) {
        // In a tree the tail is an earlier node. Otherwise it is any value,
        // often the spare one that no slot enters, which leaves a marked slot
        // leaving it without an entering slot at its turn.
        const std::size_t tail =
            tree ? (k == 0 ? nSlots : static_cast<std::size_t>(pick(0, static_cast<int>(k) - 1)))
            : pick(0, 3) == 0 ? nSlots + 1
                              : static_cast<std::size_t>(pick(0, static_cast<int>(nSlots) + 1));
        t.first[k] = {heads[tail], heads[k], cost(), false, false};
        t.second[k] = pick(0, 2) != 0
                          ? t.first[k]
                          : Edge{heads[tail],
                                 heads[static_cast<std::size_t>(pick(0, static_cast<int>(nSlots)))],
                                 0, false, false};
    }
    if (tree) t.root1 = heads[nSlots];
    if (pick(0, 5) == 0)
        t.root2 = heads[static_cast<std::size_t>(pick(0, static_cast<int>(nSlots)))];
    std::shuffle(t.first.begin(), t.first.end(), rng);
    std::shuffle(t.second.begin(), t.second.end(), rng);
    return t;
}

TEST(CondenseAgainstReference, DistinctHeadTables) {
    std::mt19937 rng(1222);
    int nCompared = 0;
    int nOverflows = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::size_t nSlots =
            static_cast<std::size_t>(round < 3000 ? round % 14 : 50 + round % 300);
        Outcome outcome{};
        checkAgainstReference(distinctHeadTables(rng, nSlots), round, &outcome);
        if (HasFatalFailure()) return;
        nCompared += outcome == Outcome::kSame;
        nOverflows += outcome == Outcome::kOverflow;
    }
    EXPECT_GT(nCompared, 2500);
    EXPECT_GT(nOverflows, 20);
}

// A first tree of nSlots edges in one of the benchmarks' shapes (random,
// deep, star, broom by round), its values spread out on odd rounds, and a
// second tree sharing a quarter of its edges for each step of round % 5.
struct TreePair {
    EdgeTable first, second;
    std::int32_t root;
};

TreePair shapedTrees(std::mt19937& rng, std::size_t nSlots, int round) {
    std::vector<std::int32_t> label(nSlots + 1);
    for (std::size_t k = 0; k < label.size(); ++k) {
        // Distinct for up to 65536 nodes; wraps instead of overflowing.
        label[k] = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(k) * (round % 2 == 0 ? 1U : 65536U) - 7U);
    }
    std::shuffle(label.begin(), label.end(), rng);
    TreePair t{EdgeTable(nSlots), EdgeTable(nSlots), label[0]};
    const int shape = round % 4;
    for (std::size_t k = 1; k <= nSlots; ++k) {
        std::size_t parent = std::uniform_int_distribution<std::size_t>(0, k - 1)(rng);
        if (shape == 1) parent = k - 1;
        if (shape == 2) parent = 0;
        if (shape == 3) parent = k <= nSlots / 2 ? k - 1 : nSlots / 2;
        const bool shared = std::uniform_int_distribution<int>(0, 99)(rng) < 25 * (round % 5);
        t.first[k - 1] = {label[parent], label[k], static_cast<std::int32_t>(k % 100), false,
                          false};
        t.second[k - 1] = {shared ? label[parent] : label[(parent + 1) % (nSlots + 1)], label[k], 0,
                           false, false};
    }
    std::shuffle(t.first.begin(), t.first.end(), rng);
    std::shuffle(t.second.begin(), t.second.end(), rng);
    return t;
}

// Trees of some thousands of nodes in the shapes the benchmarks use.
TEST(CondenseAgainstReference, LargerTrees) {
    std::mt19937 rng(99);
    for (int round = 0; round < 24; ++round) {
        TreePair t = shapedTrees(rng, 2000 + static_cast<std::size_t>(round) * 97, round);
        EdgeTable reference = t.first;
        markCondensableEdges(t.first, t.second, t.root, t.root);
        literal::markCondensableEdges(reference, t.second, t.root, t.root);
        ASSERT_TRUE(literal::condenseEdges(reference));
        condenseEdges(t.first);
        ASSERT_EQ(describe(t.first), describe(reference)) << "round " << round;
    }
}

// The first table as the tool condenses it, described: text1 read as a file
// with its heads indexed as it is read, text2 only scanned and marked against.
std::string condenseAsFiles(std::string text1, std::string text2, std::int32_t nNodes) {
    std::FILE* file1 = fmemopen(text1.data(), text1.size(), "r");
    std::FILE* file2 = fmemopen(text2.data(), text2.size(), "r");
    std::string result;
    if (file1 != nullptr && file2 != nullptr) {
        detail::FileCondenser condenser(nNodes);
        condenser.readFirst({file1, {}});
        condenser.markAgainst({file2, {}});
        result = describe(condenser.condense().arEdges);
    } else {
        ADD_FAILURE() << "fmemopen failed";
    }
    if (file1 != nullptr) std::fclose(file1);
    if (file2 != nullptr) std::fclose(file2);
    return result;
}

// The run as the tool makes it. Sizes around the lengths in which records are
// handed on, and node counts above the records, whose unfilled slots are zero
// edges (repeated heads when there are several).
TEST(CondenseAgainstReference, WhileReadingFiles) {
    std::mt19937 rng(2026);
    int round = 0;
    for (const std::size_t nRecords : {1U, 2047U, 2048U, 2049U, 4096U, 6145U}) {
        for (const int nUnfilled : {0, 1, 3}) {
            TreePair t = shapedTrees(rng, nRecords, ++round);
            const auto nNodes = static_cast<std::int32_t>(nRecords) + 1 + nUnfilled;
            const std::string text1 = formatTree(7, t.root, t.first);
            const std::string text2 = formatTree(3, t.root, t.second);
            const std::string name = std::to_string(nRecords) + " records, " +
                                     std::to_string(nUnfilled) + " unfilled slots";
            const std::string condensed = condenseAsFiles(text1, text2, nNodes);

            TreeFile reference = readTreeText(text1, nNodes);
            const TreeFile reference2 = readTreeText(text2, nNodes);
            literal::markCondensableEdges(reference.arEdges, reference2.arEdges,
                                          reference.rootNodeIdx, reference2.rootNodeIdx);
            ASSERT_TRUE(literal::condenseEdges(reference.arEdges)) << name;
            ASSERT_EQ(condensed, describe(reference.arEdges)) << name;
        }
    }
}

// The same around the longer runs in which the first file's records reach the
// head index, against the table path (checked against the nested scans above).
TEST(CondenseAgainstReference, WhileReadingLongFiles) {
    std::mt19937 rng(2027);
    struct Case {
        std::size_t nRecords;
        int round;  // of shapedTrees: the shape and the share of common edges
    };
    for (const Case c : {Case{32767, 12}, Case{32768, 1}, Case{32769, 3}, Case{65537, 8}}) {
        const std::size_t nRecords = c.nRecords;
        TreePair t = shapedTrees(rng, nRecords, c.round);
        const auto nNodes = static_cast<std::int32_t>(nRecords) + 1;
        const std::string text1 = formatTree(7, t.root, t.first);
        const std::string text2 = formatTree(3, t.root, t.second);
        const std::string name = std::to_string(nRecords) + " records";
        const std::string condensed = condenseAsFiles(text1, text2, nNodes);

        TreeFile table = readTreeText(text1, nNodes);
        const TreeFile table2 = readTreeText(text2, nNodes);
        markCondensableEdges(table.arEdges, table2.arEdges, table.rootNodeIdx, table2.rootNodeIdx);
        condenseEdges(table.arEdges);
        ASSERT_GT(std::count_if(table.arEdges.begin(), table.arEdges.end(),
                                [](const Edge& edge) { return edge.dontExists; }),
                  0)
            << name;
        ASSERT_EQ(condensed, describe(table.arEdges)) << name;
    }
}

// Larger tables exercise heaps with many entries and deep union-find trees.
TEST(CondenseAgainstReference, LargerCollidingTables) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::size_t nSlots = 200 + static_cast<std::size_t>(round);
        const int nValues = 3 + round % 40;
        EdgeTable first(nSlots), second(nSlots);
        std::uniform_int_distribution<int> value(-1, nValues);
        std::uniform_int_distribution<int> cost(-5, 5);
        for (std::size_t s = 0; s < nSlots; ++s) {
            first[s] = {value(rng), value(rng), cost(rng), false, false};
            second[s] = s % 2 == 0 ? first[(s * 7) % nSlots]
                                   : Edge{value(rng), value(rng), 0, false, false};
        }
        EdgeTable reference = first;
        markCondensableEdges(first, second, nValues + 1, -1);
        literal::markCondensableEdges(reference, second, nValues + 1, -1);
        ASSERT_TRUE(literal::condenseEdges(reference));
        condenseEdges(first);
        ASSERT_EQ(describe(first), describe(reference)) << "round " << round;
    }
}

}  // namespace
}  // namespace tree_condense
