// Tests of the tree file reader and writer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <istream>
#include <random>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tree_condense/tree_file.h"
#include "tree_file/tree_scan.h"
#include "tree_file/tree_writer.h"

using namespace std::string_literals;

namespace {

// The text with every byte that is not printable ASCII escaped, in quotes, so
// that a failing assertion shows exactly which input it was about.
std::string visible(std::string_view text, std::size_t maxBytes = 200) {
    std::string out = "\"";
    std::size_t nShown = 0;
    for (char ch : text) {
        // The counter is compared before it is advanced, so with the default limit a text of 200
        // bytes is shown whole, while one of 201 bytes shows its first 200 and then "...(201
        // bytes)". The closing quote is added in either case.
        if (nShown++ == maxBytes) {
            out += "...(" + std::to_string(text.size()) + " bytes)";
            break;
        }
        // Plain char may be signed, and then 0xff would be negative: it would miss the 0x7f test
        // and print as eight hex digits. As an unsigned char it gives "\xff".
        auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\f':
                out += "\\f";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 0x20 || byte >= 0x7f) {
                    // The escape takes a backslash, an x, two hex digits and the final NUL, five
                    // bytes in total, so eight are enough.
                    char arHex[8];
                    std::snprintf(arHex, sizeof arHex, "\\x%02x", byte);
                    out += arHex;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// An expected record without the two flags of a real edge. It is an aggregate, so the tables below
// can write a record as {1, 2, 5}.
struct E {
    std::int32_t fromIdx;
    std::int32_t toIdx;
    std::int32_t cost;
};

// The flags are named only when they are set: a live, unmarked edge prints as "1 -> 2 cost 5", a
// removed one as "1 -> 2 cost 5 removed".
std::string showEdge(const tree_condense::Edge& edge) {
    return std::to_string(edge.fromIdx) + " -> " + std::to_string(edge.toIdx) + " cost " +
           std::to_string(edge.cost) + (edge.dontExists ? " removed" : "") +
           (edge.canCondenzate ? " marked" : "");
}

// Checks a read table: the first arExpected.size() slots hold the records in
// order, every later slot up to slotCount(nNodes) is the zero edge, and no flag
// is set.
void expectTable(const tree_condense::EdgeTable& arEdges, std::int32_t nNodes,
                 const std::vector<E>& arExpected) {
    // A tree of n nodes has n - 1 edge slots, so 4 nodes give 3. The comparison comes first
    // because a node count of 1, 0 or below must give an empty table, and subtracting 1 from
    // INT32_MIN would overflow.
    std::size_t nSlots = nNodes > 1 ? static_cast<std::size_t>(nNodes) - 1 : 0;
    // The loop below indexes arEdges up to nSlots, so a wrong size has to stop here. A fatal
    // assertion returns from this helper only; the calling test carries on.
    ASSERT_EQ(arEdges.size(), nSlots) << "table size for node count " << nNodes;
    ASSERT_LE(arExpected.size(), nSlots);
    for (std::size_t slot = 0; slot < nSlots; ++slot) {
        // Past the expected records the slot is compared with the zero edge. With 4 nodes and one
        // expected record, slot 0 must hold that record and slots 1 and 2 must be zero.
        E want = slot < arExpected.size() ? arExpected[slot] : E{0, 0, 0};
        const tree_condense::Edge& got = arEdges[slot];
        if (got.fromIdx != want.fromIdx || got.toIdx != want.toIdx || got.cost != want.cost ||
            got.dontExists || got.canCondenzate) {
            ADD_FAILURE() << "slot " << slot << (slot < arExpected.size() ? "" : " (zero slot)")
                          << ": got " << showEdge(got) << ", want " << want.fromIdx << " -> "
                          << want.toIdx << " cost " << want.cost;
            return;  // one report per table is enough
        }
    }
}

// ---------------------------------------------------------------------------
// Good reader inputs.

struct GoodCase {
    // Becomes the last part of the test's name, so it must be unique within the table and made of
    // letters and digits.
    const char* name;
    std::string text;
    // Goes to the reader as an argument, since the text holds no node count. It decides the size
    // of the table and how many records are accepted.
    std::int32_t nNodes;
    std::int32_t cost;
    std::int32_t rootNodeIdx;
    std::vector<E> arEdges;  // the filled slots, in order; nRecords is their count
};

// GoogleTest prints a parameter through this operator when a test fails; without it the struct
// would appear as a dump of raw bytes. It has to be in the namespace of GoodCase to be found.
std::ostream& operator<<(std::ostream& os, const GoodCase& c) { return os << visible(c.text); }

const std::string kHead = "14\n0\n";

// The rows pin down how numbers are separated. After the tail and after the head exactly one byte
// is dropped, whatever it is, then white space is skipped and a number must follow. So "1 2-5"
// loses the minus and has cost 5, while "1 2--5" loses the first minus and keeps the second as a
// sign, giving -5. The pair 0 0 ends the tree even without a cost after it, and numbers may carry
// a sign and leading zeros as long as the value fits 32 bits.
std::vector<GoodCase> goodCases() {
    // Texts with a NUL inside need the s suffix, because a string made from a plain literal stops
    // at the first NUL. Some literals are cut in two so that an escape does not swallow the next
    // digit: "\xff2" would be read as one hex escape, and "\02" as one octal escape.
    return {
        {"Blanks", kHead + "1 2 5\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"Commas", kHead + "1,2,5\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"CommaBlank", kHead + "1, 2, 5\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"Tabs", kHead + "1\t2\t5\n0\t0\t0\n", 3, 14, 0, {{1, 2, 5}}},
        {"TwoBlanks", kHead + "1  2  5\n0  0  0\n", 3, 14, 0, {{1, 2, 5}}},
        {"LetterSeparators", kHead + "1x2y5\n0a0\n", 3, 14, 0, {{1, 2, 5}}},
        {"NulSeparators", kHead + "1\0"s + "2\0"s + "5\n0\0"s + "0\n", 3, 14, 0, {{1, 2, 5}}},
        {"HighByteSeparator", kHead + "1\xff" + "2\x01" + "5\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"NegativeHead", kHead + "1 -2 5\n0 0 0\n", 3, 14, 0, {{1, -2, 5}}},
        {"NegativeCost", kHead + "1 2 -5\n0 0 0\n", 3, 14, 0, {{1, 2, -5}}},
        {"MinusDiscardedBeforeCost", kHead + "1 2-5\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"DoubleMinusBeforeCost", kHead + "1 2--5\n0 0 0\n", 3, 14, 0, {{1, 2, -5}}},
        {"MinusDiscardedBeforeHead", kHead + "1-2 5\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"DoubleMinusBeforeHead", kHead + "1--2 5\n0 0 0\n", 3, 14, 0, {{1, -2, 5}}},
        {"RecordOnThreeLines", kHead + "1\n2\n5\n0\n0\n0\n", 3, 14, 0, {{1, 2, 5}}},
        {"RecordWithBlankLines", kHead + "1\n\n\n2\n\n \t5\n\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"NodeZeroInEdges", kHead + "0 7 3\n7 0 3\n0 0 0\n", 4, 14, 0, {{0, 7, 3}, {7, 0, 3}}},
        {"TerminatorWithoutCostAtEof", kHead + "1 2 5\n0 0", 3, 14, 0, {{1, 2, 5}}},
        {"TerminatorWithoutCostThenNewline", kHead + "0 0\n", 3, 14, 0, {}},
        {"TerminatorThenGarbage", kHead + "1 2 5\n0 0 garbage\x01\xff\n", 3, 14, 0, {{1, 2, 5}}},
        {"TerminatorThenNul", kHead + "0 0\0\0"s, 3, 14, 0, {}},
        {"TerminatorThenMoreRecords", kHead + "0 0 0\n1 2 3\n4 5 6\n", 2, 14, 0, {}},
        {"TerminatorWithComma", kHead + "0,0,", 3, 14, 0, {}},
        {"TerminatorSignedZeros", kHead + "-0 +00 9\n", 3, 14, 0, {}},
        {"HeaderOnOneLine", "14 0\n1 2 5\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"EverythingOnOneLine", "14 0 1 2 5 0 0 0", 3, 14, 0, {{1, 2, 5}}},
        {"AllWhiteSpaceKinds", " \t\v\f\r\n14\v\f\r\n0\r\n\v1 2 5\f0 0 0", 3, 14, 0, {{1, 2, 5}}},
        {"NegativeHeader", "-14\n-3\n-3 -4 -5\n0 0 0\n", 3, -14, -3, {{-3, -4, -5}}},
        {"IntLimits",
         "-2147483648\n2147483647\n-2147483648 2147483647 -2147483648\n"
         "2147483647 -2147483648 2147483647\n0 0 0\n",
         3,
         INT32_MIN,
         INT32_MAX,
         {{INT32_MIN, INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MIN, INT32_MAX}}},
        {"LeadingZerosSigns", "0014\n-0\n+5 007 -0005\n0 0 0\n", 3, 14, 0, {{5, 7, -5}}},
        {"ManyLeadingZerosInRange",
         "00000000000000000000002147483647\n-000000000002147483648\n0 0",
         1,
         INT32_MAX,
         INT32_MIN,
         {}},
        {"PlusSigns", "+14\n+0\n+1 +2 +5\n0 0 0\n", 3, 14, 0, {{1, 2, 5}}},
        {"Crlf", "14\r\n0\r\n1 2 5\r\n2 3 6\r\n0 0 0\r\n", 4, 14, 0, {{1, 2, 5}, {2, 3, 6}}},
        {"CrlfRecordOnThreeLines", "14\r\n0\r\n1\r\n2\r\n5\r\n0 0 0\r\n", 3, 14, 0, {{1, 2, 5}}},
        {"NoFinalLineBreak", kHead + "1 2 5\n0 0 0", 3, 14, 0, {{1, 2, 5}}},
        {"ExactlyAllSlots",
         kHead + "1 2 5\n2 3 6\n3 4 7\n0 0 0\n",
         4,
         14,
         0,
         {{1, 2, 5}, {2, 3, 6}, {3, 4, 7}}},
        {"FewerRecordsThanSlots",
         kHead + "1 2 5\n2 3 6\n0 0 0\n",
         6,
         14,
         0,
         {{1, 2, 5}, {2, 3, 6}}},
        {"NoRecordsManySlots", kHead + "0 0 0\n", 100000, 14, 0, {}},
        {"RepeatedAndSelfLoopRecords",
         kHead + "3 3 1\n3 3 1\n-1 -1 0\n0 0 0\n",
         5,
         14,
         0,
         {{3, 3, 1}, {3, 3, 1}, {-1, -1, 0}}},
        {"NodeCountZero", kHead + "0 0 0\n", 0, 14, 0, {}},
        {"NodeCountOne", kHead + "0 0 0\n", 1, 14, 0, {}},
        {"NodeCountNegative", kHead + "0 0 0\n", -7, 14, 0, {}},
        {"NodeCountMin", kHead + "0 0", INT32_MIN, 14, 0, {}},
    };
}

class ReaderGood : public testing::TestWithParam<GoodCase> {};

// The text is a parameter of its own, because one of the two callers appends bytes to c.text while
// the expected values stay the same.
void expectReads(const GoodCase& c, const std::string& text) {
    // Declared outside the try block so that the checks after it can use the result. When the
    // reader throws, FAIL returns from this helper and an unfilled tree is not compared.
    tree_condense::TreeFile tree;
    try {
        tree = tree_condense::readTreeText(text, c.nNodes);
    } catch (const tree_condense::InputError& err) {
        FAIL() << "InputError at line " << err.line() << ": " << err.what();
    }
    EXPECT_EQ(tree.cost, c.cost);
    EXPECT_EQ(tree.rootNodeIdx, c.rootNodeIdx);
    EXPECT_EQ(tree.nRecords, c.arEdges.size());
    expectTable(tree.arEdges, c.nNodes, c.arEdges);
}

TEST_P(ReaderGood, ReadsHeaderAndRecords) {
    const GoodCase& c = GetParam();
    // The assertions are in helpers shared by the whole table, so this trace is what ties a
    // failure to its input.
    SCOPED_TRACE("input " + visible(c.text) + ", nNodes " + std::to_string(c.nNodes));
    expectReads(c, c.text);
}

// Bytes after the terminator are never read, but with them every record has
// room after it, so the reader takes whole records at a time, which must read
// exactly the same.
const std::string kUnreadTail(300, 'x');

TEST_P(ReaderGood, SameWithRoomAfterTheRecords) {
    const GoodCase& c = GetParam();
    SCOPED_TRACE("input " + visible(c.text) + " + 300 x, nNodes " + std::to_string(c.nNodes));
    // Several cases end right after "0 0", which turns into "0 0xxx...". That still reads as the
    // terminator, because the terminator is complete with its second zero.
    expectReads(c, c.text + kUnreadTail);
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderGood, testing::ValuesIn(goodCases()),
                         [](const testing::TestParamInfo<GoodCase>& rowInfo) {
                             // Gives names such as Table/ReaderGood.ReadsHeaderAndRecords/Crlf in
                             // place of a running index, so that a single row can be picked with a
                             // test filter.
                             return std::string(rowInfo.param.name);
                         });

// ---------------------------------------------------------------------------
// Bad reader inputs.

struct BadCase {
    const char* name;
    std::string text;
    std::int32_t nNodes;
    // Counted from 1. For a bad number it is the line where that number or byte stands, for a
    // surplus record the line of its first number, and for an early end of file the line of the
    // last byte.
    long line;
    // The complete expected text, not a fragment. expectInputError also derives the expected error
    // kind from it, and badCasesBeforeTheEnd selects rows by it.
    std::string message;
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << visible(c.text); }

// Which of the two end-of-file messages applies depends on whether both header numbers had been
// read: "14\n" ends in the header, "14\n0\n" ends before the terminator.
const std::string kEofHeader = "unexpected end of file in the header";
const std::string kEofBody = "unexpected end of file before the terminator record 0 0";

// The caller passes the offending byte already described, either as a quoted character such as 'x'
// or, for a byte that is not printable, as "byte 0x1b".
std::string found(const std::string& field, const std::string& what) {
    return "expected a number for the " + field + ", found " + what;
}
std::string noDigits(const std::string& field) {
    return "expected a number for the " + field + ", found a sign without digits";
}
std::string outOfRange(const std::string& field) {
    return "the " + field + " is out of the 32-bit signed range";
}
// The limit is passed beside the node count because it is not simply one less: 3 nodes allow 2
// records, but 1, 0 and -5 nodes all allow 0.
std::string tooMany(int limit, int nNodes) {
    return "more than " + std::to_string(limit) +
           " edge records before the terminator (node count " + std::to_string(nNodes) + ")";
}

std::vector<BadCase> badCases() {
    // Several rows are the failing neighbours of good cases. Nothing is dropped between the header
    // numbers or after a cost, so the comma in "14,0" or "1 2 5,3" is itself the error. In "1,,2"
    // the first comma is dropped and the second is found where the head should be. In "1 2---5"
    // the first minus is dropped, the second is the sign, and the third leaves that sign without
    // digits.
    return {
        // The header is missing or incomplete.
        {"Empty", "", 3, 1, kEofHeader},
        {"OnlyWhiteSpace", " \n\t\n ", 3, 3, kEofHeader},
        {"CostOnly", "14", 3, 1, kEofHeader},
        {"CostAndLineBreak", "14\n", 3, 1, kEofHeader},
        {"CostAfterBlankLines", "\n\n14\n\n", 3, 4, kEofHeader},
        {"CostAndBlank", "14 ", 3, 1, kEofHeader},
        {"NonNumericCost", "abc\n0\n0 0 0\n", 3, 1, found("tree cost", "'a'")},
        {"NonNumericRoot", "14\nroot\n0 0 0\n", 3, 2, found("root node", "'r'")},
        {"NothingDiscardedInHeader", "14,0\n0 0 0\n", 3, 1, found("root node", "','")},
        {"SignWithoutDigitsTreeCost", "-\n0\n0 0 0\n", 3, 1, noDigits("tree cost")},
        {"SignWithoutDigitsRoot", "14\n+x\n0 0 0\n", 3, 2, noDigits("root node")},
        {"CostOutOfRange", "2147483648\n0\n0 0 0\n", 3, 1, outOfRange("tree cost")},
        {"RootOutOfRange", "14\n-2147483649\n0 0 0\n", 3, 2, outOfRange("root node")},
        {"ElevenDigitCost", "12345678901\n0\n0 0 0\n", 3, 1, outOfRange("tree cost")},
        {"HeaderControlByte",
         "\x1b"
         "14\n0\n0 0 0\n",
         3, 1, found("tree cost", "byte 0x1b")},
        {"HeaderHighByte", "14\n\xff\n0 0 0\n", 3, 2, found("root node", "byte 0xff")},
        // End of file before the terminator.
        {"NoRecordsAfterHeader", "14\n0\n", 3, 2, kEofBody},
        {"HeaderOnOneLineOnly", "14 0", 3, 1, kEofBody},
        {"EofAfterFirstNumber", kHead + "1", 3, 3, kEofBody},
        {"EofAfterDiscardedCharacter", kHead + "1 ", 3, 3, kEofBody},
        {"EofAfterSecondNumber", kHead + "1 2", 3, 3, kEofBody},
        {"EofBeforeThirdNumber", kHead + "1 2 ", 3, 3, kEofBody},
        {"EofBeforeThirdNumberNextLine", kHead + "1 2\n", 3, 3, kEofBody},
        {"EofInsideTerminatorAfterFirstZero", kHead + "0", 3, 3, kEofBody},
        {"EofInsideTerminatorAfterDiscard", kHead + "1 2 5\n0 ", 3, 4, kEofBody},
        {"MissingTerminator", kHead + "1 2 5\n", 3, 3, kEofBody},
        {"MissingTerminatorTrailingLines", kHead + "1 2 5\n\n\n", 3, 5, kEofBody},
        {"MissingTerminatorNoLineBreak", kHead + "1 2 5", 3, 3, kEofBody},
        // Something that is not a number.
        {"LetterForTail", kHead + "x 2 5\n0 0 0\n", 3, 3, found("tail node", "'x'")},
        {"LetterForHead", kHead + "1 y 5\n0 0 0\n", 3, 3, found("head node", "'y'")},
        {"LetterForCost", kHead + "1 2 z\n0 0 0\n", 3, 3, found("edge cost", "'z'")},
        {"LetterAfterBlankLines", kHead + "1 2\n\n  q\n", 3, 5, found("edge cost", "'q'")},
        {"LetterAfterCrlf", "14\r\n0\r\n1 2 q\r\n", 3, 3, found("edge cost", "'q'")},
        {"NothingDiscardedAfterCost", kHead + "1 2 5,3 4 6\n0 0 0\n", 4, 3,
         found("tail node", "','")},
        {"TwoSeparatorsBeforeHead", kHead + "1,,2 5\n0 0 0\n", 3, 3, found("head node", "','")},
        {"NulForCost", kHead + "1 2 \0 5\n0 0 0\n"s, 3, 3, found("edge cost", "byte 0x00")},
        {"NulForTail", kHead + "\0"s, 3, 3, found("tail node", "byte 0x00")},
        {"DelForTail", kHead + "\x7f 2 5\n", 3, 3, found("tail node", "byte 0x7f")},
        {"ControlByteForHead", kHead + "1 \x01 5\n", 3, 3, found("head node", "byte 0x01")},
        {"HighByteForCost", kHead + "1 2 \x80\n", 3, 3, found("edge cost", "byte 0x80")},
        {"SignWithoutDigitsHead", kHead + "1 +x 5\n0 0 0\n", 3, 3, noDigits("head node")},
        {"SignWithoutDigitsTail", kHead + "- 2 5\n0 0 0\n", 3, 3, noDigits("tail node")},
        {"SignWithoutDigitsCost", kHead + "1 2 -\n0 0 0\n", 3, 3, noDigits("edge cost")},
        {"ThreeMinusesBeforeCost", kHead + "1 2---5\n0 0 0\n", 3, 3, noDigits("edge cost")},
        // Numbers out of range.
        {"TailOutOfRange", kHead + "-2147483649 1 1\n0 0 0\n", 3, 3, outOfRange("tail node")},
        {"HeadOutOfRange", kHead + "1 2147483648 1\n0 0 0\n", 3, 3, outOfRange("head node")},
        {"CostElevenDigits", kHead + "1 2 10000000000\n0 0 0\n", 3, 3, outOfRange("edge cost")},
        {"CostLeadingZerosOutOfRange", kHead + "1 2 000000000002147483648\n0 0 0\n", 3, 3,
         outOfRange("edge cost")},
        {"CostBeyond64Bits", kHead + "1 2 -99999999999999999999999\n0 0 0\n", 3, 3,
         outOfRange("edge cost")},
        {"OutOfRangeOnLaterLine", kHead + "1 2 5\n\n4294967297 3 4\n0 0 0\n", 4, 5,
         outOfRange("tail node")},
        // More records than the table has slots.
        {"ThreeRecordsForThreeNodes", kHead + "1 2 5\n2 3 5\n3 4 5\n0 0 0\n", 3, 5, tooMany(2, 3)},
        {"OneRecordForOneNode", kHead + "1 2 5\n0 0 0\n", 1, 3, tooMany(0, 1)},
        {"OneRecordForZeroNodes", kHead + "1 2 5\n0 0 0\n", 0, 3, tooMany(0, 0)},
        {"OneRecordForNegativeNodes", kHead + "1 2 5\n0 0 0\n", -5, 3, tooMany(0, -5)},
        {"SurplusRecordSpreadOverLines", kHead + "1 2 5\n\n\n3\n4\n6\n0 0 0\n", 2, 6,
         tooMany(1, 2)},
        {"SurplusRecordOnSameLine", kHead + "1 2 5 3 4 6\n0 0 0\n", 2, 3, tooMany(1, 2)},
    };
}

class ReaderBad : public testing::TestWithParam<BadCase> {};

void expectInputError(const BadCase& c, const std::string& text) {
    try {
        // The result is kept only for the failure report: if the reader accepts the text, the
        // message shows what it made of it.
        tree_condense::TreeFile tree = tree_condense::readTreeText(text, c.nNodes);
        ADD_FAILURE() << "no InputError; read cost " << tree.cost << ", root " << tree.rootNodeIdx
                      << ", " << tree.nRecords << " records";
    } catch (const tree_condense::InputError& err) {
        EXPECT_EQ(err.line(), c.line);
        EXPECT_EQ(std::string(err.what()), c.message);
        // With neither a path nor a compressor hint in play, what() adds nothing to problem(), so
        // both must equal the expected message.
        EXPECT_EQ(err.problem(), c.message);
        EXPECT_TRUE(err.path().empty());
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test. The expected kind follows from the message, so the table needs no column
        // for it.
        const bool tooMany = c.message.rfind("more than ", 0) == 0;
        EXPECT_EQ(err.kind(), tooMany ? tree_condense::ErrorKind::kTooManyRecords
                                      : tree_condense::ErrorKind::kMalformed);
        // A message that names the number being read names the error's field.
        const std::string field = tree_condense::fieldName(err.field());
        // The article is part of the search, so only messages that name one of the five numbers
        // get here. The end-of-file messages speak of "the header" or "the terminator record" and
        // pass by.
        if (c.message.find("the tree cost") != std::string::npos ||
            c.message.find("the root node") != std::string::npos ||
            c.message.find("the tail node") != std::string::npos ||
            c.message.find("the head node") != std::string::npos ||
            c.message.find("the edge cost") != std::string::npos) {
            // With an empty field name this would look for just "the " and succeed for any of
            // these messages. The test against kNone below is what rules that out.
            EXPECT_NE(c.message.find("the " + field), std::string::npos)
                << "field " << (field.empty() ? "none" : field);
        }
        // Surplus records and early ends of file are left out, since their messages name no single
        // number; nothing is required of the field for them.
        if (!tooMany && c.message.find("end of file") == std::string::npos) {
            EXPECT_NE(err.field(), tree_condense::Field::kNone);
        }
    }
}

TEST_P(ReaderBad, ThrowsInputErrorWithLineAndMessage) {
    const BadCase& c = GetParam();
    SCOPED_TRACE("input " + visible(c.text) + ", nNodes " + std::to_string(c.nNodes));
    expectInputError(c, c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderBad, testing::ValuesIn(badCases()),
                         [](const testing::TestParamInfo<BadCase>& rowInfo) {
                             return std::string(rowInfo.param.name);
                         });

// A problem before the end of the input is found the same way when room
// follows, where the reader tries whole records first.
class ReaderBadWithRoom : public testing::TestWithParam<BadCase> {};

TEST_P(ReaderBadWithRoom, SameWithRoomAfterTheProblem) {
    const BadCase& c = GetParam();
    SCOPED_TRACE("input " + visible(c.text) + " + 300 x, nNodes " + std::to_string(c.nNodes));
    // The expected line and message stay those of the shorter text, because the appended bytes
    // come after the point where reading stops.
    expectInputError(c, c.text + kUnreadTail);
}

std::vector<BadCase> badCasesBeforeTheEnd() {
    std::vector<BadCase> cases;
    for (const BadCase& c : badCases()) {
        // Rows that fail for lack of input cannot be extended: "14" followed by the x bytes would
        // no longer end in the header but report 'x' in place of the root node.
        if (c.message != kEofHeader && c.message != kEofBody) cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderBadWithRoom, testing::ValuesIn(badCasesBeforeTheEnd()),
                         [](const testing::TestParamInfo<BadCase>& rowInfo) {
                             return std::string(rowInfo.param.name);
                         });

// A file that opens with a compressor's magic bytes gets a hint on how to read
// it; the same bytes anywhere else, or other bytes, get the plain message.
TEST(ReaderBad, CompressedFilesGetAHint) {
    struct Case {
        std::string text;
        // Compared with the error's compressor() and also used to build the expected hint, so it
        // has to be the name of the command as well.
        std::string compressor;  // "" for no hint
        std::string found;
    };
    // A recognised first byte is reported in hex even when it is printable: 0x28 is "byte 0x28" in
    // the zstd row but '(' in the rows that get no hint, and likewise for 0x42 and 'B'. The xz
    // text appends its NUL as a single char so that the string keeps it, and starts a new literal
    // before the 7, which would otherwise be taken into the hex escape.
    const Case kCases[] = {
        {"\x1f\x8b\x08\x00rest", "gzip", "byte 0x1f"},
        {"\x28\xb5\x2f\xfd\x04\x58", "zstd", "byte 0x28"},
        {"\xfd"
         "7zXZ"s +
             '\0' + "more",
         "xz", "byte 0xfd"},
        {"BZh91AY&SY", "bzip2", "byte 0x42"},
        {"(not zstd)", "", "'('"},
        {"\x28\xb5\x2f", "", "'('"},             // too short for the magic
        {" \x1f\x8b\x08\x00", "", "byte 0x1f"},  // not at the very start
        {"BZip", "", "'B'"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.found + " " + c.compressor);
        try {
            tree_condense::readTreeText(c.text, 3);
            ADD_FAILURE() << "no InputError";
        } catch (const tree_condense::InputError& err) {
            // problem() must stay free of the hint; what() is the same text with the hint after
            // it. For gzip the hint ends in "read it through <(gzip -dc FILE))".
            const std::string problem = "expected a number for the tree cost, found " + c.found;
            EXPECT_EQ(err.problem(), problem);
            EXPECT_EQ(err.compressor(), c.compressor);
            const std::string hint = c.compressor.empty() ? ""
                                                          : " (the file looks " + c.compressor +
                                                                "-compressed: read it through <(" +
                                                                c.compressor + " -dc FILE))";
            EXPECT_EQ(std::string(err.what()), problem + hint);
        }
    }
}

// ---------------------------------------------------------------------------
// Reading a real file in blocks.

// An open temporary file holding text, positioned at its start.
class TempFile {
  public:
    // std::tmpfile gives a file without a lasting name that disappears when it is closed, so the
    // tests leave nothing behind and cannot collide with each other.
    explicit TempFile(const std::string& text) : file_(std::tmpfile()) {
        if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
        // A full disk may show up only when the buffer is written out, so the flush is checked
        // along with the write. A short file would otherwise look like a reader error.
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() ||
            std::fflush(file_) != 0) {
            throw std::runtime_error("writing the temporary file failed");
        }
        // The stream has just been written. Going back to the start puts the text in front of the
        // reader, and C requires a flush or a repositioning before a stream changes from writing
        // to reading.
        std::rewind(file_);
    }
    ~TempFile() { std::fclose(file_); }
    // The object owns its stream. A copy would hold the same pointer, and the second destructor
    // would close it again.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::FILE* get() const { return file_; }

    // Everything in the file, from its start.
    std::string contents() const {
        // Rewinding also writes out anything still buffered, so this works straight after a write.
        // It moves the shared position: afterwards the stream stands at the end of the file.
        std::rewind(file_);
        std::string text;
        char arBuf[65536];
        std::size_t nRead;
        while ((nRead = std::fread(arBuf, 1, sizeof arBuf, file_)) > 0) text.append(arBuf, nRead);
        return text;
    }

  private:
    std::FILE* file_;
};

// Writes value with a random sign style and random leading zeros, or with
// exactly nZeros leading zeros when nZeros >= 0.
void appendNumber(std::string& text, std::int32_t value, std::mt19937& rng, int nZeros = -1) {
    // A negative value needs its minus, while about a quarter of the others get an optional plus.
    // Zero counts among the others and can come out as "+0".
    if (value < 0) {
        text += '-';
    } else if (rng() % 4 == 0) {
        text += '+';
    }
    // Unless the caller fixes the count, about one number in eight gets 0 to 11 leading zeros. The
    // longest result is then a sign, 11 zeros and 10 digits, 22 bytes, a bound that bigInput
    // relies on.
    if (nZeros < 0) nZeros = rng() % 8 == 0 ? static_cast<int>(rng() % 12) : 0;
    text.append(static_cast<std::size_t>(nZeros), '0');
    // Negated in 64 bits, because the magnitude of INT32_MIN, 2147483648, does not fit in 32.
    std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
    text += std::to_string(magnitude);
}

// Uniform 32-bit values would almost all have nine or ten digits. One draw in six gives a single
// digit, one in six a value from -999 to 0 and one in six a limit of the range; the remaining half
// is spread over all 32 bits.
std::int32_t randomValue(std::mt19937& rng) {
    switch (rng() % 6) {
        case 0:
            return static_cast<std::int32_t>(rng() % 10);
        case 1:
            return -static_cast<std::int32_t>(rng() % 1000);
        case 2:
            return rng() % 2 ? INT32_MIN : INT32_MAX;
        default:
            return static_cast<std::int32_t>(rng());
    }
}

void appendWhiteSpace(std::string& text, std::mt19937& rng, std::size_t nMin) {
    static const char kSpaces[] = " \t\n\r\v\f";
    // Gives nMin to nMin + 2 bytes. Callers pass 1 where white space is required and 0 where it is
    // optional.
    std::size_t n = nMin + rng() % 3;
    for (std::size_t i = 0; i < n; ++i) text += kSpaces[rng() % 6];
}

void appendSeparator(std::string& text, std::mt19937& rng) {
    // Plus and minus belong here because the reader drops the first byte after a tail or head:
    // "3-7" must read as 3 and 7. If appendNumber then writes a sign of its own, that second sign
    // is the one that counts.
    static const char kSeparators[] = " ,;\t\n-+x\xff";
    std::size_t idx = rng() % (sizeof kSeparators);  // includes the terminating NUL
    text += kSeparators[idx];
    appendWhiteSpace(text, rng, 0);
}

struct BigInput {
    // Holds the header and the records but no terminator, so each test can append the ending it
    // wants to check.
    std::string text;
    std::vector<E> arEdges;
};

// More than 8 MiB of records in every legal layout. Two of every three 4 KiB
// boundaries fall inside the digits of a number; the rest fall wherever the
// random layout puts them.
BigInput bigInput() {
    constexpr std::size_t kMinBytes = (8u << 20) + 12345;
    constexpr std::size_t kBoundary = 4096;
    // A fixed seed makes the input the same in each run and for each test that asks for it, so a
    // failure can be repeated.
    std::mt19937 rng(20240601);
    BigInput big;
    // Cost -77 and root node 123456, with leading blanks and an empty line, so that the header
    // also takes the white space path.
    big.text = "  -77\n\n123456\n";
    std::size_t nextBoundary = kBoundary;
    while (big.text.size() < kMinBytes) {
        // Braces evaluate their elements from left to right, so the three draws always land in the
        // same fields.
        E edge{randomValue(rng), randomValue(rng), randomValue(rng)};
        // A record with tail and head both 0 would be read as the terminator and end the tree
        // early. A draw of 0 0 9 is therefore written as 0 1 9.
        if (edge.fromIdx == 0 && edge.toIdx == 0) edge.toIdx = 1;
        std::int32_t arValues[3] = {edge.fromIdx, edge.toIdx, edge.cost};
        for (int field = 0; field < 3; ++field) {
            std::size_t pos = big.text.size();
            int nZeros = -1;
            // An ordinary number takes at most 22 bytes, so 24 catches the boundary before one
            // could run over it unnoticed.
            if (pos + 24 > nextBoundary) {
                std::size_t boundaryIdx = nextBoundary / kBoundary;
                // A separator written just before may already have reached the boundary or passed
                // it. The second condition excludes that, since the unsigned difference below
                // would wrap around. Otherwise, with the number starting at 4080 and the boundary
                // at 4096, it gets 16 to 18 zeros, so its zeros reach the boundary and its digits
                // come at or after it.
                if (boundaryIdx % 3 != 0 && pos + 1 < nextBoundary) {
                    // Sign and zeros up to just past the boundary, then the digits.
                    nZeros = static_cast<int>(nextBoundary - pos) + static_cast<int>(rng() % 3);
                }
                // Moved on whether or not the number was padded, so each boundary is considered
                // once.
                nextBoundary += kBoundary;
            }
            appendNumber(big.text, arValues[field], rng, nZeros);
            if (field < 2) {
                appendSeparator(big.text, rng);
            } else {
                // At least one byte of white space has to follow the cost: nothing is dropped
                // there, and without it the next tail would run into the cost's digits.
                appendWhiteSpace(big.text, rng, 1);
            }
        }
        big.arEdges.push_back(edge);
    }
    return big;
}

long lineOfLastByte(const std::string& text) {
    if (text.empty()) return 1;
    long nBreaks = 0;
    // The last byte is left out of the count, so a line break at the very end does not start a new
    // line: "1 2\n" gives 1, and so does "1 2".
    for (std::size_t i = 0; i + 1 < text.size(); ++i) nBreaks += text[i] == '\n';
    return nBreaks + 1;
}

long lineOfByte(const std::string& text, std::size_t pos) {
    long nBreaks = 0;
    for (std::size_t i = 0; i < pos; ++i) nBreaks += text[i] == '\n';
    return nBreaks + 1;
}

TEST(ReaderFile, BigFileAcrossBlocksMatchesTextReader) {
    BigInput big = bigInput();
    // The records end in white space, so the first 0 starts a number of its own rather than
    // extending the last cost.
    std::string text = big.text + "0 0 trailing text that is never read";
    ASSERT_GT(text.size(), 8u << 20);
    auto nNodes = static_cast<std::int32_t>(big.arEdges.size() + 4);  // three zero slots

    TempFile file(text);
    tree_condense::TreeFile fromFile = tree_condense::readTreeFile(file.get(), nNodes);
    // The same bytes are read again from memory. A failure only in the file's result points at the
    // joining of blocks, a failure in both at the parsing.
    tree_condense::TreeFile fromText = tree_condense::readTreeText(text, nNodes);

    EXPECT_EQ(fromFile.cost, -77);
    EXPECT_EQ(fromFile.rootNodeIdx, 123456);
    EXPECT_EQ(fromFile.nRecords, big.arEdges.size());
    {
        // The braces end this trace before the next check, so a failure is not labelled with both
        // readers.
        SCOPED_TRACE("readTreeFile of the big file");
        expectTable(fromFile.arEdges, nNodes, big.arEdges);
    }
    {
        SCOPED_TRACE("readTreeText of the big file");
        EXPECT_EQ(fromText.cost, -77);
        EXPECT_EQ(fromText.rootNodeIdx, 123456);
        EXPECT_EQ(fromText.nRecords, big.arEdges.size());
        expectTable(fromText.arEdges, nNodes, big.arEdges);
    }
}

// Runs both readers on text that must fail and checks they agree with the
// expected line and message.
void expectBothFail(const std::string& text, std::int32_t nNodes, long line,
                    const std::string& message) {
    TempFile file(text);
    // The text reader runs first and the file reader once after it, so the temporary file is read
    // from its start without a rewind.
    for (int useFile = 0; useFile < 2; ++useFile) {
        SCOPED_TRACE(useFile ? "readTreeFile" : "readTreeText");
        try {
            if (useFile) {
                tree_condense::readTreeFile(file.get(), nNodes);
            } else {
                tree_condense::readTreeText(text, nNodes);
            }
            ADD_FAILURE() << "no InputError";
        } catch (const tree_condense::InputError& err) {
            EXPECT_EQ(err.line(), line);
            EXPECT_EQ(std::string(err.what()), message);
        }
    }
}

TEST(ReaderFile, BigFileErrorsReportTheLine) {
    BigInput big = bigInput();
    // Gives exactly as many slots as there are records: the table is full when the last record of
    // the big text has been read.
    auto nNodes = static_cast<std::int32_t>(big.arEdges.size() + 1);
    {
        SCOPED_TRACE("letter after the last record");
        std::string text = big.text + "1 2 q\n";
        // One node more makes room for the extra record, so the error is its bad cost and not a
        // surplus record. The text ends in "q\n", which puts the q two bytes before the end.
        expectBothFail(text, nNodes + 1, lineOfByte(text, text.size() - 2),
                       found("edge cost", "'q'"));
    }
    {
        SCOPED_TRACE("end of file without terminator");
        expectBothFail(big.text, nNodes, lineOfLastByte(big.text), kEofBody);
    }
    {
        SCOPED_TRACE("one record too many");
        std::string text = big.text + "\n\n5 6 7\n0 0 0\n";
        // The last 12 bytes are "5 6 7\n" and "0 0 0\n", six each, so this is the position of the
        // 5 that begins the surplus record.
        expectBothFail(text, nNodes, lineOfByte(text, text.size() - 12),
                       tooMany(nNodes - 1, nNodes));
    }
}

TEST(ReaderFile, LongWhiteSpaceBeforeHeader) {
    std::string text(9u << 20, '\n');
    text += "  x\n";
    expectBothFail(text, 3, (9l << 20) + 1, found("tree cost", "'x'"));

    // The success counterpart: the header numbers must be found after the same amount of blanks.
    std::string good(9u << 20, ' ');
    good += "14\n0\n1 2 5\n0 0 0\n";
    TempFile file(good);
    tree_condense::TreeFile tree = tree_condense::readTreeFile(file.get(), 3);
    EXPECT_EQ(tree.cost, 14);
    EXPECT_EQ(tree.rootNodeIdx, 0);
    expectTable(tree.arEdges, 3, {{1, 2, 5}});
}

TEST(ReaderFile, SmallFileEqualsText) {
    for (const GoodCase& c : goodCases()) {
        SCOPED_TRACE("input " + visible(c.text) + ", nNodes " + std::to_string(c.nNodes));
        TempFile file(c.text);
        tree_condense::TreeFile tree = tree_condense::readTreeFile(file.get(), c.nNodes);
        EXPECT_EQ(tree.cost, c.cost);
        EXPECT_EQ(tree.rootNodeIdx, c.rootNodeIdx);
        EXPECT_EQ(tree.nRecords, c.arEdges.size());
        expectTable(tree.arEdges, c.nNodes, c.arEdges);
    }
    // The file reader must give the same lines and messages as the text reader for small inputs
    // too, where the end of the file comes within the first few reads.
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE("input " + visible(c.text) + ", nNodes " + std::to_string(c.nNodes));
        expectBothFail(c.text, c.nNodes, c.line, c.message);
    }
}

// The stream and its descriptor agree on where the reader stopped, past the
// terminator, so that the stream reads on from there: also when the reader
// went past stdio's buffer to the descriptor, for a tree that starts after
// more white space than a block.
TEST(ReaderFile, StreamReadsOnWhereTheReaderStopped) {
    for (const std::size_t nLead : {std::size_t{0}, std::size_t{3} << 20}) {
        const std::string tree = std::string(nLead, ' ') + "14\n0\n1 2 5\n0 0 0\n";
        const std::size_t nTail = std::size_t{3} << 20;
        SCOPED_TRACE(std::to_string(nLead) + " bytes before the tree");
        std::string tail(nTail, 'x');
        // A mark every 997 bytes makes the tail uneven. In a run of equal bytes, text read from a
        // slightly wrong offset would still compare equal.
        for (std::size_t i = 0; i < tail.size(); i += 997) tail[i] = 'y';
        TempFile file(tree + tail);
        tree_condense::readTreeFile(file.get(), 3);
        // The reader may have read past the terminator, so the exact position is not fixed, only
        // that stream and descriptor agree on it and that it is not before the end of the tree.
        const long at = std::ftell(file.get());
        ASSERT_EQ(at, lseek(fileno(file.get()), 0, SEEK_CUR));
        ASSERT_GE(at, static_cast<long>(tree.size()));
        std::string rest(tree.size() + tail.size() - static_cast<std::size_t>(at), '\0');
        // One byte more than expected is asked for. Getting exactly the expected count shows that
        // the stream continues at this position and that the file ends where it should.
        ASSERT_EQ(std::fread(rest.data(), 1, rest.size() + 1, file.get()), rest.size());
        // Compared as a bool, so that a failure does not print megabytes of text.
        EXPECT_TRUE(rest == (tree + tail).substr(static_cast<std::size_t>(at)));
    }
}

// ---------------------------------------------------------------------------
// Pipes and terminals: the reader takes what each read gives, waits for
// nothing once it has the terminator, and never reads again after the end.

// Runs read on a thread of its own. If it has not returned within 10 s, it is
// waiting for input it should not want: release() ends that input, so that it
// returns, and the test fails.
template <class Read, class Release>
auto withoutWaiting(Read read, Release release) -> decltype(read()) {
    // The launch policy matters: a deferred call would run only inside get(), and the time limit
    // could not act.
    auto pending = std::async(std::launch::async, read);
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader waited for more input";
        // Without this, get() below would block for good on a reader that still waits, and the
        // whole test program would hang instead of failing.
        release();
    }
    // Also rethrows whatever read threw on the other thread. The terminal test relies on this to
    // catch its InputError here on the test's thread.
    return pending.get();
}

// How the reader is given the read end of a pipe.
enum class PipeReader { kStdio, kStdioHoldingIt, kStdioAfterUngetc, kDescriptor, kIstream };

struct PipeCase {
    const char* name;
    // Decides which single member of the TreeSource is filled in, and for the stdio kinds what the
    // stream already holds before the reader gets it.
    PipeReader reader;
};
void PrintTo(const PipeCase& c, std::ostream* out) { *out << c.name; }

class ReaderPipe : public testing::TestWithParam<PipeCase> {};

// The whole tree is in the pipe, whose writer stays open: a producer that
// goes on after its terminator line.
TEST_P(ReaderPipe, TakesTheTreeWithoutWaitingForTheWriter) {
    const PipeReader reader = GetParam().reader;
    // After an ungetc of another byte than the one read, stdio reads the
    // first byte from an area of its own and the rest from its buffer.
    const std::string text = std::string(reader == PipeReader::kStdioAfterUngetc ? "X" : "1") +
                             "5\n0\n0 2 3\n2 3 4\n0 0 0\n";
    int arFds[2];
    ASSERT_EQ(pipe(arFds), 0);
    // The few bytes fit in the pipe, so the write finishes although nothing is reading yet.
    ASSERT_EQ(write(arFds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    int writeFd = arFds[1];
    auto closeWriter = [&] {
        // Setting the descriptor to -1 makes a second call do nothing. The close may already have
        // happened in withoutWaiting, and it is repeated at the end of the test.
        if (writeFd >= 0) close(std::exchange(writeFd, -1));
    };

    std::FILE* file = nullptr;
    std::ifstream stream;
    tree_condense::detail::TreeSource source;
    switch (reader) {
        case PipeReader::kStdio:
        case PipeReader::kStdioHoldingIt:
        case PipeReader::kStdioAfterUngetc:
            // From here the stream owns the descriptor, which is why the cleanup closes either the
            // stream or the descriptor, not both.
            file = fdopen(arFds[0], "r");
            ASSERT_NE(file, nullptr);
            if (reader != PipeReader::kStdio) {
                // The first read takes the whole tree into stdio's buffer.
                ASSERT_EQ(std::fgetc(file), text[0]);
                // For kStdioHoldingIt this returns the very byte that was read. For
                // kStdioAfterUngetc the X was read and a 1 takes its place, so in both cases the
                // reader sees "15" as the cost.
                ASSERT_EQ(std::ungetc('1', file), '1');
            }
            source.file = file;
            break;
        case PipeReader::kDescriptor:
            source.fd = arFds[0];
            break;
        case PipeReader::kIstream:
            // A standard file stream cannot be built on a descriptor, so the pipe is opened a
            // second time by its /dev/fd name. Where that is not possible the case is skipped,
            // after both ends are closed.
            stream.open("/dev/fd/" + std::to_string(arFds[0]), std::ios::binary);
            if (!stream.is_open()) {
                closeWriter();
                close(arFds[0]);
                GTEST_SKIP() << "cannot open the pipe again as /dev/fd/" << arFds[0];
            }
            source.stream = &stream;
            break;
    }
    tree_condense::TreeFile tree;
    withoutWaiting(
        [&] {
            // The sink fills the tree declared outside the lambda. It may be read afterwards
            // without a lock because withoutWaiting returns only when the thread has finished.
            tree_condense::detail::TableSink sink(tree, 3);
            return tree_condense::detail::scanTree(source, 3, sink);
        },
        closeWriter);
    EXPECT_EQ(tree.cost, 15);
    EXPECT_EQ(tree.rootNodeIdx, 0);
    EXPECT_EQ(tree.nRecords, 2u);
    // Two records fill both slots of a three-node table, so the reader still has to take the
    // terminator after the table is full.
    expectTable(tree.arEdges, 3, {{0, 2, 3}, {2, 3, 4}});
    // The writer stays open until the reading is over; closed earlier, it would give an end of
    // file and hide a reader that waits for one.
    closeWriter();
    if (file != nullptr) {
        std::fclose(file);
    } else {
        close(arFds[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderPipe,
                         testing::Values(PipeCase{"Stdio", PipeReader::kStdio},
                                         PipeCase{"StdioHoldingIt", PipeReader::kStdioHoldingIt},
                                         PipeCase{"StdioAfterUngetc",
                                                  PipeReader::kStdioAfterUngetc},
                                         PipeCase{"Descriptor", PipeReader::kDescriptor},
                                         PipeCase{"Istream", PipeReader::kIstream}),
                         [](const testing::TestParamInfo<PipeCase>& rowInfo) {
                             return std::string(rowInfo.param.name);
                         });

// A stream or a pipe that has nothing ready and hands the text over a few
// bytes at a time, as a slow producer does: read as the same text in memory
// reads, for a tree, for each kind of error, and for a compressor's magic
// (whose hint is decided on the file's first bytes however they arrive).

// A streambuf over text that reports nothing ready (so readsome takes
// nothing) and fills its get area nStep bytes at a time.
class TrickleBuf : public std::streambuf {
  public:
    TrickleBuf(std::string text, std::size_t nStep) : text_(std::move(text)), nStep_(nStep) {}

  protected:
    std::streamsize showmanyc() override { return 0; }
    int_type underflow() override {
        if (at_ >= text_.size()) return traits_type::eof();
        const std::size_t n = std::min(nStep_, text_.size() - at_);
        char* const begin = text_.data() + at_;
        setg(begin, begin, begin + n);
        at_ += n;
        return traits_type::to_int_type(*begin);
    }

  private:
    std::string text_;
    std::size_t nStep_;
    std::size_t at_ = 0;
};

// What reading gives, as comparable text: the table, or the error's text,
// kind and compressor.
template <class Read>
std::string outcomeOf(Read read) {
    try {
        const tree_condense::TreeFile tree = read();
        return tree_condense::formatTree(tree.cost, tree.rootNodeIdx, tree.arEdges);
    } catch (const tree_condense::Error& error) {
        return "error " + std::to_string(static_cast<int>(error.kind())) + " " + error.what() +
               " [" + error.compressor() + "]";
    }
}

TEST(ReaderTrickle, ASlowInputReadsAsTheText) {
    std::string many = "5\n0\n";
    for (int k = 1; k < 400; ++k) many += std::to_string(k - 1) + " " + std::to_string(k) + " 7\n";
    many += "0 0 0\n";
    const std::string arTexts[] = {
        many,
        "5\n0\n0 1 2\n1,2,3\n\t2  3\t 4\n0 0\n",
        "5\n0\n0 1 2\n1 2 x\n",                   // malformed on line 4
        "5\n0\n0 1 2\n1 2 99999999999\n0 0 0\n",  // out of range
        "5\n0\n0 1 2\n1 2",                       // ends before the terminator
        "\x28\xb5\x2f\xfd\x04\x58 and more",      // zstd
        "\x1f\x8b\x08\x00",                       // gzip
        "\xfd"
        "7zXZ"s +
            '\0' + "xz",
        "\x28\xb5\x2f",  // shorter than the magic it begins
        "x5\n0\n0 0 0\n",
    };
    for (const std::string& text : arTexts) {
        const std::string expected =
            outcomeOf([&] { return tree_condense::readTreeText(text, 400); });
        for (const std::size_t nStep : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
            SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text.substr(0, 20))
                                            << ", " << nStep << " bytes at a time");
            TrickleBuf buffer(text, nStep);
            std::istream stream(&buffer);
            EXPECT_EQ(outcomeOf([&] {
                          tree_condense::TreeFile tree;
                          tree_condense::detail::TableSink sink(tree, 400);
                          tree_condense::detail::scanTree(
                              tree_condense::detail::TreeSource::ofStream(stream), 400, sink);
                          return tree;
                      }),
                      expected)
                << "through an istream";
            // The same through a pipe, its writer a thread that writes nStep
            // bytes and waits before the next ones.
            int arFds[2];
            ASSERT_EQ(pipe(arFds), 0);
            std::thread writer([&] {
                for (std::size_t at = 0; at < text.size(); at += nStep) {
                    const std::size_t n = std::min(nStep, text.size() - at);
                    if (write(arFds[1], text.data() + at, n) != static_cast<ssize_t>(n)) break;
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
                close(arFds[1]);
            });
            EXPECT_EQ(outcomeOf([&] {
                          tree_condense::TreeFile tree;
                          tree_condense::detail::TableSink sink(tree, 400);
                          tree_condense::detail::scanTree(
                              tree_condense::detail::TreeSource::ofDescriptor(arFds[0]), 400, sink);
                          return tree;
                      }),
                      expected)
                << "through a pipe";
            // Whatever the reader left unread is drained, so the writer ends.
            char arRest[256];
            while (read(arFds[0], arRest, sizeof arRest) > 0) {
            }
            writer.join();
            close(arFds[0]);
        }
    }
}

// A terminal in canonical mode gives the end of file for its end-of-file key
// at the start of a line, and afterwards whatever is typed next. The reader
// that has seen the end once reports it; one that read on would complain of
// the blanks typed after it instead.
TEST(ReaderTerminal, EndOfFileIsFinal) {
    for (const bool throughStdio : {true, false}) {
        SCOPED_TRACE(throughStdio ? "a stdio stream" : "a descriptor");
        // The master end plays the keyboard, and the terminal opened below is what the reader
        // sees. O_NOCTTY keeps it from becoming the controlling terminal of the test process. The
        // master must be granted and unlocked before the other end can be opened.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            if (master >= 0) close(master);
            GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
        }
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0) << std::strerror(errno);
        termios mode{};
        ASSERT_EQ(tcgetattr(terminal, &mode), 0);
        // In canonical mode input arrives line by line, and the end-of-file key on an empty line
        // makes one read return zero bytes. Echo is switched off so that the typed text is not
        // sent back to the master.
        mode.c_lflag |= ICANON;
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
        // The end-of-file key is taken from the terminal's own settings. The mode has to be set
        // before this is written, because the terminal interprets the bytes as they arrive.
        const std::string typed = "5\n"s + static_cast<char>(mode.c_cc[VEOF]) + "   \n";
        ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

        std::FILE* file = throughStdio ? fdopen(terminal, "r") : nullptr;
        tree_condense::detail::TreeSource source;
        source.file = file;
        if (!throughStdio) source.fd = terminal;
        // Hides the function open from here on: it is the master's descriptor, or -1 once the
        // release callback has closed it. Closing the master hangs up the terminal, which ends a
        // read that is still waiting.
        int open = master;
        try {
            withoutWaiting(
                [&] {
                    tree_condense::TreeFile tree;
                    tree_condense::detail::TableSink sink(tree, 3);
                    return tree_condense::detail::scanTree(source, 3, sink);
                },
                [&] { close(std::exchange(open, -1)); });
            ADD_FAILURE() << "no InputError";
        } catch (const tree_condense::InputError& error) {
            EXPECT_EQ(error.line(), 1);
            EXPECT_EQ(std::string(error.what()), kEofHeader);
        }
        if (file != nullptr) {
            std::fclose(file);
        } else {
            close(terminal);
        }
        if (open >= 0) close(open);
    }
}

// ---------------------------------------------------------------------------
// Writer.

tree_condense::Edge edge(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t cost,
                         bool removed = false, bool marked = false) {
    // Unless the caller says otherwise, the edge is live and unmarked.
    tree_condense::Edge e;
    e.fromIdx = fromIdx;
    e.toIdx = toIdx;
    e.cost = cost;
    e.dontExists = removed;
    e.canCondenzate = marked;
    return e;
}

TEST(Writer, FormatsNumbersExactly) {
    // The fourth edge is live and all zero. It is written like any other, so the text holds a "0 0
    // 0" line in the middle and the terminator still comes at the end.
    tree_condense::EdgeTable arEdges = {edge(1, 2, 3), edge(-1, -20, -300),
                                        edge(INT32_MIN, INT32_MAX, INT32_MIN), edge(0, 0, 0),
                                        edge(1000000000, -1000000000, 7)};
    EXPECT_EQ(tree_condense::formatTree(-7, INT32_MIN, arEdges),
              "-7\n-2147483648\n1 2 3\n-1 -20 -300\n-2147483648 2147483647 -2147483648\n0 0 0\n"
              "1000000000 -1000000000 7\n0 0 0\n");
    EXPECT_EQ(tree_condense::formatTree(INT32_MAX, 0, {}), "2147483647\n0\n0 0 0\n");
}

// The writer makes its digits by word arithmetic; std::to_chars is the
// reference. Values: every digit count's edges (10^k - 1, 10^k, 10^k + 1 and
// their negatives), every value below 10^5, and random values of every bit
// width, each placed in all three fields of a record.
TEST(Writer, FormatsLikeToChars) {
    std::vector<std::int32_t> arValues = {0, INT32_MAX, INT32_MIN, INT32_MIN + 1, INT32_MAX - 1};
    // The power is kept in 64 bits: after 10^9 it becomes 10^10, which ends the loop but would
    // overflow 32 bits.
    for (std::int64_t power = 1; power <= 1000000000; power *= 10) {
        for (const std::int64_t v : {power - 1, power, power + 1}) {
            arValues.push_back(static_cast<std::int32_t>(v));
            arValues.push_back(static_cast<std::int32_t>(-v));
        }
    }
    for (std::int32_t v = 0; v < 100000; ++v) arValues.push_back(v);
    std::mt19937 random(7);
    for (int k = 0; k < 200000; ++k) {
        const auto bits = static_cast<std::int32_t>(random());
        // The shift keeps the sign and drops low bits, so values of every size turn up: a shift of
        // 0 leaves the whole draw, a shift of 31 leaves only 0 or -1.
        arValues.push_back(bits >> (k % 32));  // every width, both signs
    }

    tree_condense::EdgeTable arEdges;
    std::string want = "-5\n8\n";
    // The longest value, -2147483648, has 11 characters. std::to_chars writes no final NUL, so the
    // length comes from the pointer it returns.
    char text[16];
    auto appendNumber = [&](std::int32_t v) {
        want.append(text, static_cast<std::size_t>(std::to_chars(text, text + 16, v).ptr - text));
    };
    for (std::size_t k = 0; k < arValues.size(); ++k) {
        const std::int32_t a = arValues[k];
        // Neighbouring values share a record, and the index wraps at the end. The last record
        // takes its head and cost from the first two values, so each value stands once in each
        // field.
        const std::int32_t b = arValues[(k + 1) % arValues.size()];
        const std::int32_t c = arValues[(k + 2) % arValues.size()];
        arEdges.push_back(edge(a, b, c));
        appendNumber(a);
        want += ' ';
        appendNumber(b);
        want += ' ';
        appendNumber(c);
        want += '\n';
    }
    want += "0 0 0\n";
    const std::string got = tree_condense::formatTree(-5, 8, arEdges);
    // The text has some 300000 lines, so an equality assertion could print far too much; only the
    // line that differs is reported.
    if (got == want) return;
    // Name the first line that differs.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // The texts agree up to this point, so one offset serves for both. If no line break is found,
    // npos plus 1 wraps to 0, the start of the text.
    const std::size_t lineStart = want.rfind('\n', at) + 1;
    ADD_FAILURE() << "first difference in line \""
                  << want.substr(lineStart, want.find('\n', at) - lineStart) << "\": got \""
                  << got.substr(lineStart, got.find('\n', at) - lineStart) << "\"";
}

TEST(Writer, RemovedEdgesLeaveNoLine) {
    // The fourth edge is marked but not removed and must be written: only dontExists keeps an edge
    // out of the text.
    tree_condense::EdgeTable arEdges = {edge(1, 2, 3, true), edge(4, 5, 6),
                                        edge(7, 8, 9, true, true), edge(10, 11, 12, false, true),
                                        edge(13, 14, 15, true)};
    EXPECT_EQ(tree_condense::formatTree(14, 0, arEdges), "14\n0\n4 5 6\n10 11 12\n0 0 0\n");

    tree_condense::EdgeTable arAllRemoved = {edge(1, 2, 3, true), edge(0, 0, 0, true)};
    EXPECT_EQ(tree_condense::formatTree(5, 9, arAllRemoved), "5\n9\n0 0 0\n");
}

// Longer tables, with removed slots in runs and at random, against the text
// built line by line: every live edge once, in slot order.
TEST(Writer, LongTablesKeepEveryLiveEdgeInOrder) {
    std::mt19937 rng(11);
    // The sizes lie just below, at and just above 256, just above 512, and well beyond both.
    for (const std::size_t nSlots : {255U, 256U, 257U, 513U, 1000U}) {
        for (int pattern = 0; pattern < 5; ++pattern) {
            tree_condense::EdgeTable arEdges(nSlots);
            std::string want = "7\n-1\n";
            for (std::size_t s = 0; s < nSlots; ++s) {
                // The patterns remove about half the slots at random, all slots, the odd slots,
                // the first 300, and only the last. The first 300 are the whole table for the
                // three smallest sizes, but leave a live rest for 513 and 1000.
                const bool removed = pattern == 0   ? rng() % 2 == 0
                                     : pattern == 1 ? true
                                     : pattern == 2 ? s % 2 == 1
                                     : pattern == 3 ? s < 300
                                                    : s + 1 == nSlots;
                // The head is the slot number, so a lost, repeated or misplaced edge can be
                // recognised from its line.
                arEdges[s] =
                    edge(randomValue(rng), static_cast<std::int32_t>(s), randomValue(rng), removed);
                if (!removed) {
                    // Taken from the stored edge and not from new draws: the two random arguments
                    // above may be evaluated in either order.
                    want += std::to_string(arEdges[s].fromIdx) + " " + std::to_string(s) + " " +
                            std::to_string(arEdges[s].cost) + "\n";
                }
            }
            want += "0 0 0\n";
            EXPECT_EQ(tree_condense::formatTree(7, -1, arEdges), want)
                << nSlots << " slots, removal pattern " << pattern;
        }
    }
}

TEST(Writer, EmptyTableGivesHeaderAndTerminator) {
    EXPECT_EQ(tree_condense::formatTree(0, 0, {}), "0\n0\n0 0 0\n");
    EXPECT_EQ(tree_condense::formatTree(-1, 42, {}), "-1\n42\n0 0 0\n");
}

TEST(Writer, RoundTripKeepsHeaderAndLiveEdges) {
    // The second text uses separators that look like signs. In "-4--5-6" the tail is -4, one minus
    // is dropped, the head is -5, another minus is dropped and the cost is 6. The first text fills
    // all its slots; the third has CRLF line ends, signs and leading zeros.
    const std::vector<std::pair<std::string, std::int32_t>> arInputs = {
        {"14\n0\n0 1 2\n1 2 3\n2 3 4\n2 4 5\n0 0 0\n", 5},
        {"  -5 -6 1,2,-3\n-4--5-6\n0 0", 6},
        {"-2147483648\r\n2147483647\r\n+007 -0 0005\r\n0 0 0\r\n", 2},
    };
    for (const auto& [text, nNodes] : arInputs) {
        SCOPED_TRACE("input " + visible(text) + ", nNodes " + std::to_string(nNodes));
        tree_condense::TreeFile first = tree_condense::readTreeText(text, nNodes);
        std::string formatted =
            tree_condense::formatTree(first.cost, first.rootNodeIdx, first.arEdges);
        SCOPED_TRACE("formatted " + visible(formatted));
        tree_condense::TreeFile second = tree_condense::readTreeText(formatted, nNodes);
        EXPECT_EQ(second.cost, first.cost);
        EXPECT_EQ(second.rootNodeIdx, first.rootNodeIdx);
        // Every slot is written; the unfilled slots at the end are "0 0 0" lines that read
        // back as the terminator, which leaves the same slots unfilled again.
        EXPECT_EQ(second.nRecords, first.nRecords);
        std::vector<E> arWant;
        for (std::size_t slot = 0; slot < first.nRecords; ++slot) {
            const tree_condense::Edge& e = first.arEdges[slot];
            arWant.push_back({e.fromIdx, e.toIdx, e.cost});
        }
        expectTable(second.arEdges, nNodes, arWant);
        // One pass brings any input to the writer's own form, so a second pass must change
        // nothing.
        EXPECT_EQ(tree_condense::formatTree(second.cost, second.rootNodeIdx, second.arEdges),
                  formatted);
    }

    // With removed slots only the live edges come back, in order.
    tree_condense::EdgeTable arEdges = {edge(1, 2, 3, true), edge(-4, 5, -6), edge(7, 8, 9, true),
                                        edge(0, 5, 0), edge(10, -11, 12)};
    std::string formatted = tree_condense::formatTree(3, -4, arEdges);
    SCOPED_TRACE("formatted " + visible(formatted));
    tree_condense::TreeFile back = tree_condense::readTreeText(formatted, 4);
    EXPECT_EQ(back.cost, 3);
    EXPECT_EQ(back.rootNodeIdx, -4);
    EXPECT_EQ(back.nRecords, 3u);
    expectTable(back.arEdges, 4, {{-4, 5, -6}, {0, 5, 0}, {10, -11, 12}});
}

// The fixed seed gives the same 700000 slots on each call, about a fifth of them removed, which
// makes many megabytes of text.
tree_condense::EdgeTable bigTable() {
    std::mt19937 rng(7);
    tree_condense::EdgeTable arEdges(700000);
    for (tree_condense::Edge& e : arEdges) {
        e.fromIdx = randomValue(rng);
        e.toIdx = randomValue(rng);
        e.cost = randomValue(rng);
        e.dontExists = rng() % 5 == 0;
    }
    return arEdges;
}

TEST(Writer, WriteTreeWritesExactlyFormatTree) {
    tree_condense::EdgeTable arSmall = {edge(1, 2, 3), edge(4, 5, 6, true),
                                        edge(INT32_MIN, -1, INT32_MAX)};
    tree_condense::EdgeTable arBig = bigTable();
    for (const tree_condense::EdgeTable* arEdges : {&arSmall, &arBig}) {
        SCOPED_TRACE(std::to_string(arEdges->size()) + " slots");
        TempFile file("");
        tree_condense::writeTree(file.get(), -9, 12, *arEdges);
        std::string want = tree_condense::formatTree(-9, 12, *arEdges);
        std::string got = file.contents();
        // The sizes are compared first, as a short or doubled write is easier to recognise by its
        // length than from the content.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "file differs from formatTree's text";
    }
}

TEST(Writer, WriteToFullDeviceThrows) {
    // Writes to /dev/full fail for lack of space. A text of a few bytes can wait in stdio's
    // buffer, where the failure appears only when it is flushed, so writeTree must notice it
    // before it returns. The large table meets the failure while it is still being written.
    for (std::size_t nSlots : {std::size_t{0}, std::size_t{3}, std::size_t{700000}}) {
        SCOPED_TRACE(std::to_string(nSlots) + " slots to /dev/full");
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        tree_condense::EdgeTable arEdges =
            nSlots == 700000 ? bigTable() : tree_condense::EdgeTable(nSlots);
        try {
            tree_condense::writeTree(full, 1, 2, arEdges);
            ADD_FAILURE() << "no WriteError";
        } catch (const tree_condense::WriteError& err) {
            EXPECT_EQ(err.kind(), tree_condense::ErrorKind::kWriteFailed);
            // The system's error number must reach the caller unchanged, and the message is built
            // from it.
            EXPECT_EQ(err.systemError(), ENOSPC);
            EXPECT_EQ(std::string(err.what()),
                      std::string("write error: ") + std::strerror(ENOSPC));
        }
        std::fclose(full);
    }
}

// A write that fails part way (a file size limit, SIGXFSZ ignored, in a
// forked child): a regular file the output began at the end of is cut back
// to where it began; an appended one keeps what was written, and so does a
// file written over from inside (the reason then says the output is
// incomplete). The line-at-a-time writer of the external path cuts back the
// same way when its run is abandoned for another reason.
[[noreturn]] void cutBackFailedOutputs(const std::string& directory) {
    std::signal(SIGXFSZ, SIG_IGN);
    const tree_condense::EdgeTable arEdges = bigTable();  // some 10 MB written
    const std::string kept = "kept\n";
    int nFaults = 0;
    const auto fault = [&](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        ++nFaults;
    };
    const auto sizeOf = [](const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_size : off_t{-1};
    };
    struct Case {
        const char* mode;  // fopen's
        bool inside;       // written over from its start, over a longer file
        off_t keptSize;    // the file's size after the failure; -1: the limit's, at least
        const char* reason;
    };
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    const rlim_t noLimit = limit.rlim_cur;
    limit.rlim_cur = 1 << 20;
    // "w" empties the file as "> file" does, and the output begins at its
    // end; "a" appends after "kept".
    const Case arCases[] = {
        {"w", false, 0, ""},
        {"a", false, -1, ""},
        {"r+", true, -1, " (the output is incomplete)"},
    };
    for (const Case& c : arCases) {
        const std::string path = directory + "/cut-" + c.mode;
        {
            std::FILE* const before = std::fopen(path.c_str(), "w");
            const std::string text = c.inside ? std::string(2 << 20, 'o') : kept;
            std::fwrite(text.data(), 1, text.size(), before);
            std::fclose(before);
        }
        std::FILE* const out = std::fopen(path.c_str(), c.mode);
        if (!c.inside) std::fseek(out, 0, SEEK_END);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
        try {
            tree_condense::writeTree(out, 1, 2, arEdges);
            fault("a write past the file size limit succeeded");
        } catch (const tree_condense::WriteError& error) {
            const std::string want = std::string("write error: ") + std::strerror(EFBIG) + c.reason;
            if (error.what() != want) fault(error.what());
        }
        std::fclose(out);
        const off_t size = sizeOf(path);
        if (c.keptSize >= 0 && size != c.keptSize) fault(c.mode);
        if (c.keptSize < 0 && size < off_t{1} << 20) fault(c.mode);
        limit.rlim_cur = noLimit;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
        limit.rlim_cur = 1 << 20;
    }
    // Abandoned once a block has gone out: cut back to "kept".
    const std::string path = directory + "/abandoned";
    std::FILE* const out = std::fopen(path.c_str(), "w");
    std::fputs(kept.c_str(), out);
    {
        tree_condense::detail::TreeWriter writer(out, 1, 2);
        for (const tree_condense::Edge& edge : arEdges) {
            writer.edge(edge.fromIdx, edge.toIdx, edge.cost);
        }
        if (sizeOf(path) <= static_cast<off_t>(kept.size())) fault("nothing went out before");
        if (writer.abandon()) fault("abandon says the output is incomplete");
    }
    std::fclose(out);
    if (sizeOf(path) != static_cast<off_t>(kept.size())) fault("abandoned output not cut back");
    std::_Exit(nFaults == 0 ? 0 : 1);
}

TEST(Writer, AFailedOutputIsCutBackWhereItCanBe) {
    const std::string directory = testing::TempDir();
    EXPECT_EXIT(cutBackFailedOutputs(directory), testing::ExitedWithCode(0), "");
}

TEST(Writer, WriteToReadOnlyStreamThrows) {
    // Here the stream itself refuses to be written, without any device failing.
    std::FILE* readOnly = std::fopen("/dev/null", "r");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_THROW(tree_condense::writeTree(readOnly, 1, 2, {edge(3, 4, 5)}),
                 tree_condense::WriteError);
    std::fclose(readOnly);
}

// Numbers are read eight digits at a time when enough input follows them;
// every form of number must read the same there as at the end of the input.
TEST(ReaderNumbers, SameWithAndWithoutRoomAfterThem) {
    struct NumberCase {
        const char* text;
        bool valid;
        // Looked at only for valid numbers; the rejected ones just carry 0.
        std::int32_t value;
    };
    // The lengths lie around one and two groups of eight digits. Leading zeros must not count
    // towards the range, so 17 digits can still be valid. 18446744073709551617 is 2^64 + 1, which
    // a 64-bit sum that wrapped would take for 1.
    const NumberCase cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"-0", true, 0},
        {"+5", true, 5},
        {"12345678", true, 12345678},
        {"123456789", true, 123456789},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"+2147483647", true, INT32_MAX},
        {"0000000000000042", true, 42},            // 16 digits
        {"00000000000000042", true, 42},           // 17 digits
        {"000000000000000000000000009", true, 9},  // longer than a fast read
        {"00000002147483647", true, INT32_MAX},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999", false, 0},
        {"9999999999999999", false, 0},
        {"18446744073709551617", false, 0},
        {"-", false, 0},
        {"+x", false, 0},
    };
    // After the number: a separator that is a digit-like or high byte must
    // end it exactly where the byte-wise reader would.
    const std::string followers[] = {" ", "\n", ":", "/", "\x80", std::string(1, '\0'), "a"};
    for (const NumberCase& c : cases) {
        // The slash comes just before '0' and the colon just after '9' in ASCII, so a digit test
        // that is off by one would take them in. The NUL needs the constructor with a count, as a
        // literal would give an empty string.
        for (const std::string& follower : followers) {
            for (const std::size_t room : {std::size_t{0}, std::size_t{40}}) {
                // The number is the tree cost; what follows ends the header
                // on a non-number unless the follower is white space.
                const std::string text =
                    std::string(c.text) + follower + "0 0 0 " + std::string(room, ' ');
                SCOPED_TRACE(testing::Message()
                             << "number '" << c.text << "' follower byte "
                             << static_cast<int>(static_cast<unsigned char>(follower[0]))
                             << " room " << room);
                // White space makes the whole text a valid tree: "7 0 0 0 " has cost 7, root node
                // 0 and then the terminator 0 0. With another follower the root node is missing:
                // "7:0 0 0 " fails at the colon.
                const bool followerIsSpace = follower == " " || follower == "\n";
                try {
                    const tree_condense::TreeFile tree = tree_condense::readTreeText(text, 3);
                    EXPECT_TRUE(c.valid && followerIsSpace);
                    EXPECT_EQ(tree.cost, c.value);
                } catch (const tree_condense::InputError& error) {
                    // A valid number must have been accepted as the cost, so the complaint has to
                    // be about the root node. A complaint about the tree cost would mean that the
                    // follower was taken as part of the number.
                    if (c.valid) {
                        EXPECT_FALSE(followerIsSpace) << error.what();
                        EXPECT_NE(std::string(error.what()).find("root node"), std::string::npos)
                            << error.what();
                    } else {
                        EXPECT_NE(std::string(error.what()).find("tree cost"), std::string::npos)
                            << error.what();
                    }
                }
            }
        }
    }
}

}  // namespace
