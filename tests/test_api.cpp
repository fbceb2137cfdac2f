// What the public headers say of the library itself: its version, and the
// names of its error kinds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tree_condense/error.h"
#include "tree_condense/version.h"

namespace {

using tree_condense::ErrorKind;

TEST(Version, TheLibraryIsTheVersionOfItsHeaders) {
    const std::string fromParts = std::to_string(TREE_CONDENSE_VERSION_MAJOR) + "." +
                                  std::to_string(TREE_CONDENSE_VERSION_MINOR) + "." +
                                  std::to_string(TREE_CONDENSE_VERSION_PATCH);
    EXPECT_EQ(fromParts, TREE_CONDENSE_VERSION_STRING);
    EXPECT_EQ(std::string(tree_condense::version()), TREE_CONDENSE_VERSION_STRING);
}

TEST(KindName, NamesEachKindAsItsEnumerator) {
    const std::vector<std::pair<ErrorKind, std::string>> arKind = {
        {ErrorKind::kUnopenable, "kUnopenable"},
        {ErrorKind::kReadFailed, "kReadFailed"},
        {ErrorKind::kMalformed, "kMalformed"},
        {ErrorKind::kTooManyRecords, "kTooManyRecords"},
        {ErrorKind::kCostOverflow, "kCostOverflow"},
        {ErrorKind::kMemoryShort, "kMemoryShort"},
        {ErrorKind::kOutOfMemory, "kOutOfMemory"},
        {ErrorKind::kWriteFailed, "kWriteFailed"},
        {ErrorKind::kInputIsOutput, "kInputIsOutput"},
        {ErrorKind::kScratchFailed, "kScratchFailed"},
        {ErrorKind::kDiskShort, "kDiskShort"},
        {ErrorKind::kStopped, "kStopped"},
    };
    std::set<int> values;
    for (const auto& [kind, name] : arKind) {
        EXPECT_EQ(tree_condense::kindName(kind), name);
        values.insert(static_cast<int>(kind));
    }
    // The enumerators run from 0 without gaps: one past the table's last is
    // none of them, unless a kind was added that this table lacks.
    ASSERT_EQ(values.size(), arKind.size());
    EXPECT_EQ(*values.rbegin(), static_cast<int>(arKind.size()) - 1);
    EXPECT_STREQ(tree_condense::kindName(static_cast<ErrorKind>(arKind.size())), "")
        << "a kind that this table does not list";
    EXPECT_STREQ(tree_condense::kindName(static_cast<ErrorKind>(-1)), "");
}

}  // namespace
