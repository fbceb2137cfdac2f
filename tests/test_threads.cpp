// The run on several threads: the thread count a process gets (its cgroup's
// CPU quota, read from fixture trees of cgroup files), and the threaded
// reader and marking, which must give the one-thread run's tree, error and
// line byte for byte on every file, whatever the thread count and the chunk
// size, from text, files, pipes and streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "condense/step_path.h"
#include "condense/tree_sweeps.h"
#include "external/scratch_file.h"
#include "index/head_index.h"
#include "run/run.h"
#include "table_compare.h"
#include "threads/thread_count.h"
#include "tree_condense/error.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"
#include "tree_file/parallel_scan.h"
#include "tree_file/record_parser.h"
#include "tree_file/tree_scan.h"
#include "tree_file/tree_writer.h"
#include "tree_sources.h"

namespace tree_condense {
namespace {

namespace fs = std::filesystem;
using detail::HashParams;
using detail::HeadIndex;

// ---- The thread count ----------------------------------------------------

TEST(ThreadCount, QuotasGiveTheirCpusRoundedUp) {
    struct Case {
        const char* cpuMax;
        std::optional<unsigned> cpus;
    };
    const Case kCases[] = {
        {"max 100000\n", std::nullopt},
        {"100000 100000\n", 1U},
        {"150000 100000\n", 2U},
        {"50000 100000", 1U},
        {"800000 100000\n", 8U},
        {"1 100000\n", 1U},
        {"", std::nullopt},
        {"max\n", std::nullopt},
        {"abc 100000\n", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"-5 100000\n", std::nullopt},
        {"99999999999 1000\n", detail::kMaxThreads},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(detail::cpusOfCpuMax(c.cpuMax), c.cpus) << c.cpuMax;
    }
    EXPECT_EQ(detail::cpusOfCfsQuota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(detail::cpusOfCfsQuota("250000\n", "100000\n"), 3U);
    EXPECT_EQ(detail::cpusOfCfsQuota("100000\n", "100000\n"), 1U);
    EXPECT_EQ(detail::cpusOfCfsQuota("x\n", "100000\n"), std::nullopt);
}

// A directory standing for "/": proc/self/{cgroup,mountinfo} and the cgroup
// files under the mount points mountinfo names.
class CgroupFixture {
  public:
    CgroupFixture()
        : root_(fs::path(testing::TempDir()) /
                ("cgroups-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "proc/self");
    }
    ~CgroupFixture() { fs::remove_all(root_); }
    void write(const std::string& path, const std::string& text) const {
        const fs::path file = root_ / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::string root() const { return root_.string(); }

  private:
    static inline int next_ = 0;
    fs::path root_;
};

const std::string kV2Mount =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
const std::string kV1Mounts =
    "25 24 0:21 / /sys/fs/cgroup/memory rw,relatime shared:7 - cgroup cgroup rw,memory\n"
    "26 24 0:22 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:8 - cgroup cgroup "
    "rw,cpu,cpuacct\n";

// A process's cgroups, where their hierarchies are mounted, the files under
// them, and the CPUs the quotas leave.
struct CgroupCase {
    const char* name;
    std::string cgroups;
    std::string mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<unsigned> cpus;
};

const std::string kV1Cpu = "sys/fs/cgroup/cpu,cpuacct/";

const CgroupCase kCgroupCases[] = {
    {"v2: the process's own quota",
     "0::/jobs/run\n",
     kV2Mount,
     {{"sys/fs/cgroup/jobs/run/cpu.max", "250000 100000\n"},
      {"sys/fs/cgroup/jobs/cpu.max", "max 100000\n"}},
     3U},
    {"v2: the parent's, smaller",
     "0::/jobs/run\n",
     kV2Mount,
     {{"sys/fs/cgroup/jobs/run/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/jobs/cpu.max", "200000 100000\n"}},
     2U},
    {"v2: a container's cgroup at the mount's top",
     "0::/\n",
     kV2Mount,
     {{"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
     4U},
    {"v2: no quota",
     "0::/a\n",
     kV2Mount,
     {{"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
     std::nullopt},
    {"v1: the cpu controller's quota",
     "5:memory:/job\n4:cpu,cpuacct:/job\n0::/\n",
     kV1Mounts,
     {{kV1Cpu + "job/cpu.cfs_quota_us", "150000\n"},
      {kV1Cpu + "job/cpu.cfs_period_us", "100000\n"},
      {kV1Cpu + "cpu.cfs_quota_us", "-1\n"},
      {kV1Cpu + "cpu.cfs_period_us", "100000\n"}},
     2U},
    {"v1: only memory limited",
     "5:memory:/job\n4:cpu,cpuacct:/\n",
     kV1Mounts,
     {{kV1Cpu + "cpu.cfs_quota_us", "-1\n"},
      {kV1Cpu + "cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1000000\n"}},
     std::nullopt},
    {"nothing to read", "", "", {}, std::nullopt},
};

TEST(ThreadCount, TheQuotaOfTheProcessCgroupOrAnAncestorCaps) {
    for (const CgroupCase& c : kCgroupCases) {
        const CgroupFixture f;
        if (!c.cgroups.empty()) f.write("proc/self/cgroup", c.cgroups);
        if (!c.mountinfo.empty()) f.write("proc/self/mountinfo", c.mountinfo);
        for (const auto& [path, text] : c.files) f.write(path, text);
        EXPECT_EQ(detail::cgroupCpuLimit(f.root()), c.cpus) << c.name;
    }
}

TEST(ThreadCount, SmallInputsTakeOneThreadAndAskedCountsAreTaken) {
    EXPECT_EQ(detail::runThreads(detail::kThreadedSlots - 1, 8), 1U);
    EXPECT_EQ(detail::runThreads(detail::kThreadedSlots, 3), 3U);
    EXPECT_EQ(detail::runThreads(detail::kThreadedSlots, 1000), detail::kMaxThreads);
    const unsigned available = detail::availableCpus();
    EXPECT_GE(available, 1U);
    EXPECT_EQ(detail::runThreads(detail::kThreadedSlots, 0),
              std::min(available, detail::kMaxThreads));
}

// ---- The head index built on threads -------------------------------------

// With seed 0 and the multiplier 2^40 + 1, the value v lands in bucket
// (v mod 2^24) * nBuckets / 2^24, so values 2^24 apart share a bucket: a
// table can pile heads on the last buckets of the threads' ranges, whose
// probes then leave the range, and on the last bucket, whose probe wraps.
const HashParams kSteerable{0, (std::uint64_t{1} << 40) + 1, 0x9e3779b97f4a7c15ULL};

std::int32_t valueHomedAt(std::size_t bucket, std::size_t nBuckets, std::int32_t copy) {
    const std::uint64_t inBucket = ((2 * bucket + 1) << 23) / nBuckets;  // its middle
    return static_cast<std::int32_t>(inBucket + (std::uint64_t(copy) << 24));
}

EdgeTable steeredHeads(std::size_t nSlots, std::uint32_t seed) {
    const std::size_t nBuckets = nSlots / 4 + 1;  // HeadIndex's
    std::vector<std::int32_t> heads;
    for (const std::size_t nRanges : {2U, 3U, 8U}) {
        for (std::size_t range = 1; range <= nRanges; ++range) {
            const std::size_t last = (range * nBuckets + nRanges - 1) / nRanges - 1;
            for (std::int32_t copy = 0; copy < 64; ++copy) {
                heads.push_back(valueHomedAt(last, nBuckets,
                                             copy + 64 * static_cast<std::int32_t>(nRanges % 2)));
            }
        }
    }
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    std::mt19937 rng(seed);
    std::vector<std::int32_t> spread;
    while (heads.size() + spread.size() < nSlots)
        spread.push_back(static_cast<std::int32_t>(rng() >> 1));
    heads.insert(heads.end(), spread.begin(), spread.end());
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    for (std::int32_t v = -1; heads.size() < nSlots; --v) heads.push_back(v);
    std::shuffle(heads.begin(), heads.end(), rng);
    EdgeTable table(nSlots);
    for (std::size_t s = 0; s < nSlots; ++s) {
        table[s] = {heads[(s + 1) % nSlots], heads[s], 0, false, false};
    }
    return table;
}

TEST(ThreadedIndex, FindsWhatTheIndexBuiltInSlotOrderFinds) {
    constexpr std::size_t kSlots = detail::kParallelItems + 3000;
    const EdgeTable table = steeredHeads(kSlots, 1);
    for (const unsigned nThreads : {2U, 3U, 8U}) {
        SCOPED_TRACE(std::to_string(nThreads) + " threads");
        for (const HashParams& params : {kSteerable, HashParams::forRun()}) {
            const HeadIndex inOrder(table, params);
            HeadIndex atOnce(kSlots, params, nThreads);
            atOnce.addAll(table, kSlots, nThreads);
            atOnce.finish(kSlots);
            ASSERT_TRUE(inOrder.unique());
            ASSERT_TRUE(atOnce.unique());
            std::size_t nWrong = 0;
            for (std::size_t s = 0; s < kSlots; ++s) {
                const auto slot = static_cast<std::int32_t>(s);
                nWrong += atOnce.slotEntering(table[s].toIdx) != slot;
                nWrong += atOnce.slotMaybeJoining(table[s].fromIdx, table[s].toIdx) != slot;
                const std::int32_t absent = table[s].toIdx ^ 0x40000000;
                nWrong += atOnce.slotEntering(absent) != inOrder.slotEntering(absent);
            }
            EXPECT_EQ(nWrong, 0U);
        }
    }
}

TEST(ThreadedIndex, NoticesARepeatedHeadAnywhere) {
    constexpr std::size_t kSlots = detail::kParallelItems + 3000;
    const EdgeTable table = steeredHeads(kSlots, 2);
    const std::size_t nBuckets = kSlots / 4 + 1;
    // A head of a pile on a range's last bucket, one homed anywhere, and one
    // on the very last bucket, each entered a second time far from the first.
    const std::int32_t arRepeated[] = {valueHomedAt((nBuckets + 1) / 2 - 1, nBuckets, 3),
                                       table[100].toIdx, valueHomedAt(nBuckets - 1, nBuckets, 5)};
    for (const std::int32_t value : arRepeated) {
        for (const unsigned nThreads : {2U, 3U, 8U}) {
            EdgeTable repeated = table;
            std::size_t nCopies = 0;
            for (std::size_t s = 0; s < kSlots; ++s) nCopies += repeated[s].toIdx == value;
            ASSERT_EQ(nCopies, 1U) << value;
            repeated[kSlots - 7].toIdx = value;
            HeadIndex atOnce(kSlots, kSteerable, nThreads);
            atOnce.addAll(repeated, kSlots, nThreads);
            atOnce.finish(kSlots);
            EXPECT_FALSE(atOnce.unique()) << value << ", " << nThreads << " threads";
        }
    }
}

// ---- A chunk's end --------------------------------------------------------
// A chunk cut after a line break between records ends at the byte-wise
// reading's check between records; one cut inside a record ends in the
// record's reading, and both stand where the next chunk goes on.
TEST(ChunkEnd, BetweenRecordsAndInsideOne) {
    struct Case {
        const char* text;
        bool endedInRecord;
        std::size_t nRecords;
        Field next;
    };
    const Case arCases[] = {
        {"1 2 3\n4 5 6\n", false, 2, Field::kTailNode},
        {"1 2 3\n4 5 6\n\n  \t", false, 2, Field::kTailNode},
        {"1 2 3\n4 5", true, 1, Field::kHeadNode},
        {"1 2 3\n4\n5\n", true, 1, Field::kEdgeCost},
    };
    detail::ScanState start;
    start.next = Field::kTailNode;
    start.line = 3;
    for (const Case& c : arCases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        const std::size_t nBytes = text.size();
        text.append(detail::kRecordParserPadding, ' ');
        std::vector<Edge> arOut(detail::maxChunkRecords(nBytes));
        const detail::ChunkScan scan = detail::scanChunk(std::string_view(text.data(), nBytes),
                                                         start, false, 100, arOut.data());
        EXPECT_EQ(scan.endedInRecord, c.endedInRecord);
        EXPECT_EQ(scan.nRecords, c.nRecords);
        EXPECT_EQ(scan.end.next, c.next);
        EXPECT_FALSE(scan.terminator);
        EXPECT_EQ(arOut[0].fromIdx, 1);
        EXPECT_EQ(arOut[0].cost, 3);
    }
}

// ---- The threaded run: the one-thread run's bytes ------------------------

// What a run gave: the tree written, or the error's text (with its line),
// and the paths the passes took.
struct Outcome {
    std::string output;
    std::string error;
    PassStats stats;
};

// Runs the in-memory steps on first and second, read from source, on
// nThreads threads with chunks of chunkBytes (nThreads 1: the reader as it
// reads a file on one thread).
Outcome runOn(const std::string& first, const std::string& second, std::int32_t nNodes,
              unsigned nThreads, std::size_t chunkBytes, Source source, bool holdPipes = false) {
    Outcome outcome;
    detail::ScanThreads threads;
    threads.nThreads = nThreads;
    threads.chunkBytes = chunkBytes;
    const auto step = [&](const std::string& text, auto body) {
        withSource(text, source, holdPipes, body);
    };
    try {
        detail::FileCondenser condenser(nNodes, &outcome.stats, threads);
        step(first, [&](const detail::TreeSource& s) { condenser.readFirst(s); });
        step(second, [&](const detail::TreeSource& s) { condenser.markAgainst(s); });
        const TreeFile& result = condenser.condense();
        outcome.output = formatTree(result.cost, result.rootNodeIdx, result.arEdges);
    } catch (const Error& error) {
        outcome.error = describeError(error);
    }
    return outcome;
}

// A random tree on nNodes nodes, its slots shuffled, with node values from
// -nNodes / 2 on (so that some tails are negative), and a second tree that
// keeps each edge's parent with probability one half.
struct Pair {
    std::vector<std::array<std::int32_t, 3>> first, second;
    std::int32_t root = 0;
};

Pair randomPair(std::int32_t nNodes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Pair pair;
    const std::int32_t base = -nNodes / 2;
    pair.root = base;
    for (std::int32_t k = 1; k < nNodes; ++k) {
        const std::int32_t parent = static_cast<std::int32_t>(rng() % static_cast<unsigned>(k));
        const std::int32_t parent2 =
            rng() % 2 == 0 ? parent : static_cast<std::int32_t>(rng() % static_cast<unsigned>(k));
        pair.first.push_back(
            {base + parent, base + k, static_cast<std::int32_t>(rng() % 2000) - 1000});
        pair.second.push_back({base + parent2, base + k, 7});
    }
    std::shuffle(pair.first.begin(), pair.first.end(), rng);
    std::shuffle(pair.second.begin(), pair.second.end(), rng);
    return pair;
}

// How a file is written out: every layout reads back as the same records.
enum Layout : unsigned {
    kPlain = 0,
    kSpread = 1,       // white space of every kind, line breaks included, between numbers
    kSeparators = 2,   // the discarded byte one of " ,-+x;|\t\r\n", white space after it
    kCrlf = 4,         // lines end with "\r\n"
    kVerticalTab = 8,  // \v and \f among the white space
    kGlued = 16,       // a negative tail straight after the cost before it
};

std::string writeFile(std::int32_t cost, std::int32_t root,
                      const std::vector<std::array<std::int32_t, 3>>& records, unsigned layout,
                      std::uint32_t seed, const std::string& terminator = "0 0 0") {
    std::mt19937 rng(seed);
    const std::string kWhite = layout & kVerticalTab ? " \t\n\v\f\r" : " \t\n\r";
    const std::string kDiscarded = " ,-+x;|\t\r\n";
    const std::string newline = layout & kCrlf ? "\r\n" : "\n";
    const auto white = [&](std::size_t most) {
        std::string text;
        const std::size_t n = rng() % (most + 1);
        for (std::size_t k = 0; k < n; ++k) text += kWhite[rng() % kWhite.size()];
        return text;
    };
    const auto gap = [&] {  // after the first or second number of a record
        if (layout & kSeparators)
            return std::string(1, kDiscarded[rng() % kDiscarded.size()]) + white(2);
        if (layout & kSpread) return std::string(1, kWhite[rng() % kWhite.size()]) + white(3);
        return std::string(" ");
    };
    std::string text = std::to_string(cost) + (layout & kSpread ? white(3) + "\n" : newline) +
                       std::to_string(root) + newline;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const auto& record = records[k];
        if (layout & kSpread) text += white(4);
        text += std::to_string(record[0]) + gap() + std::to_string(record[1]) + gap() +
                std::to_string(record[2]);
        // "5-3 4 1": the sign of the next tail ends the cost.
        const bool glue =
            (layout & kGlued) && k + 1 < records.size() && records[k + 1][0] < 0 && rng() % 2 == 0;
        if (!glue) text += (layout & kSpread ? white(2) : "") + newline;
    }
    return text + terminator + newline;
}

// A byte of text near offset changed to what: the first digit at or after
// it, so that a number is broken.
std::string breakNear(std::string text, std::size_t offset, const std::string& what) {
    std::size_t at = std::min(offset, text.size() - 1);
    while (at < text.size() && !std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    while (at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]))) --at;
    if (at < text.size()) text.replace(at, 1, what);
    return text;
}

struct FileCase {
    std::string name;
    std::string first;
    std::string second;
    std::int32_t nNodes;
    bool fails;  // the one-thread run fails
};

std::vector<FileCase> fileCases() {
    constexpr std::int32_t kNodes = 3000;
    const Pair pair = randomPair(kNodes, 11);
    std::vector<FileCase> cases;
    const unsigned kLayouts[] = {kPlain,
                                 kSpread,
                                 kSeparators,
                                 kCrlf,
                                 kSpread | kVerticalTab,
                                 kSeparators | kCrlf | kGlued,
                                 kSpread | kSeparators | kVerticalTab | kGlued};
    std::uint32_t seed = 100;
    for (const unsigned layout : kLayouts) {
        const std::string first = writeFile(14, pair.root, pair.first, layout, ++seed);
        const std::string second = writeFile(3, pair.root, pair.second, layout, ++seed);
        const std::string tag = "layout " + std::to_string(layout);
        cases.push_back({tag, first, second, kNodes, false});
        cases.push_back({tag + ", junk after the terminator", first + "1 2 x\n\x01garbage",
                         second + "-\n", kNodes, false});
        cases.push_back({tag + ", fewer records than slots", first, second, kNodes + 500, false});
        cases.push_back({tag + ", too many records", first, second, kNodes - 700, true});
        {
            // The first file fits its table; the second has five records too many.
            const std::vector<std::array<std::int32_t, 3>> fewer(pair.first.begin(),
                                                                 pair.first.end() - 10);
            cases.push_back({tag + ", the second file too long",
                             writeFile(14, pair.root, fewer, layout, seed), second, kNodes - 5,
                             true});
        }
        // Malformed bytes and numbers out of range near the chunk
        // boundaries of 4 KiB chunks, in either file.
        for (const std::size_t offset : {4095UL, 4096UL, 8190UL, 3 * 4096UL + 1}) {
            cases.push_back({tag + ", 'x' near " + std::to_string(offset),
                             breakNear(first, offset, "x"), second, kNodes, true});
            cases.push_back({tag + ", out of range near " + std::to_string(offset), first,
                             breakNear(second, offset, "2147483648"), kNodes, true});
        }
        cases.push_back(
            {tag + ", a lone sign", breakNear(first, 20000, "- "), second, kNodes, true});
        // Cut short: in a record, and before the terminator.
        cases.push_back({tag + ", cut in a record", first.substr(0, first.size() / 2 + 3), second,
                         kNodes, true});
        cases.push_back(
            {tag + ", no terminator", first.substr(0, first.size() - 6), second, kNodes, true});
        cases.push_back({tag + ", the terminator's cost missing",
                         writeFile(14, pair.root, pair.first, layout, seed, "0 0"), second, kNodes,
                         false});
    }
    // The header over several lines and chunks, and files too short for one.
    cases.push_back({"the header spread",
                     "14" + std::string(9000, '\n') + "\t0 " + std::string(5000, ' ') +
                         writeFile(14, pair.root, pair.first, kPlain, 1).substr(4),
                     writeFile(3, pair.root, pair.second, kPlain, 2), kNodes, true});
    cases.push_back(
        {"an empty first file", "", writeFile(3, pair.root, pair.second, kPlain, 2), kNodes, true});
    cases.push_back({"white space only", std::string(10000, ' ') + std::string(10000, '\n'),
                     writeFile(3, pair.root, pair.second, kPlain, 2), kNodes, true});
    cases.push_back({"a compressed file", std::string("\x28\xb5\x2f\xfd") + std::string(9000, 'z'),
                     writeFile(3, pair.root, pair.second, kPlain, 2), kNodes, true});
    // A line longer than a chunk, with no white space at all.
    {
        std::string glued = "14\n" + std::to_string(pair.root) + "\n";
        for (std::size_t k = 0; k < pair.first.size(); ++k) {
            const auto& r = pair.first[k];
            // The next tail's sign ends the cost: its own, or a '+'.
            const bool nextNegative = k + 1 < pair.first.size() && pair.first[k + 1][0] < 0;
            glued += std::to_string(r[0]) + "," + std::to_string(r[1]) + ",+" +
                     std::to_string(std::abs(r[2])) + (nextNegative ? "" : "+");
        }
        cases.push_back({"records glued without white space", glued + "0,0 ",
                         writeFile(3, pair.root, pair.second, kPlain, 2), kNodes, false});
    }
    return cases;
}

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

struct ThreadedRun {
    unsigned nThreads;
    std::size_t chunkBytes;
};

class ThreadedFiles : public ::testing::TestWithParam<FileCase> {};

// Every file, on 2, 3 and 8 threads with chunks of 4 KiB and of a few bytes,
// gives the one-thread run's tree or its error, byte for byte.
TEST_P(ThreadedFiles, GiveTheOneThreadRunsBytes) {
    const FileCase& c = GetParam();
    const Outcome one = runOn(c.first, c.second, c.nNodes, 1, detail::kChunkBytes, Source::kText);
    ASSERT_EQ(one.error.empty(), !c.fails) << one.error;
    for (const ThreadedRun run : {ThreadedRun{2, 4096}, ThreadedRun{3, 4096}, ThreadedRun{8, 4096},
                                  ThreadedRun{3, 61}, ThreadedRun{8, 1}}) {
        const Outcome threaded =
            runOn(c.first, c.second, c.nNodes, run.nThreads, run.chunkBytes, Source::kText);
        SCOPED_TRACE(std::to_string(run.nThreads) + " threads, chunks of " +
                     std::to_string(run.chunkBytes));
        EXPECT_EQ(threaded.error, one.error);
        EXPECT_EQ(threaded.output, one.output);
        EXPECT_EQ(threaded.stats.marking, one.stats.marking);
        EXPECT_EQ(threaded.stats.condensing, one.stats.condensing);
        EXPECT_EQ(threaded.stats.nScanThreads, run.nThreads);
        if (!c.fails) {
            EXPECT_GT(threaded.stats.nChunks, 0U);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadedFiles, ::testing::ValuesIn(fileCases()));

// Files, pipes (fed in pieces of random size, and held open after the
// terminator) and streams read on threads as text does.
TEST(ThreadedSources, FilesPipesAndStreamsGiveTheSameBytes) {
    std::vector<FileCase> cases = fileCases();
    {
        // The terminator's second number ends the file's bytes with one that
        // is not white space: only a scan of what was read finds it.
        const Pair pair = randomPair(3000, 4);
        std::string first = writeFile(1, pair.root, pair.first, kPlain, 1, "0 0x");
        std::string second = writeFile(1, pair.root, pair.second, kSpread, 2, "0\n0,");
        first.pop_back();
        second.pop_back();
        cases.push_back({"layout 0, the terminator last", first, second, 3000, false});
    }
    for (const FileCase& c : cases) {
        if (c.name.rfind("layout 0", 0) != 0 && c.name.rfind("layout 27", 0) != 0) continue;
        const Outcome one =
            runOn(c.first, c.second, c.nNodes, 1, detail::kChunkBytes, Source::kText);
        for (const Source source : {Source::kFile, Source::kPipe, Source::kStream}) {
            SCOPED_TRACE(c.name + " from a " + sourceName(source));
            // A pipe held open after the terminator must not hold the run;
            // one whose file has no terminator ends when it is closed.
            const bool hold =
                source == Source::kPipe && one.error.find("end of file") == std::string::npos;
            for (const unsigned nThreads : {1U, 3U}) {
                const Outcome threaded =
                    runOn(c.first, c.second, c.nNodes, nThreads, 4096, source, hold);
                EXPECT_EQ(threaded.error, one.error);
                EXPECT_EQ(threaded.output, one.output);
            }
        }
    }
}

// The passes' own paths, read on threads: a repeated head marks through the
// pair set, a tailless mark, a marked cycle and a cost sum out of range go
// step by step, on any thread count.
TEST(ThreadedSources, EveryPathGivesTheOneThreadRunsBytes) {
    const Pair pair = randomPair(4000, 5);
    auto repeated = pair.first;
    repeated[1][1] = repeated[0][1];
    struct PathCase {
        const char* name;
        std::string first, second;
        std::int32_t nNodes;
    };
    const PathCase kCases[] = {
        {"a tree", writeFile(1, pair.root, pair.first, kPlain, 1),
         writeFile(1, pair.root, pair.second, kPlain, 2), 4000},
        {"a repeated head", writeFile(1, pair.root, repeated, kPlain, 1),
         writeFile(1, pair.root, pair.second, kPlain, 2), 4000},
        {"a marked edge whose tail no edge enters", "1\n9\n1 2 10\n2 3 1\n9 4 1\n0 0 0\n",
         "1\n9\n1 2 0\n8 8 0\n8 8 0\n0 0 0\n", 4},
        {"a cycle of marked edges", "1\n9\n1 2 1\n2 3 1\n3 1 1\n9 4 1\n0 0 0\n",
         "1\n9\n1 2 0\n2 3 0\n3 1 0\n8 8 0\n0 0 0\n", 5},
        {"a sum out of range", "1\n9\n9 1 2147483647\n1 2 1\n0 0 0\n",
         "1\n9\n1 2 0\n8 8 0\n0 0 0\n", 3},
        {"unfilled slots", "1\n9\n9 1 1\n1 2 1\n0 0 0\n", "1\n9\n1 2 1\n0 0 0\n", 6},
    };
    for (const PathCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Outcome one =
            runOn(c.first, c.second, c.nNodes, 1, detail::kChunkBytes, Source::kText);
        for (const unsigned nThreads : {2U, 3U, 8U}) {
            for (const std::size_t chunkBytes : {std::size_t{4096}, std::size_t{5}}) {
                const Outcome threaded =
                    runOn(c.first, c.second, c.nNodes, nThreads, chunkBytes, Source::kText);
                EXPECT_EQ(threaded.error, one.error);
                EXPECT_EQ(threaded.output, one.output);
                EXPECT_EQ(threaded.stats.marking, one.stats.marking);
                EXPECT_EQ(threaded.stats.condensing, one.stats.condensing);
                EXPECT_EQ(threaded.stats.stepReason, one.stats.stepReason);
            }
        }
    }
}

// The step-by-step path past the size where its last sweep, which gives the
// live slots their final tails, runs in parts: a repeated head sends a
// random tree there, and a chain of shared edges whose tails keep moving
// makes the groups of slots leaving one node deep, so that the sweep walks
// the union-find forest. On every thread count the run gives the
// one-thread run's bytes, and the call itself the one-thread table.
TEST(ThreadedSources, TheStepPathGivesTheOneThreadResult) {
    constexpr std::int32_t kNodes = 150000;
    Pair pair = randomPair(kNodes, 21);
    pair.first[7][1] = pair.first[3][1];
    Pair chain;
    for (std::int32_t k = 1; k < kNodes; ++k) {
        chain.first.push_back({k - 1, k, k % 9});
        chain.first.back()[0] = k % 4 == 0 ? 0 : k - 1;  // siblings, moved with their parent
        chain.second.push_back({k % 5 == 0 ? -k : chain.first.back()[0], k, 1});
    }
    chain.first[kNodes / 2][1] = chain.first[kNodes / 3][1];
    for (const Pair* c : {&pair, &chain}) {
        const std::string first = writeFile(1, c->root, c->first, kPlain, 1);
        const std::string second = writeFile(1, c->root, c->second, kPlain, 2);
        const Outcome one = runOn(first, second, kNodes, 1, detail::kChunkBytes, Source::kText);
        ASSERT_EQ(one.stats.condensing, PassStats::Condensing::kStepByStep);
        ASSERT_EQ(one.error, "");
        for (const unsigned nThreads : {2U, 8U}) {
            const Outcome threaded =
                runOn(first, second, kNodes, nThreads, detail::kChunkBytes, Source::kText);
            // Not EXPECT_EQ, whose diff of outputs this long takes minutes.
            EXPECT_TRUE(threaded.output == one.output) << nThreads << " threads";
        }
    }
    // The call alone, on a table marked at random, zero slots and loops
    // among its edges.
    std::mt19937 rng(5);
    EdgeTable table(static_cast<std::size_t>(kNodes));
    for (std::size_t s = 0; s < table.size(); ++s) {
        const auto value = [&] { return static_cast<std::int32_t>(rng() % 40000); };
        table[s] = {value(), value(), static_cast<std::int32_t>(rng() % 100), false,
                    rng() % 3 != 0};
    }
    EdgeTable expected = table;
    detail::condenseStepByStep(expected);
    for (const unsigned nThreads : {2U, 3U, 8U}) {
        EdgeTable threaded = table;
        detail::condenseStepByStep(threaded, nullptr, nThreads);
        // The flags of every slot, the values of the live ones.
        EXPECT_TRUE(test::describeTable(threaded) == test::describeTable(expected))
            << nThreads << " threads";
    }
}

// Condensing on threads: the sweeps over slots cut into parts give the
// one-thread tables, for every shape, tails that no slot enters included
// (spread over all the parts, and marked too, which sends the table back
// step by step with its tails restored).
TEST(ThreadedSources, EveryShapeCondensesAsOnOneThread) {
    constexpr std::int32_t kNodes = 150000;
    std::mt19937 rng(3);
    struct Shape {
        const char* name;
        Pair pair;
    };
    std::vector<Shape> shapes;
    shapes.push_back({"random", randomPair(kNodes, 8)});
    Pair star;
    Pair chain;
    // A star around node 1, half of its edges shared.
    star.first.push_back({0, 1, 1});
    star.second.push_back({0, 1, 1});
    for (std::int32_t k = 1; k < kNodes; ++k) {
        if (k > 1) {
            star.first.push_back({1, k, k % 5});
            star.second.push_back({k % 2 == 0 ? 1 : 0, k, 1});
        }
        chain.first.push_back({k - 1, k, 1});
        chain.second.push_back({k % 3 == 0 ? -k : k - 1, k, 1});
    }
    std::shuffle(chain.first.begin(), chain.first.end(), rng);
    shapes.push_back({"a star", star});
    shapes.push_back({"a chain", chain});
    // Tails that no slot enters, in every part: some of them on shared edges.
    Pair forest = randomPair(kNodes, 12);
    for (std::size_t k = 0; k < forest.first.size(); k += 97) {
        forest.first[k][0] = 5000000 + static_cast<std::int32_t>(k % 7);
    }
    shapes.push_back({"a forest", forest});
    Pair taillessMarks = forest;
    std::vector<std::size_t> arSecondOf(static_cast<std::size_t>(2 * kNodes));
    for (std::size_t k = 0; k < forest.second.size(); ++k) {
        arSecondOf[static_cast<std::size_t>(forest.second[k][1] + kNodes)] = k;
    }
    for (std::size_t k = 0; k < forest.first.size(); k += 97) {
        const std::int32_t head = forest.first[k][1];
        taillessMarks.second[arSecondOf[static_cast<std::size_t>(head + kNodes)]][0] =
            forest.first[k][0];
    }
    shapes.push_back({"marked edges whose tails no slot enters", taillessMarks});
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string first = writeFile(1, shape.pair.root, shape.pair.first, kPlain, 1);
        const std::string second = writeFile(1, shape.pair.root, shape.pair.second, kPlain, 2);
        const std::int32_t nNodes = static_cast<std::int32_t>(shape.pair.second.size() + 1);
        const Outcome one = runOn(first, second, nNodes, 1, detail::kChunkBytes, Source::kText);
        EXPECT_TRUE(one.error.empty()) << one.error;
        for (const unsigned nThreads : {2U, 3U, 8U}) {
            const Outcome threaded = runOn(first, second, nNodes, nThreads, 4096, Source::kText);
            EXPECT_EQ(threaded.error, one.error);
            // Not EXPECT_EQ: its diff of two 150,000-line texts outgrows memory.
            EXPECT_TRUE(threaded.output == one.output) << nThreads << " threads";
            EXPECT_EQ(threaded.stats.condensing, one.stats.condensing);
            EXPECT_EQ(threaded.stats.stepReason, one.stats.stepReason);
        }
    }
}

// The writer on threads: the same bytes as writeTree, removed slots
// anywhere, and the same error when the output is full.
TEST(ThreadedWriter, WritesWriteTreesBytes) {
    std::mt19937 rng(21);
    for (const std::size_t nSlots : {std::size_t{100}, std::size_t{32768}, std::size_t{250001}}) {
        EdgeTable table(nSlots);
        for (Edge& edge : table) {
            edge = {static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng() % 1000) - 500,
                    static_cast<std::int32_t>(rng()), rng() % 3 == 0, false};
        }
        std::string written[2];
        for (const unsigned nThreads : {1U, 5U}) {
            std::FILE* out = std::tmpfile();
            ASSERT_NE(out, nullptr);
            if (nThreads == 1) {
                writeTree(out, -7, 3, table);
            } else {
                detail::writeTreeThreaded(out, -7, 3, table, nThreads);
            }
            std::rewind(out);
            std::string& text = written[nThreads == 1 ? 0 : 1];
            for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
                text += static_cast<char>(c);
            std::fclose(out);
        }
        EXPECT_EQ(written[1], written[0]) << nSlots << " slots";
        EXPECT_EQ(written[0], formatTree(-7, 3, table));
    }
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    EdgeTable table(250001);
    std::string messages[2];
    for (const unsigned nThreads : {1U, 5U}) {
        try {
            detail::writeTreeThreaded(full, 1, 2, table, nThreads);
        } catch (const Error& error) {
            messages[nThreads == 1 ? 0 : 1] = error.what();
        }
    }
    std::fclose(full);
    EXPECT_FALSE(messages[0].empty());
    EXPECT_EQ(messages[1], messages[0]);
}

// The run functions take RunLimits::threads and give the same result.
TEST(ThreadedSources, TheRunTakesItsThreadCount) {
    const Pair pair = randomPair(70000, 9);
    const std::string first = writeFile(1, pair.root, pair.first, kPlain, 1);
    const std::string second = writeFile(1, pair.root, pair.second, kPlain, 2);
    std::string outputs[2];
    for (const unsigned nThreads : {1U, 4U}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        RunLimits limits;
        limits.threads = nThreads;
        PassStats stats;
        const RunResult result =
            condenseTextsTo(out, first, second, 70000, limits, "first", "second", &stats);
        ASSERT_TRUE(result.ok()) << result.message;
        EXPECT_EQ(stats.nScanThreads, nThreads);
        std::rewind(out);
        std::string text;
        for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text += static_cast<char>(c);
        std::fclose(out);
        outputs[nThreads == 1 ? 0 : 1] = text;
    }
    EXPECT_FALSE(outputs[0].empty());
    EXPECT_EQ(outputs[1], outputs[0]);
}

// The external run's scratch I/O on threads of its own (written behind and
// read ahead, with direct I/O asked for wherever the scratch directory,
// $TMPDIR else /tmp, takes it; on the run's thread where it does not): with
// budgets whose spills have large chunks, the run writes what the run in
// memory writes.
TEST(ThreadedScratch, TheExternalRunWritesTheInMemoryRunsBytes) {
    detail::setDirectScratch(detail::DirectScratch::kAlways);
    const Pair pair = randomPair(200000, 13);
    const std::string first = writeFile(1, pair.root, pair.first, kPlain, 1);
    const std::string second = writeFile(1, pair.root, pair.second, kPlain, 2);
    const auto run = [&](std::uint64_t budget, PassStats& stats) {
        std::FILE* out = std::tmpfile();
        EXPECT_NE(out, nullptr);
        RunLimits limits;
        limits.memoryBytes = budget;
        const RunResult result =
            condenseTextsTo(out, first, second, 200000, limits, "first", "second", &stats);
        EXPECT_TRUE(result.ok()) << result.message;
        std::rewind(out);
        std::string text;
        for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text += static_cast<char>(c);
        std::fclose(out);
        return text;
    };
    PassStats inMemory;
    const std::string expected = run(0, inMemory);
    ASSERT_FALSE(inMemory.external);
    for (const std::uint64_t budget : {std::uint64_t{12} << 20, std::uint64_t{20} << 20}) {
        SCOPED_TRACE("budget " + std::to_string(budget >> 20) + " MiB");
        PassStats stats;
        EXPECT_TRUE(run(budget, stats) == expected);
        EXPECT_TRUE(stats.external);
    }
    detail::setDirectScratch(detail::DirectScratch::kWhereItPays);
}

// ---- The reader and the passes on tables, asked for threads ---------------

// A table of records, one slot each, as read.
EdgeTable tableOfRecords(const std::vector<std::array<std::int32_t, 3>>& records) {
    EdgeTable table(records.size());
    for (std::size_t s = 0; s < records.size(); ++s) {
        table[s] = {records[s][0], records[s][1], records[s][2], false, false};
    }
    return table;
}

RunLimits threadsLimit(unsigned nThreads) {
    RunLimits limits;
    limits.threads = nThreads;
    return limits;
}

// An error's kind, line and problem: what is the same whatever names the file.
std::string errorOf(const Error& error) {
    return std::string(kindName(error.kind())) + " at line " + std::to_string(error.line()) + ": " +
           error.problem();
}

// The reader asked for threads: the table, the records' count and the error
// of the one-thread reader, on text and on files, and the threads it took.
TEST(ThreadedCalls, TheReaderGivesTheOneThreadTableAndError) {
    constexpr std::int32_t kNodes = 90000;
    const Pair pair = randomPair(kNodes, 31);
    const std::string text = writeFile(4, pair.root, pair.first, kSpread, 3);
    std::string broken = writeFile(4, pair.root, pair.first, kPlain, 3);
    broken.insert(broken.size() * 3 / 4, "#");
    const std::string malformed = broken;
    const std::string path = testing::TempDir() + "threaded-calls-" + std::to_string(::getpid());
    for (const std::string* contents : {&text, &malformed}) {
        SCOPED_TRACE(contents == &text ? "a tree" : "a malformed file");
        std::ofstream(path, std::ios::binary) << *contents;
        std::string oneError;
        TreeFile one;
        try {
            one = readTreeText(*contents, kNodes);
        } catch (const Error& error) {
            oneError = errorOf(error);
        }
        for (const unsigned nThreads : {1U, 2U, 8U}) {
            for (const bool fromFile : {false, true}) {
                PassStats stats;
                std::string error;
                TreeFile threaded;
                try {
                    threaded =
                        fromFile ? readTreeFile(path, kNodes, threadsLimit(nThreads), &stats)
                                 : readTreeText(*contents, kNodes, threadsLimit(nThreads), &stats);
                } catch (const Error& caught) {
                    error = errorOf(caught);
                    if (fromFile) {
                        EXPECT_EQ(caught.path(), path);
                    }
                }
                EXPECT_EQ(error, oneError) << nThreads << " threads";
                EXPECT_EQ(threaded.nRecords, one.nRecords) << nThreads << " threads";
                EXPECT_EQ(threaded.cost, one.cost);
                EXPECT_EQ(threaded.rootNodeIdx, one.rootNodeIdx);
                EXPECT_TRUE(test::sameSlots(threaded.arEdges, one.arEdges))
                    << nThreads << " threads";
                if (oneError.empty()) {
                    EXPECT_EQ(stats.nScanThreads, nThreads);
                }
            }
        }
    }
    ::unlink(path.c_str());
}

// The passes asked for threads: the flags and live values of the one-thread
// passes on a tree, a table with a repeated head (marked through the pair
// set, condensed step by step), one marked against itself, one condensed a
// second time (its removed slots keep it on one thread), and a sum out of
// range, whose error is the same.
TEST(ThreadedCalls, ThePassesGiveTheOneThreadTables) {
    constexpr std::int32_t kNodes = 120000;
    const Pair pair = randomPair(kNodes, 17);
    struct PassCase {
        const char* name;
        EdgeTable first, second;
        std::int32_t root1, root2;
        bool againstItself = false;
        bool condensedBefore = false;
    };
    std::vector<PassCase> cases;
    cases.push_back(
        {"a tree", tableOfRecords(pair.first), tableOfRecords(pair.second), pair.root, pair.root});
    auto repeated = pair.first;
    repeated[10][1] = repeated[3][1];
    cases.push_back({"a repeated head", tableOfRecords(repeated), tableOfRecords(pair.second),
                     pair.root, pair.root});
    cases.push_back(
        {"against itself", tableOfRecords(pair.first), {}, pair.root, pair.root + 1, true});
    cases.push_back({"condensed before", tableOfRecords(pair.first), tableOfRecords(pair.second),
                     pair.root, pair.root, false, true});
    auto costly = pair.first;
    for (auto& record : costly) record[2] = 2000000000;
    cases.push_back({"a sum out of range", tableOfRecords(costly), tableOfRecords(pair.second),
                     pair.root, pair.root});
    for (PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.condensedBefore) {
            markCondensableEdges(c.first, c.second, c.root1, c.root2);
            condenseEdges(c.first);
            // Marks again on the live slots, so that the second call
            // condenses a table with removed slots.
            for (std::size_t s = 0; s < c.first.size(); s += 3) {
                if (!c.first[s].dontExists) c.first[s].canCondenzate = false;
            }
        }
        const auto runPasses = [&](EdgeTable table, const RunLimits* limits, PassStats* stats) {
            const EdgeTable& second = c.againstItself ? table : c.second;
            std::string error;
            try {
                if (limits == nullptr) {
                    if (!c.condensedBefore) markCondensableEdges(table, second, c.root1, c.root2);
                    condenseEdges(table);
                } else {
                    if (!c.condensedBefore)
                        markCondensableEdges(table, second, c.root1, c.root2, *limits, stats);
                    condenseEdges(table, *limits, stats);
                }
            } catch (const Error& caught) {
                error = caught.what();
            }
            return std::make_pair(error.empty() ? test::describeTable(table) : std::string(),
                                  error);
        };
        const auto one = runPasses(c.first, nullptr, nullptr);
        for (const unsigned nThreads : {1U, 2U, 3U, 8U}) {
            PassStats stats;
            const RunLimits limits = threadsLimit(nThreads);
            const auto threaded = runPasses(c.first, &limits, &stats);
            EXPECT_EQ(threaded.second, one.second) << nThreads << " threads";
            EXPECT_TRUE(threaded.first == one.first) << nThreads << " threads";
            if (!c.condensedBefore) {
                EXPECT_EQ(stats.nScanThreads, nThreads);
            }
        }
    }
}

// The runs that return their tree, asked for threads.
TEST(ThreadedCalls, TheRunsReturningTheirTreeTakeTheirThreadCount) {
    constexpr std::int32_t kNodes = 70000;
    const Pair pair = randomPair(kNodes, 13);
    const std::string first = writeFile(1, pair.root, pair.first, kPlain, 1);
    const std::string second = writeFile(1, pair.root, pair.second, kPlain, 2);
    const RunResult one = condenseTexts(first, second, kNodes, threadsLimit(1));
    ASSERT_TRUE(one.ok()) << one.message;
    const std::string expected = formatTree(one.tree.cost, one.tree.rootNodeIdx, one.tree.arEdges);
    for (const unsigned nThreads : {2U, 8U}) {
        PassStats textStats;
        const RunResult texts =
            condenseTexts(first, second, kNodes, threadsLimit(nThreads), "a", "b", &textStats);
        std::istringstream firstStream(first);
        std::istringstream secondStream(second);
        PassStats streamStats;
        const RunResult streams = condenseStreams(firstStream, secondStream, kNodes,
                                                  threadsLimit(nThreads), "a", "b", &streamStats);
        for (const RunResult* result : {&texts, &streams}) {
            ASSERT_TRUE(result->ok()) << result->message;
            EXPECT_TRUE(formatTree(result->tree.cost, result->tree.rootNodeIdx,
                                   result->tree.arEdges) == expected)
                << nThreads << " threads";
        }
        EXPECT_EQ(textStats.nScanThreads, nThreads);
        EXPECT_EQ(streamStats.nScanThreads, nThreads);
        // And written on as many, as writeTree writes it.
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        writeTree(out, texts.tree.cost, texts.tree.rootNodeIdx, texts.tree.arEdges,
                  threadsLimit(nThreads));
        std::rewind(out);
        std::string written;
        for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
            written += static_cast<char>(c);
        std::fclose(out);
        EXPECT_TRUE(written == expected) << nThreads << " threads";
    }
}

// ---- Condensing's sweeps on threads ---------------------------------------

// A tree given as the parent of each node (nodes 1 to n - 1, root 0), its
// slots shuffled, with the second tree sharing the edges of the nodes in
// shared and hanging the others from the root (which shares nothing).
Pair pairOfParents(const std::vector<std::int32_t>& arParent, const std::vector<bool>& arShared,
                   const std::vector<std::int32_t>& arCost, std::uint32_t seed) {
    Pair pair;
    for (std::size_t k = 1; k < arParent.size(); ++k) {
        const auto node = static_cast<std::int32_t>(k);
        pair.first.push_back({arParent[k], node, arCost[k]});
        pair.second.push_back({arShared[k] ? arParent[k] : 0, node, 1});
    }
    std::mt19937 rng(seed);
    std::shuffle(pair.first.begin(), pair.first.end(), rng);
    std::shuffle(pair.second.begin(), pair.second.end(), rng);
    return pair;
}

struct SweepCase {
    std::string name;
    Pair pair;
    bool reachesFold;  // the table gets as far as the fold (refused there or not)
};

std::vector<SweepCase> sweepCases() {
    std::vector<SweepCase> cases;
    std::mt19937 rng(41);
    const auto coin = [&](unsigned percent) { return rng() % 100 < percent; };
    cases.push_back({"a random tree, costs of both signs", randomPair(3000, 31), true});
    {
        // Chains of marked edges of many lengths below the root's children:
        // the levels shrink one chain at a time, down to the calling thread.
        std::vector<std::int32_t> arParent{0};
        for (std::int32_t chain = 0; chain < 60; ++chain) {
            arParent.push_back(0);
            for (std::int32_t k = 0; k < 3 * chain + 1; ++k) {
                arParent.push_back(static_cast<std::int32_t>(arParent.size()) - 1);
            }
        }
        const std::size_t n = arParent.size();
        std::vector<bool> arShared(n);
        std::vector<std::int32_t> arCost(n);
        for (std::size_t k = 1; k < n; ++k) {
            arShared[k] = !coin(3);
            arCost[k] = static_cast<std::int32_t>(rng() % 100);
        }
        cases.push_back({"deep chains", pairOfParents(arParent, arShared, arCost, 2), true});
    }
    {
        // A broom: a handle of marked edges ending in a marked node with
        // thousands of marked children, some with children of their own.
        std::vector<std::int32_t> arParent{0, 0};
        for (std::int32_t k = 2; k < 200; ++k) arParent.push_back(k - 1);
        for (std::int32_t k = 200; k < 4000; ++k) arParent.push_back(k < 3800 ? 199 : k - 600);
        const std::size_t n = arParent.size();
        std::vector<bool> arShared(n);
        std::vector<std::int32_t> arCost(n);
        for (std::size_t k = 1; k < n; ++k) {
            arShared[k] = k < 200 || coin(70);
            arCost[k] = static_cast<std::int32_t>(rng() % 1000);
        }
        cases.push_back({"a broom", pairOfParents(arParent, arShared, arCost, 3), true});
        // A star: the centre, entered from the root, is unmarked.
        for (std::size_t k = 2; k < n; ++k)
            arParent[k] = k < 3800 ? 1 : static_cast<std::int32_t>(k) - 600;
        cases.push_back({"a star", pairOfParents(arParent, arShared, arCost, 4), true});
    }
    {
        // Costs without negative ones, one component's sum just in range,
        // and then one past it.
        std::vector<std::int32_t> arParent{0};
        for (std::int32_t k = 1; k < 2000; ++k) {
            arParent.push_back(static_cast<std::int32_t>(rng() % static_cast<unsigned>(k)));
        }
        for (std::int32_t k = 2000; k < 2006; ++k) arParent.push_back(k == 2000 ? 5 : k - 1);
        const std::size_t n = arParent.size();
        std::vector<bool> arShared(n);
        std::vector<std::int32_t> arCost(n);
        for (std::size_t k = 1; k < n; ++k) {
            arShared[k] = k >= 2001 || coin(50);
            arCost[k] = k >= 2000 ? 0 : static_cast<std::int32_t>(rng() % 10);
        }
        // The slot entering node 2000 and the five marked below it.
        arCost[2000] = 2147483647 - 5 * 400000000;
        for (std::size_t k = 2001; k < n; ++k) arCost[k] = 400000000;
        arShared[2000] = false;
        cases.push_back(
            {"a sum of 2147483647", pairOfParents(arParent, arShared, arCost, 5), true});
        ++arCost[2003];
        cases.push_back({"a sum out of range", pairOfParents(arParent, arShared, arCost, 6), true});
        // Siblings whose sum leaves the range before the last is in: the
        // threads that fold the first ones see the others still to come.
        --arCost[2003];
        for (std::size_t k = 2002; k < n; ++k) arParent[k] = 2001;
        for (std::size_t k = 2001; k < n; ++k) arCost[k] = k == 2001 ? 0 : 1500000000;
        cases.push_back(
            {"siblings' sum out of range", pairOfParents(arParent, arShared, arCost, 7), true});
    }
    {
        // A cycle of marked edges, with marked chains hanging below it,
        // beside a random tree.
        Pair pair = randomPair(2000, 7);
        const std::int32_t base = 100000;
        for (std::int32_t k = 0; k < 3; ++k) {
            pair.first.push_back({base + k, base + (k + 1) % 3, 1});
            pair.second.push_back({base + k, base + (k + 1) % 3, 1});
        }
        // Three chains, one from each node of the cycle.
        for (std::int32_t k = 3; k < 40; ++k) {
            pair.first.push_back({base + k - 3, base + k, 2});
            pair.second.push_back({base + k - 3, base + k, 2});
        }
        std::shuffle(pair.first.begin(), pair.first.end(), rng);
        cases.push_back({"a cycle of marked edges", pair, true});
    }
    {
        // A marked edge whose tail no edge enters.
        Pair pair = randomPair(2000, 8);
        pair.first.push_back({200000, 200001, 1});
        pair.second.push_back({200000, 200001, 1});
        cases.push_back({"a marked edge whose tail no edge enters", pair, false});
    }
    {
        // Negative costs whose totals could leave the range.
        Pair pair = randomPair(2000, 9);
        pair.first[0][2] = -2000000000;
        pair.first[1][2] = -2000000000;
        cases.push_back({"negative totals out of range", pair, false});
    }
    return cases;
}

// Every outcome of condensing on threads, with the thresholds made small so
// that the sweeps, the fold level by level, the nodes with many children
// and the levels left to the calling thread all occur on small trees, is the
// one-thread run's: the tree, the error and the path. From 4 threads on the
// fold runs there.
TEST(ThreadedSweeps, EveryOutcomeIsTheOneThreadRuns) {
    detail::TreeSweepTuning tuning;
    tuning.minSlots = 64;
    tuning.minLevel = 4;
    tuning.hubChildren = 8;
    const detail::ScopedTreeSweepTuning small(tuning);
    for (const SweepCase& c : sweepCases()) {
        SCOPED_TRACE(c.name);
        const auto nNodes = static_cast<std::int32_t>(c.pair.second.size() + 1);
        const std::string first = writeFile(1, c.pair.root, c.pair.first, kPlain, 1);
        const std::string second = writeFile(1, c.pair.root, c.pair.second, kPlain, 2);
        const Outcome one = runOn(first, second, nNodes, 1, detail::kChunkBytes, Source::kText);
        EXPECT_EQ(one.stats.nFoldRounds, 0U);
        for (const unsigned nThreads : {2U, 3U, 4U, 8U}) {
            SCOPED_TRACE(std::to_string(nThreads) + " threads");
            const Outcome threaded = runOn(first, second, nNodes, nThreads, 4096, Source::kText);
            EXPECT_EQ(threaded.error, one.error);
            EXPECT_EQ(threaded.output, one.output);
            EXPECT_EQ(threaded.stats.condensing, one.stats.condensing);
            EXPECT_EQ(threaded.stats.stepReason, one.stats.stepReason);
            if (nThreads >= tuning.minFoldThreads && c.reachesFold) {
                EXPECT_GT(threaded.stats.nFoldRounds, 0U);
            } else {
                EXPECT_EQ(threaded.stats.nFoldRounds, 0U);
            }
        }
    }
}

// The outcomes the table above is meant to reach, so that it cannot drift
// into testing only the plain case.
TEST(ThreadedSweeps, TheCasesReachEveryOutcome) {
    std::vector<PassStats::StepReason> arReasons;
    std::vector<std::string> arErrors;
    for (const SweepCase& c : sweepCases()) {
        const auto nNodes = static_cast<std::int32_t>(c.pair.second.size() + 1);
        const Outcome one = runOn(writeFile(1, c.pair.root, c.pair.first, kPlain, 1),
                                  writeFile(1, c.pair.root, c.pair.second, kPlain, 2), nNodes, 1,
                                  detail::kChunkBytes, Source::kText);
        arReasons.push_back(one.stats.stepReason);
        arErrors.push_back(one.error);
    }
    using Reason = PassStats::StepReason;
    const std::vector<Reason> kExpected{Reason::kNone,
                                        Reason::kNone,
                                        Reason::kNone,
                                        Reason::kNone,
                                        Reason::kNone,
                                        Reason::kPossibleOverflow,
                                        Reason::kPossibleOverflow,
                                        Reason::kMarkedCycle,
                                        Reason::kTaillessMark,
                                        Reason::kPossibleOverflow};
    EXPECT_EQ(arReasons, kExpected);
    for (const std::size_t k : {std::size_t{5}, std::size_t{6}}) {
        EXPECT_NE(arErrors[k], "") << "a sum out of range is refused with its message";
    }
    for (std::size_t k = 0; k < arErrors.size(); ++k) {
        if (k != 5 && k != 6) {
            EXPECT_EQ(arErrors[k], "") << k;
        }
    }
}

// A broom large enough for the default thresholds: the fold runs on threads
// and its centre's children on the calling thread, with the same tree.
TEST(ThreadedSweeps, ABroomAtTheDefaultThresholds) {
    constexpr std::int32_t kNodes = 200000;
    std::vector<std::int32_t> arParent{0, 0};
    for (std::int32_t k = 2; k < kNodes; ++k) arParent.push_back(k < 1000 ? k - 1 : 999);
    std::vector<bool> arShared(kNodes);
    std::vector<std::int32_t> arCost(kNodes);
    for (std::int32_t k = 1; k < kNodes; ++k) {
        arShared[static_cast<std::size_t>(k)] = k < 1000 || k % 3 != 0;
        arCost[static_cast<std::size_t>(k)] = k % 17;
    }
    const Pair pair = pairOfParents(arParent, arShared, arCost, 10);
    const std::string first = writeFile(1, 0, pair.first, kPlain, 1);
    const std::string second = writeFile(1, 0, pair.second, kPlain, 2);
    const Outcome one = runOn(first, second, kNodes, 1, detail::kChunkBytes, Source::kText);
    const Outcome threaded = runOn(first, second, kNodes, 8, detail::kChunkBytes, Source::kText);
    ASSERT_EQ(one.error, "");
    // Not EXPECT_EQ, whose report of two texts of 200,000 lines would be
    // their diff.
    EXPECT_TRUE(threaded.output == one.output) << "the tree differs from one thread's";
    EXPECT_EQ(threaded.stats.condensing, PassStats::Condensing::kDistinctHeads);
    EXPECT_GT(threaded.stats.nFoldRounds, 0U);
}

}  // namespace
}  // namespace tree_condense
