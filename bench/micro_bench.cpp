// Micro-benchmarks of the steps of a run, each on its own: the reader
// (readTreeText over the text of a tree file), the reader indexing the
// first table's heads as the run does, the marking pass, the condensation
// pass and the writer (formatTree). They are where the look-ahead distances
// and batch lengths of the passes are checked. Tables are generated in memory
// with the benchmark generator's shapes: a random tree with dense shuffled ids
// against a second tree sharing about half its edges, and the star (a hub
// below the root) whose condensation keeps moving one big group of edges.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "run/run.h"
#include "tree_condense/condense.h"
#include "tree_condense/tree_file.h"
#include "tree_gen.h"

namespace {

struct Pair {
    std::int32_t rootNodeIdx = 0;
    tree_condense::EdgeTable arEdges1;
    tree_condense::EdgeTable arEdges2;
    std::string text1;  // the first tree as a tree file
};

tree_condense::EdgeTable edgeTable(const std::vector<std::uint32_t>& arParent,
                                   const std::vector<std::int32_t>& arId,
                                   tree_condense::bench::Rng& rng) {
    tree_condense::EdgeTable arEdges(arParent.size() - 1);
    for (std::size_t i = 1; i < arParent.size(); ++i) {
        arEdges[i - 1].fromIdx = arId[arParent[i]];
        arEdges[i - 1].toIdx = arId[i];
        arEdges[i - 1].cost = static_cast<std::int32_t>(rng.below(100));
    }
    for (std::size_t i = arEdges.size(); i > 1; --i) {
        std::swap(arEdges[i - 1], arEdges[rng.below(i)]);
    }
    return arEdges;
}

// One cached pair per (edge count, shape); shape 0 random, 1 star, 2 random
// with its second record's head made the first's, which no longer is a tree
// and takes the step-by-step path.
const Pair& pairFor(std::int64_t nEdges, std::int64_t shape) {
    static std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, Pair>> arCache;
    for (const auto& entry : arCache) {
        if (entry.first == std::make_pair(nEdges, shape)) return entry.second;
    }
    const auto nNodes = static_cast<std::uint32_t>(nEdges + 1);
    tree_condense::bench::Rng rng(42);
    std::vector<std::uint32_t> arParent =
        tree_condense::bench::buildShape(nNodes, shape == 0 ? "random" : "star", rng);
    const std::vector<std::int32_t> arId = tree_condense::bench::buildIds(nNodes, "dense", rng);
    Pair pair;
    pair.rootNodeIdx = arId[0];
    pair.arEdges1 = edgeTable(arParent, arId, rng);
    if (shape == 2) pair.arEdges1[1].toIdx = pair.arEdges1[0].toIdx;
    tree_condense::bench::reparent(arParent, 50, rng);
    pair.arEdges2 = edgeTable(arParent, arId, rng);
    pair.text1 = tree_condense::formatTree(0, pair.rootNodeIdx, pair.arEdges1);
    arCache.emplace_back(std::make_pair(nEdges, shape), std::move(pair));
    return arCache.back().second;
}

void setCounters(benchmark::State& state, std::int64_t nEdges) {
    state.SetItemsProcessed(state.iterations() * nEdges);
    state.counters["ns_per_edge"] = benchmark::Counter(
        static_cast<double>(nEdges),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadTreeText(benchmark::State& state) {
    const Pair& pair = pairFor(state.range(0), state.range(1));
    const auto nNodes = static_cast<std::int32_t>(state.range(0) + 1);
    for (auto _ : state) {
        tree_condense::TreeFile tree = tree_condense::readTreeText(pair.text1, nNodes);
        benchmark::DoNotOptimize(tree.arEdges.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pair.text1.size()));
    setCounters(state, state.range(0));
}

// The first file as the run reads it: its heads indexed a run of slots at a
// time while the table is filled.
void BM_ReadAndIndexHeads(benchmark::State& state) {
    const Pair& pair = pairFor(state.range(0), state.range(1));
    const auto nNodes = static_cast<std::int32_t>(state.range(0) + 1);
    for (auto _ : state) {
        tree_condense::detail::FileCondenser condenser(nNodes);
        condenser.readFirst({nullptr, pair.text1});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pair.text1.size()));
    setCounters(state, state.range(0));
}

void BM_MarkCondensableEdges(benchmark::State& state) {
    const Pair& pair = pairFor(state.range(0), state.range(1));
    tree_condense::EdgeTable arEdges1 = pair.arEdges1;
    for (auto _ : state) {
        tree_condense::markCondensableEdges(arEdges1, pair.arEdges2, pair.rootNodeIdx,
                                            pair.rootNodeIdx);
        benchmark::ClobberMemory();
    }
    setCounters(state, state.range(0));
}

void BM_CondenseEdges(benchmark::State& state) {
    const Pair& pair = pairFor(state.range(0), state.range(1));
    tree_condense::EdgeTable arMarked = pair.arEdges1;
    tree_condense::markCondensableEdges(arMarked, pair.arEdges2, pair.rootNodeIdx,
                                        pair.rootNodeIdx);
    tree_condense::EdgeTable arEdges1;
    for (auto _ : state) {
        state.PauseTiming();
        arEdges1 = arMarked;
        state.ResumeTiming();
        tree_condense::condenseEdges(arEdges1);
        benchmark::ClobberMemory();
    }
    setCounters(state, state.range(0));
}

void BM_FormatTree(benchmark::State& state) {
    const Pair& pair = pairFor(state.range(0), state.range(1));
    for (auto _ : state) {
        std::string text = tree_condense::formatTree(0, pair.rootNodeIdx, pair.arEdges1);
        benchmark::DoNotOptimize(text.data());
    }
    setCounters(state, state.range(0));
}

// Arguments: edge count, shape (0 random, 1 star, 2 repeated head).
void edgeCounts(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"edges", "shape"});
    for (const std::int64_t shape : {0, 1, 2}) {
        for (const std::int64_t nEdges : {100000, 1000000}) bench->Args({nEdges, shape});
    }
    bench->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ReadTreeText)->Apply(edgeCounts);
BENCHMARK(BM_ReadAndIndexHeads)->Apply(edgeCounts);
BENCHMARK(BM_MarkCondensableEdges)->Apply(edgeCounts);
BENCHMARK(BM_CondenseEdges)->Apply(edgeCounts);
BENCHMARK(BM_FormatTree)->Apply(edgeCounts);

}  // namespace

BENCHMARK_MAIN();
