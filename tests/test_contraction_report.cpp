// condenseEdges' contraction report against the plain scans that note, at
// each removal, the slot extended over the removed one, on random tables of
// every shape: repeated heads, tailless marks, cycles, self-loops.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tree_condense/condense.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {
namespace {

// The scans of condenseEdges, each removal noting the slot it went into;
// then each note followed to the slot that is live at the end.
std::vector<std::int32_t> scannedReport(EdgeTable arEdges) {
    const std::size_t n = arEdges.size();
    std::vector<std::int32_t> into(n, kNotContracted);
    for (std::size_t i = 0; i < n; ++i) {
        if (!arEdges[i].canCondenzate) continue;
        arEdges[i].dontExists = true;
        into[i] = kIntoNone;
        for (std::size_t q = 0; q < n; ++q) {
            if (arEdges[q].dontExists || arEdges[q].toIdx != arEdges[i].fromIdx) continue;
            const std::int32_t wasTo = arEdges[q].toIdx;
            arEdges[q].toIdx = arEdges[i].toIdx;
            arEdges[q].cost += arEdges[i].cost;
            for (std::size_t j = 0; j < n; ++j) {
                if (!arEdges[j].dontExists && arEdges[j].fromIdx == wasTo) {
                    arEdges[j].fromIdx = arEdges[i].toIdx;
                }
            }
            into[i] = static_cast<std::int32_t>(q);
            break;
        }
    }
    for (std::int32_t& slot : into) {
        while (slot >= 0 && arEdges[static_cast<std::size_t>(slot)].dontExists) {
            slot = into[static_cast<std::size_t>(slot)];
        }
    }
    return into;
}

TEST(ContractionReport, NamesTheSurvivorOfEveryContractedSlotAsTheScansDo) {
    std::mt19937 rng(17);
    int nWithNone = 0;
    int nIntoSlot = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = 1 + rng() % 12;
        // Few node values, so that heads repeat, marks chain and cycles form.
        const std::uint32_t nValues = 2 + rng() % 8;
        EdgeTable arEdges(n);
        for (Edge& edge : arEdges) {
            edge.fromIdx = static_cast<std::int32_t>(rng() % nValues);
            edge.toIdx = static_cast<std::int32_t>(rng() % nValues);
            edge.cost = static_cast<std::int32_t>(rng() % 100);
            edge.canCondenzate = rng() % 3 != 0;
        }
        EdgeTable arPlain = arEdges;
        condenseEdges(arPlain);
        const std::vector<std::int32_t> expected = scannedReport(arEdges);
        LargeVector<std::int32_t> arInto;
        PassStats stats;
        condenseEdges(arEdges, arInto, &stats);
        ASSERT_EQ(std::vector<std::int32_t>(arInto.begin(), arInto.end()), expected)
            << "round " << round;
        EXPECT_EQ(stats.stepReason, PassStats::StepReason::kReportAsked);
        for (std::size_t s = 0; s < n; ++s) {
            // The same table as without the report.
            ASSERT_EQ(arEdges[s].dontExists, arPlain[s].dontExists);
            if (arEdges[s].dontExists) {
                nWithNone += arInto[s] == kIntoNone;
                nIntoSlot += arInto[s] >= 0;
                continue;
            }
            ASSERT_EQ(arInto[s], kNotContracted);
            ASSERT_EQ(arEdges[s].fromIdx, arPlain[s].fromIdx);
            ASSERT_EQ(arEdges[s].toIdx, arPlain[s].toIdx);
            ASSERT_EQ(arEdges[s].cost, arPlain[s].cost);
        }
    }
    // Both kinds of outcome came up.
    EXPECT_GT(nWithNone, 100);
    EXPECT_GT(nIntoSlot, 100);
}

TEST(ContractionReport, AChainContractsIntoTheEdgeAboveIt) {
    // 0 -> 1 -> 2 -> 3 -> 4, the middle two marked: both go into slot 0.
    EdgeTable arEdges(4);
    const std::int32_t rows[4][3] = {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 4, 4}};
    for (std::size_t s = 0; s < 4; ++s) {
        arEdges[s] = Edge{rows[s][0], rows[s][1], rows[s][2], false, s == 1 || s == 2};
    }
    LargeVector<std::int32_t> arInto;
    condenseEdges(arEdges, arInto);
    EXPECT_EQ(std::vector<std::int32_t>(arInto.begin(), arInto.end()),
              (std::vector<std::int32_t>{kNotContracted, 0, 0, kNotContracted}));
    EXPECT_EQ(arEdges[0].toIdx, 3);
    EXPECT_EQ(arEdges[0].cost, 6);
}

}  // namespace
}  // namespace tree_condense
