// The record parser the tests expect dispatch to pick, worked out apart from
// the library's own choice: from the build's TREE_CONDENSE_VECTOR_PARSER
// option, which CMake hands to the tests as TREE_CONDENSE_TEST_VECTOR_PARSER,
// and from this CPU's features. A build that lost its vector path, or a CPU
// check that stopped finding it, then fails a test instead of skipping one.
#pragma once

#include <ostream>

#include "tree_file/record_parser.h"

#ifndef TREE_CONDENSE_TEST_VECTOR_PARSER
#error "tests/CMakeLists.txt defines TREE_CONDENSE_TEST_VECTOR_PARSER from the build's option"
#endif

namespace tree_condense::detail {

// For GoogleTest's messages.
inline void PrintTo(RecordParserKind kind, std::ostream* out) { *out << recordParserName(kind); }

}  // namespace tree_condense::detail

namespace tree_condense::test {

// Whether the build asked for the vector path.
inline constexpr bool kBuiltWithVectorParser = TREE_CONDENSE_TEST_VECTOR_PARSER != 0;

// Whether this CPU and its operating system run the AVX-512 parser: AVX-512
// F, BW, VL, VBMI and VBMI2, BMI1, BMI2 and POPCNT.
inline bool cpuRunsAvx512Parser() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

inline detail::RecordParserKind expectedRecordParserKind() {
    return kBuiltWithVectorParser && cpuRunsAvx512Parser() ? detail::RecordParserKind::kAvx512
                                                           : detail::RecordParserKind::kPortable;
}

}  // namespace tree_condense::test
