// The tree file reader: a scanner over large blocks of a file, or over text in
// memory, that hands the header and the records to a sink.
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <istream>
#include <memory>
#include <span>
#include <string>

#include "detail/decimal.h"
#include "detail/tree_scan.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {

std::size_t slotCount(std::int32_t nNodes) {
    return nNodes > 1 ? static_cast<std::size_t>(nNodes) - 1 : 0;
}

namespace detail {
namespace {

// Large enough that a read costs little beside its parsing, small enough to
// stay in the caches while it is parsed.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

enum class Field { kTreeCost, kRootNode, kTailNode, kHeadNode, kEdgeCost };

const char* fieldName(Field field) {
    switch (field) {
        case Field::kTreeCost:
            return "tree cost";
        case Field::kRootNode:
            return "root node";
        case Field::kTailNode:
            return "tail node";
        case Field::kHeadNode:
            return "head node";
        case Field::kEdgeCost:
            return "edge cost";
    }
    return "number";
}

std::string describeByte(int c) {
    char text[32];
    if (c >= 0x20 && c < 0x7f) {
        std::snprintf(text, sizeof text, "'%c'", c);
    } else {
        std::snprintf(text, sizeof text, "byte 0x%02x", c);
    }
    return text;
}

// Reads a tree file byte by byte from large blocks (or from text in memory),
// keeping the line number for messages. Only white space and the discarded
// separator can be line breaks, so those are the only places that count them.
class TreeScanner {
  public:
    explicit TreeScanner(std::FILE* file) : file_(file), block_(new char[kReadBlock]) {}
    explicit TreeScanner(std::istream& stream) : stream_(&stream), block_(new char[kReadBlock]) {}
    explicit TreeScanner(std::string_view text)
        : next_(text.data()), end_(text.data() + text.size()) {}

    // kLines: the sink is also given the line of each record.
    template <bool kLines>
    std::size_t read(std::int32_t nNodes, RecordSink& sink) {
        // Header: the cost and the root, nothing discarded between them.
        const std::int32_t cost = readInt(Field::kTreeCost, true);
        const std::int32_t rootNodeIdx = readInt(Field::kRootNode, true);
        sink.header(cost, rootNodeIdx);

        // Records until the terminator, whose first two numbers are 0; once
        // they are read, nothing more of the file is looked at. Records go
        // straight into the sink's room, which is handed back when full.
        const std::size_t nSlots = slotCount(nNodes);
        std::size_t nRecords = 0;
        Edge* room = nullptr;
        long* roomLines = nullptr;
        std::size_t nRoom = 0;
        std::size_t nUsed = 0;
        const auto store = [&](std::int32_t fromIdx, std::int32_t toIdx, std::int32_t edgeCost,
                               long recordLine) {
            if constexpr (kLines) roomLines[nUsed] = recordLine;
            Edge& slot = room[nUsed++];
            slot.fromIdx = fromIdx;
            slot.toIdx = toIdx;
            slot.cost = edgeCost;
            ++nRecords;
            if (nUsed == nRoom) {
                sink.filled(nUsed);
                nUsed = nRoom = 0;
            }
        };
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
            if (end_ - next_ >= kRecordRoom) {
                std::int32_t record[3];
                long recordLine = 0;
                const Fast got = readRecordFast(record, tableFull, recordLine);
                if (got == Fast::kRecord) {
                    store(record[0], record[1], record[2], recordLine);
                    continue;
                }
                if (got == Fast::kTerminator) break;
            }
            const std::int32_t fromNodeIdx = readInt(Field::kTailNode, false);
            const long recordLine = line_;
            discardOne();
            const std::int32_t toNodeIdx = readInt(Field::kHeadNode, false);
            if (fromNodeIdx == 0 && toNodeIdx == 0) break;
            discardOne();
            const std::int32_t edgeCost = readInt(Field::kEdgeCost, false);
            if (tableFull) {
                throw InputError(recordLine,
                                 "more than " + std::to_string(nSlots) +
                                     " edge records before the terminator (node count " +
                                     std::to_string(nNodes) + ")");
            }
            store(fromNodeIdx, toNodeIdx, edgeCost, recordLine);
        }
        if (nUsed > 0) sink.filled(nUsed);
        return nRecords;
    }

  private:
    // The next byte, or -1 at the end of the input.
    int peek() {
        if (next_ == end_ && !refill()) return -1;
        return static_cast<unsigned char>(*next_);
    }

    bool refill() {
        if (stream_ != nullptr) return refillFromStream();
        if (file_ == nullptr) return false;
        const std::size_t got = std::fread(block_.get(), 1, kReadBlock, file_);
        if (got == 0) {
            if (std::ferror(file_)) throw ReadFailure(std::strerror(errno));
            return false;
        }
        next_ = block_.get();
        end_ = next_ + got;
        return true;
    }

    // Line of the end of the input: the line holding its last byte.
    long endLine() const { return afterNewline_ && line_ > 1 ? line_ - 1 : line_; }

    [[noreturn]] void failAtEnd(bool inHeader) const {
        throw InputError(endLine(),
                         inHeader ? "unexpected end of file in the header"
                                  : "unexpected end of file before the terminator record 0 0");
    }

    // Steps over the byte c just peeked, counting it if it breaks the line.
    void skip(int c) {
        ++next_;
        afterNewline_ = c == '\n';
        if (afterNewline_) ++line_;
    }

    void discardOne() {
        const int c = peek();
        if (c < 0) failAtEnd(false);
        skip(c);
    }

    std::int32_t readInt(Field field, bool inHeader) {
        int c = peek();
        while (isSpace(c)) {
            skip(c);
            c = peek();
        }
        // Away from the end of the block, the common case is read in one go;
        // anything else, out-of-range values included, is left to the
        // byte-wise path below, which gives the messages.
        if (end_ - next_ >= kFastRoom) {
            std::int32_t value;
            if (parseFast(next_, value)) {
                afterNewline_ = false;
                return value;
            }
        }
        const bool negative = c == '-';
        const bool signed_ = negative || c == '+';
        if (signed_) {
            ++next_;
            c = peek();
        }
        if (!isDigit(c)) {
            if (c < 0 && !signed_) failAtEnd(inHeader);
            throw InputError(
                line_, std::string("expected a number for the ") + fieldName(field) + ", found " +
                           (signed_ ? std::string("a sign without digits") : describeByte(c)));
        }
        // Magnitudes up to 2^31 fit; anything larger is out of range however
        // many digits follow, so there is no need to read them.
        std::uint64_t magnitude = 0;
        do {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
            if (magnitude > std::uint64_t{1} << 31) break;
            ++next_;
            c = peek();
        } while (isDigit(c));
        return finish(field, negative, magnitude);
    }

    std::int32_t finish(Field field, bool negative, std::uint64_t magnitude) {
        if (magnitude > (negative ? std::uint64_t{1} << 31 : std::uint64_t{INT32_MAX})) {
            throw InputError(line_, std::string("the ") + fieldName(field) +
                                        " is out of the 32-bit signed range");
        }
        afterNewline_ = false;
        return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                                  : static_cast<std::int64_t>(magnitude));
    }

    // A whole record in the usual layout, away from the end of the block:
    // each number preceded by at most kMaxSpaces white space bytes and taken
    // eight digits at a time. Reads the same bytes, in the same way, as the
    // byte-wise path, and commits the position and the line count only when
    // the record is complete; anything else (long white space, no digit, 16
    // or more digits, a number out of range, a record with the table full)
    // returns kNo having changed nothing, and the byte-wise path takes over,
    // with its messages.
    enum class Fast { kNo, kRecord, kTerminator };
    static constexpr int kMaxSpaces = 8;
    static constexpr std::ptrdiff_t kRecordRoom = 3 * (kMaxSpaces + 24) + 2;  // 24: kFastRoom

    // recordLine: the line of the record's first number.
    Fast readRecordFast(std::int32_t (&record)[3], bool tableFull, long& recordLine) {
        const char* p = next_;
        long nLines = 0;
        for (int k = 0; k < 3; ++k) {
            if (k > 0) nLines += *p++ == '\n';  // the one byte discarded
            int nSpaces = 0;
            while (isSpace(*p)) {
                if (++nSpaces > kMaxSpaces) return Fast::kNo;
                nLines += *p++ == '\n';
            }
            if (k == 0) recordLine = line_ + nLines;
            if (!parseFast(p, record[k])) return Fast::kNo;
            if (k == 1 && record[0] == 0 && record[1] == 0) {
                commit(p, nLines);
                return Fast::kTerminator;
            }
        }
        if (tableFull) return Fast::kNo;
        commit(p, nLines);
        return Fast::kRecord;
    }

    void commit(const char* p, long nLines) {
        next_ = p;
        line_ += nLines;
        afterNewline_ = false;  // a number was the last thing read
    }

    // A sign and up to 15 digits at p, in the 32-bit range, moving p past
    // them; false (p unchanged) for anything else. The sign takes no branch:
    // ids of either sign are common.
    static bool parseFast(const char*& p, std::int32_t& value) {
        const char* q = p;
        const char first = *q;
        const bool negative = first == '-';
        q += static_cast<int>(negative) | static_cast<int>(first == '+');
        std::uint64_t magnitude = 0;
        const std::size_t nDigits = fastDigits(q, magnitude);
        if (nDigits == 0 || magnitude > std::uint64_t{INT32_MAX} + negative) return false;
        const std::uint64_t signMask = 0 - std::uint64_t{negative};  // all ones when negative
        value = static_cast<std::int32_t>((magnitude ^ signMask) - signMask);
        p = q + nDigits;
        return true;
    }

    // Bytes parseFast may read: a sign, 16 digits, slack.
    static constexpr std::ptrdiff_t kFastRoom = 24;

    // The digits at q, taken eight at a time (see decimal.h): their count (1
    // to 15) with their value in magnitude, or 0 when no digit or 16 or more
    // follow. Reads 16 bytes from q.
    static std::size_t fastDigits(const char* q, std::uint64_t& magnitude) {
        if constexpr (std::endian::native != std::endian::little) return 0;
        const std::uint64_t word = loadWord(q);
        std::size_t nDigits = leadingDigits(word);
        if (nDigits == 0) return 0;
        magnitude = eightDigitsValue(word, nDigits);
        if (nDigits == 8) {
            const std::uint64_t next = loadWord(q + 8);
            const std::size_t nMore = leadingDigits(next);
            if (nMore == 8) return 0;
            if (nMore > 0)
                magnitude = magnitude * kPowersOf10[nMore] + eightDigitsValue(next, nMore);
            nDigits += nMore;
        }
        return nDigits;
    }

    bool refillFromStream() {
        stream_->read(block_.get(), static_cast<std::streamsize>(kReadBlock));
        const auto got = static_cast<std::size_t>(stream_->gcount());
        if (got == 0) {
            if (stream_->bad()) throw ReadFailure("the stream failed");
            return false;
        }
        next_ = block_.get();
        end_ = next_ + got;
        return true;
    }

    std::FILE* file_ = nullptr;
    std::istream* stream_ = nullptr;
    std::unique_ptr<char[]> block_;
    const char* next_ = nullptr;
    const char* end_ = nullptr;
    long line_ = 1;
    bool afterNewline_ = false;
};

}  // namespace

std::size_t scanTree(const TreeSource& source, std::int32_t nNodes, RecordSink& sink) {
    TreeScanner scanner = source.file != nullptr     ? TreeScanner(source.file)
                          : source.stream != nullptr ? TreeScanner(*source.stream)
                                                     : TreeScanner(source.text);
    return sink.wantsLines() ? scanner.read<true>(nNodes, sink) : scanner.read<false>(nNodes, sink);
}

void TableSink::header(std::int32_t cost, std::int32_t rootNodeIdx) {
    tree_.cost = cost;
    tree_.rootNodeIdx = rootNodeIdx;
    tree_.nRecords = 0;
    tree_.arEdges.assign(slotCount(nNodes_), Edge{});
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

namespace {

TreeFile readTable(const detail::TreeSource& source, std::int32_t nNodes) {
    TreeFile tree;
    detail::TableSink sink(tree, nNodes);
    detail::scanTree(source, nNodes, sink);
    return tree;
}

}  // namespace

TreeFile readTreeFile(std::FILE* file, std::int32_t nNodes) {
    return readTable({file, {}}, nNodes);
}

TreeFile readTreeText(std::string_view text, std::int32_t nNodes) {
    return readTable({nullptr, text}, nNodes);
}

}  // namespace tree_condense
