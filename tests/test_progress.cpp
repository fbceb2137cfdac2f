// The progress and stop hook: the phases a run reports in order, their counts,
// and a stop asked for at any report point of any phase ending the run as a
// failure, a write cut back as a failed one is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_text.h"
#include "progress/progress.h"
#include "tree_condense/condense.h"
#include "tree_condense/progress.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {
namespace {

// A random tree pair over n nodes sharing about half the edges, as texts.
struct Pair {
    std::string first, second;
    std::int32_t nNodes;
};

// Both texts share one layout: a cost line of 7, the label of the root, one "parent child cost"
// line for each other node, and a closing line of zeros. Labels are a shuffled 1 to nNodes, so 0
// is never a real label and the zero line cannot be mistaken for an edge.
Pair randomPair(std::int32_t nNodes, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::int32_t> labels(static_cast<std::size_t>(nNodes));
    std::iota(labels.begin(), labels.end(), 1);
    std::shuffle(labels.begin(), labels.end(), rng);
    const auto tree = [&](std::vector<std::int32_t>& parents) {
        parents.assign(labels.size(), 0);
        for (std::size_t child = 1; child < labels.size(); ++child) {
            // A parent is drawn from the positions before its child, so position 3 gets 0, 1 or 2.
            // That rules out cycles and leaves position 0 as the root. Positions become labels
            // only when the text is built.
            parents[child] = static_cast<std::int32_t>(rng() % child);
        }
    };
    std::vector<std::int32_t> parents1, parents2;
    tree(parents1);
    tree(parents2);
    std::string first = "7\n" + std::to_string(labels[0]) + "\n";
    std::string second = first;
    for (std::size_t child = 1; child < labels.size(); ++child) {
        const std::string cost = " " + std::to_string(rng() % 100) + "\n";
        const std::string edge1 =
            std::to_string(labels[static_cast<std::size_t>(parents1[child])]) + " " +
            std::to_string(labels[child]);
        const std::string edge2 =
            std::to_string(labels[static_cast<std::size_t>(parents2[child])]) + " " +
            std::to_string(labels[child]);
        first += edge1 + cost;
        // The coin picks between the first tree's edge and one with an independently drawn parent.
        // Either way the child is the same, so the second text is also a tree over the same labels
        // with the same root. The two edges can coincide, as they must for position 1, whose only
        // possible parent is 0.
        second += (rng() % 2 == 0 ? edge1 : edge2) + cost;
    }
    return {first + "0 0 0\n", second + "0 0 0\n", nNodes};
}

const Pair& pair() {
    // Built on first use and then shared by the tests, with a fixed seed so that repeated runs see
    // the same input.
    static const Pair kPair = randomPair(200000, 3);
    return kPair;
}

// Records every call; asks to stop at call stopAt of phase stopIn.
struct Recorder final : ProgressObserver {
    std::vector<Progress> calls;
    Phase stopIn = Phase::kReadFirst;
    long stopAt = -1;  // -1: never
    long seenInStopPhase = 0;
    bool onProgress(const Progress& progress) override {
        calls.push_back(progress);
        if (progress.phase != stopIn || stopAt < 0) return true;
        // The count is from zero and compared before it is raised: with stopAt 1, the first call
        // in the phase returns true and the second false. Calls in other phases return above and
        // leave the count alone.
        return seenInStopPhase++ != stopAt;
    }
    std::vector<Phase> phases() const {
        std::vector<Phase> order;
        for (const Progress& p : calls) {
            // Only neighbouring repeats are folded. A phase that came back after another one would
            // be listed twice, so comparing this list also catches phases that interleave.
            if (order.empty() || order.back() != p.phase) order.push_back(p.phase);
        }
        return order;
    }
    long count(Phase phase) const {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const Progress& p) { return p.phase == phase; });
    }
};

// Every report point calls the observer while a test runs.
class Progressing : public ::testing::Test {
  protected:
    // With no minimum time between reports, the number of calls does not depend on the speed of
    // the machine, which lets a test count calls in one run and stop at a chosen one in the next.
    void SetUp() override { detail::setProgressInterval(std::chrono::nanoseconds{0}); }
    void TearDown() override { detail::setProgressInterval(std::chrono::milliseconds{50}); }
};

using test::readAll;

// The run written to a temporary file that holds prefix first; the output.
struct Written {
    RunResult result;
    std::string output;
};
Written runTo(const std::string& prefix, std::uint64_t budget, ProgressObserver* observer) {
    std::FILE* const out = std::tmpfile();
    std::fputs(prefix.c_str(), out);
    // The prefix has to leave the stream's buffer before the run starts, so that it is already in
    // the file when output is added or cut back.
    std::fflush(out);
    RunLimits limits;
    limits.memoryBytes = budget;
    Written written;
    {
        // The observer is attached for the run alone; the block ends before the output is read
        // back.
        const ProgressScope scope(observer);
        written.result = condenseTextsTo(out, pair().first, pair().second, pair().nNodes, limits);
    }
    written.output = readAll(out);
    std::fclose(out);
    return written;
}

constexpr std::uint64_t kInMemory = 0;
// 262144 bytes for 199999 edges is little more than one byte an edge, far too small for the
// tables, so the run has to take the external path.
constexpr std::uint64_t kExternalBudget = 256 * 1024;

TEST_F(Progressing, ARunReportsItsPhasesInOrderWithCountsWithinTheirTotals) {
    struct Case {
        std::uint64_t budget;
        std::vector<Phase> phases;
    };
    const Case cases[] = {
        {kInMemory, {Phase::kReadFirst, Phase::kReadSecond, Phase::kCondense, Phase::kWrite}},
        {kExternalBudget, {Phase::kReadFirst, Phase::kReadSecond, Phase::kExternal}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        const Written written = runTo("", c.budget, &recorder);
        ASSERT_TRUE(written.result.ok()) << written.result.message;
        EXPECT_EQ(recorder.phases(), c.phases) << "budget " << c.budget;
        for (const Phase phase : c.phases) {
            // Reports come from inside the phase's loops, not only as it begins.
            EXPECT_GT(recorder.count(phase), 2) << phaseName(phase);
        }
        std::uint64_t last = 0;
        for (std::size_t k = 0; k < recorder.calls.size(); ++k) {
            const Progress& p = recorder.calls[k];
            EXPECT_LE(p.done, p.total) << phaseName(p.phase);
            if (k > 0 && recorder.calls[k - 1].phase == p.phase) {
                // Progress may not go backwards within a phase. The first call of a new phase is
                // exempt, since its count starts afresh.
                EXPECT_GE(p.done, last);
            }
            last = p.done;
        }
        // The first phase counts edges: 200000 nodes give 199999, the closing zero line left out.
        EXPECT_EQ(recorder.calls.front().total, 199999u);
    }
}

TEST_F(Progressing, AStopAtAnyPointOfAnyPhaseFailsTheRunAndLeavesTheOutputAsAFailedWrite) {
    const std::string prefix = "kept\n";
    const Written plain = runTo(prefix, kInMemory, nullptr);
    ASSERT_TRUE(plain.result.ok());
    for (const std::uint64_t budget : {kInMemory, kExternalBudget}) {
        Recorder counted;
        // This run is never stopped; it supplies the phases and the number of calls in each, from
        // which the stop points below are taken.
        ASSERT_TRUE(runTo(prefix, budget, &counted).result.ok());
        for (const Phase phase : counted.phases()) {
            const long n = counted.count(phase);
            // The first, second, middle and last calls. The last, n - 1, is reached only if the
            // stopped run reports as often as the counted one did; otherwise the run would succeed
            // and the assertion below would fail.
            for (const long stopAt : {0L, 1L, n / 2, n - 1}) {
                Recorder stopping;
                stopping.stopIn = phase;
                stopping.stopAt = stopAt;
                const Written written = runTo(prefix, budget, &stopping);
                const std::string where = std::string(phaseName(phase)) + ", call " +
                                          std::to_string(stopAt) + " of " + std::to_string(n) +
                                          ", budget " + std::to_string(budget);
                // This must be an assertion that ends the test, because the next line dereferences
                // the error, which a successful run has no reason to hold.
                ASSERT_FALSE(written.result.ok()) << where;
                EXPECT_EQ(written.result.error->kind(), ErrorKind::kStopped) << where;
                EXPECT_EQ(written.result.message, "tree-condense: the run was stopped\n") << where;
                EXPECT_EQ(written.output, prefix) << where;
                // The refused call is the last one: no later phase is reported while the run
                // unwinds.
                EXPECT_EQ(stopping.calls.back().phase, phase) << where;
            }
        }
    }
    // The thread reports nothing once its scopes are gone, and runs as before.
    EXPECT_EQ(detail::tlsProgress, nullptr);
    EXPECT_EQ(runTo(prefix, kInMemory, nullptr).output, plain.output);
}

TEST_F(Progressing, ThePassesOnTablesInMemoryAndTheReaderReportAndStop) {
    // Both tables are read before the scope opens, so the recorder sees only the read of the third
    // one, followed by the two passes.
    TreeFile first = readTreeText(pair().first, pair().nNodes);
    const TreeFile second = readTreeText(pair().second, pair().nNodes);
    Recorder recorder;
    {
        const ProgressScope scope(&recorder);
        const TreeFile again = readTreeText(pair().first, pair().nNodes);
        markCondensableEdges(first.arEdges, second.arEdges, first.rootNodeIdx, second.rootNodeIdx);
        condenseEdges(first.arEdges);
    }
    EXPECT_EQ(recorder.phases(),
              (std::vector<Phase>{Phase::kReadFirst, Phase::kMark, Phase::kCondense}));
    for (const Phase phase : {Phase::kMark, Phase::kCondense}) {
        Recorder stopping;
        stopping.stopIn = phase;
        stopping.stopAt = 1;
        // Each round needs a fresh table, since the passes change it in place. It is read ahead of
        // the scope, so the reading is not observed.
        TreeFile table = readTreeText(pair().first, pair().nNodes);
        const ProgressScope scope(&stopping);
        try {
            markCondensableEdges(table.arEdges, second.arEdges, table.rootNodeIdx,
                                 second.rootNodeIdx);
            condenseEdges(table.arEdges);
            // Reached only if neither pass threw. Called directly, the passes signal a stop by
            // throwing an Error, where the runs over texts return it in their result.
            ADD_FAILURE() << phaseName(phase) << ": not stopped";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::kStopped) << phaseName(phase);
        }
    }
}

TEST_F(Progressing, AnInnerScopeOfNoObserverSilencesAndAnObserversExceptionPropagates) {
    Recorder outer;
    {
        const ProgressScope scope(&outer);
        {
            const ProgressScope silent(nullptr);
            EXPECT_TRUE(condenseTexts(pair().first, pair().second, pair().nNodes).ok());
        }
        EXPECT_TRUE(outer.calls.empty());
        // The inner scope has ended, so the outer observer must be in force again and receive this
        // run's reports.
        EXPECT_TRUE(condenseTexts(pair().first, pair().second, pair().nNodes).ok());
        EXPECT_FALSE(outer.calls.empty());
    }
    struct Throwing final : ProgressObserver {
        bool onProgress(const Progress& progress) override {
            if (progress.phase == Phase::kCondense) throw std::runtime_error("from the observer");
            return true;
        }
    } throwing;
    const ProgressScope scope(&throwing);
    // The observer's own exception reaches the caller with its type intact instead of being turned
    // into a failed result, as a stop is.
    EXPECT_THROW(condenseTexts(pair().first, pair().second, pair().nNodes), std::runtime_error);
}

}  // namespace
}  // namespace tree_condense
