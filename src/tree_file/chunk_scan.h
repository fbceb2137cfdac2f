// A tree file scanned a chunk at a time: where the reader stands between
// chunks, what a chunk's scan found, and why it stopped short, all as plain
// values, so that chunks can be scanned on threads that must neither throw
// nor allocate, and joined in file order on the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tree_condense/error.h"
#include "tree_condense/tree_file.h"

namespace tree_condense::detail {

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

// The number that comes n numbers after next: the header's two, then the
// records' three fields over and over.
Field fieldAfter(Field next, std::uint64_t n);

// Why a scan stopped before the terminator, with what the reader's message
// says of it; throwScanFailure makes that message.
struct ScanFailure {
    enum class Kind : std::uint8_t {
        kNone,
        kTextEnd,     // a chunk's text ended where more may follow: no failure
        kEndOfFile,   // the input ended before the terminator
        kNotANumber,  // byte (or a lone sign) where field belongs
        kOutOfRange,
        kTooManyRecords,
    };
    Kind kind = Kind::kNone;
    Field field = Field::kNone;
    long line = 0;
    int byte = -1;                     // kNotANumber: the byte found, -1 at the end
    bool sign = false;                 // kNotANumber: a sign without digits
    bool inHeader = false;             // kEndOfFile: before the root node
    const char* compressor = nullptr;  // kNotANumber at the input's start: its magic's tool
};

// Throws the InputError that the reader gives for failure (of a kind other
// than kNone and kTextEnd), naming nNodes for kTooManyRecords.
[[noreturn]] void throwScanFailure(const ScanFailure& failure, std::int32_t nNodes);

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
    // Numbers read, the terminator's two included: up to the end of the text
    // when the scan neither failed nor met a terminator.
    std::uint64_t nNumbers = 0;
    std::size_t nParsedRecords = 0;  // of the records, those the record parser took
    std::size_t nVectorRecords = 0;  // of those, the ones its vector path took
    // The end of the text came inside a number or a record, past the byte-wise
    // reading's check for it between records.
    bool endedInRecord = false;
    ScanFailure failure;  // kind kNone, or why the scan stopped
};

// Scans text as the reader would scan it from start, storing the records it
// completes at out, which has room for maxChunkRecords(text.size()). final:
// the input ends with text, as a file ends; otherwise the scan stops at the
// end of text, complete if that lies just before a number. text has
// kRecordParserPadding readable bytes after it. Stops at what the reader
// fails on, with the lines of start.line on, and with kTooManyRecords at the
// first complete record beyond nSlotsLeft more. With outLines, each record's
// line (that of its tail, start.recordLine for a record begun before) goes
// there beside it. Neither throws nor allocates.
ChunkScan scanChunk(std::string_view text, const ScanState& start, bool final,
                    std::size_t nSlotsLeft, Edge* out, long* outLines = nullptr) noexcept;

// The count of maximal runs of digits in text, which text begins after a
// non-digit: the numbers a scan of it reads from any start, as long as the
// scan neither fails nor meets a terminator (the bytes around numbers, white
// space, the byte discarded after one and the sign, are never digits).
std::uint64_t countDigitRuns(std::string_view text) noexcept;

// The most records a chunk of nBytes can complete: a record takes five bytes
// and is set apart from the next by one, but the first may have begun before.
constexpr std::size_t maxChunkRecords(std::size_t nBytes) { return nBytes / 5 + 2; }

}  // namespace tree_condense::detail
