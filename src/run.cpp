/*
 * Condenses the tree in one file against the tree in a second and turns the failures it catches on
 * the way into a Failure, which pairs an exit status with a message. condenseFiles checks the
 * memory estimate, then drives one FileCondenser through readFirst, markAgainst and condense, in
 * that order, since each step uses what the one before left behind. The first file's table is kept
 * throughout and becomes the result; the second file is only scanned into the marker.
 */
#include "run.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "condense_dispatch.h"
#include "memory.h"

namespace tree_condense {

Failure failure(int status, const std::string& problem) {
    return {status, "tree-condense: " + problem + "\n"};
}

// Leading blanks and one sign are skipped and parsing ends at the first non-digit, so "12abc"
// gives 12 and "abc" gives 0. A negative count within 32 bits also gives 0: "-2147483648" passes,
// while "-2147483649" throws.
std::int32_t parseNodeCount(const char* text) {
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
        throw failure(kExitUsage, std::string("node count out of range: ") + text);
    }
    return negative ? 0 : static_cast<std::int32_t>(magnitude);
}

void checkMemory(std::int32_t nNodes) { requireMemory(firstEstimate(nNodes)); }

namespace detail {

FileCondenser::FileCondenser(std::int32_t nNodes, PassStats* stats)
    : nNodes_(nNodes), stats_(stats), heads_(slotCount(nNodes)) {}

void FileCondenser::readFirst(const TreeSource& source) {
    TableSink sink(first_, nNodes_, &heads_);
    scanTree(source, nNodes_, sink);
    std::unique_ptr<HeadIndex> heads = heads_.finish(first_.nRecords);
    // A repeated head: the rest of the run goes step by step, which needs
    // more than a tree. Better to stop now than after reading the second file.
    if (!heads->unique()) requireMemory(first_.arEdges.size() * kStepBytesPerSlot);
    marker_ = std::make_unique<SecondTreeMarker>(first_.arEdges, first_.rootNodeIdx,
                                                 first_.arEdges.size(),
                                                 std::move(heads), stats_);
}

void FileCondenser::markAgainst(const TreeSource& source) {
    marker_->finish(scanTree(source, nNodes_, *marker_));
}

TreeFile& FileCondenser::condense() {
    // The index has to come out first: once the marker is reset there is nothing left to release
    // it from. The returned reference points into this object.
    std::unique_ptr<HeadIndex> heads = marker_->releaseHeads();
    marker_.reset();
    detail::condenseEdges(first_.arEdges, std::move(heads), stats_);
    return first_;
}

}  // namespace detail

namespace {

// Opens one tree file, hands it to read, and closes it again, turning the
// reader's complaints into the run's messages.
template <class Read>
void withTreeFile(const char* path, Read read) {
    const Failure unopenable{kExitFailure, "Unable to open file"};
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "r"), &std::fclose);
    if (file == nullptr) throw unopenable;
    struct stat info {};
    // On Linux fopen can open a directory for reading and only the reads would then fail, so
    // directories are turned away here.
    if (fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) throw unopenable;
    try {
        read(detail::TreeSource{file.get(), {}});
    } catch (const InputError& error) {
        throw failure(kExitFailure,
                      std::string(path) + ":" + std::to_string(error.line()) + ": " + error.what());
    } catch (const ReadFailure&) {
        throw unopenable;
    }
}

}  // namespace

TreeFile condenseFiles(const char* path1, const char* path2, std::int32_t nNodes,
                       PassStats* stats) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    try {
        checkMemory(nNodes);
        detail::FileCondenser condenser(nNodes, stats);
        withTreeFile(path1, [&](const detail::TreeSource& source) { condenser.readFirst(source); });
        withTreeFile(path2,
                     [&](const detail::TreeSource& source) { condenser.markAgainst(source); });
        // condense returns a reference into condenser, which ends with this block, so the table is
        // moved out.
        return std::move(condenser.condense());
    } catch (const CostOverflow& error) {
        throw failure(kExitFailure, error.what());
    } catch (const MemoryShortage& shortage) {
        // The need is rounded up and the supply down, so a shortage within one MiB still shows:
        // 10.5 against 10.2 MiB reads as 11 against 10.
        throw failure(kExitFailure, "node count " + std::to_string(nNodes) + " needs about " +
                                        std::to_string((shortage.needed() + kMiB - 1) / kMiB) +
                                        " MiB of memory, but only " +
                                        std::to_string(shortage.available() / kMiB) +
                                        " MiB are available");
    } catch (const std::bad_alloc&) {
        throw failure(kExitFailure, "out of memory");
    }
}

}  // namespace tree_condense
