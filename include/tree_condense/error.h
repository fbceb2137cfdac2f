// The library's failures: one exception type, Error, that says what kind of
// failure it is, which file and line it concerns, and the figures behind it,
// so that a caller can act on it without parsing text. Nothing in the library
// prints anything.
//
//   try {
//       tree_condense::TreeFile tree = tree_condense::readTreeFile("a.tree", 5);
//   } catch (const tree_condense::Error& error) {
//       if (error.kind() == tree_condense::ErrorKind::kMalformed) { ... error.line() ... }
//   }
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tree_condense/export.h"

namespace tree_condense {

enum class ErrorKind {
    kUnopenable,      // a tree file cannot be opened as a file (missing, a directory, no access)
    kReadFailed,      // reading an open tree file failed (an I/O error)
    kMalformed,       // a tree file breaks the format at line(), in field()
    kTooManyRecords,  // a tree file has more edge records than its table has slots
    kCostOverflow,    // condensing would give a cost outside the 32-bit signed range
    kMemoryShort,     // the run does not fit in the memory the process can still obtain
    kOutOfMemory,     // an allocation failed all the same
    kWriteFailed,     // the output could not be written
    kInputIsOutput,   // the output is the input file itself, emptied before it was read
    kScratchFailed,   // a scratch file of a run larger than memory could not be made, written or
                      // read
    kDiskShort,       // the scratch directory has less free space than such a run needs
    kStopped,         // a ProgressObserver asked the run to stop (tree_condense/progress.h)
};

// The enumerator's name as it is spelled above ("kMalformed"), for logs and
// bindings; "" for a value that is none of them.
TREE_CONDENSE_API const char* kindName(ErrorKind kind);

// The five numbers of a tree file, as messages name them.
enum class Field { kNone, kTreeCost, kRootNode, kTailNode, kHeadNode, kEdgeCost };

// "tree cost", "root node", "tail node", "head node", "edge cost"; "" for kNone.
TREE_CONDENSE_API const char* fieldName(Field field);

// What an Error concerns besides its kind; see Error's members.
struct ErrorDetails {
    std::string path;
    long line = 0;
    Field field = Field::kNone;
    int systemError = 0;
    std::uint64_t neededBytes = 0;
    std::uint64_t availableBytes = 0;
    // kMalformed at the very start of a file that begins with the magic bytes
    // of a compressed format: its tool's name ("gzip", "zstd", "xz", "bzip2").
    std::string compressor;

    static ErrorDetails atLine(long line, Field field = Field::kNone) {
        ErrorDetails details;
        details.line = line;
        details.field = field;
        return details;
    }
    static ErrorDetails atPath(std::string path) {
        ErrorDetails details;
        details.path = std::move(path);
        return details;
    }
    static ErrorDetails ofSystemError(int value, std::string path = {}) {
        ErrorDetails details;
        details.systemError = value;
        details.path = std::move(path);
        return details;
    }
    static ErrorDetails ofBytes(std::uint64_t needed, std::uint64_t available) {
        ErrorDetails details;
        details.neededBytes = needed;
        details.availableBytes = available;
        return details;
    }
};

// A failure of the library. what() is the problem as the tools word it, led by
// the file and line where they are known: "a.tree:3: expected a number for
// the edge cost, found 'x'", "a.tree: No such file or directory", "cost sum
// out of the 32-bit signed range: 1 + 2147483647". Only the members that the
// kind gives meaning to are set; the others are empty or 0.
class TREE_CONDENSE_API Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, std::string problem, ErrorDetails details = {});

    ErrorKind kind() const noexcept { return kind_; }
    // The problem alone, without file or line.
    const std::string& problem() const noexcept { return problem_; }
    // The file concerned, as its path was given; empty when the failure
    // concerns no file or the reader was handed a stream.
    const std::string& path() const noexcept { return details_.path; }
    // The 1-based line of the offending character (kMalformed,
    // kTooManyRecords); 0 when unknown.
    long line() const noexcept { return details_.line; }
    // The number being read (kMalformed).
    Field field() const noexcept { return details_.field; }
    // errno's value behind kUnopenable, kReadFailed, kWriteFailed and
    // kScratchFailed, 0 if none.
    int systemError() const noexcept { return details_.systemError; }
    // kMemoryShort: the bytes the run needs in all and those it could have,
    // both counting what it already holds. kDiskShort: the scratch bytes it
    // needs and those free in path().
    std::uint64_t neededBytes() const noexcept { return details_.neededBytes; }
    std::uint64_t availableBytes() const noexcept { return details_.availableBytes; }
    // The compressor whose format the file looks like, "" for none; what()
    // then ends with a hint: " (the file looks zstd-compressed: read it
    // through <(zstd -dc PATH))".
    const std::string& compressor() const noexcept { return details_.compressor; }

    // "PATH:LINE: problem", "PATH: problem" without a line, the problem
    // alone without a path.
    const char* what() const noexcept override { return text_.c_str(); }

    // Names the file the failure concerns, for a caller that knows the path
    // of the stream it handed the reader.
    void setPath(std::string path);

  private:
    void compose();

    ErrorKind kind_;
    std::string problem_;
    ErrorDetails details_;
    std::string text_;  // what(), composed once so that what() never allocates
};

// The message a program prints for error: "Unable to open file", without a
// line break, for a file that cannot be opened or read, and otherwise
// "PROGRAM: " what() and a line break. tree-condense and tree-check print
// exactly this.
TREE_CONDENSE_API std::string formatMessage(const Error& error, std::string_view program);

// The types of earlier versions, each an Error of the kinds it names, so that
// code catching them keeps working.
class TREE_CONDENSE_API InputError : public Error {  // kMalformed, kTooManyRecords
  public:
    using Error::Error;
};
class TREE_CONDENSE_API ReadFailure : public Error {  // kReadFailed
  public:
    using Error::Error;
};
class TREE_CONDENSE_API WriteError : public Error {  // kWriteFailed
  public:
    using Error::Error;
};
class TREE_CONDENSE_API CostOverflow : public Error {  // kCostOverflow
  public:
    using Error::Error;
};

// Not enough memory for a step: a std::bad_alloc, which is what callers of
// the passes expect when memory runs out, with the figures of kMemoryShort.
// The run functions report it as an Error of that kind.
class TREE_CONDENSE_API MemoryShortage : public std::bad_alloc {
  public:
    MemoryShortage(std::uint64_t needed, std::uint64_t available)
        : needed_(needed), available_(available) {}
    const char* what() const noexcept override { return "not enough memory for the run"; }
    std::uint64_t needed() const noexcept { return needed_; }
    std::uint64_t available() const noexcept { return available_; }
    // The two figures as messages give them: needed() rounded up to whole
    // MiB, available() rounded down, so that a shortage never reads as a fit.
    std::uint64_t neededMiB() const noexcept { return (needed_ + kMiB - 1) / kMiB; }
    std::uint64_t availableMiB() const noexcept { return available_ / kMiB; }

  private:
    static constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    std::uint64_t needed_;
    std::uint64_t available_;
};

}  // namespace tree_condense
