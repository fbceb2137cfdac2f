// The external path against the in-memory path and the reference scans: the
// same output, byte for byte, or the same message, for tables of every shape,
// with budgets small enough that each table is cut into many pieces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "external/bucket_sort.h"
#include "file_text.h"
#include "literal_condense.h"
#include "memory/memory.h"
#include "table_compare.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {
namespace {

using test::Triple;

// Writes a tree file by hand: the cost line, the root line, a line per edge, then a closing zero
// record. For example, textOf(1, 9, {{9, 1, 4}}) gives the lines "1", "9", "9 1 4" and "0 0 0".
// Edges keep the given order, which becomes the slot order once read.
std::string textOf(std::int32_t cost, std::int32_t root, const std::vector<Triple>& edges) {
    std::string text = std::to_string(cost) + "\n" + std::to_string(root) + "\n";
    for (const Triple& e : edges) {
        text += std::to_string(e.fromIdx) + " " + std::to_string(e.toIdx) + " " +
                std::to_string(e.cost) + "\n";
    }
    return text + "0 0 0\n";
}

// What the two paths are compared on. An in-memory run that fails leaves output empty, so an
// external run that wrote some bytes before failing would differ from it.
struct Outcome {
    int status = 0;
    std::string message;
    std::string output;
};

// Prints the size of the output instead of its text, since a generated tree would fill the failure
// report with thousands of lines.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "status " << o.status << ", message '" << o.message << "', " << o.output.size()
               << " bytes of output";
}

using test::readAll;

Outcome inMemory(const std::string& first, const std::string& second, std::int32_t nNodes) {
    const RunResult result = condenseTexts(first, second, nNodes);
    Outcome outcome{result.status, result.message, {}};
    // The tree is formatted only after a successful run. Its text then stands in for the bytes the
    // external path writes to its file.
    if (result.ok()) {
        outcome.output = formatTree(result.tree.cost, result.tree.rootNodeIdx, result.tree.arEdges);
    }
    return outcome;
}

// Runs the same two texts with a memory limit and collects what was written to a temporary file.
// The caller has to check stats.external, because the limit alone does not prove which path was
// taken.
Outcome external(const std::string& first, const std::string& second, std::int32_t nNodes,
                 std::uint64_t budget, PassStats& stats) {
    std::FILE* const out = std::tmpfile();
    RunLimits limits;
    limits.memoryBytes = budget;
    const RunResult result =
        condenseTextsTo(out, first, second, nNodes, limits, "first", "second", &stats);
    // The file is read back even after a failure, so that partial output shows up. This has to
    // precede fclose, which deletes a tmpfile.
    Outcome outcome{result.status, result.message, readAll(out)};
    std::fclose(out);
    return outcome;
}

// The reference scans' output, or empty when they meet a sum out of range.
std::string literalOutput(const std::string& first, const std::string& second,
                          std::int32_t nNodes) {
    TreeFile tree1 = readTreeText(first, nNodes);
    const TreeFile tree2 = readTreeText(second, nNodes);
    // Marks are set on the whole first table before any edge is condensed, and both roots are
    // needed because an edge touching either one stays.
    literal::markCondensableEdges(tree1.arEdges, tree2.arEdges, tree1.rootNodeIdx,
                                  tree2.rootNodeIdx);
    // An empty string stands for a sum out of range, which the shape tests below match against a
    // failed run.
    if (!literal::condenseEdges(tree1.arEdges)) return {};
    return formatTree(tree1.cost, tree1.rootNodeIdx, tree1.arEdges);
}

// --- generated trees -----------------------------------------------------------
enum class Shape { kRandom, kPath, kStar, kStarBelowTheRoot, kBroom, kCaterpillar, kBinary };
// The slot order of the first tree. kTopDown is the order of generation, so generate has no step
// for it; the second tree is shuffled in every case.
enum class Order { kShuffled, kTopDown, kBottomUp };

struct TreeShape {
    const char* name;
    Shape shape;
    Order order;
    // Counts nodes including the root, so the tree has nNodes - 1 edges.
    std::size_t nNodes;
    int sharePercent;  // edges of the first tree that the second has
    bool oddIds;       // nodes named by a permutation with 0 and negative values
    // Costs are drawn from 0 to maxCost, or from -maxCost to maxCost when negativeCosts is set.
    std::int32_t maxCost;
    bool negativeCosts;
    std::uint32_t seed;
};

// GoogleTest finds this by its name and shows the case's name on failure instead of the bytes of
// the struct.
void PrintTo(const TreeShape& shape, std::ostream* out) { *out << shape.name; }

struct GeneratedPair {
    std::string first, second;
    std::int32_t nNodes;
};

GeneratedPair generate(const TreeShape& shape) {
    std::mt19937 rng(shape.seed);
    const std::size_t n = shape.nNodes;
    std::vector<std::size_t> parent(n, 0);
    for (std::size_t k = 1; k < n; ++k) {
        switch (shape.shape) {
            case Shape::kRandom:
                parent[k] = std::uniform_int_distribution<std::size_t>(0, k - 1)(rng);
                break;
            case Shape::kPath:
                parent[k] = k - 1;
                break;
            case Shape::kStar:
                parent[k] = 0;
                break;
            case Shape::kStarBelowTheRoot:  // the hub's edges touch no root
                parent[k] = k == 1 ? 0 : 1;
                break;
            case Shape::kBroom:  // a handle of half the nodes, the rest on its end
                parent[k] = std::min(k - 1, n / 2);
                break;
            case Shape::kCaterpillar:
                parent[k] = k % 2 == 1 ? (k >= 2 ? k - 2 : 0) : k - 1;
                break;
            case Shape::kBinary:
                parent[k] = (k - 1) / 2;
                break;
        }
    }
    std::vector<std::int32_t> name(n);
    std::iota(name.begin(), name.end(), 0);
    if (shape.oddIds) {
        for (std::int32_t& value : name) value = value * 7919 - static_cast<std::int32_t>(n) * 3000;
        std::shuffle(name.begin(), name.end(), rng);
    }
    std::uniform_int_distribution<std::int32_t> cost(shape.negativeCosts ? -shape.maxCost : 0,
                                                     shape.maxCost);
    std::vector<Triple> first, second;
    for (std::size_t k = 1; k < n; ++k) {
        first.push_back({name[parent[k]], name[k], cost(rng)});
        const bool shared = static_cast<int>(rng() % 100) < shape.sharePercent;
        const std::size_t other =
            shared ? parent[k] : std::uniform_int_distribution<std::size_t>(0, k - 1)(rng);
        second.push_back({name[other], name[k], 0});
    }
    if (shape.order == Order::kShuffled) std::shuffle(first.begin(), first.end(), rng);
    if (shape.order == Order::kBottomUp) std::reverse(first.begin(), first.end());
    std::shuffle(second.begin(), second.end(), rng);
    return {textOf(5, name[0], first), textOf(6, name[0], second), static_cast<std::int32_t>(n)};
}

std::vector<TreeShape> treeShapes() {
    return {
        {"random, half shared", Shape::kRandom, Order::kShuffled, 3000, 50, false, 100, false, 1},
        {"random, all shared", Shape::kRandom, Order::kShuffled, 2000, 100, false, 100, false, 2},
        {"random, none shared", Shape::kRandom, Order::kShuffled, 2000, 0, false, 100, false, 3},
        {"random, odd ids", Shape::kRandom, Order::kShuffled, 3000, 60, true, 1000, false, 4},
        {"random, negative costs", Shape::kRandom, Order::kShuffled, 3000, 70, true, 1000000, true,
         5},
        {"random, costs near the range's end", Shape::kRandom, Order::kShuffled, 3000, 50, false,
         INT32_MAX / 16, false, 6},
        {"random, large costs of both signs", Shape::kRandom, Order::kShuffled, 3000, 80, true,
         INT32_MAX / 4, true, 7},
        {"path top down", Shape::kPath, Order::kTopDown, 1500, 100, false, 10, false, 8},
        {"path bottom up", Shape::kPath, Order::kBottomUp, 1500, 100, false, 10, false, 9},
        {"path shuffled", Shape::kPath, Order::kShuffled, 1500, 100, true, 10, true, 10},
        {"path, partly shared", Shape::kPath, Order::kShuffled, 1500, 80, false, 10, false, 11},
        {"star", Shape::kStar, Order::kShuffled, 2000, 100, false, 10, false, 12},
        {"star below the root", Shape::kStarBelowTheRoot, Order::kShuffled, 3000, 100, true, 10,
         false, 16},
        {"star below the root, negative costs", Shape::kStarBelowTheRoot, Order::kTopDown, 3000, 90,
         false, 1000, true, 17},
        {"broom", Shape::kBroom, Order::kShuffled, 3000, 95, false, 10, false, 18},
        {"broom bottom up", Shape::kBroom, Order::kBottomUp, 3000, 100, true, 10, true, 19},
        {"path, long, top down", Shape::kPath, Order::kTopDown, 6000, 100, false, 1000, false, 20},
        {"caterpillar", Shape::kCaterpillar, Order::kShuffled, 2000, 90, true, 10, false, 13},
        {"binary", Shape::kBinary, Order::kTopDown, 2047, 90, false, 10, false, 14},
        {"binary bottom up", Shape::kBinary, Order::kBottomUp, 2047, 90, true, 10, false, 15},
    };
}

class ExternalTrees : public ::testing::TestWithParam<TreeShape> {};

TEST_P(ExternalTrees, WriteWhatTheInMemoryPathAndTheScansWrite) {
    const GeneratedPair pair = generate(GetParam());
    const Outcome expected = inMemory(pair.first, pair.second, pair.nNodes);
    const std::string literal = literalOutput(pair.first, pair.second, pair.nNodes);
    if (expected.status == 0) {
        EXPECT_EQ(expected.output, literal);
    } else {
        EXPECT_EQ(literal, "") << "the scans completed where the tool failed: " << expected;
    }
    // From a piece per table to pieces of a few dozen slots.
    for (const std::uint64_t budget :
         {std::uint64_t{1} << 20, std::uint64_t{64} << 10, std::uint64_t{4} << 10}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        PassStats stats;
        const Outcome outcome = external(pair.first, pair.second, pair.nNodes, budget, stats);
        EXPECT_TRUE(stats.external);
        EXPECT_EQ(outcome.status, expected.status);
        EXPECT_EQ(outcome.message, expected.message);
        EXPECT_TRUE(outcome.output == expected.output) << outcome << " against " << expected;
        if (budget < (std::uint64_t{64} << 10)) {
            EXPECT_GT(stats.nPartitions, 10U);
            // Components of hundreds of marked slots do not fit a quarter of
            // 4 KiB: their survivors come from rounds over scratch files.
            if (GetParam().sharePercent >= 50 && GetParam().shape != Shape::kStar) {
                EXPECT_GT(stats.nContractionRounds, 0U);
            }
            // So do their tops, but in stars: there every marked slot hangs
            // from its top at once.
            if (GetParam().sharePercent >= 50 && GetParam().shape != Shape::kStar &&
                GetParam().shape != Shape::kStarBelowTheRoot) {
                EXPECT_GT(stats.nTopRounds, 0U);
            }
        }
        // Costs too small to reach the 32-bit range's end in any sum need
        // no replay.
        if (static_cast<std::int64_t>(GetParam().nNodes) * GetParam().maxCost <= INT32_MAX) {
            EXPECT_EQ(stats.nReplayedComponents, 0U);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ExternalTrees, ::testing::ValuesIn(treeShapes()));

// --- small tables ------------------------------------------------------------------
struct SmallCase {
    const char* name;
    std::string first, second;
    // The table has nNodes - 1 slots, and slots without a record stay zero edges. Two records with
    // nNodes 4 leave one zero slot, while three records with nNodes 3 are one too many.
    std::int32_t nNodes;
    // Whether the external run refuses the table as short of memory where
    // the in-memory run goes step by step (a table that is not a tree's).
    bool refused;
};

void PrintTo(const SmallCase& c, std::ostream* out) { *out << c.name; }

// The edges 9 -> 1 and 1 -> 2 and nInto edges 100 + k -> 3 in shuffled
// order: node 3 is entered by nInto slots, all of whose heads fall in one
// partition, more than 2 KiB can hold at once.
std::vector<Triple> crowdedEdges(std::int32_t nInto) {
    std::vector<Triple> edges{{9, 1, 1}, {1, 2, 1}};
    for (std::int32_t k = 0; k < nInto; ++k) edges.push_back({100 + k, 3, k});
    std::mt19937 rng(static_cast<std::uint32_t>(nInto));
    std::shuffle(edges.begin(), edges.end(), rng);
    return edges;
}

// A cycle of nCycle shared edges through the nodes 10, 11, ..., with a chain
// of nBelow shared edges hanging from it, beside the root's edge 9 -> 1: too
// many marked slots for 2 KiB, so their search for tops runs rounds over
// scratch files before it stalls on the cycle.
SmallCase cycleCase(const char* name, std::int32_t nCycle, std::int32_t nBelow) {
    std::vector<Triple> first{{9, 1, 1}}, second{{9, 1, 0}};
    for (std::int32_t k = 0; k < nCycle; ++k) {
        first.push_back({10 + k, 10 + (k + 1) % nCycle, 1});
    }
    for (std::int32_t k = 0; k < nBelow; ++k) {
        first.push_back({k == 0 ? 10 : 10 + nCycle + k - 1, 10 + nCycle + k, 1});
    }
    for (std::size_t i = 1; i < first.size(); ++i)
        second.push_back({first[i].fromIdx, first[i].toIdx, 0});
    std::mt19937 rng(static_cast<std::uint32_t>(nCycle));
    std::shuffle(first.begin(), first.end(), rng);
    std::shuffle(second.begin(), second.end(), rng);
    return {name, textOf(1, 9, first), textOf(1, 9, second), 2 + nCycle + nBelow, true};
}

std::vector<SmallCase> smallCases() {
    const std::string example1 = textOf(14, 0, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {2, 4, 5}});
    const std::string example2 = textOf(3, 0, {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}, {1, 4, 0}});
    return {
        {"the worked example", example1, example2, 5, false},
        {"no edges, one node", "7\n3\n0 0 0\n", "1\n3\n0 0\n", 1, false},
        {"no slots at all", "7\n3\n0 0 0\n", "1\n3\n0 0 0\n", 0, false},
        // One slot left unfilled: a zero edge 0 -> 0, shared by the second
        // file's own zero slot, and removed.
        {"a zero slot in both tables", textOf(1, 9, {{9, 1, 1}, {1, 2, 1}}),
         textOf(1, 9, {{9, 1, 0}, {1, 2, 0}}), 4, false},
        {"a zero slot in the first table only", textOf(1, 9, {{9, 1, 1}, {1, 2, 1}}),
         textOf(1, 9, {{9, 1, 0}, {1, 2, 0}, {2, 3, 0}}), 4, false},
        {"node 0 as an ordinary node", textOf(1, 5, {{5, 0, 1}, {0, 2, 3}, {2, 7, 4}}),
         textOf(1, 5, {{5, 0, 0}, {0, 2, 0}, {2, 7, 0}}), 4, false},
        {"negative ids", textOf(-4, -1, {{-1, -2, 1}, {-2, -3, 2}, {-3, -4, 3}}),
         textOf(0, -1, {{-1, -2, 0}, {-2, -3, 0}, {-3, -4, 0}}), 4, false},
        {"an edge touching only the second root", textOf(1, 1, {{1, 2, 1}, {2, 3, 1}, {3, 4, 1}}),
         textOf(1, 3, {{1, 2, 0}, {2, 3, 0}, {3, 4, 0}}), 4, false},
        {"an edge shared in the other direction", textOf(1, 1, {{1, 2, 1}, {2, 3, 1}}),
         textOf(1, 1, {{1, 2, 0}, {3, 2, 0}}), 3, false},
        {"a sum just inside the range", textOf(1, 9, {{9, 1, INT32_MAX - 1}, {1, 2, 1}}),
         textOf(1, 9, {{9, 1, 0}, {1, 2, 0}}), 3, false},
        {"a sum just past the range", textOf(1, 9, {{9, 1, INT32_MAX}, {1, 2, 1}}),
         textOf(1, 9, {{9, 1, 0}, {1, 2, 0}}), 3, false},
        {"a sum just past the negative end", textOf(1, 9, {{9, 1, INT32_MIN}, {1, 2, -1}}),
         textOf(1, 9, {{9, 1, 0}, {1, 2, 0}}), 3, false},
        // Two components overflow; the first turn to overflow is the later
        // one's, which comes first in slot order.
        {"the first overflow in slot order",
         textOf(1, 9, {{9, 1, INT32_MAX}, {9, 3, INT32_MAX - 5}, {3, 4, 10}, {1, 2, 7}}),
         textOf(1, 9, {{1, 2, 0}, {3, 4, 0}, {9, 1, 0}, {9, 3, 0}}), 5, false},
        {"totals of both signs out of range, sums inside",
         textOf(1, 9, {{9, 1, INT32_MIN}, {1, 2, 5}, {9, 3, INT32_MAX}, {3, 4, -5}}),
         textOf(1, 9, {{1, 2, 0}, {3, 4, 0}, {9, 1, 0}, {9, 3, 0}}), 5, false},
        {"a loop, not shared", textOf(1, 9, {{9, 1, 1}, {5, 5, 2}, {5, 6, 3}, {6, 7, 4}}),
         textOf(1, 9, {{9, 1, 0}, {6, 7, 0}, {8, 8, 0}, {7, 7, 0}}), 5, false},
        {"a shared loop with an unshared edge below",
         textOf(1, 9, {{9, 1, 1}, {5, 5, 2}, {5, 6, 3}, {6, 7, 4}}),
         textOf(1, 9, {{9, 1, 0}, {5, 5, 0}, {8, 8, 0}, {7, 7, 0}}), 5, false},
        {"too many records", textOf(1, 9, {{9, 1, 1}, {1, 2, 1}, {2, 3, 1}}),
         textOf(1, 9, {{9, 1, 0}}), 3, false},
        {"a malformed second file", textOf(1, 9, {{9, 1, 1}, {1, 2, 1}}), "1\n9\n9 1 x\n", 3,
         false},
        {"a malformed first file", "1\n9\n9 1\n", textOf(1, 9, {{9, 1, 0}}), 3, false},
        // Files far shorter than their node count: their unfilled slots
        // repeat head 0, yet touch a root here and so are not marked; and
        // a malformed file's own message comes before any refusal.
        {"a short first file whose unfilled slots touch the roots", "7\n0\n1 2 3\n0 0\n",
         "7\n0\n2 1 3\n0 0\n", 24, false},
        {"a malformed first file far shorter than its node count", "1\n9\n9 1 x\n",
         textOf(1, 9, {{9, 1, 0}}), 1000, false},
        {"a malformed second file after a short first one", textOf(1, 9, {{9, 1, 1}, {1, 2, 1}}),
         "1\n9\n1 2 0\n9 1", 1000, false},
        {"too many records in the second file after a short first one", textOf(1, 9, {{9, 1, 1}}),
         textOf(1, 9, {{9, 1, 0}, {1, 2, 0}, {2, 3, 0}, {3, 4, 0}}), 4, false},
        {"a repeated head", textOf(1, 9, {{9, 1, 1}, {9, 2, 1}, {2, 1, 1}}),
         textOf(1, 9, {{9, 2, 0}, {2, 1, 0}, {8, 8, 0}}), 4, true},
        {"two zero slots", textOf(1, 9, {{9, 1, 1}}), textOf(1, 9, {{9, 1, 0}}), 4, true},
        {"a marked edge whose tail no edge enters",
         textOf(1, 9, {{1, 2, 10}, {2, 3, 1}, {9, 4, 1}}),
         textOf(1, 9, {{1, 2, 0}, {8, 8, 0}, {7, 7, 0}}), 4, true},
        {"a cycle of marked edges", textOf(1, 9, {{1, 2, 1}, {2, 3, 1}, {3, 1, 1}, {9, 4, 1}}),
         textOf(1, 9, {{1, 2, 0}, {2, 3, 0}, {3, 1, 0}, {8, 8, 0}}), 5, true},
        {"a shared loop with a shared edge below",
         textOf(1, 9, {{9, 1, 1}, {5, 5, 2}, {5, 6, 3}, {6, 7, 4}}),
         textOf(1, 9, {{9, 1, 0}, {5, 5, 0}, {5, 6, 0}, {7, 7, 0}}), 5, true},
        {"a repeated head through a loop", textOf(1, 9, {{9, 1, 1}, {1, 1, 2}, {1, 2, 3}}),
         textOf(1, 9, {{9, 1, 0}, {1, 2, 0}, {8, 8, 0}}), 4, true},
        // Only a later one of the slots entering node 3 is shared: the
        // table is refused as for any head entered twice with a mark.
        {"a head entered by 3000 slots, one of them shared", textOf(1, 9, crowdedEdges(3000)),
         textOf(1, 9, {{9, 1, 0}, {8, 2, 0}, {2400, 3, 0}}), 3003, true},
        {"a head entered by 3000 slots, none of them shared", textOf(1, 9, crowdedEdges(3000)),
         textOf(1, 9, {{9, 1, 0}, {8, 2, 0}, {2400, 4, 0}}), 3003, false},
        cycleCase("a long cycle of marked edges", 500, 0),
        cycleCase("a long chain of marked edges below a cycle", 2, 1000),
        cycleCase("a long cycle with a long chain below", 300, 300),
    };
}

class ExternalTables : public ::testing::TestWithParam<SmallCase> {};

TEST_P(ExternalTables, MatchTheInMemoryRunOrAreRefused) {
    const SmallCase& c = GetParam();
    const Outcome expected = inMemory(c.first, c.second, c.nNodes);
    PassStats stats;
    // With 2048 bytes even these tables of a few slots, or none, have to go the external way,
    // which the next check confirms.
    const Outcome outcome = external(c.first, c.second, c.nNodes, 2048, stats);
    EXPECT_TRUE(stats.external);
    if (c.refused) {
        EXPECT_EQ(outcome.status, kRunFailed);
        // Only the fixed middle of the message is matched, leaving out the amounts around it.
        EXPECT_NE(outcome.message.find("MiB of memory, but only"), std::string::npos)
            << outcome.message;
        // A refusal has to come before the first byte is written, so that no partial tree is left
        // in the output.
        EXPECT_EQ(outcome.output, "");
        EXPECT_NE(stats.stepReason, PassStats::StepReason::kNone);
        // The in-memory run can condense these tables, so its outcome is no measure for a refused
        // one.
        return;
    }
    EXPECT_EQ(outcome.status, expected.status);
    // Where two sums overflow, the earlier turn decides the error. In the case with two
    // components, slot 2 adds 10 to INT32_MAX - 5 before slot 3 adds 7 to INT32_MAX.
    EXPECT_EQ(outcome.message, expected.message);
    EXPECT_EQ(outcome.output, expected.output);
}

INSTANTIATE_TEST_SUITE_P(Table, ExternalTables, ::testing::ValuesIn(smallCases()));

// --- tables with nothing marked ---------------------------------------------------------
// A head that repeats sends the in-memory run step by step only when some slot
// is marked; with none it writes the table as it stands (kNothingMarked), and
// the external run has nothing to condense either. The second tree here is
// rooted at 0 and shares no edge: its pairs and its zero slots all touch its
// root, so nothing is marked.
struct UnmarkedCase {
    const char* name;
    std::string first;
    std::int32_t nNodes;
};
void PrintTo(const UnmarkedCase& c, std::ostream* out) { *out << c.name; }

class NothingMarked : public ::testing::TestWithParam<UnmarkedCase> {};

TEST_P(NothingMarked, TheExternalRunWritesTheTableAsTheInMemoryRunDoes) {
    const UnmarkedCase& c = GetParam();
    const std::string second = "5\n0\n0 1 0\n0 0 0\n";
    PassStats memoryStats;
    const RunResult memory =
        condenseTexts(c.first, second, c.nNodes, "first", "second", &memoryStats);
    ASSERT_TRUE(memory.ok()) << memory.message;
    ASSERT_EQ(memoryStats.condensing, PassStats::Condensing::kNothingMarked);
    PassStats stats;
    const Outcome outcome = external(c.first, second, c.nNodes, 2048, stats);
    EXPECT_TRUE(stats.external);
    EXPECT_EQ(outcome.status, 0) << outcome.message;
    EXPECT_EQ(outcome.output,
              formatTree(memory.tree.cost, memory.tree.rootNodeIdx, memory.tree.arEdges));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, NothingMarked,
    ::testing::Values(
        UnmarkedCase{"a first file far too short for its node count", "5\n1\n1 2 3\n0 0 0\n", 10},
        UnmarkedCase{"twenty-two unfilled slots, the roots 0", "7\n0\n1 2 3\n0 0\n", 24},
        UnmarkedCase{"two unfilled slots", "5\n1\n1 2 3\n0 0 0\n", 4},
        UnmarkedCase{"a head entered twice", "5\n1\n1 2 3\n1 3 4\n4 3 5\n0 0 0\n", 4},
        UnmarkedCase{"a head entered by 5000 slots", textOf(5, 9, crowdedEdges(5000)), 5003}));

// --- a large component and its costs ---------------------------------------------------
// One component: the edge 1 -> 2 under the root 1 as its top, and a chain of
// shared edges below it, in shuffled slot order, with costs close to the
// 32-bit range's end. Where the magnitudes of the costs sum to at most
// INT32_MAX nothing is replayed; past that the component is replayed turn by
// turn, and the run still succeeds unless a turn's sum leaves the range, when
// it fails with the in-memory run's message. Under 4 KiB the survivor comes
// from rounds of contraction either way.
struct CostCase {
    const char* name;
    std::int32_t topCost;
    std::vector<std::int32_t> chainCosts;  // from the top down
    bool replayed;
    int status;
};
void PrintTo(const CostCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::int32_t> costsOf(std::size_t nPlus, std::size_t nMinus) {
    std::vector<std::int32_t> costs(nPlus, 1);
    costs.insert(costs.begin() + static_cast<std::ptrdiff_t>(nPlus / 2), nMinus, -1);
    return costs;
}

// The pair of files for a component under the root 1: the edge 1 -> 2 of
// topCost, and below it a chain of shared edges of chainCosts.
GeneratedPair componentPair(std::int32_t topCost, const std::vector<std::int32_t>& chainCosts) {
    const auto nChain = static_cast<std::int32_t>(chainCosts.size());
    std::vector<Triple> first{{1, 2, topCost}}, second{{1, 2, 0}};
    for (std::int32_t k = 0; k < nChain; ++k) {
        first.push_back({k + 2, k + 3, chainCosts[static_cast<std::size_t>(k)]});
        second.push_back({k + 2, k + 3, 0});
    }
    std::mt19937 rng(23);
    std::shuffle(first.begin(), first.end(), rng);
    std::shuffle(second.begin(), second.end(), rng);
    return {textOf(5, 1, first), textOf(6, 1, second), nChain + 2};
}

class ComponentCosts : public ::testing::TestWithParam<CostCase> {};

TEST_P(ComponentCosts, AreSummedOrReplayedAsTheInMemoryRunCondensesThem) {
    const CostCase& c = GetParam();
    const GeneratedPair pair = componentPair(c.topCost, c.chainCosts);
    const Outcome expected = inMemory(pair.first, pair.second, pair.nNodes);
    ASSERT_EQ(expected.status, c.status) << expected;
    PassStats stats;
    const Outcome outcome = external(pair.first, pair.second, pair.nNodes, 4 << 10, stats);
    EXPECT_EQ(outcome.status, expected.status);
    EXPECT_EQ(outcome.message, expected.message);
    EXPECT_TRUE(outcome.output == expected.output) << outcome << " against " << expected;
    EXPECT_EQ(stats.nReplayedComponents, c.replayed ? 1U : 0U);
    EXPECT_GT(stats.nContractionRounds, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentCosts,
    ::testing::Values(
        CostCase{"small costs", 7, std::vector<std::int32_t>(3000, 1000), false, 0},
        CostCase{"magnitudes summing to the range's end", INT32_MAX - 3000, costsOf(3000, 0), false,
                 0},
        CostCase{"one past the end, no sum past it", INT32_MAX - 3000, costsOf(2999, 2), true, 0},
        CostCase{"a sum past the end", INT32_MAX - 3000, costsOf(3001, 0), true, kRunFailed},
        CostCase{"a sum past the negative end", INT32_MIN + 3000,
                 std::vector<std::int32_t>(3001, -1), true, kRunFailed}),
    [](const ::testing::TestParamInfo<CostCase>& row) {
        std::string name = row.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// A component past the bound is replayed whole: one whose replay takes blocks
// past the budget is refused as short of memory, having written nothing,
// where the same component within the bound is condensed.
TEST(ComponentCosts, OnePastTheBoundAndLargerThanTheBudgetIsRefused) {
    // The replay takes some 56 bytes a member, past the 4 MiB a budget never goes
    // below.
    constexpr std::size_t nChain = 200000;
    for (const bool pastTheBound : {false, true}) {
        SCOPED_TRACE(pastTheBound ? "past the bound" : "within the bound");
        const GeneratedPair pair =
            // Past the bound by one, with no sum past the range's end.
            componentPair(pastTheBound ? INT32_MAX - static_cast<std::int32_t>(nChain) + 1 : 1,
                          costsOf(nChain - 1, 1));
        const Outcome expected = inMemory(pair.first, pair.second, pair.nNodes);
        ASSERT_EQ(expected.status, 0) << expected;
        PassStats stats;
        const Outcome outcome = external(pair.first, pair.second, pair.nNodes, 1 << 20, stats);
        EXPECT_TRUE(stats.external);
        if (pastTheBound) {
            EXPECT_EQ(outcome.status, kRunFailed);
            EXPECT_NE(outcome.message.find("MiB of memory, but only"), std::string::npos)
                << outcome.message;
            EXPECT_EQ(outcome.output, "");
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.message;
            EXPECT_TRUE(outcome.output == expected.output);
            EXPECT_EQ(stats.nReplayedComponents, 0U);
        }
    }
}

// --- the choice of path and the scratch directory ---------------------------------
TEST(ExternalRun, TakenOnlyWhenTheTablesDoNotFit) {
    const GeneratedPair pair = generate(treeShapes()[0]);
    PassStats roomy;
    const Outcome inRoom = external(pair.first, pair.second, pair.nNodes, 0, roomy);
    EXPECT_FALSE(roomy.external);
    EXPECT_EQ(roomy.condensing, PassStats::Condensing::kDistinctHeads);
    PassStats tight;
    const Outcome outside = external(pair.first, pair.second, pair.nNodes, 8192, tight);
    EXPECT_TRUE(tight.external);
    EXPECT_GT(tight.nTopRounds, 0U);
    EXPECT_GT(tight.scratchBytesWritten, 0U);
    EXPECT_GT(tight.scratchBytesRead, 0U);
    EXPECT_EQ(inRoom.output, outside.output);
}

// The tops of a chain of marked slots come from rounds that shrink it by a
// share each, so the scratch bytes per slot do not grow with its length:
// rounds that doubled the distance each slot covers would carry every slot
// through one more round per doubling of the chain.
TEST(ExternalRun, ScratchTrafficPerSlotOfAChainDoesNotGrowWithItsLength) {
    std::vector<double> arBytesPerSlot;
    for (const std::size_t nChain : {std::size_t{2000}, std::size_t{64000}}) {
        const GeneratedPair pair = componentPair(1, std::vector<std::int32_t>(nChain, 1));
        PassStats stats;
        const Outcome outcome = external(pair.first, pair.second, pair.nNodes, 4 << 10, stats);
        ASSERT_EQ(outcome.status, 0) << outcome.message;
        EXPECT_GT(stats.nTopRounds, 0U);
        arBytesPerSlot.push_back(
            static_cast<double>(stats.scratchBytesWritten + stats.scratchBytesRead) /
            static_cast<double>(nChain));
    }
    EXPECT_LT(arBytesPerSlot[1], 1.1 * arBytesPerSlot[0])
        << arBytesPerSlot[0] << " and " << arBytesPerSlot[1] << " bytes a slot";
}

// A node entered by more slots than the budget holds, with and without a
// shared one among them: the run writes the table as the in-memory run does,
// or refuses it as it refuses any head entered twice with a mark, but never
// for the crowd alone. (The budget's 4 MiB of room for small blocks would
// hold a few thousand slots' heads at once, so the crowd is far larger.)
TEST(ExternalRun, TakesANodeEnteredByMoreSlotsThanItsBudgetHolds) {
    constexpr std::int32_t kInto = 200000;
    const std::string first = textOf(1, 9, crowdedEdges(kInto));
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "one of them shared" : "none shared");
        const std::string second =
            textOf(1, 9, {{9, 1, 0}, {8, 2, 0}, {100 + kInto / 2, shared ? 3 : 4, 0}});
        const Outcome expected = inMemory(first, second, kInto + 3);
        ASSERT_EQ(expected.status, 0) << expected;
        PassStats stats;
        const Outcome outcome = external(first, second, kInto + 3, 1 << 20, stats);
        EXPECT_TRUE(stats.external);
        if (shared) {
            EXPECT_EQ(stats.stepReason, PassStats::StepReason::kRepeatedHead);
            EXPECT_EQ(outcome.output, "");
        } else {
            EXPECT_EQ(outcome.status, 0) << outcome.message;
            EXPECT_TRUE(outcome.output == expected.output) << outcome << " against " << expected;
        }
    }
}

TEST(ExternalRun, AScratchDirectoryThatCannotBeUsedIsAnError) {
    const GeneratedPair pair = generate(treeShapes()[0]);
    std::FILE* const out = std::tmpfile();
    RunLimits limits;
    // The small limit is what makes the run need the scratch directory at all.
    limits.memoryBytes = 4096;
    limits.scratchDirectory = "/nonexistent/scratch";
    const RunResult result = condenseTextsTo(out, pair.first, pair.second, pair.nNodes, limits);
    ASSERT_FALSE(result.ok());
    // Asserted rather than expected, because the next line dereferences the error.
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->kind(), ErrorKind::kScratchFailed);
    // The end of the message is the system's own text for a missing path, so this comparison
    // depends on the platform's wording and locale.
    EXPECT_EQ(result.message,
              "tree-condense: /nonexistent/scratch: cannot use the scratch directory: No such "
              "file or directory\n");
    EXPECT_EQ(readAll(out), "");
    std::fclose(out);
}

TEST(ExternalRun, ScratchFilesLeaveNoNameBehind) {
    // A writable array, since mkdtemp replaces the trailing X characters in place with the name it
    // creates.
    char dir[] = "/tmp/tc-scratch-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const GeneratedPair pair = generate(treeShapes()[0]);
    std::FILE* const out = std::tmpfile();
    RunLimits limits;
    limits.memoryBytes = 4096;
    limits.scratchDirectory = dir;
    PassStats stats;
    const RunResult result =
        condenseTextsTo(out, pair.first, pair.second, pair.nNodes, limits, "a", "b", &stats);
    std::fclose(out);
    EXPECT_TRUE(result.ok()) << result.message;
    // Without this check a run that stayed in memory would leave the directory empty and pass for
    // the wrong reason.
    EXPECT_TRUE(stats.external);
    // rmdir refuses a directory that still has entries, so its success shows that no scratch name
    // remains and also cleans up after the test.
    EXPECT_EQ(rmdir(dir), 0) << "the scratch directory is not empty";
}

// --- what a run leaves behind --------------------------------------------------------
// Every block a run takes is given back, in memory and external alike; and a
// run's scratch peak is its own, the same for the same run however many came
// before it in the process.
TEST(ExternalRun, GivesBackItsMemoryAndReportsItsOwnScratchPeak) {
    const GeneratedPair pair = generate(treeShapes()[0]);
    const std::uint64_t heldBefore = detail::largeBytesHeld();
    PassStats roomy;
    const Outcome inRoom = external(pair.first, pair.second, pair.nNodes, 0, roomy);
    ASSERT_FALSE(roomy.external);
    EXPECT_EQ(detail::largeBytesHeld(), heldBefore) << "after the run in memory";
    std::vector<std::uint64_t> arPeaks;
    for (int run = 0; run < 3; ++run) {
        PassStats stats;
        const Outcome outside = external(pair.first, pair.second, pair.nNodes, 8192, stats);
        ASSERT_TRUE(stats.external);
        EXPECT_EQ(outside.output, inRoom.output);
        EXPECT_EQ(detail::largeBytesHeld(), heldBefore) << "after external run " << run;
        EXPECT_GT(stats.scratchPeakBytes, 0U);
        arPeaks.push_back(stats.scratchPeakBytes);
    }
    EXPECT_EQ(arPeaks[1], arPeaks[0]);
    EXPECT_EQ(arPeaks[2], arPeaks[0]);
}

// A refusal's figures are the run's: what it could have is the budget beside
// what the process held as it began, not the blocks the run took since.
TEST(ExternalRun, ARefusalReportsNoMoreThanItsBudget) {
    std::vector<Triple> first, second;
    for (std::int32_t k = 2; k <= 3000; ++k) {
        first.push_back({k / 2, k, 1});
        second.push_back({k / 2, k, 0});
    }
    first.push_back({1, 3000, 1});  // 3000 entered twice, with marks: refused
    const std::string firstText = textOf(5, 1, first), secondText = textOf(5, 1, second);
    constexpr std::uint64_t kBudget = std::uint64_t{8} << 20;
    const std::uint64_t heldBefore = detail::largeBytesHeld();
    std::FILE* const out = std::tmpfile();
    RunLimits limits;
    limits.memoryBytes = kBudget;
    PassStats stats;
    // The in-memory estimate's 16 MiB for the program alone exceed the
    // budget, so the run goes external, and refuses once both files are in.
    const RunResult result =
        condenseTextsTo(out, firstText, secondText, 3002, limits, "first", "second", &stats);
    EXPECT_TRUE(stats.external);
    EXPECT_EQ(stats.stepReason, PassStats::StepReason::kRepeatedHead);
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->kind(), ErrorKind::kMemoryShort);
    EXPECT_LE(result.error->availableBytes(), heldBefore + kBudget);
    EXPECT_GT(result.error->neededBytes(), result.error->availableBytes());
    EXPECT_EQ(readAll(out), "");
    std::fclose(out);
}

// --- the bucket sort ---------------------------------------------------------------
// Into many buckets, some empty, with records of one key apart in the input:
// grouped by bucket, each bucket in input order, and the starts exact.
TEST(BucketSort, GroupsByBucketKeepingTheOrderWithin) {
    struct Rec {
        std::uint32_t key, order;
    };
    std::mt19937 rng(7);
    std::vector<Rec> arRecs;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        arRecs.push_back({static_cast<std::uint32_t>(rng() % 37 * 2), i});  // odd keys: empty
    }
    constexpr std::size_t kBuckets = 80;
    LargeVector<Rec> arSorted;
    std::vector<std::size_t> arStarts;
    detail::sortIntoBuckets<Rec>(
        arRecs, kBuckets, [](const Rec& rec) { return std::size_t{rec.key}; }, arSorted, arStarts);
    ASSERT_EQ(arSorted.size(), arRecs.size());
    ASSERT_EQ(arStarts.size(), kBuckets + 1);
    EXPECT_EQ(arStarts.front(), 0U);
    EXPECT_EQ(arStarts.back(), arRecs.size());
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
        std::vector<std::uint32_t> arExpected;
        for (const Rec& rec : arRecs) {
            if (rec.key == bucket) arExpected.push_back(rec.order);
        }
        std::vector<std::uint32_t> arGot;
        for (std::size_t i = arStarts[bucket]; i < arStarts[bucket + 1]; ++i) {
            EXPECT_EQ(arSorted[i].key, bucket);
            arGot.push_back(arSorted[i].order);
        }
        EXPECT_EQ(arGot, arExpected) << "bucket " << bucket;
    }
}

}  // namespace
}  // namespace tree_condense
