// Tests of the large allocator against the address space that the memory
// checks count: a block freed leaves it at once, whatever was freed before,
// so that runs one after another in a process each find what the first
// found; a checked block leaves room beside it; huge blocks are aligned for
// huge pages. They read VmSize and set RLIMIT_AS, and so skip under
// AddressSanitizer, whose runtime reserves terabytes of address space and
// whose builds keep every block on the heap.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "memory/memory.h"
#include "memory/memory_limit.h"
#include "tree_condense/large_vector.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_check.h"
#include "tree_condense/tree_file.h"

namespace {

using tree_condense::allocateLarge;
using tree_condense::freeLarge;
using tree_condense::detail::largeBytesHeld;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

using tree_condense::detail::kUnderAddressSanitizer;

// VmSize of /proc/self/status in bytes, 0 where it cannot be read. Read
// without the heap, so that reading it leaves no trace in it.
std::uint64_t addressSpaceSize() {
    char arText[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t nRead = ::read(fd, arText, sizeof arText - 1);
    ::close(fd);
    if (nRead <= 0) return 0;
    arText[nRead] = '\0';
    const char* const line = std::strstr(arText, "\nVmSize:");
    return line == nullptr ? 0 : std::strtoull(line + 8, nullptr, 10) * 1024;
}

// What a block freed to glibc's malloc leaves behind: once malloc has
// freed a block it mapped, it serves blocks up to that size (at most 32 MiB)
// from its heap and keeps the heap when they are freed. Freeing a 30 MiB
// block and then taking and freeing smaller ones must change VmSize as
// largeBytesHeld changes, up to the few pages that the memory probe's strings
// may take on the heap; and once all are freed, an address-space limit of
// 48 MiB beyond the VmSize before them must still give a block of 40 MiB.
[[noreturn]] void followTheBlocksHeld() {
    // The probe's strings find their place on the heap first.
    tree_condense::detail::availableMemory();
    const std::uint64_t vm0 = addressSpaceSize();
    const std::uint64_t held0 = largeBytesHeld();
    // A block to allocate, or with size 0 the block of step `freed` to free.
    struct Step {
        std::size_t size;
        std::size_t freed = 0;
    };
    const Step arStep[] = {{30 << 20}, {0, 0},           {8 << 20},   {(24 << 20) + 123},
                           {40 << 20}, {(16 << 20) + 7}, {0, 3},      {0, 2},
                           {0, 4},     {0, 5},           {200 << 10}, {0, 10}};
    void* arBlock[std::size(arStep)] = {};
    for (std::size_t k = 0; k < std::size(arStep); ++k) {
        const Step& step = arStep[k];
        if (step.size != 0) {
            arBlock[k] = allocateLarge(step.size);
        } else {
            freeLarge(arBlock[step.freed], arStep[step.freed].size);
        }
        const auto vmGrowth = static_cast<std::int64_t>(addressSpaceSize() - vm0);
        const auto heldGrowth = static_cast<std::int64_t>(largeBytesHeld() - held0);
        if (std::abs(vmGrowth - heldGrowth) > 16 * 4096) {
            std::fprintf(stderr, "after step %zu VmSize grew by %lld bytes, the blocks by %lld\n",
                         k, static_cast<long long>(vmGrowth), static_cast<long long>(heldGrowth));
            std::_Exit(1);
        }
    }
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = vm0 + 48 * kMiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    try {
        freeLarge(allocateLarge(40 * kMiB), 40 * kMiB);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "40 MiB refused under a limit 48 MiB above the first VmSize\n");
        std::_Exit(3);
    }
    std::_Exit(0);
}

TEST(LargeBlocks, TheAddressSpaceFollowsTheBlocksHeld) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer keeps every block on its heap";
    if (addressSpaceSize() == 0) GTEST_SKIP() << "no VmSize in /proc/self/status";
    EXPECT_EXIT(followTheBlocksHeld(), testing::ExitedWithCode(0), "");
}

// A checked block must leave room beside it for its page tables and the
// run's small allocations: under an address-space limit 64 MiB above what is
// mapped, a block of 59 MiB is given and one of 62 MiB is refused, with a
// shortage that counts the room in what it needs.
[[noreturn]] void leaveRoomBesideABlock() {
    tree_condense::detail::availableMemory();
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = addressSpaceSize() + 64 * kMiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    freeLarge(allocateLarge(59 * kMiB), 59 * kMiB);
    try {
        freeLarge(allocateLarge(62 * kMiB), 62 * kMiB);
    } catch (const tree_condense::detail::MemoryShortage& shortage) {
        const std::uint64_t asked = shortage.needed() - largeBytesHeld();
        if (asked < 62 * kMiB + 62 * kMiB / 512 + tree_condense::detail::kSmallAllocations) {
            std::fprintf(stderr, "the shortage needs only %llu bytes\n",
                         static_cast<unsigned long long>(asked));
            std::_Exit(3);
        }
        std::_Exit(0);
    }
    std::fprintf(stderr, "62 MiB given under a limit 64 MiB above VmSize\n");
    std::_Exit(1);
}

TEST(LargeBlocks, TheCheckLeavesRoomBesideABlock) {
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
    if (addressSpaceSize() == 0) GTEST_SKIP() << "no VmSize in /proc/self/status";
    EXPECT_EXIT(leaveRoomBesideABlock(), testing::ExitedWithCode(0), "");
}

// The VmFlags of the mapping that holds address in /proc/self/smaps, empty
// when none does.
std::string mappingFlags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool isInside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2) {
            isInside = start <= at && at < end;
        } else if (isInside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8) + " ";
        }
    }
    return "";
}

// A block of 512 MiB or more starts on a huge-page boundary, takes its size
// rounded up to huge pages and no more of the address space (the mapping it
// was cut from is trimmed), and asks for huge pages; small and mapped blocks
// keep the cache-line alignment their tables expect. Nothing is touched, so
// the blocks cost address space only.
TEST(LargeBlocks, BlocksAlignedForTheirPages) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer keeps every block on its heap";
    if (addressSpaceSize() == 0) GTEST_SKIP() << "no VmSize in /proc/self/status";
    constexpr std::uint64_t kHugePage = 2 * kMiB;
    for (const std::size_t size : {std::size_t{100}, std::size_t{1} << 20}) {
        void* const block = allocateLarge(size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << size;
        freeLarge(block, size);
    }
    constexpr std::size_t kSize = (std::size_t{512} << 20) + 1;
    const std::uint64_t vm0 = addressSpaceSize();
    void* block = nullptr;
    try {
        block = allocateLarge(kSize);
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "this process cannot obtain 514 MiB of address space";
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHugePage, 0u);
    EXPECT_EQ(addressSpaceSize() - vm0, 514 * kMiB);
    if (std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
        EXPECT_NE(mappingFlags(block).find(" hg "), std::string::npos) << mappingFlags(block);
    }
    freeLarge(block, kSize);
    EXPECT_EQ(addressSpaceSize(), vm0);
}

// Runs one after another in a process under an address-space limit that fits
// one run: what the process maps before the first, plus firstEstimate for the
// node count, plus 4 MiB for what the reader and the writer keep on the heap.
// A run over a tree through the tree path stays within its first estimate
// (36 bytes a node at its peak against 37 and an eighth), so each run passes
// its check before reading only if the runs before it gave back what they
// mapped: with the blocks on glibc's heap, the third is refused.
[[noreturn]] void runThriceUnderTheLimitOfOne(const std::string& first, const std::string& second,
                                              std::int32_t nNodes) {
    const std::uint64_t vm0 = addressSpaceSize();
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = vm0 + tree_condense::detail::firstEstimate(nNodes) + 4 * kMiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    for (int k = 1; k <= 3; ++k) {
        {
            const tree_condense::RunResult result =
                tree_condense::condenseFiles(first, second, nNodes);
            if (!result.ok() ||
                result.tree.arEdges.size() != static_cast<std::size_t>(nNodes - 1)) {
                std::fprintf(stderr, "run %d: %s\n", k, result.message.c_str());
                std::_Exit(1);
            }
        }
        std::fprintf(stderr, "after run %d VmSize is %lld bytes above the first\n", k,
                     static_cast<long long>(addressSpaceSize() - vm0));
    }
    std::_Exit(0);
}

TEST(LargeBlocks, RunsOneAfterAnotherEachFitWhereOneFits) {
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
    if (addressSpaceSize() == 0) GTEST_SKIP() << "no VmSize in /proc/self/status";
    // A chain 1 -> 2 -> ... -> n as both trees: every edge is shared, and
    // the tables take blocks of 31 MiB, 8 MiB and 2 MiB.
    constexpr std::int32_t kNodes = 2000000;
    const std::string path =
        testing::TempDir() + "large-blocks-chain-" + std::to_string(::getpid()) + ".tree";
    {
        std::ofstream out(path);
        out << "5\n1\n";
        for (std::int32_t i = 1; i < kNodes; ++i) out << i << ' ' << i + 1 << " 1\n";
        out << "0 0 0\n";
        ASSERT_TRUE(out.good());
    }
    EXPECT_EXIT(runThriceUnderTheLimitOfOne(path, path, kNodes), testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
}

// A reservation bounds the blocks of its own thread, its run's, and only
// those: a block past it is refused with figures that count what the process
// held before it, while another thread's blocks, a concurrent run's, go as
// they would without it and are not counted in it.
TEST(LargeBlocks, AReservationBoundsItsOwnThreadAlone) {
    constexpr std::size_t kBlock = std::size_t{3} << 20;
    const std::uint64_t heldBefore = largeBytesHeld();
    const tree_condense::detail::MemoryReservation reservation(8 * kMiB);
    void* const first = allocateLarge(kBlock);
    void* const second = allocateLarge(kBlock);
    // Another thread takes more than the whole reservation, and keeps it
    // while this one allocates again.
    void* other = nullptr;
    std::thread([&] { other = allocateLarge(16 * kMiB); }).join();
    ASSERT_NE(other, nullptr);
    try {
        freeLarge(allocateLarge(kBlock), kBlock);
        ADD_FAILURE() << "a block past the reservation was given";
    } catch (const tree_condense::detail::MemoryShortage& shortage) {
        EXPECT_EQ(shortage.available(), heldBefore + 8 * kMiB);
        EXPECT_GE(shortage.needed(), heldBefore + 3 * kBlock);
        EXPECT_LT(shortage.needed(), heldBefore + 3 * kBlock + kMiB);
    }
    freeLarge(second, kBlock);
    void* const third = allocateLarge(kBlock);  // within it again
    std::thread([&] { freeLarge(other, 16 * kMiB); }).join();
    freeLarge(third, kBlock);
    freeLarge(first, kBlock);
    EXPECT_EQ(largeBytesHeld(), heldBefore);
}

// A file read by path whose table does not fit is an Error of kind
// kMemoryShort that names the file, from readTreeFile and checkTreeFile
// alike: under an address-space limit 64 MiB above what is mapped, a node
// count of 10^8 needs some 1.5 GiB for its table alone.
[[noreturn]] void nameTheFileShortOfMemory(const std::string& path) {
    tree_condense::detail::availableMemory();
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = addressSpaceSize() + 64 * kMiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    constexpr std::int32_t kNodes = 100000000;
    int nNamed = 0;
    const auto expectNamed = [&](const tree_condense::Error& error, const char* what) {
        if (error.kind() != tree_condense::ErrorKind::kMemoryShort || error.path() != path) {
            std::fprintf(stderr, "%s: kind %d, path '%s': %s\n", what,
                         static_cast<int>(error.kind()), error.path().c_str(), error.what());
            return;
        }
        ++nNamed;
    };
    try {
        tree_condense::readTreeFile(path, kNodes);
        std::fprintf(stderr, "readTreeFile read a table of 10^8 slots\n");
    } catch (const tree_condense::Error& error) {
        expectNamed(error, "readTreeFile");
    }
    try {
        tree_condense::checkTreeFile(path, kNodes);
        std::fprintf(stderr, "checkTreeFile checked a table of 10^8 slots\n");
    } catch (const tree_condense::Error& error) {
        expectNamed(error, "checkTreeFile");
    }
    std::_Exit(nNamed == 2 ? 0 : 1);
}

TEST(LargeBlocks, AFileShortOfMemoryIsNamed) {
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
    if (addressSpaceSize() == 0) GTEST_SKIP() << "no VmSize in /proc/self/status";
    const std::string path =
        testing::TempDir() + "large-blocks-small-" + std::to_string(::getpid()) + ".tree";
    {
        std::ofstream out(path);
        out << "5\n1\n1 2 3\n0 0 0\n";
        ASSERT_TRUE(out.good());
    }
    EXPECT_EXIT(nameTheFileShortOfMemory(path), testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
}

}  // namespace
