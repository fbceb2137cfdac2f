// tc_floor [OPTIONS] FIRST SECOND NODES: the work that no run of the tool can
// skip, done as cheaply as this program knows how. It maps both tree files,
// parses every number of both (header, edge records, the terminator's two
// numbers), keeps the first tree's records in a table, folds the second
// tree's numbers into a checksum, and writes the first tree back: its header,
// every record as "from to cost", and "0 0 0", one item per line. The tool's
// times over this program's times are its cost beyond reading and writing.
//
// The grammar is the tool's: white space before every number, an optional
// sign, decimal digits in the 32-bit signed range, exactly one byte skipped
// after the first and after the second number of a record, and nothing read
// after the terminator's second number. A file that ends before its
// terminator, a field that is not a number, a number out of range, or more
// than NODES - 1 records before the terminator is refused with exit status 1
// before anything is written; wrong usage or NODES (read like atoi) outside
// the 32-bit range gives 2. For a file the generator wrote, the output is the
// file itself, byte for byte.
//
// Options; the defaults are the choices that measured fastest on the
// benchmark machine, the others stay for measuring again elsewhere:
//   --parser records|swar|loop|from_chars  how numbers are parsed (default
//        records where the CPU runs the record parser's vector path, else
//        swar):
//        records     the tool's record parser, many records at a time
//        swar        eight digit bytes at a time in a 64-bit word
//        loop        a plain loop over the digits
//        from_chars  std::from_chars
//   --map plain|populate|sequential|both  the input mappings: plain (default),
//        with MAP_POPULATE, with madvise(MADV_SEQUENTIAL), or with both
//   --pages small|huge  whether the record table asks for transparent huge
//        pages (default small)
//   --writer swar|to_chars  the integer formatter of the output: eight digits
//        at a time in a word (default), or std::to_chars
//   --stats  print the record counts and the second file's sums on stderr
//   --threads T  the threads (default 0: the library's count for a run over
//        NODES, as RunLimits::threads gives it). On one thread the floor is
//        the program above; on more it reads both files as the tool does on T
//        threads (chunks parsed on the threads and joined in file order, the
//        second file's records summed on the threads instead of marked) and
//        writes the first with the tool's threaded writer: the same work
//        again, but the library's, the floor of a run on T threads. The
//        parser, map, pages and writer options choose the one-thread
//        floor's pieces and are refused beside a count above one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "threads/thread_count.h"
#include "tree_condense/error.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"
#include "tree_file/parallel_scan.h"
#include "tree_file/record_parser.h"
#include "tree_file/tree_open.h"
#include "tree_file/tree_scan.h"
#include "tree_file/tree_writer.h"

namespace {

// Every text handed to a parser is followed by at least this many zero bytes
// that may be read. The parsers need no bound in their inner loops: white
// space and digit runs stop at the first zero byte, and whatever stops at or
// beyond the end of the file is reported as its end. Word-wise parsers read
// up to 17 bytes past the start of a number, vector parsers may read more.
constexpr std::size_t kGuardBytes = 4096;

struct Record {
    std::int32_t fromIdx;
    std::int32_t toIdx;
    std::int32_t cost;
};

enum class Problem : std::uint8_t { none, notNumber, outOfRange };

// One parsed number: the cursor is just past its last digit, or, with a
// problem, at the byte that could not be read.
struct Number {
    const char* cursor;
    std::int32_t value;
    Problem problem;
};

using tree_condense::Field;
using tree_condense::fieldName;

enum class Stop : std::uint8_t { full, terminator, problem };

// The C locale's white space: blank, \t, \n, \v, \f, \r.
inline bool isSpace(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }

inline const char* skipSpace(const char* p) {
    while (isSpace(*p)) ++p;
    return p;
}

constexpr std::uint64_t kPowersOf10[11] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000};

// The magnitude of a signed number whose digits start at digits, when there
// are so many that the fast paths give up: leading zeros do not count
// towards the range, and more than ten significant digits are out of it.
Number longNumber(const char* digits, bool negative) {
    const char* p = digits;
    while (*p == '0') ++p;
    const char* significant = p;
    while (static_cast<unsigned char>(*p - '0') < 10) ++p;
    if (p - significant > 10) return {digits, 0, Problem::outOfRange};
    std::uint64_t magnitude = 0;
    for (const char* q = significant; q < p; ++q) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*q - '0');
    }
    if (magnitude > std::uint64_t{INT32_MAX} + negative) return {digits, 0, Problem::outOfRange};
    const auto value = static_cast<std::int64_t>(magnitude);
    return {p, static_cast<std::int32_t>(negative ? -value : value), Problem::none};
}

// ---- Plain digit loop -----------------------------------------------------

[[gnu::always_inline]] inline Number loopNumber(const char* p, const char*) {
    p = skipSpace(p);
    const bool negative = *p == '-';
    p += negative || *p == '+';
    const char* const digits = p;
    std::uint64_t magnitude = 0;
    unsigned digit;
    while ((digit = static_cast<unsigned char>(*p - '0')) < 10) {
        magnitude = magnitude * 10 + digit;
        ++p;
    }
    if (p == digits) return {p, 0, Problem::notNumber};
    // Up to ten digits the sum cannot have wrapped.
    if (p - digits > 10) return longNumber(digits, negative);
    if (magnitude > std::uint64_t{INT32_MAX} + negative) return {digits, 0, Problem::outOfRange};
    const auto value = static_cast<std::int64_t>(magnitude);
    return {p, static_cast<std::int32_t>(negative ? -value : value), Problem::none};
}

// ---- std::from_chars --------------------------------------------------------

[[gnu::always_inline]] inline Number fromCharsNumber(const char* p, const char* limit) {
    p = skipSpace(p);
    // from_chars takes a minus sign but no plus sign; after a plus sign, a
    // minus sign is not a digit.
    if (*p == '+') {
        ++p;
        if (*p == '-') return {p, 0, Problem::notNumber};
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(p, limit, value);
    if (error == std::errc::invalid_argument) return {p + (*p == '-'), 0, Problem::notNumber};
    if (error == std::errc::result_out_of_range) return {p, 0, Problem::outOfRange};
    return {end, value, Problem::none};
}

// ---- Eight digits at a time -------------------------------------------------

static_assert(std::endian::native == std::endian::little,
              "the word-wise parser and writer take the first byte as the lowest");

inline std::uint64_t loadWord(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Number of digit bytes at the start of word, in memory order (0 to 8). After
// xor '0' a digit byte is at most 9; adding 0x76 sets the top bit of any
// larger byte, and a carry out of a byte only runs into the bytes after the
// first non-digit.
inline unsigned leadingDigits(std::uint64_t word) {
    const std::uint64_t x = word ^ 0x3030303030303030ULL;
    const std::uint64_t nonDigits = ((x + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
    return nonDigits == 0 ? 8u : static_cast<unsigned>(std::countr_zero(nonDigits)) / 8;
}

// Value of the first nDigits (1 to 8) bytes of word, all digits: moved to the
// top so that the bytes below act as leading zeros, then combined in pairs,
// fours and eights.
inline std::uint64_t digitsValue(std::uint64_t word, unsigned nDigits) {
    word = (word & 0x0F0F0F0F0F0F0F0FULL) << (8 * (8 - nDigits));
    word = word * 10 + (word >> 8);
    return (((word & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((word >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

[[gnu::always_inline]] inline Number swarNumber(const char* p, const char*) {
    p = skipSpace(p);
    // The next number's position hangs on this one's digit count, a chain
    // of dependent loads and bit operations through the whole file. Both
    // words are loaded at once and the sign picks one, rather than a load
    // waiting for the sign test; and no branch depends on the sign, since
    // ids of either sign are common.
    const std::uint64_t atSign = loadWord(p);
    const std::uint64_t afterSign = loadWord(p + 1);
    const auto first = static_cast<unsigned char>(atSign);
    const bool negative = first == '-';
    const bool hasSign = negative || first == '+';
    const std::uint64_t word = hasSign ? afterSign : atSign;
    const char* const digits = p + hasSign;
    unsigned nDigits = leadingDigits(word);
    if (nDigits == 0) return {digits, 0, Problem::notNumber};
    std::uint64_t magnitude = digitsValue(word, nDigits);
    if (nDigits == 8) {
        const std::uint64_t next = loadWord(digits + 8);
        const unsigned nMore = leadingDigits(next);
        if (nMore == 8) return longNumber(digits, negative);
        if (nMore > 0) {
            magnitude = magnitude * kPowersOf10[nMore] + digitsValue(next, nMore);
            nDigits += nMore;
        }
    }
    if (magnitude > std::uint64_t{INT32_MAX} + negative) return {digits, 0, Problem::outOfRange};
    const std::uint64_t signMask = 0 - std::uint64_t{negative};
    return {digits + nDigits, static_cast<std::int32_t>((magnitude ^ signMask) - signMask),
            Problem::none};
}

// ---- Records ----------------------------------------------------------------

using NumberParser = Number (*)(const char*, const char*);

// The outcome of parsing a run of records. With Stop::full, room records were
// stored and cursor is at the start of the next record, which is not the
// terminator; with Stop::terminator, cursor is just past the terminator's
// second number; with Stop::problem, cursor is at the offending byte and
// field names what was expected there.
struct Batch {
    const char* cursor;
    std::size_t nRecords;
    Stop stop;
    Field field;
    Problem problem;
};

template <NumberParser parseNumber>
Batch parseRecordsWith(const char* p, const char* limit, Record* arOut, std::size_t room) {
    std::size_t n = 0;
    for (;;) {
        const char* const start = p;
        const Number from = parseNumber(p, limit);
        if (from.problem != Problem::none) {
            return {from.cursor, n, Stop::problem, Field::kTailNode, from.problem};
        }
        const Number to = parseNumber(from.cursor + 1, limit);
        if (to.problem != Problem::none) {
            return {to.cursor, n, Stop::problem, Field::kHeadNode, to.problem};
        }
        if ((from.value | to.value) == 0) return {to.cursor, n, Stop::terminator, {}, {}};
        if (n == room) return {start, n, Stop::full, {}, {}};
        const Number cost = parseNumber(to.cursor + 1, limit);
        if (cost.problem != Problem::none) {
            return {cost.cursor, n, Stop::problem, Field::kEdgeCost, cost.problem};
        }
        arOut[n++] = {from.value, to.value, cost.value};
        p = cost.cursor;
    }
}

// A parser choice. parseNumber reads one number, white space first, for the
// header. parseRecords reads records from cursor into arOut until the
// terminator, a problem, or room records stored; with room 0 the next record
// is only checked for being the terminator. limit in both is the end of the
// readable bytes, the file's end plus kGuardBytes. A parser that works on
// whole records (say with vector instructions) fits in as one more entry with
// a parseRecords of its own.
struct Parser {
    std::string_view name;
    Number (*parseNumber)(const char* cursor, const char* limit);
    Batch (*parseRecords)(const char* cursor, const char* limit, Record* arOut, std::size_t room);
};

// The tool's own record parser (src/tree_file/record_parser.h), many records at
// a time into a small buffer of its edges, copied on into the 12-byte table;
// a record it leaves goes through the eight-digit parser, as the tool's go
// through its byte-wise reading.
Batch parseRecordsInRuns(const char* p, const char* limit, Record* arOut, std::size_t room) {
    constexpr std::size_t kRun = 2048;
    static tree_condense::Edge arRun[kRun];
    const char* const end = limit - tree_condense::detail::kRecordParserPadding;
    std::size_t n = 0;
    for (;;) {
        const tree_condense::detail::RecordRun run =
            tree_condense::detail::parseRecords(p, end, arRun, std::min(kRun, room - n));
        for (std::size_t k = 0; k < run.nRecords; ++k) {
            arOut[n + k] = {arRun[k].fromIdx, arRun[k].toIdx, arRun[k].cost};
        }
        n += run.nRecords;
        p = run.next;
        if (run.terminator) return {p, n, Stop::terminator, {}, {}};
        if (run.nRecords > 0 && n < room) continue;
        // Refused, or the table is full: one record, or the check that the
        // next one is the terminator, the other way.
        const Batch one =
            parseRecordsWith<swarNumber>(p, limit, arOut + n, std::min<std::size_t>(room - n, 1));
        n += one.nRecords;
        if (one.stop != Stop::full || n == room)
            return {one.cursor, n, one.stop, one.field, one.problem};
        p = one.cursor;
    }
}

constexpr Parser kParsers[] = {
    {"records", swarNumber, parseRecordsInRuns},
    {"swar", swarNumber, parseRecordsWith<swarNumber>},
    {"loop", loopNumber, parseRecordsWith<loopNumber>},
    {"from_chars", fromCharsNumber, parseRecordsWith<fromCharsNumber>},
};

// ---- Output -----------------------------------------------------------------

// Eight digits of m < 10^8, leading zeros included, as a word whose bytes in
// memory order are the digits' values, most significant first. Lanes of 32
// bits hold m / 10^4 and m % 10^4; below 10^4, * 10486 >> 20 divides by 100
// exactly, and below 100, * 103 >> 10 divides by 10; no product reaches the
// next lane.
inline std::uint64_t eightDigitValues(std::uint32_t m) {
    std::uint64_t x = (m / 10000) | std::uint64_t{m % 10000} << 32;
    std::uint64_t q = (x * 10486 >> 20) & 0x0000007F0000007FULL;
    x = q | (x - q * 100) << 16;
    q = (x * 103 >> 10) & 0x000F000F000F000FULL;
    return q | (x - q * 10) << 8;
}

// Writes value in decimal at out, possibly storing up to 7 bytes past the end
// of the text, and returns that end.
inline char* putSwar(char* out, std::int32_t value) {
    *out = '-';
    out += value < 0;
    std::uint32_t m =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    if (m >= 100000000) {
        // Nine or ten digits: the one or two leading ones, then eight.
        const std::uint32_t top = m / 100000000;
        m %= 100000000;
        if (top >= 10) *out++ = static_cast<char>('0' + top / 10);
        *out++ = static_cast<char>('0' + top % 10);
        const std::uint64_t text = eightDigitValues(m) | 0x3030303030303030ULL;
        std::memcpy(out, &text, 8);
        return out + 8;
    }
    const std::uint64_t values = eightDigitValues(m);
    // Leading zero digits are the zero bytes at the low end; m == 0 keeps one.
    const unsigned nLeadingZeros =
        static_cast<unsigned>(std::countr_zero(values | (std::uint64_t{1} << 56))) / 8;
    const std::uint64_t text = (values | 0x3030303030303030ULL) >> (8 * nLeadingZeros);
    std::memcpy(out, &text, 8);
    return out + (8 - nLeadingZeros);
}

inline char* putToChars(char* out, std::int32_t value) {
    return std::to_chars(out, out + 16, value).ptr;
}

[[noreturn]] void writeFailed() {
    std::fprintf(stderr, "tc_floor: write error: %s\n", std::strerror(errno));
    std::exit(1);
}

void writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t nWritten = write(STDOUT_FILENO, data, size);
        if (nWritten < 0) {
            if (errno == EINTR) continue;
            writeFailed();
        }
        data += nWritten;
        size -= static_cast<std::size_t>(nWritten);
    }
}

// Output goes through one block that stays in the caches, written out with
// write(2) whenever it fills.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kRecordMax = 64;  // three numbers of up to 11 bytes, the slack of putSwar

template <char* (*put)(char*, std::int32_t)>
void writeTree(std::int32_t cost, std::int32_t rootNodeIdx, const Record* arRecords,
               std::size_t nRecords) {
    const std::unique_ptr<char[]> block(new char[kBlockBytes + kRecordMax]);
    char* const begin = block.get();
    char* const flushAt = begin + kBlockBytes;
    char* p = begin;
    p = put(p, cost);
    *p++ = '\n';
    p = put(p, rootNodeIdx);
    *p++ = '\n';
    for (std::size_t i = 0; i < nRecords; ++i) {
        const Record& record = arRecords[i];
        p = put(p, record.fromIdx);
        *p++ = ' ';
        p = put(p, record.toIdx);
        *p++ = ' ';
        p = put(p, record.cost);
        *p++ = '\n';
        if (p >= flushAt) {
            writeAll(begin, static_cast<std::size_t>(p - begin));
            p = begin;
        }
    }
    std::memcpy(p, "0 0 0\n", 6);
    p += 6;
    writeAll(begin, static_cast<std::size_t>(p - begin));
}

// ---- Input ------------------------------------------------------------------

enum class MapMode : std::uint8_t { plain, populate, sequential, both };

// A file mapped read-only, followed by kGuardBytes or more zero bytes: an
// anonymous reservation covers the file's pages and the guard, and the file
// is mapped over its start.
struct Mapping {
    const char* text = nullptr;
    std::size_t size = 0;
    void* base = nullptr;
    std::size_t mapBytes = 0;
};

[[noreturn]] void cannotOpen(const char* path) {
    std::fprintf(stderr, "tc_floor: %s: cannot open or map: %s\n", path, std::strerror(errno));
    std::exit(1);
}

Mapping mapFile(const char* path, MapMode mode) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) cannotOpen(path);
    struct stat status {};
    if (fstat(fd, &status) != 0) cannotOpen(path);
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        cannotOpen(path);
    }
    const auto pageBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    Mapping mapping;
    mapping.size = static_cast<std::size_t>(status.st_size);
    const std::size_t fileSpan = (mapping.size + pageBytes - 1) / pageBytes * pageBytes;
    mapping.mapBytes = fileSpan + (kGuardBytes + pageBytes - 1) / pageBytes * pageBytes;
    mapping.base = mmap(nullptr, mapping.mapBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping.base == MAP_FAILED) cannotOpen(path);
    if (mapping.size > 0) {
        const bool populate = mode == MapMode::populate || mode == MapMode::both;
        const int flags = MAP_PRIVATE | MAP_FIXED | (populate ? MAP_POPULATE : 0);
        if (mmap(mapping.base, mapping.size, PROT_READ, flags, fd, 0) == MAP_FAILED) {
            cannotOpen(path);
        }
        if (mode == MapMode::sequential || mode == MapMode::both) {
            madvise(mapping.base, mapping.size, MADV_SEQUENTIAL);
        }
    }
    close(fd);
    mapping.text = static_cast<const char*>(mapping.base);
    return mapping;
}

void unmap(Mapping& mapping) {
    munmap(mapping.base, mapping.mapBytes);
    mapping = {};
}

[[noreturn]] void malformed(const char* path, const Mapping& mapping, const char* at, Field field,
                            Problem problem) {
    const char* const end = mapping.text + mapping.size;
    if (at >= end) {
        std::fprintf(stderr, "tc_floor: %s: unexpected end of file %s\n", path,
                     field == Field::kTreeCost || field == Field::kRootNode
                         ? "in the header"
                         : "before the terminator record 0 0");
    } else {
        std::fprintf(stderr, "tc_floor: %s: byte %td: %s the %s\n", path, at - mapping.text,
                     problem == Problem::outOfRange ? "out of the 32-bit signed range:"
                                                    : "expected a number for",
                     fieldName(field));
    }
    std::exit(1);
}

[[noreturn]] void tooManyRecords(const char* path, std::size_t nSlots, std::int32_t nNodes) {
    std::fprintf(stderr,
                 "tc_floor: %s: more than %zu edge records before the terminator (node count %d)\n",
                 path, nSlots, nNodes);
    std::exit(1);
}

struct Header {
    std::int32_t cost;
    std::int32_t rootNodeIdx;
    const char* recordsStart;
};

Header parseHeader(const Parser& parser, const char* path, const Mapping& mapping) {
    const char* const limit = mapping.text + mapping.size + kGuardBytes;
    const Number cost = parser.parseNumber(mapping.text, limit);
    if (cost.problem != Problem::none) {
        malformed(path, mapping, cost.cursor, Field::kTreeCost, cost.problem);
    }
    const Number root = parser.parseNumber(cost.cursor, limit);
    if (root.problem != Problem::none) {
        malformed(path, mapping, root.cursor, Field::kRootNode, root.problem);
    }
    return {cost.value, root.value, root.cursor};
}

// The record table: anonymous memory, touched only as far as records fill it.
Record* allocateTable(std::size_t nSlots, bool hugePages) {
    const std::size_t bytes = nSlots * sizeof(Record);
    if (bytes == 0) return nullptr;
    void* const memory =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "tc_floor: out of memory\n");
        std::exit(1);
    }
    if (hugePages) madvise(memory, bytes, MADV_HUGEPAGE);
    return static_cast<Record*>(memory);
}

// NODES as the tool reads it; digits beyond the 32-bit range are refused.
std::int32_t parseNodeCount(const char* text) {
    const std::optional<std::int32_t> nNodes = tree_condense::parseNodeCount(text);
    if (!nNodes) {
        std::fprintf(stderr, "tc_floor: node count out of range: %s\n", text);
        std::exit(2);
    }
    return *nNodes;
}

[[noreturn]] void usage(const char* problem) {
    if (problem != nullptr) std::fprintf(stderr, "tc_floor: %s\n", problem);
    std::fprintf(stderr,
                 "usage: tc_floor [--parser records|swar|loop|from_chars]\n"
                 "                [--map plain|populate|sequential|both]\n"
                 "                [--pages small|huge] [--writer swar|to_chars] [--stats]\n"
                 "                [--threads T]\n"
                 "                FIRST SECOND NODES\n");
    std::exit(2);
}

struct Options {
    // The record parser where its vector path runs; without it, it is no
    // faster than the eight-digit parser.
    const Parser* parser = &kParsers[tree_condense::detail::recordParserKind() ==
                                             tree_condense::detail::RecordParserKind::kAvx512
                                         ? 0
                                         : 1];
    MapMode mapMode = MapMode::plain;
    bool hugePages = false;
    bool swarWriter = true;
    bool stats = false;
    // Whether a parser, map, pages or writer option was given: they choose
    // the one-thread floor's pieces.
    bool oneThreadPieces = false;
    unsigned threads = 0;
    const char* arPaths[2] = {nullptr, nullptr};
    const char* nodes = nullptr;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    int nPositional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage("missing value after an option");
            return argv[++i];
        };
        const bool piece =
            arg == "--parser" || arg == "--map" || arg == "--pages" || arg == "--writer";
        if (nPositional == 0 && piece) options.oneThreadPieces = true;
        if (nPositional == 0 && arg == "--threads") {
            const std::string_view text = value();
            unsigned threads = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), threads);
            if (error != std::errc() || end != text.data() + text.size()) {
                usage("--threads takes a count, 0 for the library's");
            }
            options.threads = threads;
        } else if (nPositional == 0 && arg == "--parser") {
            const std::string_view name = value();
            options.parser = nullptr;
            for (const Parser& parser : kParsers) {
                if (parser.name == name) options.parser = &parser;
            }
            if (options.parser == nullptr) usage("unknown parser");
        } else if (nPositional == 0 && arg == "--map") {
            const std::string_view name = value();
            if (name == "plain") {
                options.mapMode = MapMode::plain;
            } else if (name == "populate") {
                options.mapMode = MapMode::populate;
            } else if (name == "sequential") {
                options.mapMode = MapMode::sequential;
            } else if (name == "both") {
                options.mapMode = MapMode::both;
            } else {
                usage("unknown map mode");
            }
        } else if (nPositional == 0 && arg == "--pages") {
            const std::string_view name = value();
            if (name != "small" && name != "huge") usage("unknown page size");
            options.hugePages = name == "huge";
        } else if (nPositional == 0 && arg == "--writer") {
            const std::string_view name = value();
            if (name != "swar" && name != "to_chars") usage("unknown writer");
            options.swarWriter = name == "swar";
        } else if (nPositional == 0 && arg == "--stats") {
            options.stats = true;
        } else if (nPositional == 0 && (arg == "-h" || arg == "--help")) {
            usage(nullptr);
        } else if (nPositional == 0 && arg.size() > 2 && arg.substr(0, 2) == "--") {
            usage("unknown option");
        } else if (nPositional < 2) {
            options.arPaths[nPositional++] = argv[i];
        } else if (nPositional == 2) {
            options.nodes = argv[i];
            ++nPositional;
        }
    }
    if (nPositional < 3) usage(nullptr);
    return options;
}

// The checksum of the second file lands here, so that its numbers must be
// computed.
volatile std::uint64_t checksumSink;

std::uint64_t recordSum(std::span<const tree_condense::Edge> records) {
    std::uint64_t sum = 0;
    for (const tree_condense::Edge& edge : records) {
        sum += static_cast<std::uint32_t>(edge.fromIdx) * 3ULL +
               static_cast<std::uint32_t>(edge.toIdx) * 5ULL +
               static_cast<std::uint32_t>(edge.cost) * 7ULL;
    }
    return sum;
}

// The second file's records on the scan's threads, chunk by chunk, summed
// rather than stored, so that every number must be parsed; its header and
// whatever the scan joins on the calling thread come through the sink.
class SecondFileSum final : public tree_condense::detail::RecordSink,
                            public tree_condense::detail::ChunkConsumer {
  public:
    void header(std::int32_t cost, std::int32_t rootNodeIdx) override {
        sum_ += static_cast<std::uint32_t>(cost) * 11ULL +
                static_cast<std::uint32_t>(rootNodeIdx) * 13ULL;
    }
    std::span<tree_condense::Edge> room() override { return arRoom_; }
    void filled(std::size_t nFilled) override {
        sum_ += recordSum(std::span<const tree_condense::Edge>(arRoom_, nFilled));
    }
    void consume(std::span<const tree_condense::Edge> records) override {
        sum_.fetch_add(recordSum(records), std::memory_order_relaxed);
    }
    std::uint64_t sum() const { return sum_.load(); }

  private:
    tree_condense::Edge arRoom_[2048];
    std::atomic<std::uint64_t> sum_{0};
};

// The floor on nThreads (more than one) threads, through the library's
// threaded reader and writer; their errors are the tool's messages.
int threadedFloor(const Options& options, std::int32_t nNodes, unsigned nThreads) {
    namespace detail = tree_condense::detail;
    detail::ScanThreads threads;
    threads.nThreads = nThreads;
    try {
        tree_condense::TreeFile first;
        const std::string firstPath = options.arPaths[0];
        detail::readingPath(firstPath, [&] {
            const detail::TreeFileHandle file = detail::openTreeFile(firstPath);
            detail::TableSink sink(first, nNodes, nullptr, nullptr, nThreads);
            detail::scanTreeThreaded(detail::TreeSource::ofDescriptor(fileno(file.get())), nNodes,
                                     sink, threads);
        });
        SecondFileSum second;
        const std::string secondPath = options.arPaths[1];
        const detail::ScanResult secondScan = detail::readingPath(secondPath, [&] {
            const detail::TreeFileHandle file = detail::openTreeFile(secondPath);
            return detail::scanTreeThreaded(detail::TreeSource::ofDescriptor(fileno(file.get())),
                                            nNodes, second, threads, &second);
        });
        checksumSink = second.sum();
        if (options.stats) {
            std::fprintf(stderr,
                         "tc_floor: %u threads; %s: %zu records; %s: %zu records in %zu chunks, "
                         "checksum %llu\n",
                         nThreads, firstPath.c_str(), first.nRecords, secondPath.c_str(),
                         secondScan.nRecords, secondScan.nChunks,
                         static_cast<unsigned long long>(second.sum()));
        }
        // The records alone, as the one-thread floor writes them: the slots
        // no record filled are not the file's.
        first.arEdges.resize(first.nRecords);
        detail::writeTreeThreaded(stdout, first.cost, first.rootNodeIdx, first.arEdges, nThreads);
    } catch (const tree_condense::Error& error) {
        std::fputs(tree_condense::formatMessage(error, "tc_floor").c_str(), stderr);
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tc_floor: out of memory\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    const Parser& parser = *options.parser;
    const std::int32_t nNodes = parseNodeCount(options.nodes);
    const std::size_t nSlots = nNodes > 1 ? static_cast<std::size_t>(nNodes) - 1 : 0;
    const unsigned nThreads = tree_condense::detail::runThreads(nSlots, options.threads);
    if (nThreads > 1) {
        if (options.oneThreadPieces) {
            usage("--parser, --map, --pages and --writer choose the one-thread floor's pieces");
        }
        return threadedFloor(options, nNodes, nThreads);
    }

    // The first file is read completely before the second is opened.
    const char* const firstPath = options.arPaths[0];
    Mapping first = mapFile(firstPath, options.mapMode);
    const Header firstHeader = parseHeader(parser, firstPath, first);
    Record* const arRecords = allocateTable(nSlots, options.hugePages);
    const Batch firstBatch = parser.parseRecords(
        firstHeader.recordsStart, first.text + first.size + kGuardBytes, arRecords, nSlots);
    if (firstBatch.stop == Stop::problem) {
        malformed(firstPath, first, firstBatch.cursor, firstBatch.field, firstBatch.problem);
    }
    if (firstBatch.stop == Stop::full) tooManyRecords(firstPath, nSlots, nNodes);
    const std::size_t nFirstRecords = firstBatch.nRecords;
    unmap(first);

    // The second tree is not stored: its records pass through a small buffer
    // that stays in the caches, and sums over it keep every number live.
    const char* const secondPath = options.arPaths[1];
    Mapping second = mapFile(secondPath, options.mapMode);
    const Header secondHeader = parseHeader(parser, secondPath, second);
    const char* const secondLimit = second.text + second.size + kGuardBytes;
    constexpr std::size_t kBatchRecords = 2048;
    Record arBatch[kBatchRecords];
    std::uint64_t fromSum = 0;
    std::uint64_t toSum = 0;
    std::uint64_t costSum = 0;
    std::size_t nSecondRecords = 0;
    const char* cursor = secondHeader.recordsStart;
    for (;;) {
        const std::size_t room = std::min(kBatchRecords, nSlots - nSecondRecords);
        const Batch batch = parser.parseRecords(cursor, secondLimit, arBatch, room);
        for (std::size_t i = 0; i < batch.nRecords; ++i) {
            fromSum += static_cast<std::uint32_t>(arBatch[i].fromIdx);
            toSum += static_cast<std::uint32_t>(arBatch[i].toIdx);
            costSum += static_cast<std::uint32_t>(arBatch[i].cost);
        }
        nSecondRecords += batch.nRecords;
        cursor = batch.cursor;
        if (batch.stop == Stop::terminator) break;
        if (batch.stop == Stop::problem) {
            malformed(secondPath, second, batch.cursor, batch.field, batch.problem);
        }
        if (room == 0) tooManyRecords(secondPath, nSlots, nNodes);
    }
    unmap(second);
    const std::uint64_t checksum = fromSum * 3 + toSum * 5 + costSum * 7 +
                                   static_cast<std::uint32_t>(secondHeader.cost) * 11ULL +
                                   static_cast<std::uint32_t>(secondHeader.rootNodeIdx) * 13ULL;
    checksumSink = checksum;
    if (options.stats) {
        std::fprintf(
            stderr,
            "tc_floor: parser %.*s; %s: %zu records; %s: %zu records, sums %llu %llu "
            "%llu, checksum %llu\n",
            static_cast<int>(parser.name.size()), parser.name.data(), firstPath, nFirstRecords,
            secondPath, nSecondRecords, static_cast<unsigned long long>(fromSum),
            static_cast<unsigned long long>(toSum), static_cast<unsigned long long>(costSum),
            static_cast<unsigned long long>(checksum));
    }

    if (options.swarWriter) {
        writeTree<putSwar>(firstHeader.cost, firstHeader.rootNodeIdx, arRecords, nFirstRecords);
    } else {
        writeTree<putToChars>(firstHeader.cost, firstHeader.rootNodeIdx, arRecords, nFirstRecords);
    }
    return 0;
}
