// The threaded reader on its own: files whose records spread over lines, so
// that chunks begin at every field of a record, give the one-thread reader's
// table or its error (text, line, field) whatever the thread count and the
// chunk size; a chunk's phase comes from the prediction rather than from
// scanning it again on the joining thread; and the readers that store a
// table (readTreeText, readTreeFile, tree-check's) read on threads as on one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "check/check_file.h"
#include "tree_condense/error.h"
#include "tree_condense/tree_check.h"
#include "tree_condense/tree_file.h"
#include "tree_file/parallel_scan.h"
#include "tree_file/tree_scan.h"
#include "tree_sources.h"

namespace tree_condense {
namespace {

// What a read gave: the table as text (header, every slot, the record
// count), or the error with its kind, line and field; and the scan's counts.
struct Read {
    std::string table;
    std::string error;
    detail::ScanResult scan;
};

std::string tableText(const TreeFile& tree) {
    return formatTree(tree.cost, tree.rootNodeIdx, tree.arEdges) +
           "records: " + std::to_string(tree.nRecords) + "\n";
}

// source read into a table on nThreads threads with chunks of chunkBytes
// (nThreads 1: the one-thread reader).
Read readSource(const detail::TreeSource& source, std::int32_t nNodes, unsigned nThreads,
                std::size_t chunkBytes) {
    Read read;
    detail::ScanThreads threads;
    threads.nThreads = nThreads;
    threads.chunkBytes = chunkBytes;
    try {
        TreeFile tree;
        detail::TableSink sink(tree, nNodes);
        read.scan = detail::scanTreeThreaded(source, nNodes, sink, threads);
        read.table = tableText(tree);
    } catch (const Error& error) {
        read.error = describeError(error);
    }
    return read;
}

Read readOn(const std::string& text, std::int32_t nNodes, unsigned nThreads,
            std::size_t chunkBytes) {
    return readSource(detail::TreeSource::ofText(text), nNodes, nThreads, chunkBytes);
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

// ---- The readers that store a table --------------------------------------

// A file holding text, removed when the test is done.
class TempFile {
  public:
    explicit TempFile(const std::string& text)
        : path_(testing::TempDir() + "reading-" + std::to_string(::getpid()) + "-" +
                std::to_string(nMade_++) + ".tree") {
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    static inline int nMade_ = 0;
    std::string path_;
};

// text read by readTable from source on nThreads threads in chunks of
// chunkBytes, as readTreeText, readTreeFile and tree-check read; withLines:
// with the line of each slot's record after the table.
Read readTableFrom(const std::string& text, std::int32_t nNodes, Source source, unsigned nThreads,
                   std::size_t chunkBytes, bool withLines) {
    Read read;
    detail::ScanThreads threads;
    threads.nThreads = nThreads;
    threads.chunkBytes = chunkBytes;
    const auto take = [&](const detail::TreeSource& from) {
        LargeVector<long> arLines;
        const TreeFile tree =
            detail::readTable(from, nNodes, withLines ? &arLines : nullptr, threads);
        read.table = tableText(tree);
        for (const long line : arLines) read.table.append(1, ' ').append(std::to_string(line));
    };
    try {
        withSource(text, source, false, take);
    } catch (const Error& error) {
        read.error = describeError(error);
    }
    return read;
}

// Tables from text, descriptors of files and pipes, stdio streams and
// istreams, on 2, 3 and 8 threads in chunks of 5 bytes and 4 KiB, are the
// one-thread reader's, errors and the records' lines included.
TEST(ThreadedReading, TablesFromEverySourceReadAsOnOneThread) {
    std::vector<SpreadCase> cases = spreadCases();
    const auto records = zeroRichRecords(1500, 11);
    cases.push_back({"a file of some chunks", spreadFile(records, {{" ", " ", "\n"}}, 12), 1501});
    cases.push_back(
        {"a file of some chunks over lines", spreadFile(records, kOverLines, 13), 1501});
    for (const SpreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool withLines : {false, true}) {
            const Read one =
                readTableFrom(c.text, c.nNodes, Source::kText, 1, detail::kChunkBytes, withLines);
            for (const Source source :
                 {Source::kText, Source::kFile, Source::kStdio, Source::kPipe, Source::kStream}) {
                for (const unsigned nThreads : {1U, 2U, 3U, 8U}) {
                    for (const std::size_t chunkBytes : {std::size_t{5}, std::size_t{4096}}) {
                        SCOPED_TRACE(std::string(sourceName(source)) + ", " +
                                     std::to_string(nThreads) + " threads, chunks of " +
                                     std::to_string(chunkBytes) + (withLines ? ", lines" : ""));
                        const Read read = readTableFrom(c.text, c.nNodes, source, nThreads,
                                                        chunkBytes, withLines);
                        ASSERT_EQ(read.error, one.error);
                        ASSERT_EQ(read.table, one.table);
                    }
                }
            }
        }
    }
}

// ---- Regular files, read on the threads ------------------------------------

// The file at path, from offset on, read into a table on nThreads threads in
// chunks of chunkBytes; where the descriptor stood after the read in *end.
Read readDescriptor(const std::string& path, off_t offset, std::int32_t nNodes, unsigned nThreads,
                    std::size_t chunkBytes, off_t* end = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::lseek(fd, offset, SEEK_SET) != offset) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    Read read = readSource(detail::TreeSource::ofDescriptor(fd), nNodes, nThreads, chunkBytes);
    if (end != nullptr) *end = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    return read;
}

// A regular file's chunks are read on the threads, each finding where it
// begins in the bytes of the chunk before, and their records go to the
// table's slots from there; a file whose line breaks lie further apart than
// those bytes is read on from there on the joining thread. Either way the
// table, or the error, is the one-thread reader's, and the descriptor is
// left after the terminator (past any junk the file holds after it, at most
// at its end).
TEST(ThreadedReading, RegularFilesAreReadOnTheThreads) {
    const auto records = zeroRichRecords(4000, 21);
    const std::string lines = spreadFile(records, {{" ", " ", "\n"}}, 22);
    // The records of the middle third on one line, 30 KiB without a break.
    std::string longLine = lines;
    for (std::size_t k = lines.size() / 3; k < 2 * lines.size() / 3; ++k) {
        if (longLine[k] == '\n') longLine[k] = ' ';
    }
    std::string broken = lines;
    broken[broken.find_first_of("0123456789", broken.size() - 40)] = 'x';
    struct Case {
        const char* name;
        std::string text;
        std::int32_t nNodes;
        bool onThreads;  // every chunk is read on the threads
    };
    const std::vector<Case> cases = {
        {"a record a line", lines, 4001, true},
        {"junk after the terminator", lines + "7 x\n1 2 3\n", 4001, true},
        {"fewer records than slots", lines, 6000, true},
        {"a line longer than the chunk before holds", longLine, 4001, false},
        {"an error after a long valid prefix", broken, 4001, true},
        {"a table that fills up", lines, 3000, true},
        {"no terminator", lines.substr(0, lines.size() - 6), 4001, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "a prefix the reads start after\n";
        const TempFile file(prefix + c.text);
        const Read one = readOn(c.text, c.nNodes, 1, detail::kChunkBytes);
        for (const unsigned nThreads : {2U, 3U, 8U}) {
            for (const std::size_t chunkBytes : {std::size_t{64}, std::size_t{4096}}) {
                SCOPED_TRACE(std::to_string(nThreads) + " threads, chunks of " +
                             std::to_string(chunkBytes));
                off_t end = -1;
                const Read read = readDescriptor(file.path(), static_cast<off_t>(prefix.size()),
                                                 c.nNodes, nThreads, chunkBytes, &end);
                ASSERT_EQ(read.error, one.error);
                ASSERT_EQ(read.table, one.table);
                if (!read.error.empty()) continue;
                EXPECT_GT(read.scan.nThreadReadChunks, 0U);
                if (c.onThreads) {
                    EXPECT_EQ(read.scan.nThreadReadChunks, read.scan.nChunks);
                } else {
                    EXPECT_LT(read.scan.nThreadReadChunks, read.scan.nChunks);
                }
                // Every chunk with a record put it in the table itself.
                EXPECT_GE(read.scan.nPlacedChunks, read.scan.nChunks - 2);
                const std::size_t terminator = prefix.size() + c.text.find("0 0 0\n");
                EXPECT_GE(static_cast<std::size_t>(end), terminator + 3);
                EXPECT_LE(static_cast<std::size_t>(end), prefix.size() + c.text.size());
            }
        }
    }
}

// What tree-check gives for a file: its report as printed, or the error
// with its kind (which decides the status), line and field.
std::string checkOn(const std::string& path, std::int32_t nNodes, unsigned nThreads,
                    std::size_t chunkBytes) {
    detail::ScanThreads threads;
    threads.nThreads = nThreads;
    threads.chunkBytes = chunkBytes;
    try {
        return formatReport(detail::checkFileOn(path, nNodes, &threads));
    } catch (const Error& error) {
        return describeError(error);
    }
}

// tree-check on threads: trees, tables that are not (whose lines come from
// a second reading), and malformed files give the report or the error of the
// one-thread reading, and of checkTreeFile itself.
TEST(ThreadedReading, TreeCheckReadsOnThreadsAsOnOne) {
    // A chain from the root, -3 -> -2 -> ..., in shuffled order.
    std::vector<std::array<std::int32_t, 3>> chain;
    for (std::int32_t k = -2; k < 2997; ++k) chain.push_back({k - 1, k, k % 7});
    std::shuffle(chain.begin(), chain.end(), std::mt19937(5));
    auto twice = chain;
    twice[2000][1] = twice[10][1];  // a head entered a second time
    auto rootEntered = chain;
    rootEntered[1500][1] = -3;  // the root, as spreadFile writes it
    struct CheckCase {
        const char* name;
        std::string text;
        std::int32_t nNodes;
    };
    const std::string tree = spreadFile(chain, kOverLines, 1);
    const CheckCase kCases[] = {
        {"a tree, a record a line", spreadFile(chain, {{" ", " ", "\n"}}, 2), 3000},
        {"a tree over lines", tree, 3000},
        {"a head entered twice", spreadFile(twice, kOverLines, 3), 3000},
        {"the root entered", spreadFile(rootEntered, kOverLines, 4), 3000},
        {"unfilled slots", tree, 3200},
        {"too many records", tree, 2000},
        {"malformed", tree.substr(0, tree.size() / 2) + "\n x" + tree.substr(tree.size() / 2),
         3000},
    };
    for (const CheckCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const TempFile file(c.text);
        const std::string one = checkOn(file.path(), c.nNodes, 1, detail::kChunkBytes);
        std::string expected;
        try {
            expected = formatReport(checkTreeFile(file.path(), c.nNodes));
        } catch (const Error& error) {
            expected = describeError(error);
        }
        EXPECT_EQ(one, expected);
        for (const unsigned nThreads : {2U, 3U, 8U}) {
            for (const std::size_t chunkBytes :
                 {std::size_t{3}, std::size_t{64}, std::size_t{4096}}) {
                SCOPED_TRACE(std::to_string(nThreads) + " threads, chunks of " +
                             std::to_string(chunkBytes));
                EXPECT_EQ(checkOn(file.path(), c.nNodes, nThreads, chunkBytes), one);
            }
        }
        // Through a pipe, which is read once, keeping the lines from the
        // start: the report of the file, and the same errors on one thread
        // and on several (their text names the pipe's path).
        std::string onePipe;
        for (const unsigned nThreads : {1U, 2U, 3U, 8U}) {
            for (const std::size_t chunkBytes : {std::size_t{3}, std::size_t{4096}}) {
                SCOPED_TRACE("a pipe, " + std::to_string(nThreads) + " threads, chunks of " +
                             std::to_string(chunkBytes));
                PipeFeeder feeder(c.text, false, nThreads);
                const std::string piped = checkOn("/dev/fd/" + std::to_string(feeder.fd()),
                                                  c.nNodes, nThreads, chunkBytes);
                feeder.finish();
                if (onePipe.empty()) {
                    onePipe = piped;
                    if (one.rfind("records:", 0) == 0) {
                        EXPECT_EQ(piped, one);
                    }
                }
                EXPECT_EQ(piped, onePipe);
            }
        }
    }
}

// ---- Nothing allocated on the threads -------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// VmSize of /proc/self/status in bytes, 0 where it cannot be read.
std::uint64_t addressSpaceSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Reads files whose chunks end inside records, are scanned from a wrong
// field and fail, on 8 threads in chunks of 4 KiB, and exits with 0 when
// they read as on one thread and the address space grew by less than 32 MiB.
[[noreturn]] void readWithoutArenas() {
    const auto records = zeroRichRecords(20000, 21);
    const std::string valid = spreadFile(records, kOverLines, 22);
    std::string broken = valid;
    broken[broken.find_first_of("0123456789", broken.size() / 2)] = 'x';
    const std::string texts[] = {valid, broken, valid.substr(0, valid.size() / 2)};
    std::string arOne[std::size(texts)];
    for (std::size_t k = 0; k < std::size(texts); ++k) {
        arOne[k] = readOn(texts[k], 20001, 1, detail::kChunkBytes).error;
        arOne[k] += readOn(texts[k], 20001, 1, detail::kChunkBytes).table;
    }
    const std::uint64_t vm0 = addressSpaceSize();
    for (std::size_t k = 0; k < std::size(texts); ++k) {
        const Read threaded = readOn(texts[k], 20001, 8, 4096);
        if (threaded.error + threaded.table != arOne[k]) std::_Exit(1);
    }
    const std::uint64_t growth = addressSpaceSize() - vm0;
    if (growth >= (std::uint64_t{32} << 20)) {
        std::fprintf(stderr, "the address space grew by %llu bytes\n",
                     static_cast<unsigned long long>(growth));
        std::_Exit(2);
    }
    std::_Exit(0);
}

// glibc gives a thread that first calls malloc or free (as throwing an
// exception does) an arena of its own, which reserves 64 MiB of address
// space and stays when the thread ends; under an address-space limit that
// refuses runs. The threads scan chunks that end inside records, chunks
// from a wrong field and chunks that fail, and must take none. The check
// runs in a fresh process (the threadsafe death-test style runs the test
// binary again), whose only arena is the main one: in this one, earlier
// tests' threads leave arenas that new threads would take over unseen.
// Skips under the sanitizers, whose runtimes reserve terabytes and
// allocate on every thread, and off glibc.
TEST(ThreadedReading, TheThreadsTakeNoArenaOfTheirOwn) {
#ifndef __GLIBC__
    GTEST_SKIP() << "the arenas are glibc's";
#endif
    if (kSanitized) GTEST_SKIP() << "the sanitizers allocate on every thread";
    if (addressSpaceSize() == 0) GTEST_SKIP() << "no VmSize in /proc/self/status";
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readWithoutArenas(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tree_condense
