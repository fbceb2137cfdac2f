// The tree file reader: a scanner over large blocks of a file, or over text in
// memory, that hands the header and the records to a sink.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "memory/memory_error.h"
#include "progress/progress.h"
#include "threads/parallel_for.h"
#include "threads/thread_count.h"
#include "tree_condense/error.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/tree_file.h"
#include "tree_file/decimal.h"
#include "tree_file/descriptor.h"
#include "tree_file/parallel_scan.h"
#include "tree_file/record_parser.h"
#include "tree_file/tree_open.h"
#include "tree_file/tree_scan.h"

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

// Thrown by a chunk's scan at the end of its text, where more may follow.
struct ChunkEnd {};

}  // namespace

// Reads a tree file from large blocks (or from text in memory): runs of whole
// records through the record parser, and whatever it leaves (the header,
// records cut by a block's end, long numbers, every error) a byte at a time,
// keeping the line number for messages. Only white space and the discarded
// separator can be line breaks, so those are the only places that count them.
class TreeScanner {
  public:
    // A block has kRecordParserPadding bytes beyond its kReadBlock, so that
    // the record parser may read past the bytes read into it.
    explicit TreeScanner(int fd) : fd_(fd), block_(newBlock()) {}
    // A stream at its end stays there, as it would for fread.
    explicit TreeScanner(std::FILE* file)
        : file_(file), fd_(fileno(file)), block_(newBlock()), atEnd_(std::feof(file) != 0) {}
    explicit TreeScanner(std::istream& stream) : stream_(&stream), block_(newBlock()) {}
    // padded: kRecordParserPadding readable bytes follow text.
    explicit TreeScanner(std::string_view text, bool padded = false)
        : next_(text.data()),
          end_(text.data() + text.size()),
          start_(text.data()),
          atEnd_(true),
          padded_(padded) {}
    // Once its descriptor has been read behind it, a stream's own idea of its
    // position is stale: a seekable one is brought back to where the reads
    // stopped, so that ftell and later reads agree with them.
    ~TreeScanner() {
        if (!readBehindStdio_) return;
        if (const off_t at = lseek(fd_, 0, SEEK_CUR); at >= 0) fseeko(file_, at, SEEK_SET);
    }
    TreeScanner(const TreeScanner&) = delete;
    TreeScanner& operator=(const TreeScanner&) = delete;

    // kLines: the sink is also given the line of each record.
    template <bool kLines>
    ScanResult read(std::int32_t nNodes, RecordSink& sink) {
        // Header: the cost and the root, nothing discarded between them.
        const std::int32_t cost = readInt(Field::kTreeCost, true);
        const std::int32_t rootNodeIdx = readInt(Field::kRootNode, true);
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
                const RecordRun run = kLines
                                          ? parseRecordsPortable(next_, limit, room + nUsed, nFree)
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
            if (!readRecord(Field::kTailNode, record, kLines ? nullptr : &recordLine)) break;
            if (tableFull) failTooMany(nNodes, recordLine);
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

    // scanChunk's scan of the text, which is all of this scanner's input.
    ChunkScan readChunk(const ScanState& start, bool final, std::int32_t nNodes,
                        std::size_t nSlotsLeft, Edge* out) {
        stopAtEnd_ = !final;
        if (start.offset != 0) nRefills_ = 2;  // not the input's start
        line_ = start.line;
        afterNewline_ = start.afterNewline;
        ChunkScan result;
        std::size_t& nOut = result.nRecords;
        // What the header or the record being read holds so far.
        std::int32_t cost = start.arValues[0];
        Edge record;
        record.fromIdx = start.arValues[0];
        record.toIdx = start.arValues[1];
        long recordLine = start.recordLine;
        const auto store = [&] {
            if (nOut == nSlotsLeft) failTooMany(nNodes, recordLine);
            out[nOut++] = record;
        };
        try {
            Field next = start.next;
            if (next == Field::kTreeCost) {
                cost = readInt(Field::kTreeCost, true);
                next = Field::kRootNode;
            }
            if (next == Field::kRootNode) {
                result.rootNodeIdx = readInt(Field::kRootNode, true);
                result.cost = cost;
                result.header = true;
                next = Field::kTailNode;
            }
            // The record the chunk began inside.
            if (next != Field::kTailNode) {
                if (!readRecord(next, record, &recordLine)) {
                    result.terminator = true;
                    return finishChunk(result, start);
                }
                store();
            }
            for (;;) {
                if (const char* limit = parserLimit(); next_ < limit) {
                    const RecordRun run = parseRecords(next_, limit, out + nOut, nSlotsLeft - nOut);
                    if (run.nRecords > 0 || run.terminator) {
                        commit(run.next, run.nLines);
                        nOut += run.nRecords;
                        result.stats.nParsedRecords += run.nRecords;
                        result.stats.nVectorRecords += run.nVectorRecords;
                        if (run.terminator) {
                            result.terminator = true;
                            break;
                        }
                        continue;
                    }
                }
                // A chunk cut after a line break mostly ends here, before
                // a record: known without unwinding, whose exception the
                // C++ runtime would allocate on this worker thread, giving
                // it an arena of its own (64 MiB of address space).
                if (endsBeforeRecord()) {
                    reading_ = Field::kTailNode;
                    atNumberStart_ = true;
                    noteEnd(result, cost, record, recordLine);
                    return finishChunk(result, start);
                }
                if (!readRecord(Field::kTailNode, record, &recordLine)) {
                    result.terminator = true;
                    break;
                }
                store();
            }
        } catch (const ChunkEnd&) {
            result.unwound = true;
            noteEnd(result, cost, record, recordLine);
        }
        return finishChunk(result, start);
    }

    // Where a chunk's scan stopped at the end of its text.
    void noteEnd(ChunkScan& result, std::int32_t cost, const Edge& record, long recordLine) const {
        // Only just before a number is where the scan stands known.
        result.complete = atNumberStart_;
        result.end.next = reading_;
        result.end.arValues[0] = reading_ == Field::kRootNode ? cost : record.fromIdx;
        result.end.arValues[1] = record.toIdx;
        result.end.recordLine = recordLine;
    }

    // For a chunk's scan: steps over white space, as the next number's read
    // would, and says whether the chunk's text ends there.
    bool endsBeforeRecord() {
        if (!stopAtEnd_) return false;
        while (next_ != end_ && isSpace(static_cast<unsigned char>(*next_))) {
            skip(static_cast<unsigned char>(*next_));
        }
        return next_ == end_;
    }

    // Reads by read(2) or from the stream, as refill does.
    std::size_t readRaw(char* buffer, std::size_t size) {
        if (!block_) {  // text in memory
            const std::size_t got = std::min(size, static_cast<std::size_t>(end_ - next_));
            if (got > 0) std::memcpy(buffer, next_, got);
            next_ += got;
            return got;
        }
        if (atEnd_) return 0;
        const std::size_t got = readInto(buffer, size);
        if (got == 0) atEnd_ = true;
        return got;
    }

    bool readyRaw() const {
        if (atEnd_ || !block_) return true;
        if (stream_ != nullptr) return stream_->rdbuf()->in_avail() != 0;
#ifdef __GLIBC__
        if (file_ != nullptr && stdioHeld() > 0) return true;
#else
        if (file_ != nullptr) return false;  // fread waits for a whole block
#endif
        pollfd poller{fd_, POLLIN, 0};
        return ::poll(&poller, 1, 0) != 0;
    }

  private:
    [[noreturn]] static void failTooMany(std::int32_t nNodes, long recordLine) {
        throw InputError(ErrorKind::kTooManyRecords,
                         "more than " + std::to_string(slotCount(nNodes)) +
                             " edge records before the terminator (node count " +
                             std::to_string(nNodes) + ")",
                         ErrorDetails::atLine(recordLine));
    }

    // The rest of a record from the field from on (the tail, the head or the
    // cost) into record, setting *recordLine to the tail's line when given
    // and the tail is read here. False at the terminator, which ends after
    // its head.
    bool readRecord(Field from, Edge& record, long* recordLine) {
        if (from == Field::kTailNode) {
            record.fromIdx = readInt(Field::kTailNode, false);
            if (recordLine != nullptr) *recordLine = line_;
            discardOne(Field::kHeadNode);
        }
        if (from != Field::kEdgeCost) {
            record.toIdx = readInt(Field::kHeadNode, false);
            if (record.fromIdx == 0 && record.toIdx == 0) return false;
            discardOne(Field::kEdgeCost);
        }
        record.cost = readInt(Field::kEdgeCost, false);
        return true;
    }

    ChunkScan& finishChunk(ChunkScan& result, const ScanState& start) const {
        result.end.offset = start.offset + static_cast<std::uint64_t>(next_ - start_);
        result.end.line = line_;
        result.end.afterNewline = afterNewline_;
        return result;
    }

    // The end up to which the record parser may be given bytes: all of a
    // block, which has padding after it; text in memory, which has none,
    // but for its last kRecordParserPadding bytes.
    const char* parserLimit() const {
        if (block_ || padded_) return end_;
        return end_ - next_ > static_cast<std::ptrdiff_t>(kRecordParserPadding)
                   ? end_ - kRecordParserPadding
                   : next_;
    }

    // The next byte, or -1 at the end of the input.
    int peek() {
        if (next_ == end_ && !refill()) {
            if (stopAtEnd_) throw ChunkEnd{};
            return -1;
        }
        return static_cast<unsigned char>(*next_);
    }

    static char* newBlock() { return new char[kReadBlock + kRecordParserPadding]; }

    // The block holds what one read gave, which may be less than a block: a
    // pipe or a terminal is not waited on for more than it has, so a writer
    // that keeps it open after the terminator does not hold the run. The end
    // is final once a read has found it: a file that grows, or a terminal
    // after its end-of-file key, is not read again.
    bool refill() {
        if (atEnd_) return false;
        char* const block = block_.get();
        const std::size_t got = readInto(block, kReadBlock);
        if (got == 0) {
            atEnd_ = true;
            return false;
        }
        next_ = block;
        end_ = next_ + got;
        nRefills_ = std::min(nRefills_ + 1, 2);
        return true;
    }

    // One read of at most size bytes into at, from whichever input this is.
    std::size_t readInto(char* at, std::size_t size) {
        return stream_ != nullptr ? readStream(at, size)
               : file_ != nullptr ? readStdio(at, size)
                                  : readSome(fd_, at, size);
    }

    // At the start of a block input whose first read gave fewer bytes than
    // a compressor's magic they may begin (a pipe hands over what it has):
    // reads on into the block until the magic could be told, or the end.
    // Only bytes that may open a magic wait for more, so a producer that
    // sent a plain wrong byte and stalls does not hold the message back.
    void readMagicLength() {
        if (!block_) return;
        char* const block = block_.get();
        while (!atEnd_ && static_cast<std::size_t>(end_ - next_) < kLongestMagic &&
               mayOpenMagic({next_, static_cast<std::size_t>(end_ - next_)})) {
            const auto nHeld = static_cast<std::size_t>(end_ - block);
            const std::size_t got = readInto(block + nHeld, kReadBlock - nHeld);
            if (got == 0) atEnd_ = true;
            end_ += got;
        }
    }

    // Whether nothing of the input has been consumed: the scanner stands at
    // the first byte of its text or of the first block read.
    bool atInputStart() const {
        return line_ == 1 && next_ != nullptr && next_ == (block_ ? block_.get() : start_) &&
               nRefills_ <= 1;
    }

    // From a stdio stream. On glibc: first what stdio holds, which its public
    // getc macro reads between _IO_read_ptr and _IO_read_end; once that is
    // empty, one getc, which moves on from an ungetc's area to the main one
    // or else reads the descriptor once, and what came with it. Then stdio
    // holds nothing more, and the descriptor is read like any other.
    // Elsewhere fread, which on a pipe waits for a whole block or the end.
    std::size_t readStdio(char* block, std::size_t size) {
#ifdef __GLIBC__
        if (fd_ >= 0) {
            if (const std::size_t nHeld = stdioHeld(); nHeld > 0) {
                return std::fread(block, 1, std::min(nHeld, size), file_);
            }
            if (stdioDrained_) {
                readBehindStdio_ = true;
                return readSome(fd_, block, size);
            }
            const int c = std::getc(file_);
            if (c == EOF) return stdioFailed();
            block[0] = static_cast<char>(c);
            stdioDrained_ = true;
            return 1 + std::fread(block + 1, 1, std::min(stdioHeld(), size - 1), file_);
        }
#endif
        const std::size_t got = std::fread(block, 1, size, file_);
        if (got == 0) return stdioFailed();
        atEnd_ = std::feof(file_) != 0;  // the bytes it gave are still read
        return got;
    }

#ifdef __GLIBC__
    std::size_t stdioHeld() const {
        const std::ptrdiff_t nHeld = file_->_IO_read_end - file_->_IO_read_ptr;
        return nHeld > 0 ? static_cast<std::size_t>(nHeld) : 0;
    }
#endif

    // 0 at the end of a stream; throws ReadFailure when it failed instead.
    std::size_t stdioFailed() const {
        if (std::ferror(file_)) {
            throw ReadFailure(ErrorKind::kReadFailed, std::strerror(errno),
                              ErrorDetails::ofSystemError(errno));
        }
        return 0;
    }

    // From an istream: what it holds or knows to be ready; when that is
    // nothing, one byte, which waits for the input as any read does, and
    // whatever came with it.
    std::size_t readStream(char* block, std::size_t size) {
        auto got =
            static_cast<std::size_t>(stream_->readsome(block, static_cast<std::streamsize>(size)));
        if (got == 0 && stream_->good()) {
            stream_->read(block, 1);
            got = static_cast<std::size_t>(stream_->gcount());
            if (got == 1) {
                got += static_cast<std::size_t>(
                    stream_->readsome(block + 1, static_cast<std::streamsize>(size - 1)));
            }
        }
        if (got == 0 && stream_->bad()) {
            throw ReadFailure(ErrorKind::kReadFailed, "the stream failed");
        }
        return got;
    }

    // Line of the end of the input: the line holding its last byte.
    long endLine() const { return afterNewline_ && line_ > 1 ? line_ - 1 : line_; }

    [[noreturn]] void failAtEnd(Field field, bool inHeader) const {
        throw InputError(ErrorKind::kMalformed,
                         inHeader ? "unexpected end of file in the header"
                                  : "unexpected end of file before the terminator record 0 0",
                         ErrorDetails::atLine(endLine(), field));
    }

    // Steps over the byte c just peeked, counting it if it breaks the line.
    void skip(int c) {
        ++next_;
        afterNewline_ = c == '\n';
        if (afterNewline_) ++line_;
    }

    // The byte after a number, before the field named.
    void discardOne(Field next) {
        const int c = peek();
        if (c < 0) failAtEnd(next, false);
        skip(c);
    }

    void skipSpace() {
        for (int c = peek(); isSpace(c); c = peek()) skip(c);
    }

    std::int32_t readInt(Field field, bool inHeader) {
        reading_ = field;
        atNumberStart_ = true;
        skipSpace();
        int c = peek();
        atNumberStart_ = false;
        const bool negative = c == '-';
        const bool signed_ = negative || c == '+';
        if (signed_) {
            ++next_;
            c = peek();
        }
        if (!isDigit(c)) {
            if (c < 0 && !signed_) failAtEnd(field, inHeader);
            ErrorDetails details = ErrorDetails::atLine(line_, field);
            // The tree cost is the file's first number; a file that opens
            // with a compressor's magic bytes there was meant to be expanded.
            if (field == Field::kTreeCost && !signed_ && atInputStart()) {
                readMagicLength();
                if (const char* tool =
                        compressorOf({next_, static_cast<std::size_t>(end_ - next_)})) {
                    details.compressor = tool;
                }
            }
            std::string problem = std::string("expected a number for the ") + fieldName(field) +
                                  ", found " +
                                  (signed_ ? std::string("a sign without digits")
                                           : describeByte(c, !details.compressor.empty()));
            throw InputError(ErrorKind::kMalformed, std::move(problem), std::move(details));
        }
        // Anything larger than kMaxMagnitude is out of range however many
        // digits follow, so there is no need to read them.
        std::uint64_t magnitude = 0;
        do {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
            if (magnitude > kMaxMagnitude) break;
            ++next_;
            c = peek();
        } while (isDigit(c));
        return finish(field, negative, magnitude);
    }

    std::int32_t finish(Field field, bool negative, std::uint64_t magnitude) {
        if (!fitsInt32(magnitude, negative)) {
            throw InputError(
                ErrorKind::kMalformed,
                std::string("the ") + fieldName(field) + " is out of the 32-bit signed range",
                ErrorDetails::atLine(line_, field));
        }
        afterNewline_ = false;
        return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                                  : static_cast<std::int64_t>(magnitude));
    }

    void commit(const char* p, long nLines) {
        next_ = p;
        line_ += nLines;
        afterNewline_ = false;  // a number was the last thing read
    }

    std::FILE* file_ = nullptr;
    std::istream* stream_ = nullptr;
    int fd_ = -1;  // the descriptor read, or the stream's
    std::unique_ptr<char[]> block_;
    const char* next_ = nullptr;
    const char* end_ = nullptr;
    const char* start_ = nullptr;  // text in memory: its first byte
    int nRefills_ = 0;             // blocks read, counted up to 2
    long line_ = 1;
    bool afterNewline_ = false;
    bool atEnd_ = false;
    bool stdioDrained_ = false;     // a stream's buffer is empty once its bytes are taken
    bool readBehindStdio_ = false;  // a stream's descriptor was read directly
    bool padded_ = false;           // text in memory with the parser's padding after it
    // A chunk's scan: the end of the text throws ChunkEnd, and where it did
    // is known from the number being read and whether it had begun.
    bool stopAtEnd_ = false;
    Field reading_ = Field::kNone;
    bool atNumberStart_ = false;
};

namespace {

TreeScanner* newScanner(const TreeSource& source) {
    return source.fd >= 0             ? new TreeScanner(source.fd)
           : source.file != nullptr   ? new TreeScanner(source.file)
           : source.stream != nullptr ? new TreeScanner(*source.stream)
                                      : new TreeScanner(source.text);
}

}  // namespace

bool mayOpenCompressedFile(std::string_view bytes) { return mayOpenMagic(bytes); }

ChunkScan scanChunk(std::string_view text, const ScanState& start, bool final, std::int32_t nNodes,
                    std::size_t nSlotsLeft, Edge* out) {
    TreeScanner scanner(text, true);
    return scanner.readChunk(start, final, nNodes, nSlotsLeft, out);
}

SourceReader::SourceReader(const TreeSource& source) : scanner_(newScanner(source)) {}
SourceReader::~SourceReader() = default;
std::size_t SourceReader::read(char* buffer, std::size_t size) {
    return scanner_->readRaw(buffer, size);
}
bool SourceReader::ready() const { return scanner_->readyRaw(); }

ScanResult scanTree(const TreeSource& source, std::int32_t nNodes, RecordSink& sink) {
    TreeScanner scanner = source.fd >= 0             ? TreeScanner(source.fd)
                          : source.file != nullptr   ? TreeScanner(source.file)
                          : source.stream != nullptr ? TreeScanner(*source.stream)
                                                     : TreeScanner(source.text);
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

void TableSink::filled(std::size_t nFilled) {
    const std::size_t begin = tree_.nRecords;
    tree_.nRecords += nFilled;
    if (observer_ != nullptr) observer_->stored(tree_.arEdges, begin, tree_.nRecords);
}

}  // namespace detail

namespace detail {

TreeFile readTable(const TreeSource& source, std::int32_t nNodes, LargeVector<long>* arLines) {
    const PhaseScope phase(Phase::kReadFirst, slotCount(nNodes));
    TreeFile tree;
    TableSink sink(tree, nNodes, nullptr, arLines);
    scanTree(source, nNodes, sink);
    return tree;
}

}  // namespace detail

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
    const std::size_t nSlots = slotCount(nNodes);
    detail::ScanThreads threads;
    threads.nThreads =
        detail::threadsFitting(nSlots * sizeof(Edge), detail::runThreads(nSlots, limits.threads));
    const detail::PhaseScope phase(Phase::kReadFirst, nSlots);
    TreeFile tree;
    detail::TableSink sink(tree, nNodes, nullptr, nullptr, threads.nThreads);
    const detail::ScanResult scan = detail::scanTreeThreaded(source, nNodes, sink, threads);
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
