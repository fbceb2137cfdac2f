// tree-check's reading of a file, with the threads it is read on given, for
// the tests, which read on several threads in tiny chunks.
#pragma once

#include <cstdint>
#include <string>

#include "tree_condense/tree_check.h"
#include "tree_file/parallel_scan.h"

namespace tree_condense::detail {

// checkTreeFile(path, nNodes), the reading without lines on *threads, or on
// the threads a table's reading takes (tableThreads) when threads is null;
// the same report, errors and lines on any.
TreeReport checkFileOn(const std::string& path, std::int32_t nNodes, const ScanThreads* threads);

}  // namespace tree_condense::detail
