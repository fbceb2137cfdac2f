// The run as a library gives it: the same tree and the same failures from
// files, streams and texts, with the tool's statuses and messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tree_condense/error.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {
namespace {

// Each tree text has its cost, its root node, one "from to cost" record per line and the closing 0
// 0 0. In this one the edge costs 2 + 3 + 4 + 5 make up the 14 of the header. These strings must
// stay above kRunCases, which copies them while the file's globals are initialised in order of
// definition.
const std::string kFirst = "14\n0\n0 1 2\n1 2 3\n2 3 4\n2 4 5\n0 0 0\n";
const std::string kSecond = "10\n0\n0 1 1\n1 2 1\n2 3 1\n1 4 1\n0 0 0\n";
// The 9 is what the path 0-1-2-3 costs in kFirst, 2 + 3 + 4, and the 5 is the cost of its edge
// 2-4, so the total is still 14.
const std::string kCondensed = "14\n0\n0 3 9\n3 4 5\n0 0 0\n";

struct RunCase {
    const char* name;
    std::string first;
    std::string second;
    std::int32_t nNodes;
    int status;
    std::string output;   // the written tree, on success
    std::string message;  // with the file names "first" and "second"
    // On failure: the error's kind, the file it names ("first", "second" or
    // none), its line and field.
    ErrorKind kind = ErrorKind::kMalformed;
    std::string file = "";
    // Stays 0, with no file and no field, for an error that belongs to no place in an input, such
    // as the cost sum out of range.
    long line = 0;
    Field field = Field::kNone;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would show up as a dump of the struct's raw bytes.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

const RunCase kRunCases[] = {
    {"the worked example", kFirst, kSecond, 5, 0, kCondensed, ""},
    {"a malformed first file", "14\n0\n0 1 x\n", kSecond, 5, 1, "",
     "tree-condense: first:3: expected a number for the edge cost, found 'x'\n",
     ErrorKind::kMalformed, "first", 3, Field::kEdgeCost},
    {"a malformed second file", kFirst, "10\n", 5, 1, "",
     "tree-condense: second:1: unexpected end of file in the header\n", ErrorKind::kMalformed,
     "second", 1, Field::kRootNode},
    {"a cost sum out of range", "0\n0\n0 1 2147483647\n1 2 1\n0 0 0\n", "0\n0\n1 2 0\n0 0 0\n", 3,
     1, "", "tree-condense: cost sum out of the 32-bit signed range: 1 + 2147483647\n",
     ErrorKind::kCostOverflow},
    {"too many records", kFirst, kSecond, 3, 1, "",
     "tree-condense: first:5: more than 2 edge records before the terminator (node count 3)\n",
     ErrorKind::kTooManyRecords, "first", 5},
};

class RunCases : public ::testing::TestWithParam<RunCase> {};

// firstPath and secondPath: what the error names for "first" and "second".
void expectResult(const RunCase& c, const RunResult& result, const char* how,
                  const std::string& firstPath = "first",
                  const std::string& secondPath = "second") {
    EXPECT_EQ(result.status, c.status) << how;
    EXPECT_EQ(result.ok(), c.status == 0) << how;
    EXPECT_EQ(result.message, c.message) << how;
    // A fatal failure here leaves only this helper, so the calling test goes on to its other ways
    // of input and to removing its files.
    ASSERT_EQ(result.error.has_value(), c.status != 0) << how;
    if (result.error) {
        const Error& error = *result.error;
        EXPECT_EQ(error.kind(), c.kind) << how;
        EXPECT_EQ(error.path(), c.file == "first"    ? firstPath
                                : c.file == "second" ? secondPath
                                                     : "")
            << how;
        EXPECT_EQ(error.line(), c.line) << how;
        EXPECT_EQ(error.field(), c.field) << how;
        // The message is the error's text in the program's form.
        EXPECT_EQ(result.message, "tree-condense: " + std::string(error.what()) + "\n") << how;
    }
    // The tree is compared as text, so cost, root, edges and their order must all match the
    // expected output.
    if (result.ok()) {
        EXPECT_EQ(formatTree(result.tree.cost, result.tree.rootNodeIdx, result.tree.arEdges),
                  c.output)
            << how;
    }
}

TEST_P(RunCases, TextsStreamsAndFilesAgree) {
    const RunCase& c = GetParam();
    expectResult(c, condenseTexts(c.first, c.second, c.nNodes), "texts");

    // Fresh streams are built from the texts, since reading uses a stream up.
    std::istringstream first(c.first);
    std::istringstream second(c.second);
    expectResult(c, condenseStreams(first, second, c.nNodes), "streams");

    // Files, whose paths stand in the messages for the names. Each process
    // has its own, as the tests may run side by side.
    const std::string stem = ::testing::TempDir() + "run-" + std::to_string(getpid()) + "-";
    const std::string firstPath = stem + "first";
    const std::string secondPath = stem + "second";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before condenseFiles reads it.
    std::ofstream(firstPath) << c.first;
    std::ofstream(secondPath) << c.second;
    // The parameter is const, so the expected message is rewritten in a copy.
    RunCase named = c;
    for (const auto& [name, path] :
         {std::pair{"first", firstPath}, std::pair{"second", secondPath}}) {
        const std::string from = std::string("tree-condense: ") + name + ":";
        // rfind with position 0 matches only at the start. For "tree-condense: first:3: ..." the
        // prefix has 21 characters, and substr(20) keeps its closing colon, giving the path
        // followed by ":3: ...". A message that names no file, like the cost overflow, stays as it
        // is.
        if (named.message.rfind(from, 0) == 0) {
            named.message = "tree-condense: " + path + named.message.substr(from.size() - 1);
        }
    }
    expectResult(named, condenseFiles(firstPath, secondPath, c.nNodes), "files", firstPath,
                 secondPath);
    std::remove(firstPath.c_str());
    std::remove(secondPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, RunCases, ::testing::ValuesIn(kRunCases));

TEST(Run, FilesThatCannotBeOpenedAndStreamsThatFail) {
    // Neither path exists, and the error must name the first. This message has neither the
    // program's name nor a newline, unlike the others.
    const RunResult missing = condenseFiles("/nonexistent/first.tree", "/nonexistent/s", 5);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.message, "Unable to open file");
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->kind(), ErrorKind::kUnopenable);
    EXPECT_EQ(missing.error->path(), "/nonexistent/first.tree");
    EXPECT_EQ(missing.error->systemError(), ENOENT);
    // On POSIX systems a directory can be opened for reading and fails with EISDIR only when read,
    // yet it must count as unopenable.
    const RunResult directory = condenseFiles(::testing::TempDir(), "/nonexistent/s", 5);
    EXPECT_EQ(directory.message, "Unable to open file");
    ASSERT_TRUE(directory.error);
    EXPECT_EQ(directory.error->kind(), ErrorKind::kUnopenable);
    EXPECT_EQ(directory.error->systemError(), EISDIR);

    std::istringstream first(kFirst);
    std::istringstream broken(kSecond);
    // The stream is already bad before the run reads it. The message equals that of an unopenable
    // file, so only the kind and the path tell the two apart.
    broken.setstate(std::ios::badbit);
    const RunResult failed = condenseStreams(first, broken, 5);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.message, "Unable to open file");
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->kind(), ErrorKind::kReadFailed);
    EXPECT_EQ(failed.error->path(), "second");
}

TEST(ReadTreeFileAtPath, NamesThePathInEveryError) {
    const std::string path =
        ::testing::TempDir() + "read-path-" + std::to_string(getpid()) + ".tree";
    std::ofstream(path) << "14\n0\n0 1 2\n1 2 x\n";
    try {
        readTreeFile(path, 5);
        // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const InputError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::kMalformed);
        EXPECT_EQ(error.path(), path);
        EXPECT_EQ(error.line(), 4);
        EXPECT_EQ(error.field(), Field::kEdgeCost);
        EXPECT_EQ(std::string(error.what()),
                  path + ":4: expected a number for the edge cost, found 'x'");
    }
    std::ofstream(path) << "14\n0\n0 1 2\n\n1 2 3\n0 0 0\n";
    LargeVector<long> arLines;
    const TreeFile tree = readTreeFile(path, 5, &arLines);
    EXPECT_EQ(tree.nRecords, 2U);
    EXPECT_EQ(std::vector<long>(arLines.begin(), arLines.end()), (std::vector<long>{3, 5, 0, 0}));
    // Writing a string literal stops at its first zero byte, so the file gets three bytes.
    std::ofstream(path) << "\x1f\x8b\x08\x00";
    const RunResult compressed = condenseFiles(path, path, 5);
    EXPECT_EQ(compressed.message,
              "tree-condense: " + path +
                  ":1: expected a number for the tree cost, found byte 0x1f "
                  "(the file looks gzip-compressed: read it through <(gzip -dc " +
                  path + "))\n");
    // With the file gone, the same call must now fail at opening, and formatMessage must leave out
    // the program name it is given.
    std::remove(path.c_str());
    try {
        readTreeFile(path, 5);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::kUnopenable);
        EXPECT_EQ(error.systemError(), ENOENT);
        EXPECT_EQ(formatMessage(error, "tree-check"), "Unable to open file");
    }
}

TEST(Run, ANodeCountBeyondTheMachineIsRefusedBeforeReading) {
    // Both texts are empty and would fail as malformed if they were read, so kMemoryShort shows
    // that the node count is checked first.
    const RunResult result = condenseTexts("", "", 2000000000);
    EXPECT_EQ(result.status, 1);
    // Only the start is compared, as the byte figures that follow are not fixed.
    EXPECT_EQ(result.message.rfind("tree-condense: node count 2000000000 needs about ", 0), 0U)
        << result.message;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind(), ErrorKind::kMemoryShort);
    // 37 bytes a node at the least, and more than the process could have.
    EXPECT_GE(result.error->neededBytes(), std::uint64_t{2000000000} * 37);
    EXPECT_LT(result.error->availableBytes(), result.error->neededBytes());
}

TEST(Run, ParsesNodeCountsLikeTheTool) {
    struct Count {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // Leading blanks and a plus sign are accepted, and text after the digits is ignored. No digits
    // or a negative number gives 0, but the 32-bit range is tested on the number as written:
    // -2147483648 still gives 0, while -2147483649 gives no value. The 20-digit case exceeds 64
    // bits as well.
    for (const Count& c : {Count{"5", 5}, Count{"  +4x", 4}, Count{"x", 0}, Count{"", 0},
                           Count{"-3", 0}, Count{"2147483647", INT32_MAX}, Count{"-2147483648", 0},
                           Count{"2147483648", std::nullopt}, Count{"-2147483649", std::nullopt},
                           Count{"99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(parseNodeCount(c.text), c.value) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace tree_condense
