// libFuzzer target over a whole run: read two tree files, mark, condense,
// write.
//
// Input: one byte that selects the node count (see fuzz_input.h), then the
// first file's text, "%%", and the second file's text. Without "%%" the same
// text serves as both files. When both files read, the tool's passes and the
// literal nested scans run on copies of the first table: the tool must throw
// tree_condense::CostOverflow exactly when the literal condensation reports an overflow,
// and otherwise leave the table equal to the literal one in every field of
// every slot (flags, and the values of the live ones: a removed slot's values
// are never read again), so that both write the same text. The tool's own sequence over the same
// texts as files (heads indexed while the first is read, the second only scanned) must give the
// same table too.
//
// Every input also runs through those steps on 2 to 8 threads with chunks of
// 1 to 64 bytes, from the input's last bytes, against the one-thread steps:
// the same table, or the same error at the same line.
//
// The same texts also go through the external path, with a memory budget of
// 2 to 16 KiB chosen by the input's last byte (past a terminator, nothing is
// read), so that a table is cut into one to a few pieces: it must end with
// the in-memory run's status and message and write its output byte for
// byte. It may instead refuse as short of memory, writing nothing, where the
// in-memory run went step by step because the marked table is no tree's,
// and then for the first of its faults in the order the external path meets
// them (see nonTreeReason). The in-memory run's own step reason cannot tell:
// it names the first reason its tree path found, and a possible overflow
// comes before a cycle. Any mismatch aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "file_text.h"
#include "fuzz_input.h"
#include "literal_condense.h"
#include "run/run.h"
#include "table_compare.h"
#include "tree_condense/condense.h"
#include "tree_condense/error.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"

namespace {

void fail(const char* what, std::size_t slot = SIZE_MAX) {
    if (slot == SIZE_MAX) {
        std::fprintf(stderr, "fuzz_run: %s\n", what);
    } else {
        std::fprintf(stderr, "fuzz_run: %s (slot %zu)\n", what, slot);
    }
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

std::optional<tree_condense::TreeFile> readOrNothing(std::string_view text, std::int32_t nNodes) {
    try {
        return tree_condense::readTreeText(text, nNodes);
    } catch (const tree_condense::InputError&) {
        return std::nullopt;  // the reader's own target checks its errors
    }
}

void checkSameTables(const tree_condense::EdgeTable& tool, const tree_condense::EdgeTable& literal,
                     const char* what) {
    const std::string toolText = tree_condense::test::describeTable(tool);
    const std::string literalText = tree_condense::test::describeTable(literal);
    if (toolText != literalText) {
        std::fprintf(stderr, "fuzz_run: tool    %s\nfuzz_run: literal %s\n", toolText.c_str(),
                     literalText.c_str());
        fail(what);
    }
}

// The overflow message names the two addends; their sum must really leave
// the 32-bit range.
void checkOverflowMessage(const std::string& message) {
    const std::size_t plus = message.rfind(" + ");
    const std::size_t colon = message.rfind(": ", plus);
    check(plus != std::string::npos && colon != std::string::npos,
          "overflow message does not name the sum");
    char* end = nullptr;
    const std::string left = message.substr(colon + 2, plus - colon - 2);
    const std::string right = message.substr(plus + 3);
    const long long a = std::strtoll(left.c_str(), &end, 10);
    check(!left.empty() && *end == '\0', "overflow message: bad first addend");
    const long long b = std::strtoll(right.c_str(), &end, 10);
    check(!right.empty() && *end == '\0', "overflow message: bad second addend");
    check(a >= INT32_MIN && a <= INT32_MAX && b >= INT32_MIN && b <= INT32_MAX,
          "overflow message: addend out of range");
    check(a + b < INT32_MIN || a + b > INT32_MAX, "overflow message: the sum fits");
}

// The tool's own sequence: the first file read with its heads indexed on the
// way, the second only scanned and marked against, then condensed with the
// index handed on. Returns false when a cost sum overflows.
bool runAsTheTool(std::string_view firstText, std::string_view secondText, std::int32_t nNodes,
                  tree_condense::TreeFile& first) {
    std::string text1(firstText);
    std::string text2(secondText);
    std::FILE* file1 = fmemopen(text1.data(), text1.size(), "r");
    std::FILE* file2 = fmemopen(text2.data(), text2.size(), "r");
    check(file1 != nullptr && file2 != nullptr, "fmemopen failed");
    tree_condense::detail::FileCondenser condenser(nNodes);
    condenser.readFirst({file1, {}});
    condenser.markAgainst({file2, {}});
    std::fclose(file1);
    std::fclose(file2);
    try {
        first = condenser.condense();
    } catch (const tree_condense::CostOverflow&) {
        return false;
    }
    return true;
}

// The in-memory steps over the texts on threads (1: the reader as it reads a
// file), as the table's text or the error's.
std::string stepsOn(std::string_view firstText, std::string_view secondText, std::int32_t nNodes,
                    const tree_condense::detail::ScanThreads& threads) {
    try {
        tree_condense::detail::FileCondenser condenser(nNodes, nullptr, threads);
        condenser.readFirst(tree_condense::detail::TreeSource::ofText(firstText));
        condenser.markAgainst(tree_condense::detail::TreeSource::ofText(secondText));
        return tree_condense::test::describeTable(condenser.condense().arEdges);
    } catch (const tree_condense::Error& error) {
        return "error " + std::to_string(static_cast<int>(error.kind())) + " at line " +
               std::to_string(error.line()) + ": " + error.what();
    }
}

void checkThreadedRun(std::string_view firstText, std::string_view secondText, std::int32_t nNodes,
                      unsigned nThreads, std::size_t chunkBytes) {
    const std::string one = stepsOn(firstText, secondText, nNodes, {});
    const std::string threaded = stepsOn(firstText, secondText, nNodes, {nThreads, chunkBytes});
    if (threaded != one) {
        std::fprintf(stderr, "fuzz_run: one thread %s\nfuzz_run: %u threads, chunks of %zu: %s\n",
                     one.c_str(), nThreads, chunkBytes, threaded.c_str());
        fail("the threaded run differs from the one-thread run");
    }
}

// What makes a marked table no tree's, the first in the order the external
// path looks: a head that repeats; a marked slot whose tail no slot enters; a
// marked slot, not a loop, whose chain of marked slots above it (each the
// slot entering the tail of the one below) never ends, on a cycle or at a
// marked loop. kNone for a tree's table. Each sends the in-memory run step by
// step whatever the costs, once any slot is marked.
tree_condense::PassStats::StepReason nonTreeReason(const tree_condense::EdgeTable& marked) {
    using StepReason = tree_condense::PassStats::StepReason;
    std::map<std::int32_t, std::size_t> entering;  // head -> slot
    for (std::size_t i = 0; i < marked.size(); ++i) {
        if (!entering.emplace(marked[i].toIdx, i).second) return StepReason::kRepeatedHead;
    }
    for (const tree_condense::Edge& edge : marked) {
        if (edge.canCondenzate && entering.count(edge.fromIdx) == 0) {
            return StepReason::kTaillessMark;
        }
    }
    for (std::size_t i = 0; i < marked.size(); ++i) {
        if (!marked[i].canCondenzate || entering.at(marked[i].fromIdx) == i) continue;
        std::size_t at = i;
        for (std::size_t nSteps = 0; marked[at].canCondenzate; ++nSteps) {
            if (nSteps > marked.size()) return StepReason::kMarkedCycle;
            at = entering.at(marked[at].fromIdx);
        }
    }
    return StepReason::kNone;
}

// The in-memory run against the external one over the same texts; marked is
// the first table as the literal marking leaves it.
void checkExternalRun(std::string_view firstText, std::string_view secondText, std::int32_t nNodes,
                      const tree_condense::EdgeTable& marked, std::uint64_t budget) {
    using tree_condense::PassStats;
    PassStats memoryStats;
    const tree_condense::RunResult memory = tree_condense::condenseTexts(
        firstText, secondText, nNodes, "first", "second", &memoryStats);
    // The machine short of memory for even the in-memory run, which needs
    // 16 MiB for the smallest table: nothing to compare the external run
    // with. (Seen while other processes took nearly all of it.)
    if (memory.error && memory.error->kind() == tree_condense::ErrorKind::kMemoryShort) return;
    const std::string memoryOutput =
        memory.ok() ? tree_condense::formatTree(memory.tree.cost, memory.tree.rootNodeIdx,
                                                memory.tree.arEdges)
                    : std::string();

    std::FILE* const out = std::tmpfile();
    check(out != nullptr, "tmpfile failed");
    tree_condense::RunLimits limits;
    limits.memoryBytes = budget;
    PassStats externalStats;
    const tree_condense::RunResult external = tree_condense::condenseTextsTo(
        out, firstText, secondText, nNodes, limits, "first", "second", &externalStats);
    const std::string externalOutput = tree_condense::test::readAll(out);
    std::fclose(out);

    const PassStats::StepReason fault = nonTreeReason(marked);
    const auto mismatch = [&](bool ok, const char* what) {
        if (ok) return;
        std::fprintf(stderr,
                     "fuzz_run: budget %llu, the table's fault %d\n"
                     "fuzz_run: in memory status %d, condensing %d, step reason %d, message '%s'\n"
                     "fuzz_run: external  status %d, external %d, step reason %d, message '%s', "
                     "%zu bytes of output\n",
                     static_cast<unsigned long long>(budget), static_cast<int>(fault),
                     memory.status, static_cast<int>(memoryStats.condensing),
                     static_cast<int>(memoryStats.stepReason), memory.message.c_str(),
                     external.status, static_cast<int>(externalStats.external),
                     static_cast<int>(externalStats.stepReason), external.message.c_str(),
                     externalOutput.size());
        fail(what);
    };
    if (external.error && external.error->kind() == tree_condense::ErrorKind::kMemoryShort) {
        mismatch(memoryStats.condensing == PassStats::Condensing::kStepByStep,
                 "the external run refuses a table the in-memory run condenses without "
                 "stepping");
        mismatch(fault != PassStats::StepReason::kNone, "the external run refuses a tree's table");
        mismatch(externalStats.stepReason == fault,
                 "the external run refuses for another fault than the table's first");
        mismatch(external.status == tree_condense::kRunFailed && externalOutput.empty(),
                 "the external run refuses with a status other than 1 or after writing");
        return;
    }
    mismatch(externalStats.external, "the run did not go external");
    mismatch(external.status == memory.status && external.message == memory.message,
             "the external run ends otherwise than the in-memory one");
    mismatch(externalOutput == memoryOutput, "the external run writes other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int32_t nNodes = tree_condense::fuzz::nodeCountFromByte(data[0]);
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view firstText = input;
    std::string_view secondText = input;
    const std::size_t cut = input.find(tree_condense::fuzz::kFileSeparator);
    if (cut != std::string_view::npos) {
        firstText = input.substr(0, cut);
        secondText = input.substr(cut + tree_condense::fuzz::kFileSeparator.size());
    }

    checkThreadedRun(firstText, secondText, nNodes, 2 + data[size - 1] % 7U,
                     1 + data[size / 2] % 64U);

    const std::optional<tree_condense::TreeFile> first = readOrNothing(firstText, nNodes);
    if (!first) return 0;
    const std::optional<tree_condense::TreeFile> second = readOrNothing(secondText, nNodes);
    if (!second) return 0;

    tree_condense::EdgeTable tool = first->arEdges;
    tree_condense::EdgeTable literal = first->arEdges;
    const tree_condense::EdgeTable secondBefore = second->arEdges;

    tree_condense::markCondensableEdges(tool, second->arEdges, first->rootNodeIdx,
                                        second->rootNodeIdx);
    tree_condense::literal::markCondensableEdges(literal, second->arEdges, first->rootNodeIdx,
                                                 second->rootNodeIdx);
    checkSameTables(tool, literal, "marks differ from the literal marking");
    checkSameTables(second->arEdges, secondBefore, "marking changed the second table");

    checkExternalRun(firstText, secondText, nNodes, literal,
                     std::uint64_t{2048} << (data[size - 1] % 4));

    bool toolOverflow = false;
    try {
        tree_condense::condenseEdges(tool);
    } catch (const tree_condense::CostOverflow& overflow) {
        toolOverflow = true;
        checkOverflowMessage(overflow.what());
    }
    const bool literalOk = tree_condense::literal::condenseEdges(literal);
    check(toolOverflow != literalOk, toolOverflow ? "tool reports an overflow the literal does not"
                                                  : "tool misses an overflow");
    if (toolOverflow) return 0;

    checkSameTables(tool, literal, "condensed table differs from the literal one");

    // Text that reads from memory also reads from a file, the same way.
    tree_condense::TreeFile asTheTool;
    check(runAsTheTool(firstText, secondText, nNodes, asTheTool),
          "the tool's sequence reports an overflow the literal does not");
    checkSameTables(asTheTool.arEdges, literal, "the tool's sequence differs from the literal one");

    const std::string toolText = tree_condense::formatTree(first->cost, first->rootNodeIdx, tool);
    const std::string literalText =
        tree_condense::formatTree(first->cost, first->rootNodeIdx, literal);
    check(toolText == literalText, "written results differ");
    return 0;
}
