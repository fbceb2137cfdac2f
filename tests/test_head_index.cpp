// The head index's rare paths, made common with fixed hash constants: every
// value in one chain of buckets that fills them and wraps past the last, and
// tags that all collide. Small tables with the run's random constants almost
// never reach these, so faults there would hide from the other tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/hash.h"
#include "index/head_index.h"
#include "index/marking.h"
#include "literal_condense.h"
#include "table_compare.h"

namespace tree_condense::detail {
namespace {

struct ParamsCase {
    const char* name;
    HashParams params;
    bool tagsCollide;  // every tail has the same tag
};

void PrintTo(const ParamsCase& c, std::ostream* out) { *out << c.name; }

// With seed 0 and the multiplier 2^64 - 1, a value v hashes to 2^64 - v, the
// last bucket for every small nonzero v, so they fill it and wrap to the
// first. The multiplier 1 sends every 32-bit value to bucket 0. A tag
// multiplier of 0 gives every tail the tag 0.
const ParamsCase kParams[] = {
    {"the run's constants", HashParams::forRun(), false},
    {"one chain from the last bucket, wrapping",
     {0, ~std::uint64_t{0}, 0x9e3779b97f4a7c15ULL},
     false},
    {"one chain from the first bucket", {0, 1, 0x9e3779b97f4a7c15ULL}, false},
    {"colliding tags", {0x0123456789abcdefULL, 0x9e3779b97f4a7c15ULL, 0}, true},
    {"one chain and colliding tags", {0, ~std::uint64_t{0}, 0}, true},
};

class HeadIndexParams : public ::testing::TestWithParam<ParamsCase> {};

// Heads 1..n in a shuffled table, with 0, negative values and the 32-bit
// limits among them; tails are other heads.
EdgeTable distinctHeads(std::size_t nSlots, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::int32_t> heads;
    for (std::size_t k = 1; k <= nSlots; ++k) heads.push_back(static_cast<std::int32_t>(k));
    heads[0] = 0;
    heads[1] = -1;
    heads[2] = INT32_MIN;
    heads[3] = INT32_MAX;
    std::shuffle(heads.begin(), heads.end(), rng);
    EdgeTable table(nSlots);
    for (std::size_t s = 0; s < nSlots; ++s) {
        table[s] = {heads[(s + 1) % nSlots], heads[s], 0, false, false};
    }
    return table;
}

TEST_P(HeadIndexParams, FindsEveryHeadAndNoOtherValue) {
    const ParamsCase& c = GetParam();
    for (const std::size_t nSlots : {4U, 7U, 8U, 9U, 40U, 333U}) {
        const EdgeTable table = distinctHeads(nSlots, static_cast<std::uint32_t>(nSlots));
        const HeadIndex heads(table, c.params);
        ASSERT_TRUE(heads.unique()) << nSlots << " slots";
        std::map<std::int32_t, std::int32_t> slotOf;
        for (std::size_t s = 0; s < nSlots; ++s)
            slotOf[table[s].toIdx] = static_cast<std::int32_t>(s);
        for (const auto& [value, slot] : slotOf) {
            EXPECT_EQ(heads.slotEntering(value), slot)
                << "head " << value << ", " << nSlots << " slots";
            const std::int32_t tail = table[static_cast<std::size_t>(slot)].fromIdx;
            EXPECT_EQ(heads.slotMaybeJoining(tail, value), slot) << "head " << value;
        }
        for (const std::int32_t absent : {static_cast<std::int32_t>(nSlots + 1), -2, INT32_MIN + 1,
                                          INT32_MAX - 1, static_cast<std::int32_t>(nSlots + 100)}) {
            EXPECT_EQ(heads.slotEntering(absent), HeadIndex::kNoSlot) << "value " << absent;
            EXPECT_EQ(heads.slotMaybeJoining(absent, absent), HeadIndex::kNoSlot)
                << "value " << absent;
        }
    }
}

// A wrong tail is either turned away by its tag or, when the tags collide,
// let through to the entering slot, never to another slot.
TEST_P(HeadIndexParams, TagsTurnAwayOnlyWrongTails) {
    const ParamsCase& c = GetParam();
    const EdgeTable table = distinctHeads(40, 5);
    const HeadIndex heads(table, c.params);
    std::size_t nLetThrough = 0;
    for (std::size_t s = 0; s < table.size(); ++s) {
        const std::int32_t wrongTail = table[s].fromIdx ^ 0x5a5a;
        const std::int32_t got = heads.slotMaybeJoining(wrongTail, table[s].toIdx);
        ASSERT_TRUE(got == HeadIndex::kNoSlot || got == static_cast<std::int32_t>(s))
            << "slot " << s;
        nLetThrough += got != HeadIndex::kNoSlot;
    }
    if (c.tagsCollide) {
        EXPECT_EQ(nLetThrough, table.size());
    }
}

TEST_P(HeadIndexParams, NoticesARepeatedHeadAnywhere) {
    const ParamsCase& c = GetParam();
    for (const std::size_t repeat : {1U, 9U, 39U}) {
        EdgeTable table = distinctHeads(40, 6);
        table[repeat].toIdx = table[repeat - 1].toIdx;
        EXPECT_FALSE(HeadIndex(table, c.params).unique()) << "slot " << repeat;
    }
    // Unfilled slots are zero edges entering 0: one is a head like any other,
    // two repeat it.
    EdgeTable table = distinctHeads(40, 7);
    for (Edge& edge : table) edge.toIdx = edge.toIdx == 0 ? 41 : edge.toIdx;
    for (const std::size_t nRecords : {39U, 38U}) {
        HeadIndex heads(table.size(), c.params);
        heads.add(table, 0, nRecords);
        heads.finish(nRecords);
        EXPECT_EQ(heads.unique(), nRecords == 39) << nRecords << " records";
        if (heads.unique()) {
            EXPECT_EQ(heads.slotEntering(0), 39);
        }
    }
}

// Marking with tags that let wrong tails through: the marker's comparison of
// the entering slot's own tail must turn them away.
TEST_P(HeadIndexParams, MarkingConfirmsTheTailOfEveryTagMatch) {
    const ParamsCase& c = GetParam();
    EdgeTable first = distinctHeads(333, 8);
    // The second tree shares every third edge; the others enter the same
    // heads from wrong tails.
    EdgeTable second = first;
    for (std::size_t s = 0; s < second.size(); ++s) {
        if (s % 3 != 0) second[s].fromIdx ^= 0x5a5a;
    }
    const std::int32_t root = 12345;
    EdgeTable reference = first;
    literal::markCondensableEdges(reference, second, root, root);

    SecondTreeMarker(first, root, second.size(), std::make_unique<HeadIndex>(first, c.params))
        .markAgainst(second, root);
    EXPECT_EQ(test::describeTable(first), test::describeTable(reference));
}

INSTANTIATE_TEST_SUITE_P(Table, HeadIndexParams, ::testing::ValuesIn(kParams));

}  // namespace
}  // namespace tree_condense::detail
