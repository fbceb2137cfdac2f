// The reader's one entry point, for the passes that see records as they are
// read: the run indexes the first table's heads while it is filled, and marks
// against the second tree without storing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>

#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

// Where a scan puts what it reads. The scan asks for room only when it has a
// record to store, fills the room in file order and reports each room when it
// is full, and the last one at the end of the list.
class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // Once, before any record.
    virtual void header(std::int32_t cost, std::int32_t rootNodeIdx) = 0;
    // Room for the next records: at least one slot. The scan stops filling it
    // at the terminator, or fails at the first record the table has no slot
    // for, wherever that is in the room.
    virtual std::span<Edge> room() = 0;
    // The first nFilled (at least one) slots of the room last given hold
    // records: fromIdx, toIdx and cost as read, the flags as the room had them.
    virtual void filled(std::size_t nFilled) = 0;

    // A sink that wants the line of each record's first number says so, and
    // gives, right after each room, where to put the lines of its slots.
    virtual bool wantsLines() const { return false; }
    virtual long* lines() { return nullptr; }
};

// A tree file to read: an open descriptor, stdio stream or istream, read from
// where it stands a block at a time, each block what one read gives; or else
// text in memory. A descriptor (fd >= 0) comes first, then file, then stream.
struct TreeSource {
    static TreeSource ofDescriptor(int fd) {
        TreeSource source;
        source.fd = fd;
        return source;
    }
    static TreeSource ofFile(std::FILE* file) {
        TreeSource source;
        source.file = file;
        return source;
    }
    static TreeSource ofStream(std::istream& stream) {
        TreeSource source;
        source.stream = &stream;
        return source;
    }
    static TreeSource ofText(std::string_view text) {
        TreeSource source;
        source.text = text;
        return source;
    }

    std::FILE* file = nullptr;
    std::string_view text = {};
    std::istream* stream = nullptr;
    int fd = -1;
};

// What a scan read.
struct ScanResult {
    std::size_t nRecords = 0;        // edge records before the terminator
    std::size_t nParsedRecords = 0;  // of them, those the record parser took many at a time
    std::size_t nVectorRecords = 0;  // of those, the ones its vector path took
    std::size_t nChunks = 0;         // chunks a threaded scan read the file in
};

// Reads the header and every record up to and including the second number of
// the terminator record, handing them to sink. It reads no further than the
// byte that ends that number, so a pipe whose writer keeps it open after
// the terminator line does not hold it. A
// descriptor or stream is left positioned somewhere after the terminator.
// Throws InputError on end of file or a non-number before the terminator, a
// number out of range, or more than slotCount(nNodes) records, before handing
// on the record at fault; ReadFailure when a read fails. A failure can come
// after the sink has seen part of the file.
ScanResult scanTree(const TreeSource& source, std::int32_t nNodes, RecordSink& sink);

// Where a scan stands just before a number, as it stands after any white-space
// byte: which number comes next and what the record or header read so far
// holds. Outside a number and the byte discarded after one, that is all the
// reader's state, which is what lets a file be cut into chunks after line
// breaks and scanned a chunk at a time.
struct ScanState {
    Field next = Field::kTreeCost;
    // What came before next in its header or record: the tree cost (next is
    // the root), the tail (next is the head), the tail and the head (next is
    // the edge cost).
    std::int32_t arValues[2] = {};
    std::uint64_t offset = 0;   // of the next byte in the input
    long line = 1;              // of the next byte
    long recordLine = 0;        // of the tail of the record next is in
    bool afterNewline = false;  // the byte before was a line break
};

// What scanChunk read.
struct ChunkScan {
    bool header = false;  // the chunk ends the header: cost and rootNodeIdx are set
    std::int32_t cost = 0;
    std::int32_t rootNodeIdx = 0;
    std::size_t nRecords = 0;  // records stored, all complete, the first one
                               // possibly begun before the chunk
    bool terminator = false;   // the terminator's second number ends in the chunk
    // Whether the chunk ended just before a number (always for a chunk that
    // ends with white space); when false, end is unknown.
    bool complete = true;
    ScanState end;  // where the chunk ended, or the terminator left the scan
    ScanResult stats;
    // Whether the end of the text was met inside a number or a record, and
    // the scan unwound from there; a chunk cut after a line break between
    // records ends without.
    bool unwound = false;
};

// Scans text as the reader would scan it from start, storing the records it
// completes at out, which has room for maxChunkRecords(text.size()). final:
// the input ends with text, as a file ends; otherwise the scan stops at the
// end of text, complete if that lies just before a number. text has
// kRecordParserPadding readable bytes after it. Throws InputError as the
// reader does, with the lines of start.line on, and kTooManyRecords at the
// first complete record beyond nSlotsLeft more, naming nNodes.
ChunkScan scanChunk(std::string_view text, const ScanState& start, bool final, std::int32_t nNodes,
                    std::size_t nSlotsLeft, Edge* out);

// Whether bytes, the first of a file, are too few to tell whether they open
// a compressor's magic, which the reader reads on for.
bool mayOpenCompressedFile(std::string_view bytes);

// The most records a chunk of nBytes can complete: a record takes five bytes
// and is set apart from the next by one, but the first may have begun before.
constexpr std::size_t maxChunkRecords(std::size_t nBytes) { return nBytes / 5 + 2; }

// The bytes of a source as the reader takes them, each read what one read(2)
// (or the stream) gives. A stdio stream read behind its buffer is set back to
// where the reads stopped when the reader goes.
class SourceReader {
  public:
    explicit SourceReader(const TreeSource& source);
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;
    // At most size bytes into buffer; 0 at the end, and for good. Throws
    // ReadFailure when a read fails.
    std::size_t read(char* buffer, std::size_t size);
    // Whether a read would return without waiting: a regular file, text in
    // memory, a pipe holding bytes or at its end.
    bool ready() const;

  private:
    std::unique_ptr<class TreeScanner> scanner_;
};

// Sees the slots of a table as TableSink fills them.
class TableObserver {
  public:
    virtual ~TableObserver() = default;
    // Slots [begin, end) of arEdges have just been filled; each run starts
    // where the one before ended, the first at slot 0.
    virtual void stored(const EdgeTable& arEdges, std::size_t begin, std::size_t end) = 0;
};

// Stores the records in tree's table, created with slotCount(nNodes) zero
// slots when the header arrives, and shows the observer, when given, each run
// of kObservedRun slots while they are still in the caches. Given arLines, it
// also keeps the line of each record there, slot by slot.
class TableSink final : public RecordSink {
  public:
    // 512 KiB of slots: the caches still hold them when the observer reads
    // them, and long runs keep the parser's loop and the observer's apart.
    // bench/micro_bench.cpp's reading benchmark checks it.
    static constexpr std::size_t kObservedRun = 32768;

    // nThreads: threads that may first touch the table's memory, whose page
    // faults then happen at once.
    TableSink(TreeFile& tree, std::int32_t nNodes, TableObserver* observer = nullptr,
              LargeVector<long>* arLines = nullptr, unsigned nThreads = 1)
        : tree_(tree),
          nNodes_(nNodes),
          observer_(observer),
          arLines_(arLines),
          nThreads_(nThreads) {}
    void header(std::int32_t cost, std::int32_t rootNodeIdx) override;
    std::span<Edge> room() override;
    void filled(std::size_t nFilled) override;
    bool wantsLines() const override { return arLines_ != nullptr; }
    long* lines() override { return arLines_->data() + tree_.nRecords; }

  private:
    TreeFile& tree_;
    std::int32_t nNodes_;
    TableObserver* observer_;
    LargeVector<long>* arLines_;
    unsigned nThreads_;
};

// The whole table of source for nNodes, with the line of each record's first
// number in arLines when given (0 for slots no record filled).
TreeFile readTable(const TreeSource& source, std::int32_t nNodes, LargeVector<long>* arLines);

}  // namespace tree_condense::detail
