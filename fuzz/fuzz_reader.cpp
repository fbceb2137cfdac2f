// libFuzzer target over the tree file reader.
//
// Input: one byte that selects the node count (see fuzz_input.h), then the
// text of one tree file. The reader must either throw tree_condense::InputError with one
// of the tool's messages at a line that exists in the text, or give a table of
// exactly slotCount(nNodes) slots that survives a round trip through the
// writer. readTreeFile over a real file descriptor must agree with
// readTreeText in every case, and the reader on threads in chunks of a few
// bytes, with the records' lines and without, with the reader on one. Any
// disagreement aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_input.h"
#include "table_compare.h"
#include "tree_condense/tree_file.h"
#include "tree_file/parallel_scan.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_reader: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool isDecimal(std::string_view s, bool allowMinus) {
    if (allowMinus && !s.empty() && s[0] == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strips one of the reader's field names from the front of s.
bool takeField(std::string_view& s) {
    for (std::string_view field :
         {"tree cost", "root node", "tail node", "head node", "edge cost"}) {
        if (startsWith(s, field)) {
            s.remove_prefix(field.size());
            return true;
        }
    }
    return false;
}

// True if problem is one of the messages the reader is allowed to give.
bool isKnownProblem(std::string_view problem, std::int32_t nNodes) {
    if (problem == "unexpected end of file in the header" ||
        problem == "unexpected end of file before the terminator record 0 0") {
        return true;
    }
    std::string_view rest = problem;
    constexpr std::string_view kExpected = "expected a number for the ";
    if (startsWith(rest, kExpected)) {
        rest.remove_prefix(kExpected.size());
        if (!takeField(rest)) return false;
        if (rest == ", found a sign without digits") return true;
        constexpr std::string_view kByte = ", found byte 0x";
        if (startsWith(rest, kByte)) {
            rest.remove_prefix(kByte.size());
            if (rest.size() != 2) return false;
            const auto hex = [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            };
            if (!hex(rest[0]) || !hex(rest[1])) return false;
            const unsigned long byte = std::strtoul(std::string(rest).c_str(), nullptr, 16);
            return !(byte >= 0x21 && byte <= 0x7e);  // printable ones are shown as 'c'
        }
        constexpr std::string_view kChar = ", found '";
        if (startsWith(rest, kChar)) {
            rest.remove_prefix(kChar.size());
            if (rest.size() != 2 || rest[1] != '\'') return false;
            const unsigned char c = static_cast<unsigned char>(rest[0]);
            // Printable, and neither white space nor a digit, which a number may start with.
            return c >= 0x21 && c <= 0x7e && !(c >= '0' && c <= '9');
        }
        return false;
    }
    constexpr std::string_view kThe = "the ";
    if (startsWith(rest, kThe)) {
        rest.remove_prefix(kThe.size());
        return takeField(rest) && rest == " is out of the 32-bit signed range";
    }
    constexpr std::string_view kMore = "more than ";
    if (startsWith(rest, kMore)) {
        const std::string expected = "more than " +
                                     std::to_string(tree_condense::slotCount(nNodes)) +
                                     " edge records before the terminator (node count ";
        if (!startsWith(rest, expected)) return false;
        rest.remove_prefix(expected.size());
        if (rest.empty() || rest.back() != ')') return false;
        rest.remove_suffix(1);
        if (!isDecimal(rest, true)) return false;
        const long shown = std::strtol(std::string(rest).c_str(), nullptr, 10);
        return shown == nNodes || (nNodes < 0 && shown == 0);
    }
    return false;
}

struct Outcome {
    std::optional<tree_condense::TreeFile> tree;
    long errorLine = 0;
    std::string errorText;   // what()
    std::string problem;     // the problem alone
    std::string compressor;  // the compressor the text looked like, if any
};

template <typename Read>
Outcome runReader(Read read) {
    Outcome outcome;
    try {
        outcome.tree = read();
    } catch (const tree_condense::InputError& error) {
        outcome.errorLine = error.line();
        outcome.errorText = error.what();
        outcome.problem = error.problem();
        outcome.compressor = error.compressor();
    }
    return outcome;
}

bool sameTrees(const tree_condense::TreeFile& a, const tree_condense::TreeFile& b) {
    return a.cost == b.cost && a.rootNodeIdx == b.rootNodeIdx && a.nRecords == b.nRecords &&
           tree_condense::test::sameSlots(a.arEdges, b.arEdges);
}

// Reads text through a real descriptor (a memory file), the way the tool reads.
Outcome readThroughFile(std::string_view text, std::int32_t nNodes) {
    static const int memFd = memfd_create("fuzz_reader", 0);
    check(memFd >= 0, "memfd_create failed");
    check(ftruncate(memFd, 0) == 0, "ftruncate failed");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            pwrite(memFd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        check(n > 0, "pwrite failed");
        done += static_cast<std::size_t>(n);
    }
    const int fd = dup(memFd);
    check(fd >= 0, "dup failed");
    check(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    std::FILE* file = fdopen(fd, "rb");
    check(file != nullptr, "fdopen failed");
    Outcome outcome = runReader([&] { return tree_condense::readTreeFile(file, nNodes); });
    std::fclose(file);
    return outcome;
}

// The table read from text on threads as text, with its header, record
// count and, withLines, the records' lines; or the error with its line and
// field.
std::string tableOn(std::string_view text, std::int32_t nNodes,
                    const tree_condense::detail::ScanThreads& threads, bool withLines) {
    try {
        tree_condense::LargeVector<long> arLines;
        const tree_condense::TreeFile tree =
            tree_condense::detail::readTable(tree_condense::detail::TreeSource::ofText(text),
                                             nNodes, withLines ? &arLines : nullptr, threads);
        std::string described = std::to_string(tree.cost) + " " + std::to_string(tree.rootNodeIdx) +
                                " " + std::to_string(tree.nRecords) + "\n" +
                                tree_condense::test::describeTable(tree.arEdges);
        for (const long line : arLines) described.append(1, ' ').append(std::to_string(line));
        return described;
    } catch (const tree_condense::Error& error) {
        return "error at line " + std::to_string(error.line()) + ", field " +
               std::to_string(static_cast<int>(error.field())) + ": " + error.what();
    }
}

// Chunks of 1 to 13 bytes begin at every field of records and of the
// header, and split the terminator.
void checkThreaded(std::string_view text, std::int32_t nNodes) {
    const tree_condense::detail::ScanThreads threads{3, 1 + text.size() % 13};
    for (const bool withLines : {false, true}) {
        check(tableOn(text, nNodes, threads, withLines) == tableOn(text, nNodes, {}, withLines),
              "the reader on threads differs from the reader on one");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int32_t nNodes = tree_condense::fuzz::nodeCountFromByte(data[0]);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome fromText = runReader([&] { return tree_condense::readTreeText(text, nNodes); });
    const Outcome fromFile = readThroughFile(text, nNodes);
    check(fromText.tree.has_value() == fromFile.tree.has_value(),
          "readTreeText and readTreeFile disagree on success");
    checkThreaded(text, nNodes);

    if (!fromText.tree) {
        check(fromText.errorText == fromFile.errorText, "readTreeFile gives another message");
        check(fromText.errorLine == fromFile.errorLine, "readTreeFile gives another line");
        if (fromText.compressor.empty()) {
            check(fromText.errorText == fromText.problem, "a hint without a compressor");
            check(isKnownProblem(fromText.problem, nNodes), "unknown problem text");
        } else {
            // A compressor's magic bytes at the very start: the tree cost is
            // found to be a byte, shown by its value even where printable.
            static constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
                {"\x1f\x8b", "gzip"},
                {"\x28\xb5\x2f\xfd", "zstd"},
                {std::string_view("\xfd"
                                  "7zXZ\0",
                                  6),
                 "xz"},
                {"BZh", "bzip2"}};
            bool magicFound = false;
            for (const auto& [magic, tool] : kMagic) {
                magicFound |= startsWith(text, magic) && fromText.compressor == tool;
            }
            check(magicFound, "a compressor named for text without its magic bytes");
            check(
                startsWith(fromText.problem, "expected a number for the tree cost, found byte 0x"),
                "a compressor named for another problem");
            check(fromText.errorText ==
                      fromText.problem + " (the file looks " + fromText.compressor +
                          "-compressed: read it through <(" + fromText.compressor + " -dc FILE))",
                  "the compressor's hint is not as documented");
        }
        const long lastLine = tree_condense::fuzz::lastCharLine(text);
        check(fromText.errorLine >= 1 && fromText.errorLine <= lastLine, "line outside the text");
        if (startsWith(fromText.problem, "unexpected end of file")) {
            check(fromText.errorLine == lastLine, "end of file not reported at the last line");
        }
        return 0;
    }

    const tree_condense::TreeFile& tree = *fromText.tree;
    check(sameTrees(tree, *fromFile.tree), "readTreeFile gives another tree");
    check(tree.arEdges.size() == tree_condense::slotCount(nNodes), "table size is not slotCount");
    check(tree.arEdges.size() ==
              static_cast<std::size_t>(std::max<std::int64_t>(std::int64_t{nNodes} - 1, 0)),
          "table size is not max(n - 1, 0)");
    check(tree.nRecords <= tree.arEdges.size(), "more records than slots");
    for (std::size_t i = 0; i < tree.arEdges.size(); ++i) {
        const tree_condense::Edge& edge = tree.arEdges[i];
        check(!edge.dontExists && !edge.canCondenzate, "a flag set by the reader");
        if (i < tree.nRecords) {
            // A record starting with two zeros is the terminator and never stored.
            check(edge.fromIdx != 0 || edge.toIdx != 0, "a terminator stored as a record");
        } else {
            check(edge.fromIdx == 0 && edge.toIdx == 0 && edge.cost == 0, "a zero slot not zero");
        }
    }

    // The writer's text reads back as the same tree: its records stop at the
    // first zero slot, which reads as the terminator, and the rest stays zero.
    const std::string written =
        tree_condense::formatTree(tree.cost, tree.rootNodeIdx, tree.arEdges);
    check(!written.empty() && written.back() == '\n', "written text does not end a line");
    const Outcome again = runReader([&] { return tree_condense::readTreeText(written, nNodes); });
    check(again.tree.has_value(), "written text does not read back");
    check(sameTrees(tree, *again.tree), "written text reads back as another tree");
    return 0;
}
