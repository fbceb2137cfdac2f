// tc_gen_trees: writes a pair of well-formed tree files on N nodes for the
// benchmarks.
//
// The first tree is built over positions 0..N-1 with position 0 as the root and
// every other position's parent at a smaller position, so it is always a tree.
// Edge costs are uniform in 0..99; the header's tree cost is their sum, taken
// modulo 2^31 when the sum leaves the 32-bit range.
// The second tree is the first with about (100 - share)% of its non-root nodes
// given a new parent, again at a smaller position, so it stays a tree with the
// same root; an edge of the first tree is in the second exactly when its head
// kept its parent. Positions are mapped to node ids by the id pattern, and each
// file lists its N - 1 edges in its own shuffled order, then "0 0 0".
//
// Shapes:
//   random  each node's parent is uniform among the earlier nodes
//   deep    four chains of about N/4 nodes hanging from the root
//   star    the root's only child is a hub holding the other N - 2 nodes as
//           children (a hub at the root itself would leave nothing condensable,
//           since every edge would touch the root)
//   broom   a chain of half the nodes from the root, its last node the hub of a
//           star holding the other half
// Id patterns:
//   dense    0..N-1, shuffled
//   sparse   distinct pseudo-random 32-bit values, negatives included
//   lowzero  distinct multiples of 2^s, s the largest shift (at most 16) that
//            still leaves N distinct values, spread over the whole 32-bit range
// Defects (--defect) turn the pair into tables that are no longer trees, so
// that the tool has to take its step-by-step path; both files keep their
// header, N - 1 records and terminator, and differ from the pair without the
// defect only in the records named here:
//   repeated-head  the first file's second record gets the head of its first
//                  record, so that one node is entered twice (first file only)
//   many-into-one  the edges entering 1% of the nodes (at least one; all of
//                  them leaves of the first tree, so fewer when it has fewer
//                  leaves) enter one other leaf, the hub, instead, in both
//                  files: the hub is entered by all of them, and those whose
//                  tail is the same in both trees are shared
//   tailless       one shared edge gets a new tail, a value that is no node,
//                  in both files: a shared edge whose tail no edge enters
//   marked-cycle   a chain of shared edges x1 -> x0, ..., xk -> xk-1 (k from 1
//                  to 15, as long as the trees give, none touching the root)
//                  is closed by making the edge that enters xk leave x0, in
//                  both files: a cycle of k + 1 shared edges
// Without a defect the files are exactly those of earlier versions for the
// same options; the defects draw from a stream of their own, so the records
// they leave alone are those of the pair without the defect.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tree_gen.h"

namespace {

using tree_condense::bench::Rng;

struct Options {
    std::int64_t nNodes = 1000;
    std::string shape = "random";
    std::string ids = "dense";
    int share = 50;
    std::uint64_t seed = 1;
    std::string defect = "none";
    std::string firstPath;
    std::string secondPath;
};

[[noreturn]] void usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "tc_gen_trees: %s\n", problem);
    std::fprintf(stderr,
                 "usage: tc_gen_trees [--nodes N] [--shape random|deep|star|broom]\n"
                 "       [--ids dense|sparse|lowzero] [--share 0..100] [--seed S]\n"
                 "       [--defect none|repeated-head|many-into-one|tailless|marked-cycle]\n"
                 "       FIRST SECOND\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> arPositional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after an option");
            return argv[++i];
        };
        if (arg == "--nodes") {
            options.nNodes = std::atoll(value().c_str());
        } else if (arg == "--shape") {
            options.shape = value();
        } else if (arg == "--ids") {
            options.ids = value();
        } else if (arg == "--share") {
            options.share = std::atoi(value().c_str());
        } else if (arg == "--seed") {
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--defect") {
            options.defect = value();
        } else if (arg == "-h" || arg == "--help") {
            usage(nullptr);
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage("unknown option");
        } else {
            arPositional.emplace_back(arg);
        }
    }
    if (arPositional.size() != 2) usage("need the FIRST and SECOND output paths");
    options.firstPath = arPositional[0];
    options.secondPath = arPositional[1];
    if (options.nNodes < 1 || options.nNodes > 2000000000LL) usage("N must be 1..2e9");
    if (options.share < 0 || options.share > 100) usage("share must be 0..100");
    if (options.shape != "random" && options.shape != "deep" && options.shape != "star" &&
        options.shape != "broom") {
        usage("unknown shape");
    }
    if (options.ids != "dense" && options.ids != "sparse" && options.ids != "lowzero") {
        usage("unknown id pattern");
    }
    if (options.defect != "none" && options.defect != "repeated-head" &&
        options.defect != "many-into-one" && options.defect != "tailless" &&
        options.defect != "marked-cycle") {
        usage("unknown defect");
    }
    if (options.defect != "none" && options.nNodes < 3) usage("a defect needs N >= 3");
    return options;
}

struct Line {
    std::int32_t fromIdx;
    std::int32_t toIdx;
    std::int32_t cost;
};

// The N - 1 records of a tree in file order: built in position order (the id
// loads are independent, so their cache misses overlap), then shuffled in
// place. With arPos, the position of each record's head goes along, so that
// a defect can find a position's record.
std::vector<Line> buildLines(const std::vector<std::uint32_t>& arParent,
                             const std::vector<std::int32_t>& arId, Rng& rng,
                             std::vector<std::uint32_t>* arPos) {
    const auto n = static_cast<std::uint32_t>(arParent.size());
    std::vector<Line> arLines(n > 0 ? n - 1 : 0);
    for (std::uint32_t i = 1; i < n; ++i) {
        const auto cost = static_cast<std::int32_t>(rng.below(100));
        arLines[i - 1] = {arId[arParent[i]], arId[i], cost};
    }
    if (arPos != nullptr) {
        arPos->resize(arLines.size());
        for (std::uint32_t i = 1; i < n; ++i) (*arPos)[i - 1] = i;
    }
    for (std::size_t i = arLines.size(); i > 1; --i) {
        const std::size_t j = rng.below(i);
        std::swap(arLines[i - 1], arLines[j]);
        if (arPos != nullptr) std::swap((*arPos)[i - 1], (*arPos)[j]);
    }
    return arLines;
}

void writeTreeFile(const std::string& path, const std::vector<Line>& arLines,
                   std::int32_t rootNodeIdx) {
    std::int64_t totalCost = 0;
    for (const Line& line : arLines) totalCost += line.cost;
    // A tree file holds 32-bit numbers; from about 4 * 10^7 nodes on the sum
    // of the costs does not fit.
    if (totalCost > INT32_MAX) totalCost %= std::int64_t{1} << 31;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    constexpr std::size_t kBufferBytes = 1 << 22;
    constexpr std::size_t kLineMax = 48;
    std::vector<char> arBuffer(kBufferBytes + kLineMax);
    char* const begin = arBuffer.data();
    char* cursor = begin;
    auto flush = [&] {
        const auto size = static_cast<std::size_t>(cursor - begin);
        if (std::fwrite(begin, 1, size, out) != size) {
            std::perror(path.c_str());
            std::exit(1);
        }
        cursor = begin;
    };
    auto put = [&](std::int64_t value, char after) {
        cursor = std::to_chars(cursor, cursor + 24, value).ptr;
        *cursor++ = after;
    };
    put(totalCost, '\n');
    put(rootNodeIdx, '\n');
    for (const Line& line : arLines) {
        put(line.fromIdx, ' ');
        put(line.toIdx, ' ');
        put(line.cost, '\n');
        if (static_cast<std::size_t>(cursor - begin) >= kBufferBytes) flush();
    }
    std::memcpy(cursor, "0 0 0\n", 6);
    cursor += 6;
    flush();
    if (std::fclose(out) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

[[noreturn]] void cannotPlace(const char* defect) {
    std::fprintf(stderr, "tc_gen_trees: these trees leave no room for the defect %s\n", defect);
    std::exit(1);
}

// A change to the record of one position (its head's position), the same in
// both files: a new tail id, a new head id, or both.
struct Change {
    std::uint32_t pos;
    bool newFrom;
    bool newTo;
    std::int32_t fromIdx;
    std::int32_t toIdx;
};

// The changes of a defect other than repeated-head. arParent1 and arParent2
// are the two trees over positions; an edge is shared when its head has the
// same parent in both. Positions are drawn from rng, tried a bounded number
// of times; a pair that has no room for the defect is an error.
std::vector<Change> planDefect(const std::string& defect,
                               const std::vector<std::uint32_t>& arParent1,
                               const std::vector<std::uint32_t>& arParent2,
                               const std::vector<std::int32_t>& arId, Rng& rng) {
    const auto n = static_cast<std::uint32_t>(arParent1.size());
    auto shared = [&](std::uint32_t pos) { return arParent1[pos] == arParent2[pos]; };
    constexpr int kTries = 1 << 20;
    std::vector<Change> arChanges;
    if (defect == "many-into-one") {
        std::vector<std::uint8_t> arHasChild(n, 0);
        for (std::uint32_t i = 1; i < n; ++i) arHasChild[arParent1[i]] = 1;
        std::vector<std::uint32_t> arLeaves;
        for (std::uint32_t i = 1; i < n; ++i) {
            if (!arHasChild[i]) arLeaves.push_back(i);
        }
        if (arLeaves.size() < 2) cannotPlace(defect.c_str());
        // A partial shuffle: the hub first, then the leaves that move to it.
        const std::size_t nMoved =
            std::min<std::size_t>(std::max<std::size_t>((n - 1) / 100, 1), arLeaves.size() - 1);
        for (std::size_t i = 0; i <= nMoved; ++i) {
            std::swap(arLeaves[i], arLeaves[i + rng.below(arLeaves.size() - i)]);
        }
        const std::int32_t hubIdx = arId[arLeaves[0]];
        for (std::size_t i = 1; i <= nMoved; ++i) {
            arChanges.push_back({arLeaves[i], false, true, 0, hubIdx});
        }
    } else if (defect == "tailless") {
        std::uint32_t pos = 0;
        for (int attempt = 0; attempt < kTries && pos == 0; ++attempt) {
            const auto candidate = static_cast<std::uint32_t>(1 + rng.below(n - 1));
            if (shared(candidate)) pos = candidate;
        }
        if (pos == 0) pos = 1;  // position 1 hangs from the root in both trees
        // A value that is no node's id, drawn until one misses them all.
        std::int32_t freshIdx = 0;
        for (int attempt = 0;; ++attempt) {
            if (attempt == kTries) cannotPlace(defect.c_str());
            freshIdx = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng.next()));
            if (std::find(arId.begin(), arId.end(), freshIdx) == arId.end()) break;
        }
        arChanges.push_back({pos, true, false, freshIdx, 0});
    } else {  // marked-cycle
        constexpr std::uint32_t kMaxChain = 15;
        std::vector<std::uint32_t> arBest;
        std::vector<std::uint32_t> arChain;
        for (int attempt = 0; attempt < 4096 && arBest.size() < 4; ++attempt) {
            arChain.assign(1, static_cast<std::uint32_t>(1 + rng.below(n - 1)));
            while (arChain.size() <= kMaxChain && shared(arChain.back()) &&
                   arParent1[arChain.back()] != 0) {
                arChain.push_back(arParent1[arChain.back()]);
            }
            if (arChain.size() > arBest.size()) arBest = arChain;
        }
        if (arBest.size() < 2) cannotPlace(defect.c_str());
        // arBest is x0, x1, ..., xk: each x(j+1) -> xj is shared and xk is
        // not the root; the edge entering xk now leaves x0.
        arChanges.push_back({arBest.back(), true, false, arId[arBest.front()], 0});
    }
    return arChanges;
}

void applyChanges(std::vector<Line>& arLines, const std::vector<std::uint32_t>& arPos,
                  const std::vector<Change>& arChanges, std::uint32_t nNodes) {
    std::vector<std::uint32_t> arLineOfPos(nNodes, 0);
    for (std::size_t k = 0; k < arPos.size(); ++k) {
        arLineOfPos[arPos[k]] = static_cast<std::uint32_t>(k);
    }
    for (const Change& change : arChanges) {
        Line& line = arLines[arLineOfPos[change.pos]];
        if (change.newFrom) line.fromIdx = change.fromIdx;
        if (change.newTo) line.toIdx = change.toIdx;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    const auto nNodes = static_cast<std::uint32_t>(options.nNodes);
    Rng rng(options.seed);
    std::vector<std::uint32_t> arParent =
        tree_condense::bench::buildShape(nNodes, options.shape, rng);
    const std::vector<std::int32_t> arId = tree_condense::bench::buildIds(nNodes, options.ids, rng);
    if (options.defect == "none") {
        writeTreeFile(options.firstPath, buildLines(arParent, arId, rng, nullptr), arId[0]);
        tree_condense::bench::reparent(arParent, options.share, rng);
        writeTreeFile(options.secondPath, buildLines(arParent, arId, rng, nullptr), arId[0]);
        return 0;
    }

    // Both files are built as without the defect, with the same draws from
    // rng, then changed.
    std::vector<std::uint32_t> arFirstPos;
    std::vector<Line> arFirstLines = buildLines(arParent, arId, rng, &arFirstPos);
    std::vector<std::uint32_t> arSecondParent = arParent;
    tree_condense::bench::reparent(arSecondParent, options.share, rng);
    std::vector<std::uint32_t> arSecondPos;
    std::vector<Line> arSecondLines = buildLines(arSecondParent, arId, rng, &arSecondPos);
    if (options.defect == "repeated-head") {
        arFirstLines[1].toIdx = arFirstLines[0].toIdx;
    } else {
        Rng defectRng(options.seed ^ 0xdefec7defec7ULL);
        const std::vector<Change> arChanges =
            planDefect(options.defect, arParent, arSecondParent, arId, defectRng);
        applyChanges(arFirstLines, arFirstPos, arChanges, nNodes);
        applyChanges(arSecondLines, arSecondPos, arChanges, nNodes);
    }
    writeTreeFile(options.firstPath, arFirstLines, arId[0]);
    writeTreeFile(options.secondPath, arSecondLines, arId[0]);
    return 0;
}
