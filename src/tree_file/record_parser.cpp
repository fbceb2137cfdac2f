#include "tree_file/record_parser.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "tree_file/decimal.h"

#if TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER
// GCC 12 warns, in the intrinsics' own code, about the undefined vector they
// pass as the unused source of unmasked operations.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif

namespace tree_condense::detail {

static_assert(sizeof(Edge) == 16 && offsetof(Edge, fromIdx) == 0 && offsetof(Edge, toIdx) == 4 &&
                  offsetof(Edge, cost) == 8 && offsetof(Edge, dontExists) == 12 &&
                  offsetof(Edge, canCondenzate) == 13,
              "the vector parser stores an edge as four 32-bit words, flags in the last");

namespace {

inline unsigned digitValue(const char* q) { return static_cast<unsigned char>(*q) - unsigned{'0'}; }

// Longest digit string taken: every 32-bit value has at most 10 digits; longer
// strings (leading zeros) are left to the byte-wise reader.
constexpr std::ptrdiff_t kMaxDigits = 10;

// One number as the byte-wise reader reads it: white space, then an optional
// sign and digits. On success, r is moved to the byte that ends the number,
// which lies before end, and the line breaks skipped are added to nLines.
// Reads at most kMaxDigits + 2 bytes past the last white space byte, all of
// them before end + kRecordParserPadding since that byte lies before end.
inline bool readNumber(const char*& r, const char* end, long& nLines, std::int32_t& value) {
    const char* q = r;
    while (q < end && isSpace(static_cast<unsigned char>(*q))) {
        nLines += *q == '\n';
        ++q;
    }
    if (q >= end) return false;
    const bool negative = *q == '-';
    q += negative || *q == '+';
    const char* const first = q;
    unsigned d = digitValue(q);
    if (d > 9) return false;
    std::uint64_t magnitude = 0;
    do {
        magnitude = magnitude * 10 + d;
        ++q;
        d = digitValue(q);
    } while (d <= 9 && q - first < kMaxDigits);
    if (d <= 9 || q >= end || !fitsInt32(magnitude, negative)) return false;
    value = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                               : static_cast<std::int64_t>(magnitude));
    r = q;
    return true;
}

}  // namespace

RecordRun parseRecordsPortable(const char* p, const char* end, Edge* out, std::size_t maxRecords) {
    RecordRun run;
    run.next = p;
    // Invariant: run holds whole records only; a record is committed once its
    // last number is complete, so a refusal anywhere inside it changes nothing.
    for (;;) {
        const char* q = run.next;
        long nLines = 0;
        std::int32_t fromIdx;
        std::int32_t toIdx;
        std::int32_t cost;
        if (!readNumber(q, end, nLines, fromIdx)) break;
        nLines += *q++ == '\n';  // the discarded byte, whatever it is; it lies before end
        if (!readNumber(q, end, nLines, toIdx)) break;
        if (fromIdx == 0 && toIdx == 0) {
            run.next = q;
            run.nLines += nLines;
            run.terminator = true;
            break;
        }
        nLines += *q++ == '\n';
        if (!readNumber(q, end, nLines, cost) || run.nRecords == maxRecords) break;
        Edge& slot = out[run.nRecords++];
        slot.fromIdx = fromIdx;
        slot.toIdx = toIdx;
        slot.cost = cost;
        slot.dontExists = false;
        slot.canCondenzate = false;
        run.next = q;
        run.nLines += nLines;
    }
    return run;
}

#if TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER

// ---------------------------------------------------------------------------
// The vector parser.
//
// Every number the reader reads is a maximal run of digits: the byte it
// discards after a number ends the number's digits, so it is never a digit,
// and white space is not either. So from a record boundary on, the k-th digit
// run is field k % 3 of record k / 3, whatever the separators are.
//
// Each step looks at the 64 bytes from a record boundary, its window. A
// structural pass (the technique of simdjson's first stage: classify 64 bytes
// with vector compares, then work on 64-bit masks) finds the digit runs; the
// last digits of the 3rd, 6th, 9th and 12th runs end the first four records,
// and those whose next byte is in the window too are taken. That is all that
// links one step to the next, so the rest of a step overlaps with the next
// ones in the pipeline.
//
// The rest of the step checks the bytes between the numbers as the reader
// sees them: after the first and the second number of a record one byte is
// discarded, whatever it is; otherwise only white space may stand there, and a
// sign right before a number's first digit. It gathers the twelve numbers, one
// per lane of 8 bytes (16 where a number has more than 8 digits), right-
// aligned with zeros in front, by byte permutes of the window, and converts
// them by multiply-add instructions (digit pairs, then fours, then eights, as
// in Wojciech Muła's SIMD integer parsing); the results are shuffled into four
// edges and stored with one masked store.
//
// What a step does not take (bytes the reader would refuse, more than 10
// digits, a value outside 32 bits or -2^31, a terminator, a record longer than
// a window) goes to the portable parser for a few records; it consumes whole
// records too, so the runs stay aligned with the fields.

#define TC_AVX512_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

namespace {

constexpr std::size_t kWindow = 64;

// Records one window converts: twelve numbers, and four edges fill one 64-byte
// store. A usual record is 15 to 25 bytes, so a window rarely holds more
// complete records than this. Checked by BM_Avx512/short (records of 6 to 9
// bytes) against BM_Avx512 on the tree files.
constexpr std::size_t kWindowRecords = 4;

// Most records the portable parser takes after a refused window before the
// vector parser tries again. It takes one record after a single refusal, and
// twice as many after each refusal that follows at once, up to this: one odd
// record costs a refused window and one slow record, and a stretch of records
// the windows do not take (long white space) costs a refused window every
// kMaxFallbackRecords records. Checked by BM_Avx512/r6-first.tree/spaced and
// BM_Avx512/r6-first.tree/spaced-all against BM_Portable on them.
constexpr std::size_t kMaxFallbackRecords = 64;

struct alignas(64) ByteTable {
    std::uint8_t ar[64];
};

constexpr ByteTable makeIota() {
    ByteTable t{};
    for (int i = 0; i < 64; ++i) t.ar[i] = static_cast<std::uint8_t>(i);
    return t;
}

// For lanes of laneBytes bytes: byte i of group g selects token
// (64 / laneBytes) * g + i / laneBytes, the token whose number that lane holds.
constexpr ByteTable makeGroupIndex(int laneBytes, int g) {
    ByteTable t{};
    for (int i = 0; i < 64; ++i)
        t.ar[i] = static_cast<std::uint8_t>(64 / laneBytes * g + i / laneBytes);
    return t;
}

// Byte b of a lane of laneBytes bytes takes the byte laneBytes - 1 - b before
// the number's last digit, as a signed offset.
constexpr ByteTable makeLaneOffset(int laneBytes) {
    ByteTable t{};
    for (int i = 0; i < 64; ++i)
        t.ar[i] = static_cast<std::uint8_t>(i % laneBytes - (laneBytes - 1));
    return t;
}

// The same byte everywhere.
constexpr ByteTable splat(char c) {
    ByteTable t{};
    for (int i = 0; i < 64; ++i) t.ar[i] = static_cast<std::uint8_t>(c);
    return t;
}

constexpr ByteTable kIota = makeIota();
constexpr ByteTable kBytes[] = {splat('0'), splat(9),   splat(' '),  splat('\t'), splat(4),
                                splat('-'), splat('+'), splat('\n'), splat(7)};
constexpr ByteTable kNarrowIndex[2] = {makeGroupIndex(8, 0), makeGroupIndex(8, 1)};
constexpr ByteTable kNarrowOffset = makeLaneOffset(8);
constexpr ByteTable kWideIndex[3] = {makeGroupIndex(16, 0), makeGroupIndex(16, 1),
                                     makeGroupIndex(16, 2)};
constexpr ByteTable kWideOffset = makeLaneOffset(16);

// Edge j is tokens 3j to 3j + 2 and a zero word: the 32-bit words of the
// edges, and where the conversions leave each token. The narrow one leaves
// token 2l + r (r < 2) or 8 + 2l + r - 2 (r >= 2) in word 4l + r; the wide one
// leaves tokens 0 4 1 5 2 6 3 7 in the even words of its first result and
// 8 8 9 9 10 10 11 11 in those of the second.
constexpr __mmask16 kEdgeWords = 0x7777;
alignas(64) constexpr std::int32_t kNarrowEdgeIndex[16] = {0,  1,  4, 0, 5, 8, 9, 0,
                                                           12, 13, 2, 0, 3, 6, 7, 0};
alignas(64) constexpr std::int32_t kWideEdgeIndex[16] = {0,  4,  8,  0, 12, 2,  6,  0,
                                                         10, 14, 16, 0, 20, 24, 28, 0};

// The 64-bit lanes of the wide conversion's two results that hold tokens of
// the first n records.
constexpr std::uint8_t kWideLanesA[kWindowRecords + 1] = {0x00, 0x15, 0x5f, 0xff, 0xff};
constexpr std::uint8_t kWideLanesB[kWindowRecords + 1] = {0x00, 0x00, 0x00, 0x01, 0x55};

TC_AVX512_TARGET inline __m512i loadTable(const ByteTable& t) { return _mm512_load_si512(t.ar); }

// Loaded once from memory: compilers otherwise tend to rebuild them inside
// the loop, with shuffles that the conversion needs.
struct Constants {
    __m512i zeroChar, nine, blank, tab, four, minus, plus, newline, seven;
    __m512i iota;
    __m512i narrowIndex0, narrowIndex1, narrowOffset, narrowEdgeIndex;
    __m512i wideIndex0, wideIndex1, wideIndex2, wideOffset, wideEdgeIndex;
};

TC_AVX512_TARGET inline Constants loadConstants() {
    return Constants{loadTable(kBytes[0]),
                     loadTable(kBytes[1]),
                     loadTable(kBytes[2]),
                     loadTable(kBytes[3]),
                     loadTable(kBytes[4]),
                     loadTable(kBytes[5]),
                     loadTable(kBytes[6]),
                     loadTable(kBytes[7]),
                     loadTable(kBytes[8]),
                     loadTable(kIota),
                     loadTable(kNarrowIndex[0]),
                     loadTable(kNarrowIndex[1]),
                     loadTable(kNarrowOffset),
                     _mm512_load_si512(kNarrowEdgeIndex),
                     loadTable(kWideIndex[0]),
                     loadTable(kWideIndex[1]),
                     loadTable(kWideIndex[2]),
                     loadTable(kWideOffset),
                     _mm512_load_si512(kWideEdgeIndex)};
}

TC_AVX512_TARGET inline std::uint64_t digitMask(const char* p, const Constants& c) {
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(_mm512_loadu_si512(p), c.zeroChar), c.nine);
}

// The digits of the tokens of one group (bytes of digitValues), each
// right-aligned in its lane of the group, converted to groups of four digits
// (32-bit words, the last of each lane the lowest digits).
TC_AVX512_TARGET inline __m512i convertGroup(__m512i digitValues, __m512i lastDigits,
                                             __m512i firstDigits, __m512i groupIndex,
                                             __m512i laneOffset) {
    const __m512i last = _mm512_permutexvar_epi8(groupIndex, lastDigits);
    const __m512i first = _mm512_permutexvar_epi8(groupIndex, firstDigits);
    // Signed: the offsets before a number near the window's start are negative,
    // and never at or after its first digit.
    const __m512i source = _mm512_add_epi8(last, laneOffset);
    const __mmask64 inNumber = _mm512_cmpge_epi8_mask(source, first);
    const __m512i digits = _mm512_maskz_permutexvar_epi8(inNumber, source, digitValues);
    const __m512i pairs = _mm512_maddubs_epi16(digits, _mm512_set1_epi16(0x010a));  // 10, 1
    return _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064));                 // 100, 1
}

// Two wide groups' fours of digits (at most 10 digits, so the first four are 0
// and the second at most 99) combined into 64-bit values: lane 2l of the
// result is token l of the first group, lane 2l + 1 token l of the second.
TC_AVX512_TARGET inline __m512i combineWideGroups(__m512i fours0, __m512i fours1) {
    const __m512i packed = _mm512_packus_epi32(fours0, fours1);
    const __m512i eights = _mm512_madd_epi16(packed, _mm512_set1_epi32(0x00012710));  // 10^4, 1
    const __m512i high = _mm512_mul_epu32(eights, _mm512_set1_epi64(100000000));
    return _mm512_add_epi64(high, _mm512_srli_epi64(eights, 32));
}

struct Taken {
    unsigned nRecords;  // 0: the window is left to the portable parser
    unsigned nBytes;
};

// One step: the records of the window at p (a record boundary), whose digit
// mask is digit, stored at out, their line breaks added to nLines, and to
// nWide if they were converted in lanes of 16 bytes.
TC_AVX512_TARGET __attribute__((always_inline)) inline Taken takeWindow(const char* p,
                                                                        std::uint64_t digit,
                                                                        const Constants& c,
                                                                        Edge* out, long& nLines,
                                                                        std::size_t& nWide) {
    // Phase 1, the records of the window. The last digit of a run at bit 63
    // may be wrong (the run may go on), and the record it ends is not taken.
    const std::uint64_t lastDigit = digit & ~(digit >> 1);
    const std::uint64_t recordEnds = _pdep_u64(0x924, lastDigit) & ~(std::uint64_t{1} << 63);
    const auto nTaken = static_cast<unsigned>(std::popcount(recordEnds));
    if (nTaken == 0) return Taken{0, 0};
    const auto nBytes = static_cast<unsigned>(64 - std::countl_zero(recordEnds));
    const std::uint64_t region = _bzhi_u64(~std::uint64_t{0}, nBytes);

    // Phase 2, the bytes between the numbers. The window starts a record, so
    // its first byte is no run's second digit.
    const __m512i window = _mm512_loadu_si512(p);
    const __m512i digitValues = _mm512_sub_epi8(window, c.zeroChar);
    const std::uint64_t space =
        _mm512_cmpeq_epi8_mask(window, c.blank) |
        _mm512_cmple_epu8_mask(_mm512_sub_epi8(window, c.tab), c.four);  // \t to \r
    const std::uint64_t minus = _mm512_cmpeq_epi8_mask(window, c.minus);
    const std::uint64_t sign = minus | _mm512_cmpeq_epi8_mask(window, c.plus);
    const std::uint64_t newline = _mm512_cmpeq_epi8_mask(window, c.newline);
    const std::uint64_t firstDigit = digit & ~(digit << 1);
    // The bytes discarded after the first and the second number of each of the
    // four records.
    const std::uint64_t discarded = _pdep_u64(0x6db, lastDigit) << 1;
    const std::uint64_t numberSign = sign & (firstDigit >> 1) & ~discarded;
    const std::uint64_t refused = ~(digit | space) & ~(discarded | numberSign) & region;

    // Phase 3, conversion of the first twelve runs. Byte k of firstDigits and
    // lastDigits is the position of run k's first and last digit. Numbers of
    // at most 8 digits, the usual, take two registers of 8-byte lanes; longer
    // ones three of 16-byte lanes, and may be out of range.
    const __m512i firstDigits = _mm512_maskz_compress_epi8(firstDigit, c.iota);
    const __m512i lastDigits = _mm512_maskz_compress_epi8(lastDigit, c.iota);
    const __m512i lengths = _mm512_sub_epi8(lastDigits, firstDigits);  // digits - 1
    __m512i edges;
    std::uint64_t odd = refused;
    const bool narrow = _mm512_mask_cmpgt_epu8_mask(0xfff, lengths, c.seven) == 0;
    if (narrow) {
        const __m512i foursA =
            convertGroup(digitValues, lastDigits, firstDigits, c.narrowIndex0, c.narrowOffset);
        const __m512i foursB =
            convertGroup(digitValues, lastDigits, firstDigits, c.narrowIndex1, c.narrowOffset);
        const __m512i values = _mm512_madd_epi16(_mm512_packus_epi32(foursA, foursB),
                                                 _mm512_set1_epi32(0x00012710));  // 10^4, 1
        edges = _mm512_maskz_permutexvar_epi32(kEdgeWords, c.narrowEdgeIndex, values);
    } else {
        const __m512i fours0 =
            convertGroup(digitValues, lastDigits, firstDigits, c.wideIndex0, c.wideOffset);
        const __m512i fours1 =
            convertGroup(digitValues, lastDigits, firstDigits, c.wideIndex1, c.wideOffset);
        const __m512i fours2 =
            convertGroup(digitValues, lastDigits, firstDigits, c.wideIndex2, c.wideOffset);
        const __m512i values01 = combineWideGroups(fours0, fours1);
        const __m512i values2 = combineWideGroups(fours2, fours2);
        edges = _mm512_maskz_permutex2var_epi32(kEdgeWords, values01, c.wideEdgeIndex, values2);
        // More than 10 digits, or a magnitude above INT32_MAX: out of range
        // but for -2^31, which is rare enough to leave to the portable parser
        // with the others.
        const __m512i int32Max = _mm512_set1_epi64(INT32_MAX);
        nWide += nTaken;                                  // undone below if the window is refused
        odd |= _mm512_cmpgt_epu8_mask(lengths, c.nine) &  // kMaxDigits - 1
               _bzhi_u64(~std::uint64_t{0}, 3 * nTaken);
        odd |= (_mm512_cmpgt_epu64_mask(values01, int32Max) & kWideLanesA[nTaken]) |
               (_mm512_cmpgt_epu64_mask(values2, int32Max) & kWideLanesB[nTaken]);
    }

    // Phase 4, signs, and the terminator: an edge whose first two words are 0.
    const std::uint64_t negativeRuns = _pext_u64((numberSign & minus) << 1, firstDigit);
    const auto negativeWords = static_cast<__mmask16>(_pdep_u64(negativeRuns, kEdgeWords));
    edges = _mm512_mask_sub_epi32(edges, negativeWords, _mm512_setzero_si512(), edges);
    odd |= _mm512_testn_epi64_mask(edges, edges) & 0x55 & _bzhi_u32(0xff, 2 * nTaken);
    if (odd != 0) {
        if (!narrow) nWide -= nTaken;
        return Taken{0, 0};
    }

    _mm512_mask_storeu_epi32(out, static_cast<__mmask16>(_bzhi_u32(0xffff, 4 * nTaken)), edges);
    nLines += std::popcount(newline & region);
    return Taken{nTaken, nBytes};
}

}  // namespace

TC_AVX512_TARGET RecordRun parseRecordsAvx512(const char* p, const char* end, Edge* out,
                                              std::size_t maxRecords) {
    const Constants c = loadConstants();
    std::size_t n = 0;
    std::size_t nPortable = 0;  // of n, those the portable parser took
    std::size_t nWide = 0;      // of n, those converted in lanes of 16 bytes
    long nLines = 0;
    bool stopped = false;  // the portable parser refused a record or took the terminator
    bool terminator = false;
    std::size_t nFallback = 1;  // records the portable parser takes after a refused window
    // Invariant: p is a record boundary; out[0, n) and nLines hold the records
    // before it.
    while (end - p >= static_cast<std::ptrdiff_t>(kWindow) && maxRecords - n >= kWindowRecords) {
        // Phase A, a window.
        const Taken taken = takeWindow(p, digitMask(p, c), c, out + n, nLines, nWide);
        if (taken.nRecords != 0) {
            n += taken.nRecords;
            p += taken.nBytes;
            nFallback = 1;
            continue;
        }
        // Phase B, a window the vector parser does not take: the portable
        // parser takes what it can, and the vector parser resumes after
        // nFallback records if the portable parser did not stop before.
        const std::size_t nWanted = std::min(nFallback, maxRecords - n);
        nFallback = std::min(2 * nFallback, kMaxFallbackRecords);
        const RecordRun sub = parseRecordsPortable(p, end, out + n, nWanted);
        n += sub.nRecords;
        nPortable += sub.nRecords;
        nLines += sub.nLines;
        p = sub.next;
        terminator = sub.terminator;
        stopped = terminator || sub.nRecords < nWanted;
        if (stopped) break;
    }
    if (!stopped) {
        // Phase C, the last bytes before end, where a window would reach past
        // it, or the last few records before maxRecords.
        const RecordRun sub = parseRecordsPortable(p, end, out + n, maxRecords - n);
        n += sub.nRecords;
        nPortable += sub.nRecords;
        nLines += sub.nLines;
        p = sub.next;
        terminator = sub.terminator;
    }
    RecordRun run;
    run.next = p;
    run.nRecords = n;
    run.nLines = nLines;
    run.terminator = terminator;
    run.nVectorRecords = n - nPortable;
    run.nNarrowRecords = n - nPortable - nWide;
    return run;
}

#undef TC_AVX512_TARGET

#endif  // TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER

bool avx512RecordParserSupported() {
#if TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

RecordParserKind recordParserKind() {
    static const RecordParserKind kind =
        avx512RecordParserSupported() ? RecordParserKind::kAvx512 : RecordParserKind::kPortable;
    return kind;
}

const char* recordParserName(RecordParserKind kind) {
    return kind == RecordParserKind::kAvx512 ? "avx512" : "portable";
}

RecordRun parseRecords(const char* p, const char* end, Edge* out, std::size_t maxRecords) {
#if TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER
    if (recordParserKind() == RecordParserKind::kAvx512) {
        return parseRecordsAvx512(p, end, out, maxRecords);
    }
#endif
    return parseRecordsPortable(p, end, out, maxRecords);
}

}  // namespace tree_condense::detail
