// Micro-benchmarks of the record parsers over real tree files: the portable
// and the AVX-512 kernels of tree_file/record_parser.h, and for comparison a plain
// loop of std::from_chars doing the same record algorithm. Each stores every
// record of the file into an edge table sized for the file, and reports
// ns_per_byte over the bytes after the header.
//
// Besides the files as they are, texts derived from the first file probe the
// kernels' other paths: the same records with CRLF line ends; with commas
// after the first two numbers; with ids of 10 digits (each id plus 10^9),
// which the AVX-512 kernel converts in wider lanes; with every tenth record,
// or every record, spread over more than 64 bytes of blanks, which the
// AVX-512 kernel hands to the portable one; and short records of small
// numbers, more of which fit in a window than one window converts.
//
//   micro_parse [FILE...] [benchmark flags]
//       Google Benchmark over FILE... (default /tmp/tc-data/r6-first.tree and
//       /tmp/tc-data/r7-first.tree).
//   micro_parse --whole-pass FILE [RUNS]
//       Parses FILE whole with the dispatched kernel RUNS times (default 5),
//       outside Google Benchmark, and prints each run's user CPU time
//       (getrusage) and wall time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tree_condense/tree_file.h"
#include "tree_file/record_parser.h"

namespace {

using tree_condense::Edge;
using tree_condense::detail::kRecordParserPadding;
using tree_condense::detail::RecordRun;

// A tree file's text with readable padding after it, and where its records
// start (after the header's two numbers).
struct Text {
    std::string name;
    std::string bytes;  // the text, then kRecordParserPadding bytes
    std::size_t recordsBegin = 0;
    std::size_t size() const { return bytes.size() - kRecordParserPadding; }
    const char* begin() const { return bytes.data() + recordsBegin; }
    const char* end() const { return bytes.data() + size(); }
};

Text makeText(std::string name, std::string contents) {
    Text text;
    text.name = std::move(name);
    text.bytes = std::move(contents);
    // The header: two numbers, each after white space.
    std::size_t at = 0;
    for (int k = 0; k < 2; ++k) {
        while (at < text.bytes.size() && std::strchr(" \t\n\v\f\r", text.bytes[at]) != nullptr)
            ++at;
        if (at < text.bytes.size() && (text.bytes[at] == '-' || text.bytes[at] == '+')) ++at;
        while (at < text.bytes.size() && text.bytes[at] >= '0' && text.bytes[at] <= '9') ++at;
    }
    text.recordsBegin = at;
    text.bytes.append(kRecordParserPadding, '\0');
    return text;
}

bool readFile(const std::string& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    contents = all.str();
    return true;
}

// The first file's records rewritten: every blank after the first or second
// number of a record becomes a comma.
std::string withCommas(const Text& text) {
    std::string out(text.bytes.data(), text.recordsBegin);
    int field = 0;
    for (std::size_t i = text.recordsBegin; i < text.size(); ++i) {
        const char c = text.bytes[i];
        if (c == ' ' && field < 2) {
            out += ',';
            ++field;
        } else {
            if (c == '\n') field = 0;
            out += c;
        }
    }
    return out;
}

// The first file's records with every id plus 10^9, and the terminator kept.
std::string withWideIds(const Text& text) {
    std::string out(text.bytes.data(), text.recordsBegin);
    const char* p = text.begin();
    char line[64];
    for (;;) {
        long from = 0;
        long to = 0;
        long cost = 0;
        int nRead = 0;
        if (std::sscanf(p, "%ld %ld %ld%n", &from, &to, &cost, &nRead) != 3) break;
        p += nRead;
        if (from == 0 && to == 0) break;
        const int length = std::snprintf(line, sizeof line, "\n%ld %ld %ld", from + 1000000000,
                                         to + 1000000000, cost);
        out.append(line, static_cast<std::size_t>(length));
    }
    return out + "\n0 0 0\n";
}

// The first file's records with the blank after the first number of every
// period-th record widened to 70 blanks.
std::string withSpaces(const Text& text, std::size_t period) {
    std::string out(text.bytes.data(), text.recordsBegin);
    std::size_t nRecords = 0;
    int field = 0;
    for (std::size_t i = text.recordsBegin; i < text.size(); ++i) {
        const char c = text.bytes[i];
        if (c == '\n') {
            field = 0;
            ++nRecords;
        } else if (c == ' ' && field++ == 0 && nRecords % period == 0) {
            out.append(69, ' ');
        }
        out += c;
    }
    return out;
}

std::string withCrlf(const Text& text) {
    std::string out(text.bytes.data(), text.recordsBegin);
    for (std::size_t i = text.recordsBegin; i < text.size(); ++i) {
        if (text.bytes[i] == '\n') out += '\r';
        out += text.bytes[i];
    }
    return out;
}

// As many records of small values (1 to 99, so that none is a terminator) as
// the first file has.
std::string shortRecords(std::size_t nRecords) {
    std::mt19937 rng(7);
    std::string out = "0\n1\n";
    char line[32];
    for (std::size_t i = 0; i < nRecords; ++i) {
        const int length = std::snprintf(
            line, sizeof line, "%u %u %u\n", static_cast<unsigned>(1 + rng() % 99),
            static_cast<unsigned>(1 + rng() % 99), static_cast<unsigned>(1 + rng() % 99));
        out.append(line, static_cast<std::size_t>(length));
    }
    out += "0 0 0\n";
    return out;
}

// The record algorithm with std::from_chars for the numbers, for comparison:
// no limits on white space and no checks beyond what from_chars makes.
RecordRun parseFromChars(const char* p, const char* end, Edge* out, std::size_t maxRecords) {
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    RecordRun run;
    run.next = p;
    for (;;) {
        std::int32_t arValue[3];
        const char* q = run.next;
        long nLines = 0;
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            if (k > 0) nLines += *q++ == '\n';
            while (q < end && isSpace(*q)) nLines += *q++ == '\n';
            if (q < end && *q == '+') ++q;
            const std::from_chars_result got = std::from_chars(q, end, arValue[k]);
            ok = got.ec == std::errc() && got.ptr < end;
            q = got.ptr;
            if (ok && k == 1 && arValue[0] == 0 && arValue[1] == 0) {
                run.next = q;
                run.nLines += nLines;
                run.terminator = true;
                return run;
            }
        }
        if (!ok || run.nRecords == maxRecords) return run;
        out[run.nRecords++] = Edge{arValue[0], arValue[1], arValue[2], false, false};
        run.next = q;
        run.nLines += nLines;
    }
}

using Parser = RecordRun (*)(const char*, const char*, Edge*, std::size_t);

std::vector<std::unique_ptr<Text>>& texts() {
    static std::vector<std::unique_ptr<Text>> arTexts;
    return arTexts;
}

void runParser(benchmark::State& state, const Text* text, Parser parser) {
    // A table for the file's records (one a line here), touched once so that
    // page faults stay out of the loop.
    const auto nRecords = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
    std::vector<Edge> arEdges(nRecords);
    RecordRun run;
    double nanoseconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run = parser(text->begin(), text->end(), arEdges.data(), arEdges.size());
        benchmark::DoNotOptimize(run);
        benchmark::ClobberMemory();
        nanoseconds +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
    }
    const auto nBytes = static_cast<double>(text->end() - text->begin());
    if (!run.terminator) state.SkipWithError("the parser stopped before the terminator");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(nBytes));
    state.counters["records"] = static_cast<double>(run.nRecords);
    // The share of the records the AVX-512 kernel's windows took.
    state.counters["vector"] =
        static_cast<double>(run.nVectorRecords) / static_cast<double>(run.nRecords);
    state.counters["ns_per_byte"] =
        nanoseconds / (static_cast<double>(state.iterations()) * nBytes);
}

void registerAll(const std::vector<std::string>& arPaths) {
    for (const std::string& path : arPaths) {
        std::string contents;
        if (!readFile(path, contents)) {
            std::fprintf(stderr, "micro_parse: cannot read %s\n", path.c_str());
            std::exit(1);
        }
        const std::string base = path.substr(path.find_last_of('/') + 1);
        texts().push_back(std::make_unique<Text>(makeText(base, std::move(contents))));
    }
    if (!texts().empty()) {
        const Text& first = *texts().front();
        const std::size_t nLines =
            static_cast<std::size_t>(std::count(first.begin(), first.end(), '\n'));
        texts().push_back(std::make_unique<Text>(makeText(first.name + "/crlf", withCrlf(first))));
        texts().push_back(
            std::make_unique<Text>(makeText(first.name + "/commas", withCommas(first))));
        texts().push_back(
            std::make_unique<Text>(makeText(first.name + "/wide", withWideIds(first))));
        texts().push_back(
            std::make_unique<Text>(makeText(first.name + "/spaced", withSpaces(first, 10))));
        texts().push_back(
            std::make_unique<Text>(makeText(first.name + "/spaced-all", withSpaces(first, 1))));
        texts().push_back(std::make_unique<Text>(makeText("short", shortRecords(nLines))));
    }
    for (const auto& text : texts()) {
        const Text* t = text.get();
        benchmark::RegisterBenchmark(("BM_Portable/" + t->name).c_str(), runParser, t,
                                     &tree_condense::detail::parseRecordsPortable);
#if TREE_CONDENSE_HAVE_AVX512_RECORD_PARSER
        if (tree_condense::detail::avx512RecordParserSupported()) {
            benchmark::RegisterBenchmark(("BM_Avx512/" + t->name).c_str(), runParser, t,
                                         &tree_condense::detail::parseRecordsAvx512);
        }
#endif
        benchmark::RegisterBenchmark(("BM_FromChars/" + t->name).c_str(), runParser, t,
                                     &parseFromChars);
    }
}

double userSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
}

int wholePass(const char* path, int nRuns) {
    std::string contents;
    if (!readFile(path, contents)) {
        std::fprintf(stderr, "micro_parse: cannot read %s\n", path);
        return 1;
    }
    const Text text = makeText(path, std::move(contents));
    const auto nBytes = static_cast<double>(text.end() - text.begin());
    std::vector<Edge> arEdges(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::printf("kernel %s, %.0f bytes of records\n",
                tree_condense::detail::recordParserName(tree_condense::detail::recordParserKind()),
                nBytes);
    for (int run = 0; run < nRuns; ++run) {
        const double user0 = userSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        const RecordRun got = tree_condense::detail::parseRecords(text.begin(), text.end(),
                                                                  arEdges.data(), arEdges.size());
        const auto wall1 = std::chrono::steady_clock::now();
        const double user = userSeconds() - user0;
        const double wall = std::chrono::duration<double>(wall1 - wall0).count();
        std::printf("run %d: %zu records%s, user %.4f s (%.3f ns/B), wall %.4f s (%.3f ns/B)\n",
                    run + 1, got.nRecords, got.terminator ? " and the terminator" : "", user,
                    user * 1e9 / nBytes, wall, wall * 1e9 / nBytes);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--whole-pass") == 0) {
        return wholePass(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5);
    }
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> arPaths;
    for (int i = 1; i < argc; ++i) arPaths.emplace_back(argv[i]);
    if (arPaths.empty()) arPaths = {"/tmp/tc-data/r6-first.tree", "/tmp/tc-data/r7-first.tree"};
    registerAll(arPaths);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
