// tc_check_tree FILE N: checks that a generated tree file is a tree on exactly
// N nodes: a header, N - 1 records "from to cost" separated by white space, the
// terminator "0 0 0", every node but the root entered by exactly one edge, and
// every node reachable from the root. Exit 0 and "ok" when it is, 1 otherwise.
// Only for the generator's own output, so it reads plain white-space separated
// numbers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tc_check_tree: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: tc_check_tree FILE N");
    const long long nNodes = std::atoll(argv[2]);
    if (nNodes < 1) fail("N must be positive");
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) fail("cannot open the file");
    long long cost = 0;
    long long rootNodeIdx = 0;
    if (std::fscanf(in, "%lld %lld", &cost, &rootNodeIdx) != 2) fail("bad header");
    const auto nEdges = static_cast<std::size_t>(nNodes - 1);
    struct Rec {
        std::int32_t fromIdx;
        std::int32_t toIdx;
    };
    std::vector<Rec> arRecs(nEdges);
    long long costSum = 0;
    for (std::size_t i = 0; i < nEdges; ++i) {
        long long a = 0, b = 0, c = 0;
        if (std::fscanf(in, "%lld %lld %lld", &a, &b, &c) != 3) fail("too few records");
        if (a == 0 && b == 0) fail("terminator before N - 1 records");
        if (a < INT32_MIN || a > INT32_MAX || b < INT32_MIN || b > INT32_MAX) fail("id range");
        if (c < 0 || c > 99) fail("cost outside 0..99");
        costSum += c;
        arRecs[i] = {static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
    }
    long long a = 1, b = 1, c = 1;
    if (std::fscanf(in, "%lld %lld %lld", &a, &b, &c) != 3 || a != 0 || b != 0 || c != 0) {
        fail("no terminator 0 0 0 after N - 1 records");
    }
    int extra = 0;
    while ((extra = std::fgetc(in)) != EOF) {
        if (extra != '\n') fail("text after the terminator");
    }
    std::fclose(in);
    if (costSum != cost) fail("header cost is not the sum of the edge costs");

    // Map ids to dense numbers through a sorted list of all heads plus the root.
    std::vector<std::int32_t> arIds;
    arIds.reserve(nEdges + 1);
    for (const Rec& rec : arRecs) arIds.push_back(rec.toIdx);
    arIds.push_back(static_cast<std::int32_t>(rootNodeIdx));
    std::sort(arIds.begin(), arIds.end());
    if (std::adjacent_find(arIds.begin(), arIds.end()) != arIds.end()) {
        fail("a node has two parents, or the root has a parent");
    }
    auto dense = [&](std::int32_t id) -> std::size_t {
        const auto it = std::lower_bound(arIds.begin(), arIds.end(), id);
        if (it == arIds.end() || *it != id) fail("an edge leaves a node that is not in the tree");
        return static_cast<std::size_t>(it - arIds.begin());
    };
    // Every node has one parent; walking parents must reach the root without
    // a cycle. Resolve with memoised depth marks (0 unknown, 1 on path, 2 ok).
    std::vector<std::size_t> arParent(arIds.size(), SIZE_MAX);
    for (const Rec& rec : arRecs) arParent[dense(rec.toIdx)] = dense(rec.fromIdx);
    std::vector<std::uint8_t> arState(arIds.size(), 0);
    arState[dense(static_cast<std::int32_t>(rootNodeIdx))] = 2;
    std::vector<std::size_t> arPath;
    for (std::size_t v = 0; v < arIds.size(); ++v) {
        std::size_t u = v;
        while (arState[u] == 0) {
            arState[u] = 1;
            arPath.push_back(u);
            u = arParent[u];
        }
        if (arState[u] == 1) fail("a cycle that does not reach the root");
        for (const std::size_t w : arPath) arState[w] = 2;
        arPath.clear();
    }
    std::printf("ok\n");
    return 0;
}
