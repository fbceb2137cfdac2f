// The byte-wise reader under both the scan of a whole file (tree_reader.cpp)
// and the scan of a chunk (chunk_scan.cpp): large blocks from a source, or
// text in memory, with the line count kept for messages. Only white space and
// the discarded separator can be line breaks, so those are the only places
// that count them. Its reads stop with a ScanFailure instead of throwing, so
// that a chunk's scan on a worker thread neither throws nor allocates; the
// scan of a whole file throws it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tree_condense/tree_file.h"
#include "tree_file/chunk_scan.h"
#include "tree_file/decimal.h"
#include "tree_file/source_reader.h"

namespace tree_condense::detail {

struct ScanResult;
class RecordSink;

class TreeScanner {
  public:
    // Blocks of a source read as they come; text in memory is scanned where
    // it lies.
    explicit TreeScanner(const TreeSource& source);
    // padded: kRecordParserPadding readable bytes follow text.
    TreeScanner(std::string_view text, bool padded)
        : next_(text.data()),
          end_(text.data() + text.size()),
          start_(text.data()),
          padded_(padded) {}
    TreeScanner(const TreeScanner&) = delete;
    TreeScanner& operator=(const TreeScanner&) = delete;

    // scanTree's scan; kLines: the sink is also given the line of each record.
    template <bool kLines>
    ScanResult read(std::int32_t nNodes, RecordSink& sink);

    // scanChunk's scan of the text, which is all of this scanner's input.
    ChunkScan readChunk(const ScanState& start, bool final, std::size_t nSlotsLeft, Edge* out,
                        long* outLines) noexcept;

  private:
    enum class Step { kRecord, kTerminator, kStopped };

    // The rest of a record from the field from on (the tail, the head or the
    // cost) into record, setting *recordLine to the tail's line when given
    // and the tail is read here. kTerminator ends after the head.
    Step readRecord(Field from, Edge& record, long* recordLine) {
        if (from == Field::kTailNode) {
            if (!readInt(Field::kTailNode, false, record.fromIdx)) return Step::kStopped;
            if (recordLine != nullptr) *recordLine = line_;
            if (!discardOne(Field::kHeadNode)) return Step::kStopped;
        }
        if (from != Field::kEdgeCost) {
            if (!readInt(Field::kHeadNode, false, record.toIdx)) return Step::kStopped;
            if (record.fromIdx == 0 && record.toIdx == 0) return Step::kTerminator;
            if (!discardOne(Field::kEdgeCost)) return Step::kStopped;
        }
        return readInt(Field::kEdgeCost, false, record.cost) ? Step::kRecord : Step::kStopped;
    }

    // Reads the number for field into value; false, with failure_ set, where
    // the reader stops instead.
    bool readInt(Field field, bool inHeader, std::int32_t& value) {
        reading_ = field;
        atNumberStart_ = true;
        skipSpace();
        int c = peek();
        if (c < 0 && stopAtEnd_) return stop(ScanFailure::Kind::kTextEnd);
        atNumberStart_ = false;
        const bool negative = c == '-';
        const bool signed_ = negative || c == '+';
        if (signed_) {
            ++next_;
            c = peek();
            if (c < 0 && stopAtEnd_) return stop(ScanFailure::Kind::kTextEnd);
        }
        if (!isDigit(c)) {
            if (c < 0 && !signed_) return stopAtEndOfFile(field, inHeader);
            return stopAtNonNumber(field, c, signed_);
        }
        // Anything larger than kMaxMagnitude is out of range however many
        // digits follow, so there is no need to read them.
        std::uint64_t magnitude = 0;
        do {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
            if (magnitude > kMaxMagnitude) break;
            ++next_;
            c = peek();
            if (c < 0 && stopAtEnd_) return stop(ScanFailure::Kind::kTextEnd);
        } while (isDigit(c));
        if (!fitsInt32(magnitude, negative)) return stop(ScanFailure::Kind::kOutOfRange, field);
        afterNewline_ = false;
        ++nNumbers_;
        value = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                                   : static_cast<std::int64_t>(magnitude));
        return true;
    }

    // The byte after a number, before the field named.
    bool discardOne(Field next) {
        const int c = peek();
        if (c < 0) {
            return stopAtEnd_ ? stop(ScanFailure::Kind::kTextEnd) : stopAtEndOfFile(next, false);
        }
        skip(c);
        return true;
    }

    void skipSpace() {
        for (int c = peek(); isSpace(c); c = peek()) skip(c);
    }

    // Steps over the byte c just peeked, counting it if it breaks the line.
    void skip(int c) {
        ++next_;
        afterNewline_ = c == '\n';
        if (afterNewline_) ++line_;
    }

    // The next byte, or -1 at the end of the input (of the text, for a chunk).
    int peek() {
        if (next_ == end_ && !refill()) return -1;
        return static_cast<unsigned char>(*next_);
    }

    bool stop(ScanFailure::Kind kind, Field field = Field::kNone) {
        failure_.kind = kind;
        failure_.field = field;
        failure_.line = line_;
        return false;
    }
    bool stopAtEndOfFile(Field field, bool inHeader);
    bool stopAtNonNumber(Field field, int c, bool signed_);
    [[noreturn]] void fail(std::int32_t nNodes) const { throwScanFailure(failure_, nNodes); }

    bool refill();
    void readMagicLength();
    bool atInputStart() const;
    const char* parserLimit() const;
    void commit(const char* p, long nLines) {
        next_ = p;
        line_ += nLines;
        afterNewline_ = false;  // a number was the last thing read
    }

    // The chunk's scan: its end, and whether it comes between records.
    void noteEnd(ChunkScan& result, std::int32_t cost, const Edge& record, long recordLine) const;
    bool endsBeforeRecord();
    ChunkScan& finishChunk(ChunkScan& result, const ScanState& start) const;

    std::optional<SourceReader> source_;  // none for text in memory
    std::unique_ptr<char[]> block_;
    const char* next_ = nullptr;
    const char* end_ = nullptr;
    const char* start_ = nullptr;  // text in memory: its first byte
    int nRefills_ = 0;             // blocks read, counted up to 2
    long line_ = 1;
    bool afterNewline_ = false;
    bool padded_ = false;  // text in memory with the parser's padding after it
    // A chunk's scan: the end of the text stops it with kTextEnd, and where
    // it did is known from the number being read and whether it had begun.
    bool stopAtEnd_ = false;
    Field reading_ = Field::kNone;
    bool atNumberStart_ = false;
    std::uint64_t nNumbers_ = 0;  // numbers the byte-wise reading read
    ScanFailure failure_;
};

}  // namespace tree_condense::detail
