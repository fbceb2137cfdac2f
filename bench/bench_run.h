// The run that the benchmark programs share with the tool: take the command
// line, read both tree files with the tool's reader, and write a table back
// with the tool's writer, with the tool's messages for the failures that a
// benchmark can meet. Only the step in between differs per program.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"

namespace tree_condense::bench {

struct Inputs {
    TreeFile first;
    TreeFile second;
};

// The node count as the tool reads it; a value beyond 32 bits is refused.
inline std::int32_t parseNodeCount(const char* text) {
    const std::optional<std::int32_t> nNodes = tree_condense::parseNodeCount(text);
    if (!nNodes) {
        std::fprintf(stderr, "%s: node count out of range: %s\n", "tree-condense", text);
        std::exit(2);
    }
    return *nNodes;
}

inline TreeFile readOne(const char* path, std::int32_t nNodes) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fputs("Unable to open file", stderr);
        std::exit(1);
    }
    try {
        TreeFile tree = readTreeFile(file, nNodes);
        std::fclose(file);
        return tree;
    } catch (const InputError& error) {
        std::fprintf(stderr, "tree-condense: %s:%ld: %s\n", path, error.line(), error.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tree-condense: out of memory\n");
    } catch (const std::exception&) {
        std::fputs("Unable to open file", stderr);
    }
    std::exit(1);
}

// Usage, then both files in turn, the first read completely before the
// second is opened.
inline Inputs readInputs(int argc, char** argv, const char* usage) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s\n", usage);
        std::exit(2);
    }
    const std::int32_t nNodes = parseNodeCount(argv[3]);
    Inputs inputs;
    inputs.first = readOne(argv[1], nNodes);
    inputs.second = readOne(argv[2], nNodes);
    return inputs;
}

inline int writeResult(const TreeFile& tree) {
    try {
        writeTree(stdout, tree.cost, tree.rootNodeIdx, tree.arEdges);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tree-condense: write error: %s\n", error.what());
        return 1;
    }
    return 0;
}

}  // namespace tree_condense::bench
