// The threaded reader on its own: files whose records spread over lines, so
// that chunks begin at every field of a record, give the one-thread reader's
// table or its error (text, line, field) whatever the thread count and the
// chunk size; a chunk's phase comes from the prediction rather than from
// scanning it again on the joining thread; and the readers that store a
// table (readTreeText, readTreeFile, tree-check's) read on threads as on one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tree_condense/error.h"
#include "tree_condense/tree_check.h"
#include "tree_condense/tree_file.h"
#include "tree_file/parallel_scan.h"
#include "tree_file/tree_scan.h"

namespace tree_condense {
namespace {

// What a read gave: the table as text (header, every slot, the record
// count), or the error with its kind, line and field; and the scan's counts.
struct Read {
    std::string table;
    std::string error;
    detail::ScanResult scan;
};

std::string describe(const Error& error) {
    return std::string(error.what()) + " (kind " + std::to_string(static_cast<int>(error.kind())) +
           ", line " + std::to_string(error.line()) + ", field " +
           std::to_string(static_cast<int>(error.field())) + ")";
}

std::string tableText(const TreeFile& tree) {
    return formatTree(tree.cost, tree.rootNodeIdx, tree.arEdges) +
           "records: " + std::to_string(tree.nRecords) + "\n";
}

// text read into a table on nThreads threads with chunks of chunkBytes
// (nThreads 1: the one-thread reader).
Read readOn(const std::string& text, std::int32_t nNodes, unsigned nThreads,
            std::size_t chunkBytes) {
    Read read;
    detail::ScanThreads threads;
    threads.nThreads = nThreads;
    threads.chunkBytes = chunkBytes;
    try {
        TreeFile tree;
        detail::TableSink sink(tree, nNodes);
        read.scan =
            detail::scanTreeThreaded(detail::TreeSource::ofText(text), nNodes, sink, threads);
        read.table = tableText(tree);
    } catch (const Error& error) {
        read.error = describe(error);
    }
    return read;
}

// A record's numbers, each followed by the bytes given.
struct Spread {
    std::string afterTail, afterHead, afterCost;
};

// records written with each record's numbers followed as the layout says,
// chosen at random among layouts; every layout reads back as the records.
std::string spreadFile(const std::vector<std::array<std::int32_t, 3>>& records,
                       const std::vector<Spread>& layouts, std::uint32_t seed,
                       const std::string& end = "0\n0\n0\n") {
    std::mt19937 rng(seed);
    std::string text = "14\n-3\n";
    for (const auto& record : records) {
        const Spread& layout = layouts[rng() % layouts.size()];
        text += std::to_string(record[0]) + layout.afterTail + std::to_string(record[1]) +
                layout.afterHead + std::to_string(record[2]) + layout.afterCost;
    }
    return text + end;
}

// Records of small values, zeros among them everywhere but in a tail and a
// head at once: read from a wrong field, "0 0" is taken for a terminator.
std::vector<std::array<std::int32_t, 3>> zeroRichRecords(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::array<std::int32_t, 3>> records;
    for (std::size_t k = 0; k < n; ++k) {
        std::array<std::int32_t, 3> record{};
        for (std::int32_t& value : record) value = static_cast<std::int32_t>(rng() % 5) - 2;
        if (record[0] == 0 && record[1] == 0) record[rng() % 2] = 7;
        records.push_back(record);
    }
    return records;
}

// Numbers on lines of their own, or with separators and white space that
// spread a record over two or three lines.
const std::vector<Spread> kOverLines = {
    {"\n", "\n", "\n"},  {",\n", "x\n\n", "\n"},   {" ", "\n", "\n"},
    {"\n", " ", "\r\n"}, {"-\t\n", "+\n ", " \n"},
};

struct SpreadCase {
    const char* name;
    std::string text;
    std::int32_t nNodes;
};

std::vector<SpreadCase> spreadCases() {
    const auto records = zeroRichRecords(60, 1);
    const std::string valid = spreadFile(records, kOverLines, 2);
    std::vector<SpreadCase> cases = {
        {"numbers on lines of their own", spreadFile(records, {kOverLines[0]}, 3), 61},
        {"records over lines", valid, 61},
        {"fewer records than slots", valid, 90},
        {"the terminator over lines, junk after it",
         spreadFile(records, kOverLines, 4, "0\n\n0\n7 x\n1 2 3\n"), 61},
        {"the terminator's cost missing", spreadFile(records, kOverLines, 5, "0\n0"), 61},
        {"the header over lines", "\n\n14\n\n\n-3\n" + valid.substr(6), 61},
        {"too many records", valid, 40},
        {"no terminator", valid.substr(0, valid.size() - 6), 61},
        {"cut inside a record", valid.substr(0, valid.size() / 2), 61},
    };
    // A broken number at places spread over the file: wherever the chunk
    // holding it begins, its scan from a guessed field fails or reads
    // something else, and the error is still the one-thread reader's.
    for (const std::size_t at :
         {std::size_t{7}, valid.size() / 3, valid.size() / 2 + 1, valid.size() - 9}) {
        std::string broken = valid;
        std::size_t digit = broken.find_first_of("0123456789", at);
        broken[digit] = 'x';
        cases.push_back({"a byte that is not a number", broken, 61});
        broken = valid;
        broken.replace(digit, 1, "99999999999");
        cases.push_back({"a number out of range", broken, 61});
        broken = valid;
        broken.replace(digit, 1, "-\n");
        cases.push_back({"a lone sign", broken, 61});
    }
    return cases;
}

// Every case at every chunk size from 1 to 40 bytes, so that chunks begin
// at each field of records and of the header and the terminator splits at
// each of its numbers, on 2, 3 and 8 threads: the one-thread reader's table,
// or its error with the same line and field.
TEST(ThreadedReading, RecordsOverLinesReadAsOnOneThread) {
    for (const SpreadCase& c : spreadCases()) {
        SCOPED_TRACE(c.name);
        const Read one = readOn(c.text, c.nNodes, 1, detail::kChunkBytes);
        for (const unsigned nThreads : {2U, 3U, 8U}) {
            for (std::size_t chunkBytes = 1; chunkBytes <= 40; ++chunkBytes) {
                SCOPED_TRACE(std::to_string(nThreads) + " threads, chunks of " +
                             std::to_string(chunkBytes));
                const Read threaded = readOn(c.text, c.nNodes, nThreads, chunkBytes);
                ASSERT_EQ(threaded.error, one.error);
                ASSERT_EQ(threaded.table, one.table);
            }
        }
    }
}

// The cases whose one-thread reading fails do fail, and the others do not:
// the table above compares like with like.
TEST(ThreadedReading, TheCasesFailWhereTheyShould) {
    for (const SpreadCase& c : spreadCases()) {
        const std::string name = c.name;
        const bool fails = name.rfind("a ", 0) == 0 || name == "too many records" ||
                           name == "no terminator" || name == "cut inside a record";
        EXPECT_EQ(!readOn(c.text, c.nNodes, 1, detail::kChunkBytes).error.empty(), fails) << name;
    }
}

// Chunks that begin inside records are scanned from the phase the counts
// before them predict, on the threads: the join scans none of them again,
// where without the prediction two in three would be. Chunks of 64 bytes
// hold some records each; of 7 and 13, a number or two. The terminator
// stands on a line of its own, which no chunk of 7 bytes or more splits (a
// terminator split after its tail is read again by the join, which alone
// knows that the tail is 0).
TEST(ThreadedReading, ThePredictionSparesTheJoinsScans) {
    const auto records = zeroRichRecords(3000, 7);
    const std::string text = spreadFile(records, kOverLines, 8, "0 0 0\n");
    const Read one = readOn(text, 3001, 1, detail::kChunkBytes);
    ASSERT_TRUE(one.error.empty()) << one.error;
    for (const unsigned nThreads : {2U, 3U, 8U}) {
        for (const std::size_t chunkBytes : {std::size_t{7}, std::size_t{13}, std::size_t{64}}) {
            SCOPED_TRACE(std::to_string(nThreads) + " threads, chunks of " +
                         std::to_string(chunkBytes));
            const Read threaded = readOn(text, 3001, nThreads, chunkBytes);
            EXPECT_EQ(threaded.table, one.table);
            EXPECT_GT(threaded.scan.nChunks, text.size() / (2 * chunkBytes));
            EXPECT_EQ(threaded.scan.nSerialChunks, 0U);
        }
    }
}

}  // namespace
}  // namespace tree_condense
