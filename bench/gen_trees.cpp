// tc_gen_trees: writes a pair of well-formed tree files on N nodes for the
// benchmarks.
//
// The first tree is built over positions 0..N-1 with position 0 as the root and
// every other position's parent at a smaller position, so it is always a tree.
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
#include <algorithm>
#include <charconv>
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
    std::string firstPath;
    std::string secondPath;
};

[[noreturn]] void usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "tc_gen_trees: %s\n", problem);
    std::fprintf(stderr,
                 "usage: tc_gen_trees [--nodes N] [--shape random|deep|star|broom]\n"
                 "       [--ids dense|sparse|lowzero] [--share 0..100] [--seed S]\n"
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
    return options;
}

void writeTreeFile(const std::string& path, const std::vector<std::uint32_t>& arParent,
                   const std::vector<std::int32_t>& arId, Rng& rng) {
    const auto n = static_cast<std::uint32_t>(arParent.size());
    struct Line {
        std::int32_t fromIdx;
        std::int32_t toIdx;
        std::int32_t cost;
    };
    // Built in position order (the id loads are independent, so their cache
    // misses overlap), then shuffled in place.
    std::vector<Line> arLines(n > 0 ? n - 1 : 0);
    std::int64_t totalCost = 0;
    for (std::uint32_t i = 1; i < n; ++i) {
        const auto cost = static_cast<std::int32_t>(rng.below(100));
        totalCost += cost;
        arLines[i - 1] = {arId[arParent[i]], arId[i], cost};
    }
    for (std::size_t i = arLines.size(); i > 1; --i) {
        std::swap(arLines[i - 1], arLines[rng.below(i)]);
    }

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
    put(arId[0], '\n');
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

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    Rng rng(options.seed);
    std::vector<std::uint32_t> arParent =
        tree_condense::bench::buildShape(static_cast<std::uint32_t>(options.nNodes), options.shape, rng);
    const std::vector<std::int32_t> arId =
        tree_condense::bench::buildIds(static_cast<std::uint32_t>(options.nNodes), options.ids, rng);
    writeTreeFile(options.firstPath, arParent, arId, rng);

    tree_condense::bench::reparent(arParent, options.share, rng);
    writeTreeFile(options.secondPath, arParent, arId, rng);
    return 0;
}
