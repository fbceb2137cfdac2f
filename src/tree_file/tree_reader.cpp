// The tree file reader: the whole file's scan over large blocks of a source,
// or over text in memory, that hands the header and the records to a sink;
// its messages; the table it stores.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "memory/memory_error.h"
#include "progress/progress.h"
#include "threads/parallel_for.h"
#include "tree_condense/error.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_file.h"
#include "tree_file/decimal.h"
#include "tree_file/parallel_scan.h"
#include "tree_file/record_parser.h"
#include "tree_file/tree_open.h"
#include "tree_file/tree_scan.h"
#include "tree_file/tree_scanner.h"

using namespace std::string_view_literals;

namespace tree_condense {

std::size_t slotCount(std::int32_t nNodes) {
    return nNodes > 1 ? static_cast<std::size_t>(nNodes) - 1 : 0;
}

namespace detail {
namespace {

// Large enough that a read costs little beside its parsing, small enough to
// stay in the caches while it is parsed.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// asByte: as a byte's value even where it is printable.
std::string describeByte(int c, bool asByte = false) {
    char text[32];
    if (c >= 0x20 && c < 0x7f && !asByte) {
        std::snprintf(text, sizeof text, "'%c'", c);
    } else {
        std::snprintf(text, sizeof text, "byte 0x%02x", c);
    }
    return text;
}

struct Magic {
    std::string_view bytes;
    const char* tool;
};
constexpr Magic kMagic[] = {{"\x1f\x8b", "gzip"},
                            {"\x28\xb5\x2f\xfd", "zstd"},
                            {"\xfd"
                             "7zXZ\0"sv,
                             "xz"},
                            {"BZh", "bzip2"}};
constexpr std::size_t kLongestMagic = 6;

// The compressor whose magic bytes open bytes, or null.
const char* compressorOf(std::string_view bytes) {
    for (const Magic& magic : kMagic) {
        if (bytes.substr(0, magic.bytes.size()) == magic.bytes) return magic.tool;
    }
    return nullptr;
}

// Whether bytes, shorter than some magic, could still be its start.
bool mayOpenMagic(std::string_view bytes) {
    for (const Magic& magic : kMagic) {
        if (bytes.size() < magic.bytes.size() && magic.bytes.substr(0, bytes.size()) == bytes) {
            return true;
        }
    }
    return false;
}

}  // namespace

[[noreturn]] void throwScanFailure(const ScanFailure& failure, std::int32_t nNodes) {
    switch (failure.kind) {
        case ScanFailure::Kind::kEndOfFile:
            throw InputError(ErrorKind::kMalformed,
                             failure.inHeader
                                 ? "unexpected end of file in the header"
                                 : "unexpected end of file before the terminator record 0 0",
                             ErrorDetails::atLine(failure.line, failure.field));
        case ScanFailure::Kind::kNotANumber: {
            ErrorDetails details = ErrorDetails::atLine(failure.line, failure.field);
            if (failure.compressor != nullptr) details.compressor = failure.compressor;
            std::string problem =
                std::string("expected a number for the ") + fieldName(failure.field) + ", found " +
                (failure.sign ? std::string("a sign without digits")
                              : describeByte(failure.byte, failure.compressor != nullptr));
            throw InputError(ErrorKind::kMalformed, std::move(problem), std::move(details));
        }
        case ScanFailure::Kind::kOutOfRange:
            throw InputError(ErrorKind::kMalformed,
                             std::string("the ") + fieldName(failure.field) +
                                 " is out of the 32-bit signed range",
                             ErrorDetails::atLine(failure.line, failure.field));
        case ScanFailure::Kind::kTooManyRecords:
            throw InputError(ErrorKind::kTooManyRecords,
                             "more than " + std::to_string(slotCount(nNodes)) +
                                 " edge records before the terminator (node count " +
                                 std::to_string(nNodes) + ")",
                             ErrorDetails::atLine(failure.line));
        case ScanFailure::Kind::kNone:
        case ScanFailure::Kind::kTextEnd:
            break;
    }
    assert(false && "not a failure");
    std::abort();
}

// A block has kRecordParserPadding bytes beyond its kReadBlock, so that the
// record parser may read past the bytes read into it.
TreeScanner::TreeScanner(const TreeSource& source)
    : next_(source.text.data()),
      end_(source.text.data() + source.text.size()),
      start_(source.text.data()) {
    if (source.inMemory()) return;
    source_.emplace(source);
    block_.reset(new char[kReadBlock + kRecordParserPadding]);
    next_ = end_ = start_ = nullptr;
}

template <bool kLines>
ScanResult TreeScanner::read(std::int32_t nNodes, RecordSink& sink) {
    // Header: the cost and the root, nothing discarded between them.
    std::int32_t cost = 0;
    std::int32_t rootNodeIdx = 0;
    if (!readInt(Field::kTreeCost, true, cost) || !readInt(Field::kRootNode, true, rootNodeIdx)) {
        fail(nNodes);
    }
    sink.header(cost, rootNodeIdx);

    // Records until the terminator, whose first two numbers are 0; once
    // they are read, nothing more of the file is looked at. Records go
    // straight into the sink's room, which is handed back when full.
    const std::size_t nSlots = slotCount(nNodes);
    ScanResult result;
    std::size_t& nRecords = result.nRecords;
    Edge* room = nullptr;
    long* roomLines = nullptr;
    std::size_t nRoom = 0;
    std::size_t nUsed = 0;
    for (;;) {
        const bool tableFull = nRecords == nSlots;
        if (nUsed == nRoom && !tableFull) {
            const std::span<Edge> given = sink.room();
            assert(!given.empty());
            room = given.data();
            nRoom = given.size();
            nUsed = 0;
            if constexpr (kLines) roomLines = sink.lines();
        }
        // A record's line is that of its first number, so with lines
        // wanted the parser is given one record at a time, after the
        // white space before it.
        long recordLine = 0;
        if constexpr (kLines) {
            skipSpace();
            recordLine = line_;
        }
        // Whole records where the parser takes them, many at a time; it
        // stops at the first it leaves to the byte-wise reading below,
        // which gives the messages.
        if (const char* limit = parserLimit(); next_ < limit) {
            std::size_t nFree = tableFull ? 0 : std::min(nRoom - nUsed, nSlots - nRecords);
            if constexpr (kLines) nFree = std::min<std::size_t>(nFree, 1);
            const RecordRun run = kLines ? parseRecordsPortable(next_, limit, room + nUsed, nFree)
                                         : parseRecords(next_, limit, room + nUsed, nFree);
            if (run.nRecords > 0 || run.terminator) {
                if constexpr (kLines) {
                    if (run.nRecords > 0) roomLines[nUsed] = recordLine;
                }
                commit(run.next, run.nLines);
                nUsed += run.nRecords;
                nRecords += run.nRecords;
                result.nParsedRecords += run.nRecords;
                result.nVectorRecords += run.nVectorRecords;
                if (nUsed == nRoom && nUsed > 0) {
                    sink.filled(nUsed);
                    nUsed = nRoom = 0;
                    progressTick(nRecords);
                }
                if (run.terminator) break;
                continue;
            }
        }
        Edge record;
        const Step step = readRecord(Field::kTailNode, record, kLines ? nullptr : &recordLine);
        if (step == Step::kStopped) fail(nNodes);
        if (step == Step::kTerminator) break;
        if (tableFull) {
            failure_.kind = ScanFailure::Kind::kTooManyRecords;
            failure_.line = recordLine;
            fail(nNodes);
        }
        if constexpr (kLines) roomLines[nUsed] = recordLine;
        room[nUsed++] = record;
        ++nRecords;
        if (nUsed == nRoom) {
            sink.filled(nUsed);
            nUsed = nRoom = 0;
            progressTick(nRecords);
        }
    }
    if (nUsed > 0) sink.filled(nUsed);
    return result;
}

// The end of the input where field belongs: the line holding its last byte.
bool TreeScanner::stopAtEndOfFile(Field field, bool inHeader) {
    stop(ScanFailure::Kind::kEndOfFile, field);
    failure_.inHeader = inHeader;
    if (afterNewline_ && line_ > 1) --failure_.line;
    return false;
}

// c, or a sign without digits (signed_), where field belongs. The tree cost
// is the file's first number; a file that opens with a compressor's magic
// bytes there was meant to be expanded.
bool TreeScanner::stopAtNonNumber(Field field, int c, bool signed_) {
    stop(ScanFailure::Kind::kNotANumber, field);
    failure_.byte = c;
    failure_.sign = signed_;
    failure_.compressor = nullptr;
    if (field == Field::kTreeCost && !signed_ && atInputStart()) {
        readMagicLength();
        failure_.compressor = compressorOf({next_, static_cast<std::size_t>(end_ - next_)});
    }
    return false;
}

// The end up to which the record parser may be given bytes: all of a
// block, which has padding after it; text in memory, which has none,
// but for its last kRecordParserPadding bytes.
const char* TreeScanner::parserLimit() const {
    if (block_ || padded_) return end_;
    return end_ - next_ > static_cast<std::ptrdiff_t>(kRecordParserPadding)
               ? end_ - kRecordParserPadding
               : next_;
}

// The block holds what one read gave, which may be less than a block: a
// pipe or a terminal is not waited on for more than it has, so a writer
// that keeps it open after the terminator does not hold the run.
bool TreeScanner::refill() {
    if (!source_) return false;
    char* const block = block_.get();
    const std::size_t got = source_->read(block, kReadBlock);
    if (got == 0) return false;
    next_ = block;
    end_ = next_ + got;
    nRefills_ = std::min(nRefills_ + 1, 2);
    return true;
}

// At the start of a block input whose first read gave fewer bytes than
// a compressor's magic they may begin (a pipe hands over what it has):
// reads on into the block until the magic could be told, or the end.
// Only bytes that may open a magic wait for more, so a producer that
// sent a plain wrong byte and stalls does not hold the message back.
void TreeScanner::readMagicLength() {
    if (!source_) return;
    char* const block = block_.get();
    while (static_cast<std::size_t>(end_ - next_) < kLongestMagic &&
           mayOpenMagic({next_, static_cast<std::size_t>(end_ - next_)})) {
        const auto nHeld = static_cast<std::size_t>(end_ - block);
        const std::size_t got = source_->read(block + nHeld, kReadBlock - nHeld);
        if (got == 0) break;
        end_ += got;
    }
}

// Whether nothing of the input has been consumed: the scanner stands at
// the first byte of its text or of the first block read.
bool TreeScanner::atInputStart() const {
    return line_ == 1 && next_ != nullptr && next_ == (block_ ? block_.get() : start_) &&
           nRefills_ <= 1;
}

bool mayOpenCompressedFile(std::string_view bytes) { return mayOpenMagic(bytes); }

ScanResult scanTree(const TreeSource& source, std::int32_t nNodes, RecordSink& sink) {
    TreeScanner scanner(source);
    return sink.wantsLines() ? scanner.read<true>(nNodes, sink) : scanner.read<false>(nNodes, sink);
}

void TableSink::header(std::int32_t cost, std::int32_t rootNodeIdx) {
    tree_.cost = cost;
    tree_.rootNodeIdx = rootNodeIdx;
    tree_.nRecords = 0;
    const std::size_t nSlots = slotCount(nNodes_);
    if (nThreads_ > 1 && tree_.arEdges.capacity() < nSlots) {
        // A fresh table's pages are first touched on every thread: clearing
        // it on one thread costs its page faults one after another.
        EdgeTable().swap(tree_.arEdges);
        tree_.arEdges.reserve(nSlots);
        Edge* const arRoom = tree_.arEdges.data();
        parallelFor(nThreads_, nSlots, [&](std::size_t, std::size_t begin, std::size_t end) {
            std::memset(static_cast<void*>(arRoom + begin), 0, (end - begin) * sizeof(Edge));
        });
    }
    // Zeroed in pieces, so that a stop is seen within the reports' interval:
    // on one thread, the first touches of fresh pages at 10^8 slots take a
    // second or more.
    tree_.arEdges.clear();
    tree_.arEdges.reserve(nSlots);
    for (std::size_t s = 0; s < nSlots; s += kObservedRun) {
        tree_.arEdges.resize(std::min(nSlots, s + kObservedRun));
        progressPulse();
    }
    if (arLines_ != nullptr) arLines_->assign(tree_.arEdges.size(), 0);
}

std::span<Edge> TableSink::room() {
    const std::size_t nLeft = tree_.arEdges.size() - tree_.nRecords;
    return {tree_.arEdges.data() + tree_.nRecords, std::min(nLeft, kObservedRun)};
}

std::span<Edge> TableSink::slots() {
    if (observer_ != nullptr) return {};
    return {tree_.arEdges.data(), tree_.arEdges.size()};
}

void TableSink::filled(std::size_t nFilled) {
    const std::size_t begin = tree_.nRecords;
    tree_.nRecords += nFilled;
    if (observer_ != nullptr) observer_->stored(tree_.arEdges, begin, tree_.nRecords);
}

}  // namespace detail

// Without a RunLimits, the readers take one thread, as the passes do.
TreeFile readTreeFile(std::FILE* file, std::int32_t nNodes) {
    return detail::readTable(detail::TreeSource::ofFile(file), nNodes, nullptr);
}

TreeFile readTreeFile(const std::string& path, std::int32_t nNodes, LargeVector<long>* arLines) {
    return detail::readingPath(path, [&] {
        return detail::reportingMemory(nNodes, [&] {
            const detail::TreeFileHandle file = detail::openTreeFile(path);
            return detail::readTable(detail::TreeSource::ofDescriptor(fileno(file.get())), nNodes,
                                     arLines);
        });
    });
}

TreeFile readTreeText(std::string_view text, std::int32_t nNodes) {
    return detail::readTable(detail::TreeSource::ofText(text), nNodes, nullptr);
}

namespace {

// readTable on the threads limits asks for, as many as the table keeps busy
// and its memory allows.
TreeFile readTableThreaded(const detail::TreeSource& source, std::int32_t nNodes,
                           const RunLimits& limits, PassStats* stats) {
    const detail::ScanThreads threads =
        detail::tableThreads(nNodes, slotCount(nNodes) * sizeof(Edge), limits.threads);
    detail::ScanResult scan;
    TreeFile tree = detail::readTable(source, nNodes, nullptr, threads, &scan);
    if (stats != nullptr) {
        stats->nScanThreads = threads.nThreads;
        stats->nChunks += scan.nChunks;
        stats->nParsedRecords += scan.nParsedRecords;
        stats->nVectorRecords += scan.nVectorRecords;
    }
    return tree;
}

}  // namespace

TreeFile readTreeFile(const std::string& path, std::int32_t nNodes, const RunLimits& limits,
                      PassStats* stats) {
    return detail::readingPath(path, [&] {
        return detail::reportingMemory(nNodes, [&] {
            const detail::TreeFileHandle file = detail::openTreeFile(path);
            return readTableThreaded(detail::TreeSource::ofDescriptor(fileno(file.get())), nNodes,
                                     limits, stats);
        });
    });
}

TreeFile readTreeText(std::string_view text, std::int32_t nNodes, const RunLimits& limits,
                      PassStats* stats) {
    return readTableThreaded(detail::TreeSource::ofText(text), nNodes, limits, stats);
}

}  // namespace tree_condense
