// tc_check_tree FILE N: checks that a generated tree file is a tree on exactly
// N nodes: a header, N - 1 records "from to cost" separated by white space, the
// terminator "0 0 0", every node but the root entered by exactly one edge, and
// every node reachable from the root. Exit 0 and "ok" when it is, 1 otherwise.
//
// tc_check_tree --pair FIRST SECOND N: checks that both files are well formed
// (header, N - 1 records, the terminator, the header cost the generator's),
// without asking for trees, and prints what decides how the tool condenses
// the pair, on one line of NAME VALUE pairs:
//   multiHeads  nodes entered by more than one edge of the first file
//   maxInDegree the most edges of the first file entering one node
//   shared      edges of the first file also in the second, in the same
//               direction, touching neither file's root
//   tailless    shared edges whose tail no edge of the first file enters
//   cycleNodes  nodes on a cycle of shared edges, or on a path of shared
//               edges from one cycle to another (0 when there is no cycle)
// For a pair of trees the first, the fourth and the last are 0.
//
// Only for the generator's own output, so it reads plain white-space separated
// numbers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// The generator's header cost: the sum of the edge costs, modulo 2^31 when
// it leaves the 32-bit range.
long long headerCost(long long costSum) {
    return costSum > INT32_MAX ? costSum % (1LL << 31) : costSum;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tc_check_tree: %s\n", what);
    std::exit(1);
}

struct Rec {
    std::int32_t fromIdx;
    std::int32_t toIdx;
};

struct PairFile {
    std::int32_t rootNodeIdx = 0;
    std::vector<Rec> arRecs;
};

// The decimal integers of a file separated by white space, as the generator
// writes them; anything else fails.
class NumberReader {
  public:
    explicit NumberReader(const char* path) {
        std::FILE* in = std::fopen(path, "rb");
        if (in == nullptr) fail("cannot open a file");
        char arBlock[1 << 16];
        std::size_t nRead = 0;
        while ((nRead = std::fread(arBlock, 1, sizeof arBlock, in)) > 0) {
            text_.insert(text_.end(), arBlock, arBlock + nRead);
        }
        std::fclose(in);
        text_.push_back('\0');
    }
    // The next number, or false at the end of the text.
    bool next(long long& value) {
        while (text_[pos_] == ' ' || text_[pos_] == '\n') ++pos_;
        if (text_[pos_] == '\0') return false;
        const bool negative = text_[pos_] == '-';
        pos_ += negative;
        const std::size_t digitsStart = pos_;
        long long magnitude = 0;
        while (text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - digitsStart < 12) {
            magnitude = magnitude * 10 + (text_[pos_++] - '0');
        }
        if (pos_ == digitsStart || (text_[pos_] != ' ' && text_[pos_] != '\n')) {
            fail("not a plain number");
        }
        value = negative ? -magnitude : magnitude;
        return true;
    }
    bool atEnd() {
        while (text_[pos_] == '\n') ++pos_;
        return text_[pos_] == '\0';
    }

  private:
    std::vector<char> text_;
    std::size_t pos_ = 0;
};

// A well-formed file of exactly N - 1 records, cost sum checked, nothing but
// line breaks after the terminator.
PairFile readFile(const char* path, long long nNodes) {
    NumberReader in(path);
    long long cost = 0;
    long long rootNodeIdx = 0;
    if (!in.next(cost) || !in.next(rootNodeIdx)) fail("bad header");
    PairFile file;
    file.rootNodeIdx = static_cast<std::int32_t>(rootNodeIdx);
    const auto nEdges = static_cast<std::size_t>(nNodes - 1);
    file.arRecs.resize(nEdges);
    long long costSum = 0;
    for (std::size_t i = 0; i < nEdges; ++i) {
        long long a = 0, b = 0, c = 0;
        if (!in.next(a) || !in.next(b) || !in.next(c)) fail("too few records");
        if (a == 0 && b == 0) fail("terminator before N - 1 records");
        if (a < INT32_MIN || a > INT32_MAX || b < INT32_MIN || b > INT32_MAX) fail("id range");
        costSum += c;
        file.arRecs[i] = {static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
    }
    long long a = 1, b = 1, c = 1;
    if (!in.next(a) || !in.next(b) || !in.next(c) || a != 0 || b != 0 || c != 0) {
        fail("no terminator 0 0 0 after N - 1 records");
    }
    if (!in.atEnd()) fail("text after the terminator");
    if (headerCost(costSum) != cost) fail("header cost is not the sum of the edge costs");
    return file;
}

std::uint64_t key(const Rec& rec) {
    return std::uint64_t{static_cast<std::uint32_t>(rec.fromIdx)} << 32 |
           static_cast<std::uint32_t>(rec.toIdx);
}

// Sorted merges throughout: the files hold up to 10^8 records, too many for
// a lookup per record.
int checkPair(const char* firstPath, const char* secondPath, long long nNodes) {
    const PairFile first = readFile(firstPath, nNodes);
    const PairFile second = readFile(secondPath, nNodes);

    std::vector<std::int32_t> arHeads;
    arHeads.reserve(first.arRecs.size());
    for (const Rec& rec : first.arRecs) arHeads.push_back(rec.toIdx);
    std::sort(arHeads.begin(), arHeads.end());
    std::size_t nMultiHeads = 0;
    std::size_t maxInDegree = 0;
    for (std::size_t i = 0; i < arHeads.size();) {
        std::size_t j = i;
        while (j < arHeads.size() && arHeads[j] == arHeads[i]) ++j;
        nMultiHeads += j - i > 1;
        maxInDegree = std::max(maxInDegree, j - i);
        i = j;
    }

    // Shared edges, each edge of the first file on its own (a record that
    // repeats counts as often as it occurs).
    auto touchesRoot = [&](const Rec& rec) {
        return rec.fromIdx == first.rootNodeIdx || rec.toIdx == first.rootNodeIdx ||
               rec.fromIdx == second.rootNodeIdx || rec.toIdx == second.rootNodeIdx;
    };
    std::vector<std::uint64_t> arFirstKeys, arSecondKeys;
    arFirstKeys.reserve(first.arRecs.size());
    for (const Rec& rec : first.arRecs) {
        if (!touchesRoot(rec)) arFirstKeys.push_back(key(rec));
    }
    arSecondKeys.reserve(second.arRecs.size());
    for (const Rec& rec : second.arRecs) arSecondKeys.push_back(key(rec));
    std::sort(arFirstKeys.begin(), arFirstKeys.end());
    std::sort(arSecondKeys.begin(), arSecondKeys.end());
    std::vector<Rec> arShared;
    for (std::size_t i = 0, j = 0; i < arFirstKeys.size(); ++i) {
        while (j < arSecondKeys.size() && arSecondKeys[j] < arFirstKeys[i]) ++j;
        if (j < arSecondKeys.size() && arSecondKeys[j] == arFirstKeys[i]) {
            arShared.push_back({static_cast<std::int32_t>(arFirstKeys[i] >> 32),
                                static_cast<std::int32_t>(arFirstKeys[i] & 0xffffffffU)});
        }
    }
    std::vector<std::int32_t> arTails;
    arTails.reserve(arShared.size());
    for (const Rec& rec : arShared) arTails.push_back(rec.fromIdx);
    std::sort(arTails.begin(), arTails.end());
    std::size_t nTailless = 0;
    for (std::size_t i = 0, j = 0; i < arTails.size(); ++i) {
        while (j < arHeads.size() && arHeads[j] < arTails[i]) ++j;
        nTailless += j == arHeads.size() || arHeads[j] != arTails[i];
    }

    // Cycles among the shared edges: prune nodes that no shared edge enters,
    // then nodes that none leaves, until nothing changes; what is left lies
    // on a cycle or between cycles. Nodes are numbered densely by sorting the
    // ends of the edges.
    const std::size_t nShared = arShared.size();
    std::vector<std::pair<std::int32_t, std::size_t>> arEnds;  // id, 2 * edge + (head ? 1 : 0)
    arEnds.reserve(2 * nShared);
    for (std::size_t e = 0; e < nShared; ++e) {
        arEnds.emplace_back(arShared[e].fromIdx, 2 * e);
        arEnds.emplace_back(arShared[e].toIdx, 2 * e + 1);
    }
    std::sort(arEnds.begin(), arEnds.end());
    std::vector<std::size_t> arFrom(nShared), arTo(nShared);
    std::size_t nNodesShared = 0;
    for (std::size_t k = 0; k < arEnds.size(); ++k) {
        if (k > 0 && arEnds[k].first != arEnds[k - 1].first) ++nNodesShared;
        const std::size_t e = arEnds[k].second / 2;
        (arEnds[k].second % 2 == 1 ? arTo : arFrom)[e] = nNodesShared;
    }
    if (!arEnds.empty()) ++nNodesShared;
    std::vector<std::size_t> arIn(nNodesShared, 0), arOut(nNodesShared, 0);
    for (std::size_t e = 0; e < nShared; ++e) {
        ++arOut[arFrom[e]];
        ++arIn[arTo[e]];
    }
    // Edges by tail and by head, for the pruning.
    auto buildIndex = [&](const std::vector<std::size_t>& arKey) {
        std::vector<std::size_t> arStart(nNodesShared + 1, 0), arEdge(arKey.size());
        for (const std::size_t k : arKey) ++arStart[k + 1];
        for (std::size_t v = 0; v < nNodesShared; ++v) arStart[v + 1] += arStart[v];
        std::vector<std::size_t> arFill(arStart.begin(), arStart.end() - 1);
        for (std::size_t e = 0; e < arKey.size(); ++e) arEdge[arFill[arKey[e]]++] = e;
        return std::pair(arStart, arEdge);
    };
    const auto [arByTailStart, arByTail] = buildIndex(arFrom);
    const auto [arByHeadStart, arByHead] = buildIndex(arTo);
    std::vector<std::uint8_t> arGone(nNodesShared, 0);
    std::vector<std::size_t> arQueue;
    for (std::size_t v = 0; v < nNodesShared; ++v) {
        if (arIn[v] == 0 || arOut[v] == 0) arQueue.push_back(v);
    }
    std::size_t nLeft = nNodesShared;
    while (!arQueue.empty()) {
        const std::size_t v = arQueue.back();
        arQueue.pop_back();
        if (arGone[v]) continue;
        arGone[v] = 1;
        --nLeft;
        for (std::size_t k = arByTailStart[v]; k < arByTailStart[v + 1]; ++k) {
            const std::size_t w = arTo[arByTail[k]];
            if (--arIn[w] == 0 && !arGone[w]) arQueue.push_back(w);
        }
        for (std::size_t k = arByHeadStart[v]; k < arByHeadStart[v + 1]; ++k) {
            const std::size_t w = arFrom[arByHead[k]];
            if (--arOut[w] == 0 && !arGone[w]) arQueue.push_back(w);
        }
    }
    std::printf("multiHeads %zu maxInDegree %zu shared %zu tailless %zu cycleNodes %zu\n",
                nMultiHeads, maxInDegree, nShared, nTailless, nLeft);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--pair") {
        const long long nPairNodes = std::atoll(argv[4]);
        if (nPairNodes < 1) fail("N must be positive");
        return checkPair(argv[2], argv[3], nPairNodes);
    }
    if (argc != 3) fail("usage: tc_check_tree FILE N | --pair FIRST SECOND N");
    const long long nNodes = std::atoll(argv[2]);
    if (nNodes < 1) fail("N must be positive");
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) fail("cannot open the file");
    long long cost = 0;
    long long rootNodeIdx = 0;
    if (std::fscanf(in, "%lld %lld", &cost, &rootNodeIdx) != 2) fail("bad header");
    const auto nEdges = static_cast<std::size_t>(nNodes - 1);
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
    if (headerCost(costSum) != cost) fail("header cost is not the sum of the edge costs");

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
