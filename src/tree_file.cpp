#include "tree_condense/tree_file.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tree_condense {

std::size_t slotCount(std::int32_t nNodes) {
    return nNodes > 1 ? static_cast<std::size_t>(nNodes) - 1 : 0;
}

namespace {

constexpr std::size_t kReadBlock = std::size_t{1} << 20;
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

// 10^0 to 10^10, for the reader's and the writer's digit arithmetic.
constexpr std::uint64_t kPowersOf10[11] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000};

// The C locale's white space: blank, \t, \n, \v, \f, \r.
inline bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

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
    explicit TreeScanner(std::string_view text)
        : next_(text.data()), end_(text.data() + text.size()) {}

    TreeSummary read(std::int32_t nNodes, EdgeSink& sink) {
        TreeSummary tree;
        // Header: the cost and the root, nothing discarded between them.
        tree.cost = readInt(Field::kTreeCost, true);
        tree.rootNodeIdx = readInt(Field::kRootNode, true);
        sink.header(tree.cost, tree.rootNodeIdx);

        // Records until the terminator, whose first two numbers are 0; once
        // they are read, nothing more of the file is looked at.
        const std::size_t nSlots = slotCount(nNodes);
        for (;;) {
            if (end_ - next_ >= kRecordRoom) {
                std::int32_t record[3];
                const Fast got = readRecordFast(record, tree.nRecords == nSlots);
                if (got == Fast::kRecord) {
                    sink.edge(record[0], record[1], record[2]);
                    ++tree.nRecords;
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
            const std::int32_t cost = readInt(Field::kEdgeCost, false);
            if (tree.nRecords == nSlots) {
                throw InputError(recordLine,
                                 "more than " + std::to_string(nSlots) +
                                     " edge records before the terminator (node count " +
                                     std::to_string(nNodes) + ")");
            }
            sink.edge(fromNodeIdx, toNodeIdx, cost);
            ++tree.nRecords;
        }
        return tree;
    }

  private:
    // The next byte, or -1 at the end of the input.
    int peek() {
        if (next_ == end_ && !refill()) return -1;
        return static_cast<unsigned char>(*next_);
    }

    bool refill() {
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

    Fast readRecordFast(std::int32_t (&record)[3], bool tableFull) {
        const char* p = next_;
        long nLines = 0;
        for (int k = 0; k < 3; ++k) {
            if (k > 0) nLines += *p++ == '\n';  // the one byte discarded
            int nSpaces = 0;
            while (isSpace(*p)) {
                if (++nSpaces > kMaxSpaces) return Fast::kNo;
                nLines += *p++ == '\n';
            }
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

    // The digits at q, taken eight at a time: their count (1 to 15) with
    // their value in magnitude, or 0 when no digit or 16 or more follow. Reads
    // 16 bytes from q.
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

    static std::uint64_t loadWord(const char* p) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }

    // Number of decimal digits at the start of the eight bytes of word, in
    // memory order. A byte is a digit when its low nibble pattern, xor '0',
    // is at most 9; adding 0x76 sets the top bit of every other byte. Carries
    // only run upwards, past the first non-digit, where they do no harm.
    static std::size_t leadingDigits(std::uint64_t word) {
        const std::uint64_t x = word ^ 0x3030303030303030ULL;
        const std::uint64_t nonDigits = ((x + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
        return nonDigits == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(nonDigits)) / 8;
    }

    // Value of the first nDigits (1 to 8) digit bytes of word: shifted to the
    // top so that the rest act as leading zeros, then combined in pairs,
    // fours and eights by three multiplications.
    static std::uint64_t eightDigitsValue(std::uint64_t word, std::size_t nDigits) {
        word <<= 8 * (8 - nDigits);
        word = (word & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
        word = (word & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
        return (word & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
    }

    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> block_;
    const char* next_ = nullptr;
    const char* end_ = nullptr;
    long line_ = 1;
    bool afterNewline_ = false;
};

// Destination of the writer's blocks.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void put(const char* data, std::size_t size) = 0;
    // Whether every line is to be handed over as soon as it is complete.
    virtual bool wantsLines() const { return false; }
};

class FileSink final : public ByteSink {
  public:
    explicit FileSink(std::FILE* out) : out_(out) {
        const int fd = fileno(out);
        lines_ = fd >= 0 && isatty(fd) == 1;
    }
    void put(const char* data, std::size_t size) override {
        errno = 0;
        if (std::fwrite(data, 1, size, out_) != size || (lines_ && std::fflush(out_) != 0)) fail();
    }
    bool wantsLines() const override { return lines_; }
    void finish() {
        errno = 0;
        if (std::fflush(out_) != 0 || std::ferror(out_)) fail();
    }

  private:
    [[noreturn]] static void fail() {
        throw WriteError(errno != 0 ? std::strerror(errno) : "output error");
    }
    std::FILE* out_;
    bool lines_ = false;
};

class StringSink final : public ByteSink {
  public:
    void put(const char* data, std::size_t size) override { text.append(data, size); }
    std::string text;
};

// Decimal formatting without a loop over the digits: eight digits are made at
// once in the bytes of one word, by splitting the value into halves, quarters
// and pairs across lanes of the word.

// Decimal digits of m (1 to 10). floor(log2(m) * 1233 / 4096) is floor(log10(m))
// or one less; one comparison settles which.
inline int decimalDigits(std::uint32_t m) {
    const int log2 = 31 - std::countl_zero(m | 1);
    const int guess = (log2 * 1233) >> 12;
    return guess + 1 + (m >= kPowersOf10[guess + 1]);
}

// The eight digits of m < 10^8, leading zeros included, as the bytes of a
// word in memory order (most significant digit first).
inline std::uint64_t eightDigitsText(std::uint32_t m) {
    // Lanes of 32 bits hold m / 10^4 and m % 10^4; in each, * 10486 >> 20 is
    // an exact division by 100 below 10^4, and below 100, * 103 >> 10 is an
    // exact division by 10. No lane's product reaches the next lane.
    std::uint64_t x = (m / 10000) | std::uint64_t{m % 10000} << 32;
    std::uint64_t q = (x * 10486 >> 20) & 0x0000007F0000007FULL;
    x = q | (x - q * 100) << 16;
    q = (x * 103 >> 10) & 0x000F000F000F000FULL;
    x = q | (x - q * 10) << 8;
    return x | 0x3030303030303030ULL;
}

// Writes value in decimal at out and returns the end of the text. Stores no
// further than 11 bytes from out, the longest text, though some of the bytes
// stored may lie beyond a shorter text.
inline char* formatInt(char* out, std::int32_t value) {
    // The sign without a branch: ids of either sign are common.
    const bool negative = value < 0;
    *out = '-';
    out += negative;
    const std::uint32_t m =
        negative ? 0U - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    const int nDigits = decimalDigits(m);
    if (nDigits > 8) {
        // One or two leading digits, chosen without a branch: about half of
        // all 32-bit values have ten digits.
        const std::uint32_t high = m / 100000000;  // 1 to 42
        const int nHigh = nDigits - 8;
        const auto units = static_cast<char>('0' + high % 10);
        out[0] = nHigh == 2 ? static_cast<char>('0' + high / 10) : units;
        out[1] = units;
        out += nHigh;
        const std::uint64_t text = eightDigitsText(m % 100000000);
        std::memcpy(out, &text, sizeof text);
        return out + 8;
    }
    const std::uint64_t text = eightDigitsText(m) >> (8 * (8 - nDigits));
    std::memcpy(out, &text, sizeof text);
    return out + nDigits;
}

// Formats the tree into blocks for the sink; a line never straddles blocks.
void emitTree(ByteSink& sink, std::int32_t cost, std::int32_t rootNodeIdx,
              const EdgeTable& arEdges) {
    constexpr std::size_t kMaxLine = 3 * 11 + 3;  // three numbers, two blanks, a break
    const std::unique_ptr<char[]> block(new char[kWriteBlock]);
    char* const begin = block.get();
    char* const limit = begin + kWriteBlock - kMaxLine;
    char* out = begin;
    const bool lines = sink.wantsLines();
    auto endLine = [&] {
        *out++ = '\n';
        if (lines || out >= limit) {
            sink.put(begin, static_cast<std::size_t>(out - begin));
            out = begin;
        }
    };
    auto number = [&](std::int32_t value) { out = formatInt(out, value); };

    number(cost);
    endLine();
    number(rootNodeIdx);
    endLine();
    // The live slots of each stretch are listed first, without a branch:
    // after condensing, which slots are removed is as good as random.
    constexpr std::size_t kStretch = 256;
    std::uint32_t arLive[kStretch];
    for (std::size_t first = 0; first < arEdges.size(); first += kStretch) {
        const std::size_t last = std::min(arEdges.size(), first + kStretch);
        std::size_t nLive = 0;
        for (std::size_t s = first; s < last; ++s) {
            arLive[nLive] = static_cast<std::uint32_t>(s - first);
            nLive += !arEdges[s].dontExists;
        }
        for (std::size_t j = 0; j < nLive; ++j) {
            const Edge& edge = arEdges[first + arLive[j]];
            number(edge.fromIdx);
            *out++ = ' ';
            number(edge.toIdx);
            *out++ = ' ';
            number(edge.cost);
            endLine();
        }
    }
    std::memcpy(out, "0 0 0", 5);
    out += 5;
    endLine();
    if (out != begin) sink.put(begin, static_cast<std::size_t>(out - begin));
}

}  // namespace

namespace {

// Stores the records in a new table, created once the header has been read.
class TableSink final : public EdgeSink {
  public:
    TableSink(TreeFile& tree, std::int32_t nNodes, RecordObserver* observer)
        : tree_(tree), nNodes_(nNodes), observer_(observer) {}
    void header(std::int32_t cost, std::int32_t rootNodeIdx) override {
        tree_.cost = cost;
        tree_.rootNodeIdx = rootNodeIdx;
        tree_.arEdges.resize(slotCount(nNodes_));
    }
    void edge(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t cost) override {
        Edge& slot = tree_.arEdges[tree_.nRecords++];
        slot.fromIdx = fromIdx;
        slot.toIdx = toIdx;
        slot.cost = cost;
        if (tree_.nRecords - nShown_ == kObservedRun) show();
    }
    // Shows the observer the slots filled since it last saw any.
    void show() {
        if (observer_ != nullptr && nShown_ < tree_.nRecords) {
            observer_->stored(tree_.arEdges, nShown_, tree_.nRecords);
        }
        nShown_ = tree_.nRecords;
    }

  private:
    // 512 KiB of slots, which the caches still hold. Long runs keep the
    // parser and the observer apart: the first file at 10^7 nodes read in
    // 0.50 s with runs of 2048, in 0.47 s with these.
    static constexpr std::size_t kObservedRun = 32768;
    TreeFile& tree_;
    std::int32_t nNodes_;
    RecordObserver* observer_;
    std::size_t nShown_ = 0;
};

TreeFile readTable(TreeScanner&& scanner, std::int32_t nNodes, RecordObserver* observer = nullptr) {
    TreeFile tree;
    TableSink sink(tree, nNodes, observer);
    scanner.read(nNodes, sink);
    sink.show();
    return tree;
}

}  // namespace

TreeSummary scanTreeFile(std::FILE* file, std::int32_t nNodes, EdgeSink& sink) {
    return TreeScanner(file).read(nNodes, sink);
}

TreeFile readTreeFile(std::FILE* file, std::int32_t nNodes, RecordObserver* observer) {
    return readTable(TreeScanner(file), nNodes, observer);
}

TreeFile readTreeText(std::string_view text, std::int32_t nNodes) {
    return readTable(TreeScanner(text), nNodes);
}

void writeTree(std::FILE* out, std::int32_t cost, std::int32_t rootNodeIdx,
               const EdgeTable& arEdges) {
    FileSink sink(out);
    emitTree(sink, cost, rootNodeIdx, arEdges);
    sink.finish();
}

std::string formatTree(std::int32_t cost, std::int32_t rootNodeIdx, const EdgeTable& arEdges) {
    StringSink sink;
    emitTree(sink, cost, rootNodeIdx, arEdges);
    return std::move(sink.text);
}

}  // namespace tree_condense
