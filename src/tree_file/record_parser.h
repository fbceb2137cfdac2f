// Runs of edge records parsed in one call, for the tree file reader.
//
// The reader takes a tree file's records one at a time, byte by byte: skip
// white space, read a number, discard exactly one byte, skip white space,
// read a number (a record whose first two numbers are 0 is the terminator and
// ends there), discard one byte, skip white space, read a number. The kernels
// here take many records per call and give, for every record they consume,
// exactly the values, the position and the line count that reader gives. They
// consume only forms they are sure of and stop at anything else; the reader
// then goes on byte by byte from where they stopped, and gives the messages.
//
// Two implementations do the same work:
// - parseRecordsPortable: plain C++, correct on any target. It follows the
//   byte-wise algorithm itself, with every number bounded to 10 digits, so it
//   takes every record the reader takes but for numbers of more than 10 digits.
// - parseRecordsAvx512 (x86-64 with GCC or clang only): a structural pass over
//   64 bytes at a time that converts up to twelve numbers at once in vector
//   registers. It takes every separator the reader accepts itself, and hands
//   the rare rest (white space longer than a window, more than 10 digits,
//   -2^31, the terminator, the last 64 bytes before end) to the portable
//   implementation.
// parseRecords dispatches to the fastest one this CPU can run, chosen once.
#pragma once

#include <cstddef>

#include "tree_condense/tree_file.h"

// 1 where the AVX-512 implementation is built: x86-64 with GCC or clang, unless
// the build defines it to 0 (CMake's TREE_CONDENSE_VECTOR_PARSER=OFF does, for
// every target that links the library). At 0 no AVX-512 code is compiled and
// parseRecords is parseRecordsPortable on every CPU.
#ifndef TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER 1
#else
#define TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER 0
#endif
#endif

namespace tree_condense::detail {

// What one call consumed.
struct RecordRun {
    const char* next = nullptr;  // first byte not consumed
    std::size_t nRecords = 0;    // records stored at out[0, nRecords)
    long nLines = 0;             // '\n' bytes among the consumed bytes
    bool terminator = false;  // consumed a terminator record, ending right after its second number
    // For tests and benchmarks, which check that the fast paths are the ones
    // taken (both 0 for parseRecordsPortable): of the nRecords, those a vector
    // path took, the others going through the portable code; and of those,
    // the ones converted in lanes of 8 bytes, every number of their window
    // having at most 8 digits, the others in lanes of 16.
    std::size_t nVectorRecords = 0;
    std::size_t nNarrowRecords = 0;
};

// Bytes the parsers may read past end. The caller guarantees they are readable;
// their contents are arbitrary and never change a result.
inline constexpr std::size_t kRecordParserPadding = 64;

// Parses whole records from [p, end) into out, at most maxRecords of them; once
// maxRecords are stored it still consumes a terminator if that is the next
// record. Each stored slot is fully written (fromIdx, toIdx, cost, both flags
// false); out[nRecords, maxRecords) is left untouched.
//
// A record is consumed only if all of its bytes and the byte that ends its last
// number lie before end, so a number cut by end is never taken. Parsing stops,
// consuming nothing of it, at the first record that is not taken: one that does
// not end before end, a malformed one, or a form the implementation leaves to
// the byte-wise reader. Every consumed record gives exactly the values, the
// position and the line count of the byte-wise reader. p may be anywhere; the
// parse starts there as the reader's record loop would. [p, end + padding)
// must be readable.
RecordRun parseRecords(const char* p, const char* end, Edge* out, std::size_t maxRecords);

// The implementations behind parseRecords, with the same contract.
RecordRun parseRecordsPortable(const char* p, const char* end, Edge* out, std::size_t maxRecords);
#if TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER
// Only when avx512RecordParserSupported(); anything else is undefined.
RecordRun parseRecordsAvx512(const char* p, const char* end, Edge* out, std::size_t maxRecords);
#endif

// Whether this CPU and its operating system run parseRecordsAvx512: AVX-512 F,
// BW, VL, VBMI and VBMI2, BMI1, BMI2 and POPCNT. Always false where the
// implementation is not built.
bool avx512RecordParserSupported();

enum class RecordParserKind { kPortable, kAvx512 };

// The implementation parseRecords uses on this CPU.
RecordParserKind recordParserKind();

// "portable" or "avx512".
const char* recordParserName(RecordParserKind kind);

}  // namespace tree_condense::detail
