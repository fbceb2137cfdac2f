// The run as a library gives it: the same tree and the same failures from
// files, streams and texts, with the tool's statuses and messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {
namespace {

const std::string kFirst = "14\n0\n0 1 2\n1 2 3\n2 3 4\n2 4 5\n0 0 0\n";
const std::string kSecond = "10\n0\n0 1 1\n1 2 1\n2 3 1\n1 4 1\n0 0 0\n";
const std::string kCondensed = "14\n0\n0 3 9\n3 4 5\n0 0 0\n";

struct RunCase {
    const char* name;
    std::string first;
    std::string second;
    std::int32_t nNodes;
    int status;
    std::string output;   // the written tree, on success
    std::string message;  // with the file names "first" and "second"
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

const RunCase kRunCases[] = {
    {"the worked example", kFirst, kSecond, 5, 0, kCondensed, ""},
    {"a malformed first file", "14\n0\n0 1 x\n", kSecond, 5, 1, "",
     "tree-condense: first:3: expected a number for the edge cost, found 'x'\n"},
    {"a malformed second file", kFirst, "10\n", 5, 1, "",
     "tree-condense: second:1: unexpected end of file in the header\n"},
    {"a cost sum out of range", "0\n0\n0 1 2147483647\n1 2 1\n0 0 0\n", "0\n0\n1 2 0\n0 0 0\n", 3,
     1, "", "tree-condense: cost sum out of the 32-bit signed range: 1 + 2147483647\n"},
    {"too many records", kFirst, kSecond, 3, 1, "",
     "tree-condense: first:5: more than 2 edge records before the terminator (node count 3)\n"},
};

class RunCases : public ::testing::TestWithParam<RunCase> {};

void expectResult(const RunCase& c, const RunResult& result, const char* how) {
    EXPECT_EQ(result.status, c.status) << how;
    EXPECT_EQ(result.ok(), c.status == 0) << how;
    EXPECT_EQ(result.message, c.message) << how;
    if (result.ok()) {
        EXPECT_EQ(formatTree(result.tree.cost, result.tree.rootNodeIdx, result.tree.arEdges),
                  c.output)
            << how;
    }
}

TEST_P(RunCases, TextsStreamsAndFilesAgree) {
    const RunCase& c = GetParam();
    expectResult(c, condenseTexts(c.first, c.second, c.nNodes), "texts");

    std::istringstream first(c.first);
    std::istringstream second(c.second);
    expectResult(c, condenseStreams(first, second, c.nNodes), "streams");

    // Files, whose paths stand in the messages for the names. Each process
    // has its own, as the tests may run side by side.
    const std::string stem = ::testing::TempDir() + "run-" + std::to_string(getpid()) + "-";
    const std::string firstPath = stem + "first";
    const std::string secondPath = stem + "second";
    std::ofstream(firstPath) << c.first;
    std::ofstream(secondPath) << c.second;
    RunCase named = c;
    for (const auto& [name, path] :
         {std::pair{"first", firstPath}, std::pair{"second", secondPath}}) {
        const std::string from = std::string("tree-condense: ") + name + ":";
        if (named.message.rfind(from, 0) == 0) {
            named.message = "tree-condense: " + path + named.message.substr(from.size() - 1);
        }
    }
    expectResult(named, condenseFiles(firstPath, secondPath, c.nNodes), "files");
    std::remove(firstPath.c_str());
    std::remove(secondPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, RunCases, ::testing::ValuesIn(kRunCases));

TEST(Run, FilesThatCannotBeOpenedAndStreamsThatFail) {
    const RunResult missing = condenseFiles("/nonexistent/first.tree", "/nonexistent/s", 5);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.message, "Unable to open file");
    const RunResult directory = condenseFiles(::testing::TempDir(), "/nonexistent/s", 5);
    EXPECT_EQ(directory.message, "Unable to open file");

    std::istringstream first(kFirst);
    std::istringstream broken(kSecond);
    broken.setstate(std::ios::badbit);
    const RunResult failed = condenseStreams(first, broken, 5);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.message, "Unable to open file");
}

TEST(Run, ANodeCountBeyondTheMachineIsRefusedBeforeReading) {
    const RunResult result = condenseTexts("", "", 2000000000);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message.rfind("tree-condense: node count 2000000000 needs about ", 0), 0U)
        << result.message;
}

TEST(Run, ParsesNodeCountsLikeTheTool) {
    struct Count {
        const char* text;
        std::optional<std::int32_t> value;
    };
    for (const Count& c : {Count{"5", 5}, Count{"  +4x", 4}, Count{"x", 0}, Count{"", 0},
                           Count{"-3", 0}, Count{"2147483647", INT32_MAX}, Count{"-2147483648", 0},
                           Count{"2147483648", std::nullopt}, Count{"-2147483649", std::nullopt},
                           Count{"99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(parseNodeCount(c.text), c.value) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace tree_condense
