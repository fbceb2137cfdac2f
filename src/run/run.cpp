#include "run/run.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "condense/condense_dispatch.h"
#include "external/external_condense.h"
#include "external/scratch_file.h"
#include "memory/memory.h"
#include "memory/memory_error.h"
#include "memory/memory_limit.h"
#include "progress/progress.h"
#include "threads/thread_count.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/run.h"
#include "tree_file/decimal.h"
#include "tree_file/tree_open.h"
#include "tree_file/tree_writer.h"

namespace tree_condense {

std::optional<std::int32_t> parseNodeCount(const char* text) {
    const char* p = text;
    while (detail::isSpace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Digits past kMaxMagnitude cannot come back into range, so the loop
    // stops there.
    std::uint64_t magnitude = 0;
    for (; detail::isDigit(*p); ++p) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
        if (magnitude > detail::kMaxMagnitude) break;
    }
    if (!detail::fitsInt32(magnitude, negative)) return std::nullopt;
    return negative ? 0 : static_cast<std::int32_t>(magnitude);
}

namespace detail {

void checkMemory(std::int32_t nNodes) { requireEstimate(firstEstimate(nNodes)); }

FileCondenser::FileCondenser(std::int32_t nNodes, PassStats* stats, const ScanThreads& threads)
    : nNodes_(nNodes), stats_(stats), threads_(threads), heads_(slotCount(nNodes)) {
    if (stats_ != nullptr) stats_->nScanThreads = threads_.nThreads;
}

void FileCondenser::readFirst(const TreeSource& source) {
    // On few threads the heads are indexed as the slots are stored, while
    // they are still in the caches; from kIndexThreads on, all at once on
    // every thread once the file is read. Built at once, every slot is read
    // three times: on two or three threads that costs what it saves.
    constexpr unsigned kIndexThreads = 4;
    const bool threaded = threads_.nThreads >= kIndexThreads;
    TableSink sink(first_, nNodes_, threaded ? nullptr : &heads_, nullptr, threads_.nThreads);
    noteScan(scanTreeThreaded(source, nNodes_, sink, threads_));
    std::unique_ptr<HeadIndex> heads =
        threaded ? heads_.build(first_.arEdges, first_.nRecords, threads_.nThreads)
                 : heads_.finish(first_.nRecords);
    // A repeated head: the rest of the run goes step by step, which needs
    // more than a tree. Better to stop now than after reading the second file.
    if (!heads->unique()) detail::requireMemory(first_.arEdges.size() * detail::kStepBytesPerSlot);
    marker_ = std::make_unique<SecondTreeMarker>(first_.arEdges, first_.rootNodeIdx,
                                                 first_.arEdges.size(), std::move(heads), stats_,
                                                 threads_.nThreads);
}

void FileCondenser::markAgainst(const TreeSource& source) {
    const ScanResult scan =
        scanTreeThreaded(source, nNodes_, *marker_, threads_, marker_->chunkConsumer());
    noteScan(scan);
    marker_->finish(scan.nRecords);
}

void FileCondenser::noteScan(const ScanResult& scan) {
    if (stats_ == nullptr) return;
    stats_->nParsedRecords += scan.nParsedRecords;
    stats_->nVectorRecords += scan.nVectorRecords;
    stats_->nChunks += scan.nChunks;
}

TreeFile& FileCondenser::condense() {
    std::unique_ptr<HeadIndex> heads = marker_->releaseHeads();
    marker_.reset();
    detail::condenseTable(first_.arEdges, std::move(heads), stats_, threads_.nThreads);
    return first_;
}

}  // namespace detail

namespace {

// Runs body(result) and returns result, with every failure turned into the
// result's error, status and message.
template <class Body>
RunResult runReporting(std::int32_t nNodes, Body body) {
    RunResult result;
    try {
        detail::reportingMemory(nNodes, [&] { body(result); });
        return result;
    } catch (const Error& error) {
        result.error = error;
    }
    result.status = kRunFailed;
    result.message = formatMessage(*result.error, "tree-condense");
    result.tree = TreeFile{};
    return result;
}

// The threads of a run in memory: those asked for (0: the CPUs the process
// may use), as many as the input keeps busy and the memory allows.
unsigned inMemoryThreads(std::int32_t nNodes, unsigned threads) {
    return detail::threadsFitting(detail::firstEstimate(nNodes),
                                  detail::runThreads(slotCount(nNodes), threads));
}

// Reads both files through condenser, each under its phase: the first with
// readFirst, the second with readSecond.
template <class Open, class Condenser, class ReadSecond>
void readBoth(std::int32_t nNodes, Open& open, Condenser& condenser, ReadSecond readSecond) {
    {
        const detail::PhaseScope phase(Phase::kReadFirst, slotCount(nNodes));
        open(1, [&](const detail::TreeSource& source) { condenser.readFirst(source); });
    }
    const detail::PhaseScope phase(Phase::kReadSecond, slotCount(nNodes));
    open(2, [&](const detail::TreeSource& source) { (condenser.*readSecond)(source); });
}

// The run in memory on nThreads threads. open(k, step) hands the source of
// file k (1 or 2) to step.
template <class Open>
TreeFile condenseInMemory(std::int32_t nNodes, PassStats* stats, Open open, unsigned nThreads) {
    detail::ScanThreads scanThreads;
    scanThreads.nThreads = nThreads;
    detail::checkMemory(nNodes);
    detail::FileCondenser condenser(nNodes, stats, scanThreads);
    readBoth(nNodes, open, condenser, &detail::FileCondenser::markAgainst);
    const detail::PhaseScope phase(Phase::kCondense, slotCount(nNodes));
    return std::move(condenser.condense());
}

// The run in memory on the threads asked for (0: the CPUs the process may
// use), its tree in the result.
template <class Open>
RunResult runReturningTree(std::int32_t nNodes, unsigned threads, PassStats* stats, Open open) {
    return runReporting(nNodes, [&](RunResult& result) {
        result.tree = condenseInMemory(nNodes, stats, open, inMemoryThreads(nNodes, threads));
    });
}

// The run, writing its result to out: in memory when the tables fit in the
// memory the limits allow, else through scratch files.
template <class Open>
RunResult runWritingTo(std::FILE* out, std::int32_t nNodes, const RunLimits& limits,
                       PassStats* stats, Open open) {
    return runReporting(nNodes, [&](RunResult&) {
        // A budget never counts memory the process cannot obtain.
        const std::uint64_t available = detail::availableMemory();
        const std::uint64_t memory =
            limits.memoryBytes != 0 ? std::min(limits.memoryBytes, available) : available;
        if (detail::firstEstimate(nNodes) <= memory) {
            const unsigned nThreads = inMemoryThreads(nNodes, limits.threads);
            const TreeFile tree = condenseInMemory(nNodes, stats, open, nThreads);
            detail::writeTreeThreaded(out, tree.cost, tree.rootNodeIdx, tree.arEdges, nThreads);
            return;
        }
        const std::string directory = detail::scratchDirectory(limits.scratchDirectory);
        const std::uint64_t budget = limits.memoryBytes != 0 ? memory : memory / 2;
        detail::requireScratchSpace(directory, slotCount(nNodes) * detail::kScratchBytesPerSlot,
                                    budget, available);
        // The budget fits now; the scratch files' pages in the cache must not
        // make later checks think otherwise.
        const detail::MemoryReservation reservation(budget);
        detail::ExternalCondenser condenser(nNodes, budget, memory, directory, stats);
        readBoth(nNodes, open, condenser, &detail::ExternalCondenser::readSecond);
        // Its work counted in scratch bytes moved, of some 330 a slot at 10^7
        // random nodes (a guess for the time left, which done never passes).
        constexpr std::uint64_t kScratchTrafficPerSlot = 340;
        const detail::PhaseScope phase(Phase::kExternal, slotCount(nNodes) * kScratchTrafficPerSlot,
                                       detail::scratchBytesWritten() + detail::scratchBytesRead());
        condenser.condense(out);
    });
}

// Opens file k (1 or 2) of a run over paths.
auto pathOpener(const std::string& firstPath, const std::string& secondPath) {
    return [&](int k, auto step) {
        const std::string& path = k == 1 ? firstPath : secondPath;
        detail::readingPath(path, [&] {
            const detail::TreeFileHandle file = detail::openTreeFile(path);
            step(detail::TreeSource::ofDescriptor(fileno(file.get())));
        });
    };
}
auto streamOpener(std::istream& first, std::istream& second, const std::string& firstName,
                  const std::string& secondName) {
    return [&](int k, auto step) {
        detail::readingPath(k == 1 ? firstName : secondName,
                            [&] { step(detail::TreeSource::ofStream(k == 1 ? first : second)); });
    };
}
auto textOpener(std::string_view first, std::string_view second, const std::string& firstName,
                const std::string& secondName) {
    return [=, &firstName, &secondName](int k, auto step) {
        detail::readingPath(k == 1 ? firstName : secondName,
                            [&] { step(detail::TreeSource::ofText(k == 1 ? first : second)); });
    };
}

}  // namespace

RunResult condenseFiles(const std::string& firstPath, const std::string& secondPath,
                        std::int32_t nNodes, PassStats* stats) {
    return runReturningTree(nNodes, 0, stats, pathOpener(firstPath, secondPath));
}

RunResult condenseFiles(const std::string& firstPath, const std::string& secondPath,
                        std::int32_t nNodes, const RunLimits& limits, PassStats* stats) {
    return runReturningTree(nNodes, limits.threads, stats, pathOpener(firstPath, secondPath));
}

RunResult condenseStreams(std::istream& first, std::istream& second, std::int32_t nNodes,
                          const std::string& firstName, const std::string& secondName,
                          PassStats* stats) {
    return runReturningTree(nNodes, 0, stats, streamOpener(first, second, firstName, secondName));
}

RunResult condenseStreams(std::istream& first, std::istream& second, std::int32_t nNodes,
                          const RunLimits& limits, const std::string& firstName,
                          const std::string& secondName, PassStats* stats) {
    return runReturningTree(nNodes, limits.threads, stats,
                            streamOpener(first, second, firstName, secondName));
}

RunResult condenseTexts(std::string_view first, std::string_view second, std::int32_t nNodes,
                        const std::string& firstName, const std::string& secondName,
                        PassStats* stats) {
    return runReturningTree(nNodes, 0, stats, textOpener(first, second, firstName, secondName));
}

RunResult condenseTexts(std::string_view first, std::string_view second, std::int32_t nNodes,
                        const RunLimits& limits, const std::string& firstName,
                        const std::string& secondName, PassStats* stats) {
    return runReturningTree(nNodes, limits.threads, stats,
                            textOpener(first, second, firstName, secondName));
}

RunResult condenseFilesTo(std::FILE* out, const std::string& firstPath,
                          const std::string& secondPath, std::int32_t nNodes,
                          const RunLimits& limits, PassStats* stats) {
    return runWritingTo(out, nNodes, limits, stats, pathOpener(firstPath, secondPath));
}

RunResult condenseStreamsTo(std::FILE* out, std::istream& first, std::istream& second,
                            std::int32_t nNodes, const RunLimits& limits,
                            const std::string& firstName, const std::string& secondName,
                            PassStats* stats) {
    return runWritingTo(out, nNodes, limits, stats,
                        streamOpener(first, second, firstName, secondName));
}

RunResult condenseTextsTo(std::FILE* out, std::string_view first, std::string_view second,
                          std::int32_t nNodes, const RunLimits& limits,
                          const std::string& firstName, const std::string& secondName,
                          PassStats* stats) {
    return runWritingTo(out, nNodes, limits, stats,
                        textOpener(first, second, firstName, secondName));
}

}  // namespace tree_condense
