#include "run/run.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "condense/condense_dispatch.h"
#include "memory/memory.h"

namespace tree_condense {

Failure failure(int status, const std::string& problem) {
    return {status, "tree-condense: " + problem + "\n"};
}

std::optional<std::int32_t> parseNodeCount(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Digits past 2^31 cannot come back into range, so the loop stops there.
    std::int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > std::int64_t{INT32_MAX} + 1) break;
    }
    if (magnitude > (negative ? std::int64_t{INT32_MAX} + 1 : std::int64_t{INT32_MAX})) {
        return std::nullopt;
    }
    return negative ? 0 : static_cast<std::int32_t>(magnitude);
}

void checkMemory(std::int32_t nNodes) { detail::requireEstimate(detail::firstEstimate(nNodes)); }

std::string memoryProblem(std::int32_t nNodes, const detail::MemoryShortage& shortage) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    return "node count " + std::to_string(nNodes) + " needs about " +
           std::to_string((shortage.needed() + kMiB - 1) / kMiB) + " MiB of memory, but only " +
           std::to_string(shortage.available() / kMiB) + " MiB are available";
}

TreeFileHandle openTreeFile(const std::string& path) {
    TreeFileHandle file(std::fopen(path.c_str(), "r"), &std::fclose);
    struct stat info {};
    if (file != nullptr && (fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode))) {
        file.reset();
    }
    return file;
}

namespace detail {

FileCondenser::FileCondenser(std::int32_t nNodes, PassStats* stats)
    : nNodes_(nNodes), stats_(stats), heads_(slotCount(nNodes)) {}

void FileCondenser::readFirst(const TreeSource& source) {
    TableSink sink(first_, nNodes_, &heads_);
    noteScan(scanTree(source, nNodes_, sink));
    std::unique_ptr<HeadIndex> heads = heads_.finish(first_.nRecords);
    // A repeated head: the rest of the run goes step by step, which needs
    // more than a tree. Better to stop now than after reading the second file.
    if (!heads->unique()) detail::requireMemory(first_.arEdges.size() * detail::kStepBytesPerSlot);
    marker_ = std::make_unique<SecondTreeMarker>(first_.arEdges, first_.rootNodeIdx,
                                                 first_.arEdges.size(), std::move(heads), stats_);
}

void FileCondenser::markAgainst(const TreeSource& source) {
    const ScanResult scan = scanTree(source, nNodes_, *marker_);
    noteScan(scan);
    marker_->finish(scan.nRecords);
}

void FileCondenser::noteScan(const ScanResult& scan) {
    if (stats_ == nullptr) return;
    stats_->nParsedRecords += scan.nParsedRecords;
    stats_->nVectorRecords += scan.nVectorRecords;
}

TreeFile& FileCondenser::condense() {
    std::unique_ptr<HeadIndex> heads = marker_->releaseHeads();
    marker_.reset();
    detail::condenseEdges(first_.arEdges, std::move(heads), stats_);
    return first_;
}

}  // namespace detail

namespace {

const Failure kUnopenable{kExitFailure, "Unable to open file"};

// Runs read on one tree file, turning the reader's complaints into the run's
// messages, which name the file by name.
template <class Read>
void readNamed(const std::string& name, Read read) {
    try {
        read();
    } catch (const InputError& error) {
        throw failure(kExitFailure,
                      name + ":" + std::to_string(error.line()) + ": " + error.what());
    } catch (const ReadFailure&) {
        throw kUnopenable;
    }
}

// Opens one tree file, hands it to read, and closes it again.
template <class Read>
void withTreeFile(const std::string& path, Read read) {
    const TreeFileHandle file = openTreeFile(path);
    if (file == nullptr) throw kUnopenable;
    readNamed(path, [&] { read(detail::TreeSource{file.get(), {}, nullptr}); });
}

// The run's steps, with every failure turned into the tool's status and
// message. open(k, step) hands the source of file k (1 or 2) to step.
template <class Open>
RunResult runSteps(std::int32_t nNodes, PassStats* stats, Open open) {
    RunResult result;
    try {
        checkMemory(nNodes);
        detail::FileCondenser condenser(nNodes, stats);
        open(1, [&](const detail::TreeSource& source) { condenser.readFirst(source); });
        open(2, [&](const detail::TreeSource& source) { condenser.markAgainst(source); });
        result.tree = std::move(condenser.condense());
        return result;
    } catch (const Failure& caught) {
        result.status = caught.status;
        result.message = caught.message;
    } catch (const CostOverflow& error) {
        result.status = kExitFailure;
        result.message = failure(kExitFailure, error.what()).message;
    } catch (const detail::MemoryShortage& shortage) {
        result.status = kExitFailure;
        result.message = failure(kExitFailure, memoryProblem(nNodes, shortage)).message;
    } catch (const std::bad_alloc&) {
        result.status = kExitFailure;
        result.message = failure(kExitFailure, "out of memory").message;
    }
    result.tree = TreeFile{};
    return result;
}

}  // namespace

RunResult condenseFiles(const std::string& firstPath, const std::string& secondPath,
                        std::int32_t nNodes, PassStats* stats) {
    return runSteps(nNodes, stats,
                    [&](int k, auto step) { withTreeFile(k == 1 ? firstPath : secondPath, step); });
}

RunResult condenseStreams(std::istream& first, std::istream& second, std::int32_t nNodes,
                          const std::string& firstName, const std::string& secondName,
                          PassStats* stats) {
    return runSteps(nNodes, stats, [&](int k, auto step) {
        readNamed(k == 1 ? firstName : secondName, [&] {
            step(detail::TreeSource{nullptr, {}, k == 1 ? &first : &second});
        });
    });
}

RunResult condenseTexts(std::string_view first, std::string_view second, std::int32_t nNodes,
                        const std::string& firstName, const std::string& secondName,
                        PassStats* stats) {
    return runSteps(nNodes, stats, [&](int k, auto step) {
        readNamed(k == 1 ? firstName : secondName, [&] {
            step(detail::TreeSource{nullptr, k == 1 ? first : second, nullptr});
        });
    });
}

}  // namespace tree_condense
