// The record parsers against a byte-wise oracle: every record a parser consumes
// must be the one the reader's record algorithm reads, at the same position
// and line count, and where a parser stops, the oracle must agree that the
// record there is one a parser may leave to the reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "expected_parser.h"
#include "tree_file/record_parser.h"

namespace tree_condense::detail {
namespace {

using Values = std::array<std::int32_t, 3>;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// ---------------------------------------------------------------------------
// The oracle: the reader's record algorithm, plainly, over the whole text.

bool isSpaceByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

struct OracleRecord {
    enum class Kind { kRecord, kTerminator, kFailure };
    Kind kind = Kind::kFailure;
    Values values{};
    std::size_t stop = 0;     // just after the last digit read, for records and terminators
    long nLines = 0;          // '\n' bytes from the start to stop
    bool longNumber = false;  // a number of more than 10 digits (leading zeros)
};

// Skip white space, a number, one byte discarded, white space, a number (a
// terminator if both are 0), one byte discarded, white space, a number. A
// number is an optional sign and digits within 32 bits; the end of the text
// ends a number but is a failure where a byte is to be discarded.
OracleRecord readRecord(std::string_view text, std::size_t at) {
    OracleRecord record;
    std::size_t i = at;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (i == text.size()) return OracleRecord{};
            record.nLines += text[i] == '\n';
            ++i;
        }
        while (i < text.size() && isSpaceByte(text[i])) {
            record.nLines += text[i] == '\n';
            ++i;
        }
        bool negative = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
            negative = text[i] == '-';
            ++i;
        }
        if (i == text.size() || !isDigitByte(text[i])) return OracleRecord{};
        std::uint64_t magnitude = 0;
        int nDigits = 0;
        while (i < text.size() && isDigitByte(text[i])) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
            ++nDigits;
            ++i;
            if (magnitude > std::uint64_t{1} << 31) return OracleRecord{};
        }
        if (magnitude > std::uint64_t{INT32_MAX} + negative) return OracleRecord{};
        record.longNumber = record.longNumber || nDigits > 10;
        const auto value = static_cast<std::int64_t>(magnitude);
        record.values[static_cast<std::size_t>(k)] =
            static_cast<std::int32_t>(negative ? -value : value);
        if (k == 1 && record.values[0] == 0 && record.values[1] == 0) {
            record.kind = OracleRecord::Kind::kTerminator;
            record.stop = i;
            return record;
        }
    }
    record.kind = OracleRecord::Kind::kRecord;
    record.stop = i;
    return record;
}

// ---------------------------------------------------------------------------
// Running a parser on a prefix of a text.

using ParseFn = RecordRun (*)(const char*, const char*, Edge*, std::size_t);

struct Parser {
    const char* name;
    ParseFn fn;
};

std::vector<Parser> allParsers() {
    std::vector<Parser> arParsers = {{"portable", &parseRecordsPortable},
                                     {"dispatched", &parseRecords}};
#if TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER
    if (test::cpuRunsAvx512Parser()) arParsers.push_back({"avx512", &parseRecordsAvx512});
#endif
    return arParsers;
}

// What lies past end: the text's own continuation, digits (which would extend
// a number cut by end), white space, or random bytes.
enum class Padding { kContinuation, kDigits, kSpaces, kRandom };

constexpr unsigned char kUntouched = 0xa5;

struct Outcome {
    RecordRun run;
    std::size_t nextOffset = 0;
    std::vector<Edge> arOut;  // the slots the parser may write, at most maxRecords
};

// Parses text[begin, endOffset) from a buffer holding exactly that prefix and
// the padding, so that the sanitizer catches any read beyond; the output array
// holds as many slots as the prefix can fill, pre-filled with kUntouched.
Outcome runParser(const Parser& parser, std::string_view text, std::size_t begin,
                  std::size_t endOffset, std::size_t maxRecords, Padding padding,
                  std::uint64_t seed = 1) {
    const std::size_t size = endOffset + kRecordParserPadding;
    std::unique_ptr<char[]> buffer(new char[size]);
    std::memcpy(buffer.get(), text.data(), endOffset);
    std::mt19937_64 rng(seed);
    for (std::size_t i = endOffset; i < size; ++i) {
        switch (padding) {
            case Padding::kContinuation:
                buffer[i] = i < text.size() ? text[i] : '7';
                break;
            case Padding::kDigits:
                buffer[i] = static_cast<char>('0' + i % 10);
                break;
            case Padding::kSpaces:
                buffer[i] = ' ';
                break;
            case Padding::kRandom:
                buffer[i] = static_cast<char>(rng());
                break;
        }
    }
    // A record has at least five bytes, so no parser can fill more slots.
    const std::size_t nSlots = std::min(maxRecords, (endOffset - begin) / 5 + 1);
    Outcome outcome;
    outcome.arOut.resize(nSlots);
    if (nSlots > 0) {
        std::memset(static_cast<void*>(outcome.arOut.data()), kUntouched, nSlots * sizeof(Edge));
    }
    outcome.run =
        parser.fn(buffer.get() + begin, buffer.get() + endOffset, outcome.arOut.data(), maxRecords);
    outcome.nextOffset = static_cast<std::size_t>(outcome.run.next - buffer.get());
    return outcome;
}

std::string show(std::string_view text, std::size_t at) {
    std::string shown;
    for (std::size_t i = at; i < text.size() && i < at + 40; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            shown += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// Checks a run against the oracle: the records, the position and the line
// count the oracle reaches after as many records (and the terminator, if the
// run took it), that the run stopped only where a parser may stop, and that
// no slot past the records was written.
void expectAgrees(std::string_view text, std::size_t begin, std::size_t endOffset,
                  std::size_t maxRecords, const Outcome& outcome) {
    const RecordRun& run = outcome.run;
    ASSERT_LE(run.nRecords, maxRecords);
    ASSERT_LE(run.nRecords, outcome.arOut.size());
    ASSERT_LE(run.nVectorRecords, run.nRecords);
    ASSERT_LE(run.nNarrowRecords, run.nVectorRecords);
    std::size_t at = begin;
    long nLines = 0;
    for (std::size_t r = 0; r < run.nRecords; ++r) {
        const OracleRecord record = readRecord(text, at);
        ASSERT_EQ(record.kind, OracleRecord::Kind::kRecord)
            << "record " << r << " consumed at " << at << ": " << show(text, at);
        ASSERT_LT(record.stop, endOffset) << "record " << r << " consumed past end";
        const Edge& edge = outcome.arOut[r];
        ASSERT_EQ((Values{edge.fromIdx, edge.toIdx, edge.cost}), record.values)
            << "record " << r << " at " << at << ": " << show(text, at);
        ASSERT_FALSE(edge.dontExists);
        ASSERT_FALSE(edge.canCondenzate);
        at = record.stop;
        nLines += record.nLines;
    }
    const OracleRecord next = readRecord(text, at);
    if (run.terminator) {
        ASSERT_EQ(next.kind, OracleRecord::Kind::kTerminator)
            << "at " << at << ": " << show(text, at);
        ASSERT_LT(next.stop, endOffset);
        at = next.stop;
        nLines += next.nLines;
    } else {
        const bool mayStop =
            next.kind == OracleRecord::Kind::kFailure || next.stop >= endOffset ||
            next.longNumber ||
            (next.kind == OracleRecord::Kind::kRecord && run.nRecords == maxRecords);
        EXPECT_TRUE(mayStop) << "stopped after " << run.nRecords << " records at " << at
                             << " before a record it must take: " << show(text, at);
    }
    EXPECT_EQ(outcome.nextOffset, at);
    EXPECT_EQ(run.nLines, nLines);
    for (std::size_t s = run.nRecords; s < outcome.arOut.size(); ++s) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&outcome.arOut[s]);
        for (std::size_t b = 0; b < sizeof(Edge); ++b) {
            ASSERT_EQ(bytes[b], kUntouched) << "slot " << s << " written past the records";
        }
    }
}

// Runs every parser on text[begin, endOffset) and checks each against the oracle.
void checkAllParsers(std::string_view text, std::size_t begin, std::size_t endOffset,
                     std::size_t maxRecords, Padding padding, std::uint64_t seed = 1) {
    for (const Parser& parser : allParsers()) {
        SCOPED_TRACE(parser.name);
        const Outcome outcome =
            runParser(parser, text, begin, endOffset, maxRecords, padding, seed);
        expectAgrees(text, begin, endOffset, maxRecords, outcome);
    }
}

std::vector<Values> recordsOf(const Outcome& outcome) {
    std::vector<Values> arRecords;
    for (std::size_t r = 0; r < outcome.run.nRecords; ++r) {
        const Edge& edge = outcome.arOut[r];
        arRecords.push_back({edge.fromIdx, edge.toIdx, edge.cost});
    }
    return arRecords;
}

// Usual records "i j c\n" with the given line end.
std::string usualRecords(std::size_t nRecords, std::uint32_t seed, const char* lineEnd = "\n",
                         std::vector<Values>* arValues = nullptr) {
    std::mt19937 rng(seed);
    std::string text;
    for (std::size_t r = 0; r < nRecords; ++r) {
        const Values values = {static_cast<std::int32_t>(1 + rng() % 9999999),
                               static_cast<std::int32_t>(rng() % 9999999),
                               static_cast<std::int32_t>(rng() % 100)};
        text += std::to_string(values[0]) + ' ' + std::to_string(values[1]) + ' ' +
                std::to_string(values[2]) + lineEnd;
        if (arValues != nullptr) arValues->push_back(values);
    }
    return text;
}

// ---------------------------------------------------------------------------
// Selection of the implementation.

// The kind parseRecords takes is the one the build and the CPU call for; a
// build without the vector path has none of it.
TEST(RecordParserDispatch, PicksAvx512WhereBuiltAndTheCpuHasIt) {
    EXPECT_STREQ(recordParserName(RecordParserKind::kPortable), "portable");
    EXPECT_STREQ(recordParserName(RecordParserKind::kAvx512), "avx512");
    const RecordParserKind expected = test::expectedRecordParserKind();
    EXPECT_EQ(recordParserKind(), expected);
    EXPECT_EQ(avx512RecordParserSupported(), expected == RecordParserKind::kAvx512);
    if (!test::kBuiltWithVectorParser) {
        EXPECT_EQ(TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER, 0);
    } else if (expected != RecordParserKind::kAvx512) {
        GTEST_SKIP() << "this CPU lacks one of AVX-512 F/BW/VL/VBMI/VBMI2, BMI1, BMI2, POPCNT; the "
                        "portable parser is used";
    }
}

// ---------------------------------------------------------------------------
// A table of forms, each alone, embedded among usual records (so that the
// vector parser's windows cover it at several offsets), and cut by end at
// every byte.

enum class After { kMore, kTerminator, kRefused };

struct Case {
    const char* name;
    std::string text;
    std::vector<Values> arRecords;  // what the parsers take
    After after;                    // what follows them: more records, the terminator, a refusal
};

const std::vector<Case>& cases() {
    using namespace std::string_literals;
    static const std::vector<Case> arCases = {
        {"usual", "1 2 3\n40 50 60\n", {{1, 2, 3}, {40, 50, 60}}, After::kMore},
        {"crlf", "1 2 3\r\n4 5 6\r\n", {{1, 2, 3}, {4, 5, 6}}, After::kMore},
        {"tabs", "1\t2\t3\t\n", {{1, 2, 3}}, After::kMore},
        {"vertical tab, form feed", "1\v2\f3\v\f\n", {{1, 2, 3}}, After::kMore},
        {"multiple blanks", "  1   2    3  \n\n 4 5 6\n", {{1, 2, 3}, {4, 5, 6}}, After::kMore},
        {"over several lines", "1\n2\n3\n\n4\n\n5\n\n\n6\n", {{1, 2, 3}, {4, 5, 6}}, After::kMore},
        {"no line breaks", "1 2 3 4 5 6 ", {{1, 2, 3}, {4, 5, 6}}, After::kMore},
        {"long white space",
         "1" + std::string(150, ' ') + "2\n" + std::string(70, '\n') + "3\n",
         {{1, 2, 3}},
         After::kMore},
        {"signs on every field", "-1 +2 -3\n+4 -5 +6\n", {{-1, 2, -3}, {4, -5, 6}}, After::kMore},
        {"minus as the first discarded byte", "1-2 5\n", {{1, 2, 5}}, After::kMore},
        {"minus as the second discarded byte", "1 2-5\n", {{1, 2, 5}}, After::kMore},
        {"plus as a discarded byte", "1+2+5\n", {{1, 2, 5}}, After::kMore},
        {"discarded minus then a sign", "1--2 5\n", {{1, -2, 5}}, After::kMore},
        {"next record right after a cost", "1 2 5-3 4 6\n", {{1, 2, 5}, {-3, 4, 6}}, After::kMore},
        {"commas", "1,2,5\n7,8,9\n", {{1, 2, 5}, {7, 8, 9}}, After::kMore},
        {"letters as separators", "1a2z5\n", {{1, 2, 5}}, After::kMore},
        {"NUL and high bytes as separators",
         "1\0"s
         "2\xff"
         "5\n",
         {{1, 2, 5}},
         After::kMore},
        {"discarded line break", "1\n2\n3\n", {{1, 2, 3}}, After::kMore},
        {"letter after the discarded byte", "1 2 3\n4 x5 6\n", {{1, 2, 3}}, After::kRefused},
        {"sign without digits", "1 2 3\n4 - 5 6\n", {{1, 2, 3}}, After::kRefused},
        {"two signs", "1 --2 3\n", {}, After::kRefused},
        {"letter after a cost", "1 2 3x 4 5 6\n", {{1, 2, 3}}, After::kRefused},
        {"NUL after a cost",
         "1 2 3\0"s
         "4 5 6\n",
         {{1, 2, 3}},
         After::kRefused},
        {"high byte starting a record",
         "1 2 3\n\xe9"
         "4 5 6\n",
         {{1, 2, 3}},
         After::kRefused},
        {"terminator 0 0 0", "1 2 3\n0 0 0\n", {{1, 2, 3}}, After::kTerminator},
        {"terminator 0 0 then garbage", "1 2 3\n0 0xyz\n", {{1, 2, 3}}, After::kTerminator},
        {"terminator 0 0 then a line break", "0 0\n", {}, After::kTerminator},
        {"terminator with signs", "5 6 7\n-0 +0 9\n", {{5, 6, 7}}, After::kTerminator},
        {"terminator with leading zeros", "00 000\n", {}, After::kTerminator},
        {"terminator with 10-digit zeros", "0000000000 0000000000 1\n", {}, After::kTerminator},
        {"terminator over lines, commas", "0,\n\n0,", {}, After::kTerminator},
        {"zero tail or head is an edge",
         "0 7 3\n7 0 3\n0 0 3\n",
         {{0, 7, 3}, {7, 0, 3}},
         After::kTerminator},
        {"32-bit limits",
         "2147483647 -2147483648 -2147483647\n-2147483648 0 2147483647\n",
         {{INT32_MAX, INT32_MIN, -INT32_MAX}, {INT32_MIN, 0, INT32_MAX}},
         After::kMore},
        {"just above INT32_MAX", "5 6 7\n2147483648 1 1\n", {{5, 6, 7}}, After::kRefused},
        {"just below INT32_MIN", "5 6 7\n1 -2147483649 1\n", {{5, 6, 7}}, After::kRefused},
        {"cost out of range", "5 6 7\n1 1 4294967296\n", {{5, 6, 7}}, After::kRefused},
        {"ten nines", "5 6 7\n9999999999 1 1\n", {{5, 6, 7}}, After::kRefused},
        {"ten digits",
         "1000000000 2000000000 1999999999\n",
         {{1000000000, 2000000000, 1999999999}},
         After::kMore},
        {"eight and nine digits",
         "12345678 -99999999 123456789\n+100000000 1 2\n",
         {{12345678, -99999999, 123456789}, {100000000, 1, 2}},
         After::kMore},
        {"leading zeros up to ten digits",
         "0000000001 -0000000002 +007\n",
         {{1, -2, 7}},
         After::kMore},
        {"eleven digits", "5 6 7\n00000000001 2 3\n", {{5, 6, 7}}, After::kRefused},
        {"eleven-digit cost", "5 6 7\n1 2 00000000003\n", {{5, 6, 7}}, After::kRefused},
    };
    return arCases;
}

TEST(RecordParser, TableOfForms) {
    for (const Case& form : cases()) {
        SCOPED_TRACE(form.name);
        for (const Parser& parser : allParsers()) {
            SCOPED_TRACE(parser.name);
            // Alone: what follows the records is the end of the text.
            const Outcome alone =
                runParser(parser, form.text, 0, form.text.size(), kUnlimited, Padding::kDigits);
            expectAgrees(form.text, 0, form.text.size(), kUnlimited, alone);
            EXPECT_EQ(recordsOf(alone), form.arRecords);
            EXPECT_EQ(alone.run.terminator, form.after == After::kTerminator);

            // Among usual records, at several offsets from the start.
            for (const std::size_t nBefore : std::initializer_list<std::size_t>{1, 2, 3, 5, 11}) {
                std::vector<Values> arExpected;
                std::string text = usualRecords(nBefore, 3, "\n", &arExpected);
                text += form.text;
                arExpected.insert(arExpected.end(), form.arRecords.begin(), form.arRecords.end());
                text +=
                    usualRecords(40, 4, "\n", form.after == After::kMore ? &arExpected : nullptr);
                text += "0 0 0\n";
                const Outcome embedded =
                    runParser(parser, text, 0, text.size(), kUnlimited, Padding::kRandom);
                expectAgrees(text, 0, text.size(), kUnlimited, embedded);
                EXPECT_EQ(recordsOf(embedded), arExpected) << nBefore << " records before";
                EXPECT_EQ(embedded.run.terminator, form.after != After::kRefused);
            }
        }
    }
}

TEST(RecordParser, EveryCutOfEveryForm) {
    for (const Case& form : cases()) {
        SCOPED_TRACE(form.name);
        const std::string text = usualRecords(4, 5) + form.text + usualRecords(6, 6) + "0 0 0\n";
        for (std::size_t endOffset = 0; endOffset <= text.size(); ++endOffset) {
            SCOPED_TRACE("end at " + std::to_string(endOffset));
            for (const Padding padding : {Padding::kContinuation, Padding::kDigits}) {
                checkAllParsers(text, 0, endOffset, kUnlimited, padding);
            }
        }
    }
}

// A value only the conversion can judge (out of range, too many digits,
// -2^31, a terminator's zeros) in every field of every record of the first
// windows, behind records of several lengths so that a window holds one to
// four records when it gets there.
TEST(RecordParser, ValuesJudgedAfterConversionAtEveryPlaceOfAWindow) {
    const char* const arRecordsBefore[] = {"1 2 3\n", "123 4567 89\n", "1234567 7654321 12\n",
                                           "-1000000000 +1000000000 1000000000\r\n"};
    const char* const arOdd[] = {"2147483648",  "-2147483649", "00000000001",
                                 "-2147483648", "2147483647",  "0"};
    for (const char* odd : arOdd) {
        for (std::size_t nBefore = 0; nBefore < 9; ++nBefore) {
            for (int field = 0; field < 3; ++field) {
                for (const char* before : arRecordsBefore) {
                    std::string text;
                    for (std::size_t r = 0; r < nBefore; ++r) text += before;
                    const std::size_t oddOffset = text.size();
                    for (int k = 0; k < 3; ++k) {
                        text += k == field ? std::string(odd) : std::to_string(k + 1);
                        text += k < 2 ? " " : "\n";
                    }
                    // For "0": a terminator when both of the first two fields are 0.
                    if (std::strcmp(odd, "0") == 0 && field == 1) text.replace(oddOffset, 1, "0");
                    text += usualRecords(20, 15) + "0 0 0\n";
                    SCOPED_TRACE(show(text, oddOffset));
                    checkAllParsers(text, 0, text.size(), kUnlimited, Padding::kDigits);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The record limit.

TEST(RecordParser, StopsAtMaxRecordsButTakesATerminatorAfterThem) {
    for (const std::size_t nRecords : std::initializer_list<std::size_t>{5, 200}) {
        std::vector<Values> arValues;
        const std::string records = usualRecords(nRecords, 8, "\n", &arValues);
        const std::string withTerminator = records + "0 0 0\n" + usualRecords(30, 9);
        const std::string withMore = records + usualRecords(30, 9) + "0 0 0\n";
        for (const Parser& parser : allParsers()) {
            SCOPED_TRACE(parser.name);
            for (std::size_t maxRecords = 0; maxRecords <= nRecords + 2; ++maxRecords) {
                if (nRecords > 20 && maxRecords % 7 != 0 && maxRecords + 3 < nRecords) continue;
                SCOPED_TRACE("maxRecords " + std::to_string(maxRecords));
                const std::size_t nTaken = std::min(maxRecords, nRecords);
                for (const std::string* text : {&withTerminator, &withMore}) {
                    const Outcome outcome =
                        runParser(parser, *text, 0, text->size(), maxRecords, Padding::kDigits);
                    expectAgrees(*text, 0, text->size(), maxRecords, outcome);
                    // withMore has 30 records more than maxRecords can reach.
                    const bool terminatorNext = text == &withTerminator && maxRecords >= nRecords;
                    EXPECT_EQ(outcome.run.nRecords, text == &withMore ? maxRecords : nTaken);
                    EXPECT_EQ(outcome.run.terminator, terminatorNext);
                    if (nTaken > 0) {
                        EXPECT_EQ(recordsOf(outcome)[nTaken - 1], arValues[nTaken - 1]);
                    }
                }
            }
        }
    }
}

TEST(RecordParser, TerminatorFirstWithNoRoomLeft) {
    const std::string text = "0 0 0\n" + usualRecords(20, 10);
    for (const Parser& parser : allParsers()) {
        SCOPED_TRACE(parser.name);
        const Outcome outcome = runParser(parser, text, 0, text.size(), 0, Padding::kDigits);
        expectAgrees(text, 0, text.size(), 0, outcome);
        EXPECT_TRUE(outcome.run.terminator);
        EXPECT_EQ(outcome.nextOffset, 3U);
    }
}

// ---------------------------------------------------------------------------
// Random texts in legal and near-legal layouts, cut at many places, each run
// continued like the reader would: the oracle takes the record a parser left,
// if there is one, and the parser is called again after it.

class TextMaker {
  public:
    explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

    // Up to 80 records, in the usual layouts or (nearLegal) with odd bytes and
    // mutations, and (withTerminators) now and then a terminator.
    std::string text(bool nearLegal, bool withTerminators = true) {
        std::string text;
        if (chance(0.2)) text += lineEnd(nearLegal);
        const std::size_t nRecords = below(80);
        for (std::size_t r = 0; r < nRecords; ++r) {
            if (withTerminators && chance(0.01)) {
                text += terminator();
                continue;
            }
            text += number(nearLegal);
            text += separator(nearLegal);
            text += number(nearLegal);
            text += separator(nearLegal);
            text += number(nearLegal);
            text += lineEnd(nearLegal);
        }
        if (withTerminators && chance(0.5)) text += terminator();
        if (nearLegal) mutate(text);
        return text;
    }

    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  private:
    std::string number(bool nearLegal) {
        std::string sign;
        const double s = std::uniform_real_distribution<double>(0, 1)(rng_);
        if (s < 0.12) {
            sign = "-";
        } else if (s < 0.17) {
            sign = "+";
        }
        std::uint64_t magnitude = 0;
        switch (below(nearLegal ? 8 : 6)) {
            case 0:
                magnitude = below(10);
                break;
            case 1:
                magnitude = below(100);
                break;
            case 2:
            case 3:
                magnitude = below(10000000);
                break;
            case 4:
                magnitude = below(std::uint64_t{1} << 31);
                break;
            case 5:
                magnitude = std::uint64_t{INT32_MAX} - below(3);
                break;
            case 6:  // at and beyond the limits
                magnitude = (std::uint64_t{1} << 31) - 1 + below(4);
                break;
            default:  // up to 11 digits
                magnitude = below(100000000000ULL);
                break;
        }
        std::string digits = std::to_string(magnitude);
        if (chance(0.05)) digits.insert(0, below(nearLegal ? 5 : 3), '0');
        if (!nearLegal && digits.size() > 10) digits.erase(0, digits.size() - 10);
        return sign + digits;
    }

    std::string separator(bool nearLegal) {
        static const char* const arUsual[] = {" ",  " ",  " ",  " ",    " ",   " ",
                                              "\t", "  ", "\n", "\r\n", " \n "};
        static const char* const arOdd[] = {",", "a", "-", "+", "\xff", ";", "x "};
        if (nearLegal && chance(0.1)) {
            if (chance(0.1)) return std::string(1, '\0');
            return arOdd[below(std::size(arOdd))];
        }
        if (chance(0.01)) return std::string(1 + below(90), chance(0.5) ? ' ' : '\n');
        return arUsual[below(std::size(arUsual))];
    }

    std::string lineEnd(bool nearLegal) {
        static const char* const arUsual[] = {"\n",  "\n",   "\n",   "\n", "\r\n",
                                              " \n", "\n\n", "\t\n", " "};
        static const char* const arOdd[] = {"", "-", "+", "x", ","};
        if (nearLegal && chance(0.05)) return arOdd[below(std::size(arOdd))];
        return arUsual[below(std::size(arUsual))];
    }

    std::string terminator() {
        static const char* const arForms[] = {"0 0 0\n", "0 0", "-0 +0 junk\n", "00 000\n",
                                              "0,0,0"};
        return arForms[below(std::size(arForms))];
    }

    void mutate(std::string& text) {
        static const char arBytes[] = {'-', '+', ' ', '\n', '0', '9', 'x', '\0', '\xff', ',', '\r'};
        const std::size_t nMutations = below(4);
        for (std::size_t m = 0; m < nMutations && !text.empty(); ++m) {
            const std::size_t at = below(text.size());
            const char byte = arBytes[below(sizeof arBytes)];
            switch (below(3)) {
                case 0:
                    text[at] = byte;
                    break;
                case 1:
                    text.insert(at, 1, byte);
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
    }

    std::mt19937_64 rng_;
};

// Calls the parser on text[0, endOffset), then, like the reader, lets the
// oracle take the record where the parser stopped and calls it again after it.
void checkLikeTheReader(const Parser& parser, std::string_view text, std::size_t endOffset,
                        std::size_t maxRecords, Padding padding, std::uint64_t seed) {
    SCOPED_TRACE(parser.name);
    std::size_t at = 0;
    std::size_t nLeft = maxRecords;
    for (int call = 0; call < 50; ++call) {
        SCOPED_TRACE("call at " + std::to_string(at));
        const Outcome outcome = runParser(parser, text, at, endOffset, nLeft, padding, seed);
        expectAgrees(text, at, endOffset, nLeft, outcome);
        if (::testing::Test::HasFatalFailure() || outcome.run.terminator) return;
        nLeft -= outcome.run.nRecords;
        const OracleRecord next = readRecord(text, outcome.nextOffset);
        if (next.kind != OracleRecord::Kind::kRecord || next.stop >= endOffset || nLeft == 0) {
            return;
        }
        at = next.stop;
        --nLeft;
    }
}

TEST(RecordParser, RandomTextsAgreeWithTheOracle) {
    TextMaker maker(20261224);
    for (int round = 0; round < 1500; ++round) {
        const bool nearLegal = round % 2 == 1;
        const std::string text = maker.text(nearLegal);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + show(text, 0));
        // The whole text, and cuts anywhere, most near the end of a record.
        std::vector<std::size_t> arEnds = {text.size()};
        for (int k = 0; k < 8; ++k) arEnds.push_back(maker.below(text.size() + 1));
        for (std::size_t at = 0, k = 0; k < 6; ++k) {
            const OracleRecord record = readRecord(text, at);
            if (record.kind == OracleRecord::Kind::kFailure) break;
            for (std::size_t d = 0; d < 3; ++d) {
                if (record.stop + d <= text.size()) arEnds.push_back(record.stop + d);
            }
            at = record.stop + maker.below(3) * 20;
            if (at > text.size()) break;
        }
        for (const std::size_t endOffset : arEnds) {
            const std::size_t maxRecords = maker.chance(0.8) ? kUnlimited : maker.below(40);
            const auto padding = static_cast<Padding>(maker.below(4));
            for (const Parser& parser : allParsers()) {
                checkLikeTheReader(parser, text, endOffset, maxRecords, padding,
                                   static_cast<std::uint64_t>(round));
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Long texts in the usual layouts, every parser consuming all of them.
TEST(RecordParser, LongUsualTextsAgreeWithTheOracle) {
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        TextMaker maker(seed);
        std::string text;
        while (text.size() < 20000) text += maker.text(false, false);
        text += "\n0 0 0\n";
        for (const Parser& parser : allParsers()) {
            SCOPED_TRACE(parser.name);
            const Outcome outcome =
                runParser(parser, text, 0, text.size(), kUnlimited, Padding::kRandom, seed);
            expectAgrees(text, 0, text.size(), kUnlimited, outcome);
            EXPECT_TRUE(outcome.run.terminator);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------
// The fast paths are the ones taken.

struct Layout {
    const char* name;
    const char* separator;  // after the first and the second number
    const char* lineEnd;
    bool signs;        // a sign on every field, alternately - and +
    bool smallValues;  // 1 to 2 digits, so that a window holds more records than it converts
    bool wideValues;   // 9 to 10 digits
};

std::string layoutText(const Layout& layout, std::size_t nRecords, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string text;
    for (std::size_t r = 0; r < nRecords; ++r) {
        for (int k = 0; k < 3; ++k) {
            const auto random = static_cast<std::uint32_t>(rng());
            std::uint32_t value = 1 + random % 9999999;
            if (layout.smallValues) value = 1 + random % 99;
            if (layout.wideValues) value = 100000000 + random % 2000000000;
            if (layout.signs) text += (r + static_cast<std::size_t>(k)) % 2 == 0 ? '-' : '+';
            text += std::to_string(value);
            text += k < 2 ? layout.separator : layout.lineEnd;
        }
    }
    return text + "\n0 0 0\n";
}

// Layouts the reader accepts, all of which the vector parser's windows take.
const Layout kWindowLayouts[] = {
    {"usual", " ", "\n", false, false, false},
    {"crlf", " ", "\r\n", false, false, false},
    {"tabs", "\t", "\n", false, false, false},
    {"double blanks", "  ", " \n", false, false, false},
    {"signs", " ", "\n", true, false, false},
    {"one number a line", "\n", "\n\n", false, false, false},
    {"short records", " ", "\n", false, true, false},
    {"ten digits", " ", "\r\n", true, false, true},
    {"commas", ",", "\n", false, false, false},
    {"minus as the discarded byte", "-", "\n", false, false, false},
    {"letters as separators", "a", "\n", false, false, true},
    {"signs right after a cost", " ", "", true, false, false},
};

TEST(RecordParser, EveryParserTakesTheWindowLayoutsWhole) {
    constexpr std::size_t nRecords = 3000;
    for (const Layout& layout : kWindowLayouts) {
        SCOPED_TRACE(layout.name);
        const std::string text = layoutText(layout, nRecords, 11);
        for (const Parser& parser : allParsers()) {
            SCOPED_TRACE(parser.name);
            const Outcome outcome =
                runParser(parser, text, 0, text.size(), kUnlimited, Padding::kDigits);
            expectAgrees(text, 0, text.size(), kUnlimited, outcome);
            EXPECT_EQ(outcome.run.nRecords, nRecords);
            EXPECT_TRUE(outcome.run.terminator);
        }
    }
}

#if TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER
// The AVX-512 parser hands what it does not take to the portable one, which
// gives the same results, so only nVectorRecords tells whether its windows
// did the work: all but the last records, within 64 bytes of end.
TEST(RecordParserAvx512, WindowsTakeTheirLayouts) {
    if (!test::cpuRunsAvx512Parser()) GTEST_SKIP() << "this CPU cannot run the AVX-512 parser";
    constexpr std::size_t nRecords = 3000;
    const Parser avx512 = {"avx512", &parseRecordsAvx512};
    for (const Layout& layout : kWindowLayouts) {
        SCOPED_TRACE(layout.name);
        const std::string text = layoutText(layout, nRecords, 12);
        const Outcome outcome =
            runParser(avx512, text, 0, text.size(), kUnlimited, Padding::kDigits);
        EXPECT_EQ(outcome.run.nRecords, nRecords);
        EXPECT_GE(outcome.run.nVectorRecords, nRecords - 12);
        // Windows whose numbers all have at most 8 digits take the narrow
        // lanes, the others the wide ones.
        if (layout.wideValues) {
            EXPECT_EQ(outcome.run.nNarrowRecords, 0U);
        } else {
            EXPECT_EQ(outcome.run.nNarrowRecords, outcome.run.nVectorRecords);
        }
    }
}

// After a record only the portable parser takes, the windows take over again:
// the portable parser takes a few records around each odd one, as many again
// after every odd one, and the last records within 64 bytes of end.
TEST(RecordParserAvx512, WindowsResumeAfterOddRecords) {
    if (!test::cpuRunsAvx512Parser()) GTEST_SKIP() << "this CPU cannot run the AVX-512 parser";
    const Parser avx512 = {"avx512", &parseRecordsAvx512};
    constexpr std::size_t nOdd = 5;
    const std::string arOdd[] = {"-2147483648 1 1\n", "7" + std::string(80, ' ') + "8 9\n"};
    for (const std::string& odd : arOdd) {
        SCOPED_TRACE(show(odd, 0));
        std::string text = usualRecords(200, 13);
        for (std::size_t k = 0; k < nOdd; ++k)
            text += odd + usualRecords(200, static_cast<std::uint32_t>(14 + k));
        text += "0 0 0\n";
        const Outcome outcome =
            runParser(avx512, text, 0, text.size(), kUnlimited, Padding::kDigits);
        expectAgrees(text, 0, text.size(), kUnlimited, outcome);
        EXPECT_EQ(outcome.run.nRecords, 200 + nOdd * 201);
        EXPECT_TRUE(outcome.run.terminator);
        EXPECT_GE(outcome.run.nVectorRecords, outcome.run.nRecords - 8 * nOdd - 4);
    }
}

// Where every parser stops, the windows took everything before.
TEST(RecordParserAvx512, WindowsTakeAllBeforeAStop) {
    if (!test::cpuRunsAvx512Parser()) GTEST_SKIP() << "this CPU cannot run the AVX-512 parser";
    const Parser avx512 = {"avx512", &parseRecordsAvx512};
    for (const char* stop : {"0 0 0\n", "00000000001 2 3\n", "1 2 x\n"}) {
        SCOPED_TRACE(stop);
        const std::string text = usualRecords(1000, 15) + stop + usualRecords(100, 16) + "0 0 0\n";
        const Outcome outcome =
            runParser(avx512, text, 0, text.size(), kUnlimited, Padding::kDigits);
        expectAgrees(text, 0, text.size(), kUnlimited, outcome);
        EXPECT_EQ(outcome.run.nRecords, 1000U);
        EXPECT_GE(outcome.run.nVectorRecords, 1000U - 4);
    }
}
#endif

}  // namespace
}  // namespace tree_condense::detail
