// The scratch files of the external path as a run meets them: a write that
// fails, a directory short of space or held in memory, standard descriptors
// closed, the budget as a bound, and files that leave no name in their
// directory however the run ends. Cases that change the process's limits,
// descriptors, mounts or system calls run in a forked child, so that the test
// process keeps its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "external/external_condense.h"
#include "external/scratch_file.h"
#include "external/spill.h"
#include "file_text.h"
#include "memory/memory.h"
#include "tree_condense/error.h"
#include "tree_condense/pass_stats.h"
#include "tree_condense/run.h"
#include "tree_condense/tree_file.h"
#include "tree_file/tree_open.h"

namespace tree_condense {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A fresh directory under $TMPDIR (else /tmp), removed with what is left in
// it.
class ScratchDir {
  public:
    ScratchDir() {
        const char* const tmpdir = std::getenv("TMPDIR");
        std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                              "/tc-scratch-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        }
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        for (const std::string& name : names()) ::unlink((path_ + "/" + name).c_str());
        ::rmdir(path_.c_str());
    }

    const std::string& path() const { return path_; }
    // What the directory holds, "." and ".." aside.
    std::vector<std::string> names() const {
        std::vector<std::string> arNames;
        if (DIR* const dir = ::opendir(path_.c_str())) {
            while (const dirent* const entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") arNames.push_back(name);
            }
            ::closedir(dir);
        }
        return arNames;
    }

  private:
    std::string path_;
};

std::string joined(const std::vector<std::string>& arNames) {
    std::string text;
    for (const std::string& name : arNames) text += " " + name;
    return text;
}

// A tree file's text for the tree on nodes 1..n rooted at 1 in which node k
// (k >= 2) is entered from parentOf(k) at cost costOf(k).
std::string treeText(std::int32_t n, const std::function<std::int32_t(std::int32_t)>& parentOf,
                     const std::function<std::int32_t(std::int32_t)>& costOf) {
    std::string text = "5\n1\n";
    for (std::int32_t k = 2; k <= n; ++k) {
        text += std::to_string(parentOf(k)) + " " + std::to_string(k) + " " +
                std::to_string(costOf(k)) + "\n";
    }
    return text + "0 0 0\n";
}

// A pair on n nodes whose shared edges are those into even nodes: the first
// tree a binary heap (k entered from k / 2), the second hanging odd nodes
// from their predecessor. The components of shared edges are chains of
// doubling values, log2(n) long.
struct TreePair {
    std::string first, second;
    std::int32_t nNodes;
};
TreePair heapPair(std::int32_t n, const std::function<std::int32_t(std::int32_t)>& costOf) {
    return {treeText(
                n, [](std::int32_t k) { return k / 2; }, costOf),
            treeText(
                n, [](std::int32_t k) { return k % 2 == 0 ? k / 2 : k - 1; },
                [](std::int32_t) { return 0; }),
            n};
}
std::int32_t smallCost(std::int32_t k) { return k % 100; }

struct ExternalRun {
    RunResult result;
    std::string output;
    PassStats stats;
};

ExternalRun runExternal(const TreePair& pair, const std::string& directory, std::uint64_t budget) {
    ExternalRun run;
    std::FILE* const out = std::tmpfile();
    if (out == nullptr) throw std::runtime_error("tmpfile failed");
    RunLimits limits;
    limits.memoryBytes = budget;
    limits.scratchDirectory = directory;
    run.result = condenseTextsTo(out, pair.first, pair.second, pair.nNodes, limits, "first",
                                 "second", &run.stats);
    run.output = test::readAll(out);
    std::fclose(out);
    return run;
}

std::string inMemoryOutput(const TreePair& pair) {
    const RunResult result = condenseTexts(pair.first, pair.second, pair.nNodes);
    if (!result.ok()) throw std::runtime_error("in memory: " + result.message);
    return formatTree(result.tree.cost, result.tree.rootNodeIdx, result.tree.arEdges);
}

// Runs body in a forked child. Its failed expectations fail the test (they
// are printed by the child); a reason it leaves in skipWhy skips the test.
void inChild(const std::function<void(std::string& skipWhy)>& body) {
    int arPipe[2];
    ASSERT_EQ(::pipe(arPipe), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        ::close(arPipe[0]);
        std::string skipWhy;
        body(skipWhy);
        const ssize_t nWritten = ::write(arPipe[1], skipWhy.data(), skipWhy.size());
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() || nWritten != static_cast<ssize_t>(skipWhy.size())
                    ? 1
                    : 0);
    }
    ::close(arPipe[1]);
    std::string skipWhy;
    char arBuffer[512];
    for (ssize_t n; (n = ::read(arPipe[0], arBuffer, sizeof arBuffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        skipWhy.append(arBuffer, static_cast<std::size_t>(n));
    }
    ::close(arPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's expectations failed (above)";
    if (!skipWhy.empty()) GTEST_SKIP() << skipWhy;
}

// Child only: mounts a tmpfs of size bytes on directory, in a mount namespace
// of the child's own, so that the mount goes with the child whatever happens.
// Root gets one directly; another user only where user namespaces are open
// to unprivileged users. False, with the reason in why, where neither works.
bool mountSmallTmpfs(const std::string& directory, std::uint64_t size, std::string& why) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            why = std::string("cannot make a mount namespace (as root, or in a user namespace): ") +
                  std::strerror(errno);
            return false;
        }
        const auto put = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                           static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            why = "cannot map the user into a user namespace";
            return false;
        }
    }
    // Private, so that the mount cannot reach the test's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                ("size=" + std::to_string(size)).c_str()) != 0) {
        why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Child only: makes every open with O_TMPFILE fail with EOPNOTSUPP, as on a
// file system without it, through a seccomp filter (no privilege needed).
// False, with the reason in why, where the filter cannot be installed.
bool refuseTmpfile(std::string& why) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    why = "no seccomp filter for this CPU here";
    return false;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::uint32_t kLowWord = 0;
#else
    constexpr std::uint32_t kLowWord = 4;
#endif
    // The flags are openat's third argument; O_TMPFILE is __O_TMPFILE with
    // O_DIRECTORY, and only __O_TMPFILE tells it from a directory's open.
    constexpr std::uint32_t kFlags = offsetof(seccomp_data, args[2]) + kLowWord;
    sock_filter arCode[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof arCode / sizeof arCode[0]), arCode};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        why = std::string("cannot install a seccomp filter: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Whether the file system of directory takes O_DIRECT: a file there switched
// to it, a block written and read back. The test's own probe, so that a
// scratch file that quietly stays on the page cache is caught.
bool takesDirectIo(const std::string& directory) {
    std::string name = directory + "/probe-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    ::unlink(name.c_str());
    bool ok = false;
    void* block = nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0 &&
        ::posix_memalign(&block, 4096, 4096) == 0) {
        std::memset(block, 7, 4096);
        ok = ::pwrite(fd, block, 4096, 0) == 4096 && ::pread(fd, block, 4096, 0) == 4096;
    }
    std::free(block);
    ::close(fd);
    return ok;
}

// --- a write that fails -----------------------------------------------------------
// A file size limit of 64 KiB, SIGXFSZ ignored: the first scratch file to
// pass it fails with EFBIG while the first table is spilled. With a budget of
// 64 KiB the spills' chunks are small and written through the page cache on
// the run's thread; with 8 MiB (two partitions) they are large, and where the
// file system takes direct I/O they are written behind by a stream's thread,
// whose failure comes back to the run.
class WriteFailure : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(WriteFailure, EndsTheRunAndWritesNothing) {
    const ScratchDir dir;
    const TreePair pair = heapPair(60000, smallCost);
    const bool direct = GetParam() >= 8 * kMiB && takesDirectIo(dir.path());
    inChild([&](std::string&) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 << 10, 64 << 10};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        detail::setDirectScratch(detail::DirectScratch::kAlways);
        const std::uint64_t directBefore = detail::scratchDirectBytes();
        const ExternalRun run = runExternal(pair, dir.path(), GetParam());
        EXPECT_EQ(detail::scratchDirectBytes() > directBefore, direct);
        EXPECT_TRUE(run.stats.external);
        EXPECT_EQ(run.result.status, kRunFailed);
        ASSERT_TRUE(run.result.error.has_value());
        EXPECT_EQ(run.result.error->kind(), ErrorKind::kScratchFailed);
        EXPECT_EQ(run.result.error->systemError(), EFBIG);
        EXPECT_EQ(run.result.error->path(), dir.path());
        EXPECT_EQ(run.result.message, "tree-condense: " + dir.path() +
                                          ": scratch file write error: " + std::strerror(EFBIG) +
                                          "\n");
        EXPECT_EQ(run.output, "");
    });
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << joined(dir.names());
}

INSTANTIATE_TEST_SUITE_P(Budgets, WriteFailure, ::testing::Values(64 << 10, 8 * kMiB),
                         [](const ::testing::TestParamInfo<std::uint64_t>& row) {
                             return std::to_string(row.param >> 10) + "_KiB";
                         });

// --- a directory short of space ------------------------------------------------------
// A 1 MiB tmpfs: a run whose scratch need (kScratchBytesPerSlot a slot) is
// over its free space is refused before anything is written; one just under
// it runs, and its scratch files fit.
TEST(ScratchFiles, ADirectoryShortOfSpaceIsRefusedAndOneWithRoomIsUsed) {
    const ScratchDir dir;
    const std::uint64_t size = kMiB;
    const auto nSlotsFor = [&](std::uint64_t bytes) {
        return static_cast<std::int32_t>(bytes / detail::kScratchBytesPerSlot);
    };
    const TreePair over = heapPair(nSlotsFor(2 * size) + 1, smallCost);
    const TreePair under = heapPair(nSlotsFor(size) * 9 / 10 + 1, smallCost);
    const std::string underOutput = inMemoryOutput(under);
    inChild([&](std::string& skipWhy) {
        if (!mountSmallTmpfs(dir.path(), size, skipWhy)) return;
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        ASSERT_EQ(free, size) << "the tmpfs does not have its size free";

        const ExternalRun refused = runExternal(over, dir.path(), 64 << 10);
        const std::uint64_t need = slotCount(over.nNodes) * detail::kScratchBytesPerSlot;
        EXPECT_EQ(refused.result.status, kRunFailed);
        ASSERT_TRUE(refused.result.error.has_value());
        EXPECT_EQ(refused.result.error->kind(), ErrorKind::kDiskShort);
        EXPECT_EQ(refused.result.error->path(), dir.path());
        EXPECT_EQ(refused.result.error->neededBytes(), need);
        EXPECT_EQ(refused.result.error->availableBytes(), free);
        EXPECT_EQ(refused.result.message, "tree-condense: " + dir.path() + ": needs about " +
                                              std::to_string((need + kMiB - 1) / kMiB) +
                                              " MiB of scratch space, but only " +
                                              std::to_string(free / kMiB) + " MiB are free\n");
        EXPECT_EQ(refused.output, "");
        EXPECT_EQ(dir.names(), std::vector<std::string>{}) << joined(dir.names());

        // From one piece to many: the more pieces, the more partial chunks.
        for (const std::uint64_t budget : {std::uint64_t{1} << 20, std::uint64_t{8} << 10}) {
            SCOPED_TRACE("budget " + std::to_string(budget));
            const ExternalRun run = runExternal(under, dir.path(), budget);
            EXPECT_TRUE(run.stats.external);
            EXPECT_TRUE(run.result.ok()) << run.result.message;
            EXPECT_TRUE(run.output == underOutput);
            EXPECT_EQ(dir.names(), std::vector<std::string>{}) << joined(dir.names());
        }
    });
}

// --- a scratch file moved ----------------------------------------------------------------
// A file moved onto another closes the one it replaces and gives up its
// bytes: the held total, which the scratch peak starts from, is back to 0
// once both are gone, and the moved file reads what was written to it.
TEST(ScratchFiles, AMovedFileKeepsItsDataAndItsCount) {
    const ScratchDir dir;
    detail::resetScratchPeak();
    ASSERT_EQ(detail::scratchPeakBytes(), 0U) << "another scratch file is open";
    {
        detail::ScratchFile target(dir.path());
        detail::ScratchFile moved(dir.path());
        const std::string kept(300, 'k');
        target.write(0, std::string(100, 't').data(), 100);
        moved.write(0, kept.data(), kept.size());
        EXPECT_EQ(detail::scratchPeakBytes(), 400U);
        target = std::move(moved);
        std::string back(kept.size(), '\0');
        target.read(0, back.data(), back.size());
        EXPECT_EQ(back, kept);
        detail::resetScratchPeak();
        EXPECT_EQ(detail::scratchPeakBytes(), 300U) << "the file replaced is still counted";
    }
    detail::resetScratchPeak();
    EXPECT_EQ(detail::scratchPeakBytes(), 0U) << "a file gone is still counted";
}

// --- a scratch directory held in memory ---------------------------------------------
// A tmpfs's pages are memory, charged to the writer's cgroup: its scratch
// need counts beside the budget against the memory available. The same
// figures pass on a directory on disk.
TEST(ScratchFiles, ADirectoryInMemoryCountsAsMemory) {
    const ScratchDir onDisk;
    const ScratchDir inMemory;
    constexpr std::uint64_t kNeed = 10 * kMiB, kBudget = kMiB;
    inChild([&](std::string& skipWhy) {
        if (!mountSmallTmpfs(inMemory.path(), 64 * kMiB, skipWhy)) return;
        try {
            detail::requireScratchSpace(inMemory.path(), kNeed, kBudget, 8 * kMiB);
            ADD_FAILURE() << "a tmpfs too small in memory is accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::kMemoryShort);
            EXPECT_EQ(error.path(), inMemory.path());
            EXPECT_EQ(error.neededBytes(), kNeed + kBudget);
            EXPECT_EQ(error.availableBytes(), 8 * kMiB);
            EXPECT_EQ(formatMessage(error, "tree-condense"),
                      "tree-condense: " + inMemory.path() +
                          ": the scratch directory is held in memory: with its files the run "
                          "needs about 11 MiB of memory, but only 8 MiB are available; set "
                          "TMPDIR to a directory on disk\n");
        }
        EXPECT_NO_THROW(detail::requireScratchSpace(inMemory.path(), kNeed, kBudget, 12 * kMiB));
        struct statfs fs {};
        ASSERT_EQ(::statfs(onDisk.path().c_str(), &fs), 0);
        if (fs.f_type == static_cast<decltype(fs.f_type)>(TMPFS_MAGIC)) {
            skipWhy = "the test's own scratch directory " + onDisk.path() + " is on a tmpfs";
            return;
        }
        EXPECT_NO_THROW(detail::requireScratchSpace(onDisk.path(), kNeed, kBudget, 8 * kMiB));
    });
}

// --- standard descriptors closed -------------------------------------------------------
// A process started with 0, 1 and 2 closed: no file the library opens may
// take one of them, or the result meant for descriptor 1 would be written
// into it. The run's output then fails as a write to a closed descriptor.
TEST(ScratchFiles, NoneTakesAStandardDescriptor) {
    const ScratchDir dir;
    const TreePair pair = heapPair(20000, smallCost);
    const std::string path = dir.path() + "/first.tree";
    {
        std::FILE* const file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(pair.first.c_str(), file);
        std::fclose(file);
    }
    inChild([&](std::string&) {
        const int savedOut = ::dup(STDOUT_FILENO);
        const int savedErr = ::dup(STDERR_FILENO);
        ASSERT_GE(savedOut, 0);
        ASSERT_GE(savedErr, 0);
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        const auto closed = [](int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; };
        bool scratchFree = false, treeFileFree = false;
        {
            const detail::ScratchFile scratch(dir.path());
            const detail::TreeFileHandle file = detail::openTreeFile(path);
            scratchFree = closed(STDIN_FILENO) && closed(STDOUT_FILENO) && closed(STDERR_FILENO);
            treeFileFree = fileno(file.get()) > STDERR_FILENO;
        }
        RunLimits limits;
        limits.memoryBytes = 64 << 10;
        limits.scratchDirectory = dir.path();
        PassStats stats;
        const RunResult result = condenseFilesTo(stdout, path, path, pair.nNodes, limits, &stats);
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        EXPECT_TRUE(scratchFree) << "a scratch or tree file took descriptor 0, 1 or 2";
        EXPECT_TRUE(treeFileFree) << "the tree file took a standard descriptor";
        EXPECT_TRUE(stats.external);
        ASSERT_TRUE(result.error.has_value()) << "the run succeeded with its output closed";
        EXPECT_EQ(result.error->kind(), ErrorKind::kWriteFailed);
        EXPECT_EQ(result.error->systemError(), EBADF);
        EXPECT_EQ(result.message, "tree-condense: write error: Bad file descriptor\n");
    });
}

// --- the budget is a bound ---------------------------------------------------------------
// Shapes whose components or whose nodes' children are large: the external
// run under a library budget finishes with the in-memory output, and its peak
// resident memory stays within the budget and the 4 MiB every memory check
// leaves for small allocations. Each run is a forked child, whose peak starts
// at what it shares with the test; the tables of 10^6 nodes make the shapes'
// components and children far larger than a budget, so that their survivors
// are found by contraction rounds over scratch files.
struct BoundShape {
    const char* name;
    // The parent of node k (2 <= k <= n) in the first tree, rooted at 1.
    std::function<std::int32_t(std::int32_t, std::mt19937&)> parentOf;
    int sharePercent;
    bool largeComponents;  // a component larger than the budget holds
};
void PrintTo(const BoundShape& c, std::ostream* out) { *out << c.name; }

TreePair boundPair(const BoundShape& shape, std::int32_t n) {
    std::mt19937 rng(11);
    std::string first = "5\n1\n", second = "6\n1\n";
    for (std::int32_t k = 2; k <= n; ++k) {
        const std::int32_t parent = shape.parentOf(k, rng);
        const bool shared = static_cast<int>(rng() % 100) < shape.sharePercent;
        const std::int32_t other =
            shared ? parent
                   : 1 + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(k - 1));
        first += std::to_string(parent) + " " + std::to_string(k) + " " +
                 std::to_string(rng() % 100) + "\n";
        second += std::to_string(other) + " " + std::to_string(k) + " 0\n";
    }
    return {first + "0 0 0\n", second + "0 0 0\n", n};
}

class BudgetBound : public ::testing::TestWithParam<BoundShape> {};

TEST_P(BudgetBound, PeakMemoryStaysWithinTheBudget) {
    if (detail::kUnderAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine outgrow any budget";
    }
    constexpr std::int32_t kNodes = 1000000;
    const TreePair pair = boundPair(GetParam(), kNodes);
    const std::string expected = inMemoryOutput(pair);
    const ScratchDir dir;
    for (const std::uint64_t budget : {8 * kMiB, 16 * kMiB}) {
        SCOPED_TRACE("budget " + std::to_string(budget >> 20) + " MiB");
        inChild([&](std::string&) {
            rusage usage{};
            ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
            const auto before = static_cast<std::uint64_t>(usage.ru_maxrss) << 10;  // KiB
            std::FILE* const out = std::fopen("/dev/null", "w");
            ASSERT_NE(out, nullptr);
            RunLimits limits;
            limits.memoryBytes = budget;
            limits.scratchDirectory = dir.path();
            PassStats stats;
            const RunResult result = condenseTextsTo(out, pair.first, pair.second, pair.nNodes,
                                                     limits, "first", "second", &stats);
            std::fclose(out);
            ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
            const auto after = static_cast<std::uint64_t>(usage.ru_maxrss) << 10;
            EXPECT_TRUE(stats.external);
            EXPECT_LE(after - before, budget + 4 * kMiB)
                << "peak RSS grew by " << ((after - before) >> 10) << " KiB";
            EXPECT_TRUE(result.ok()) << result.message;
            EXPECT_EQ(stats.nContractionRounds > 0, GetParam().largeComponents)
                << stats.nContractionRounds << " rounds";
        });
        // The output is compared outside the child, whose memory it would
        // take.
        const ExternalRun run = runExternal(pair, dir.path(), budget);
        ASSERT_TRUE(run.result.ok()) << run.result.message;
        EXPECT_TRUE(run.output == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BudgetBound,
    ::testing::Values(
        BoundShape{"star_hub_below_the_root",
                   [](std::int32_t k, std::mt19937&) { return k == 2 ? 1 : 2; }, 100, true},
        BoundShape{"star_hub_the_root", [](std::int32_t, std::mt19937&) { return 1; }, 100, false},
        BoundShape{"broom_share_95",
                   [](std::int32_t k, std::mt19937&) { return k <= 500000 ? k - 1 : 500000; }, 95,
                   true},
        BoundShape{"chain_share_100", [](std::int32_t k, std::mt19937&) { return k - 1; }, 100,
                   true},
        BoundShape{"random_share_95",
                   [](std::int32_t k, std::mt19937& rng) {
                       return 1 +
                              static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(k - 1));
                   },
                   95, true}),
    [](const ::testing::TestParamInfo<BoundShape>& row) { return std::string(row.param.name); });

// --- no name left behind ---------------------------------------------------------------
struct EndCase {
    const char* name;
    TreePair pair;
    std::optional<ErrorKind> kind;  // none: the run succeeds
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

std::vector<EndCase> endCases() {
    const std::int32_t n = 5000;
    const TreePair plain = heapPair(n, smallCost);
    // The shared edges into 4, 8 and 16 sum past the 32-bit range.
    const TreePair overflow = heapPair(n, [](std::int32_t k) { return k % 4 == 0 ? 1 << 30 : 1; });
    TreePair repeated = plain;  // the last record enters node 2 instead of node n
    const std::string lastHead = " " + std::to_string(n) + " ";
    repeated.first.replace(repeated.first.rfind(lastHead), lastHead.size(), " 2 ");
    TreePair malformed = plain;  // the second file ends before its terminator
    malformed.second.resize(malformed.second.size() - std::string("0 0 0\n").size());
    return {
        {"a run that succeeds", plain, std::nullopt},
        {"a cost sum out of range", overflow, ErrorKind::kCostOverflow},
        {"a repeated head, refused once both files are spilled", repeated, ErrorKind::kMemoryShort},
        {"a malformed second file", malformed, ErrorKind::kMalformed},
    };
}

class ScratchNames : public ::testing::TestWithParam<std::tuple<EndCase, bool>> {};

TEST_P(ScratchNames, NoneIsLeftInTheDirectory) {
    const EndCase& c = std::get<0>(GetParam());
    const bool named = std::get<1>(GetParam());
    const ScratchDir dir;
    inChild([&](std::string& skipWhy) {
        if (named) {
            if (!refuseTmpfile(skipWhy)) return;
            ASSERT_EQ(::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600), -1);
            ASSERT_EQ(errno, EOPNOTSUPP) << "the filter lets O_TMPFILE through";
        }
        const ExternalRun run = runExternal(c.pair, dir.path(), 8 << 10);
        EXPECT_TRUE(run.stats.external);
        if (c.kind) {
            ASSERT_TRUE(run.result.error.has_value()) << "the run succeeds";
            EXPECT_EQ(run.result.error->kind(), *c.kind) << run.result.message;
            EXPECT_EQ(run.output, "");
        } else {
            EXPECT_TRUE(run.result.ok()) << run.result.message;
            EXPECT_GT(run.stats.scratchBytesWritten, 0U);
            EXPECT_TRUE(run.output == inMemoryOutput(c.pair));
        }
        EXPECT_EQ(dir.names(), std::vector<std::string>{}) << joined(dir.names());
    });
}

INSTANTIATE_TEST_SUITE_P(Ends, ScratchNames,
                         ::testing::Combine(::testing::ValuesIn(endCases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<EndCase, bool>>& row) {
                             std::string name = std::get<0>(row.param).name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name + (std::get<1>(row.param) ? "_named_then_unlinked"
                                                                   : "_O_TMPFILE");
                         });

// --- direct I/O and the page cache ------------------------------------------------------
enum class IoPath { kDirect, kCache };
void PrintTo(IoPath path, std::ostream* out) {
    *out << (path == IoPath::kDirect ? "direct" : "page cache");
}

// Each case on both paths: direct I/O where the scratch directory's file
// system takes it (else skipped), and the page cache with direct I/O not
// allowed, as on a file system that refuses it.
class ScratchIo : public ::testing::TestWithParam<IoPath> {
  protected:
    void SetUp() override {
        if (direct() && !takesDirectIo(dir_.path())) {
            GTEST_SKIP() << dir_.path() << ": the file system does not take O_DIRECT";
        }
        detail::setDirectScratch(direct() ? detail::DirectScratch::kAlways
                                          : detail::DirectScratch::kNever);
    }
    void TearDown() override { detail::setDirectScratch(detail::DirectScratch::kWhereItPays); }
    bool direct() const { return GetParam() == IoPath::kDirect; }

    ScratchDir dir_;
};

std::string ioPathName(const ::testing::TestParamInfo<IoPath>& row) {
    return row.param == IoPath::kDirect ? "direct" : "page_cache";
}

// Writes at odd offsets and of odd sizes, overlapping each other inside a
// block and across blocks, one larger than the bounce block with both ends
// unaligned, one after a gap; then reads of whole written stretches and of
// odd pieces of them, against a copy kept in memory.
TEST_P(ScratchIo, AFileReadsWhatWasWrittenAtAnyOffsetAndSize) {
    struct Transfer {
        std::uint64_t offset;
        std::size_t size;
    };
    const std::vector<Transfer> arWrites = {
        {0, 100},
        {100, 1},
        {4095, 2},
        {4097, 8190},
        {50, 30},
        {12345, 3 << 20},
        {(3 << 20) + 20000, 5000},
        {8192, 4096},
        {1 << 20, 10},
        {(3 << 20) + 12340, 3},
    };
    const std::vector<Transfer> arReads = {
        {0, (3 << 20) + 12345},
        {(3 << 20) + 20000, 5000},
        {4095, 3},
        {(1 << 20) - 5, 20},
        {12344, 2},
        {(3 << 20) + 24999, 1},
    };
    std::string model((3 << 20) + 25000, '\0');
    const std::uint64_t directBefore = detail::scratchDirectBytes();
    const std::uint64_t writtenBefore = detail::scratchBytesWritten();
    detail::ScratchFile file(dir_.path());
    EXPECT_EQ(file.direct(), direct());
    std::uint64_t nBytes = 0;
    for (std::size_t k = 0; k < arWrites.size(); ++k) {
        const Transfer& w = arWrites[k];
        std::string bytes(w.size, '\0');
        for (std::size_t i = 0; i < w.size; ++i) {
            bytes[i] = static_cast<char>((k * 37 + i * 13) % 251 + 1);
        }
        file.write(w.offset, bytes.data(), bytes.size());
        model.replace(w.offset, w.size, bytes);
        nBytes += w.size;
    }
    for (const Transfer& r : arReads) {
        SCOPED_TRACE("read of " + std::to_string(r.size) + " at " + std::to_string(r.offset));
        std::string back(r.size, '\0');
        file.read(r.offset, back.data(), back.size());
        EXPECT_TRUE(back == model.substr(r.offset, r.size));
    }
    EXPECT_GE(detail::scratchBytesWritten() - writtenBefore, nBytes);
    if (direct()) {
        EXPECT_GT(detail::scratchDirectBytes() - directBefore, nBytes);
    } else {
        EXPECT_EQ(detail::scratchDirectBytes(), directBefore);
    }
}

// A read of bytes the file does not hold is a read error (EIO), on the
// run's thread; up to the last byte written it is not.
TEST_P(ScratchIo, AReadPastTheEndIsAReadError) {
    detail::ScratchFile file(dir_.path());
    const std::string bytes(5000, 'b');
    file.write(0, bytes.data(), bytes.size());
    std::string back(20, '\0');
    file.read(4980, back.data(), 20);
    EXPECT_EQ(back, std::string(20, 'b'));
    for (const std::uint64_t offset :
         {std::uint64_t{4990}, std::uint64_t{5000}, std::uint64_t{9000}}) {
        SCOPED_TRACE("read at " + std::to_string(offset));
        try {
            file.read(offset, back.data(), back.size());
            ADD_FAILURE() << "the read succeeds";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::kScratchFailed);
            EXPECT_EQ(error.systemError(), EIO);
            EXPECT_EQ(error.path(), dir_.path());
        }
    }
}

// A record of 12 bytes, which no block size is a multiple of.
struct SpillRec {
    std::uint32_t part, seq, check;
};
std::uint32_t checkOf(std::uint32_t part, std::uint32_t seq) { return part * 2654435761U ^ seq; }

struct SpillCase {
    const char* name;
    std::size_t nParts, chunkRecs, nRecs;
    // The partition of the i-th record.
    std::function<std::size_t(std::size_t)> partOf;
    // Whether its chunks, less the room of the stream's blocks, are large
    // enough for direct I/O.
    bool direct;
};

class SpillIo : public ScratchIo {};

// Records spilled and read back, whole partitions and chunk by chunk, in
// increasing order (the order reads are queued ahead in), in decreasing
// order, a partition twice, and after a reader that threw part way; every
// partition's records in the order added. Spills whose chunks are large use
// direct I/O where allowed, and small ones never.
TEST_P(SpillIo, ReadsBackEveryPartitionInTheOrderAdded) {
    const std::vector<SpillCase> arCases = {
        {"one partition, large chunks", 1, (std::size_t{1} << 20) / sizeof(SpillRec), 300000,
         [](std::size_t) { return 0; }, true},
        {"skewed partitions, chunks just over 64 KiB", 5, 11100, 200003,
         [](std::size_t i) { return i % 7 < 3 ? 0 : i % 7 - 2; }, true},
        {"empty partitions between", 8, 9300, 30011,
         [](std::size_t i) { return i % 3 == 0 ? 2 : 5; }, true},
        {"one partition, chunks under 64 KiB once the stream's are set aside", 1, 6000, 20000,
         [](std::size_t) { return 0; }, false},
        {"many partitions, tiny chunks", 1000, 3, 50000,
         [](std::size_t i) { return i * 7919 % 1000; }, false},
        {"chunks of one record", 3, 1, 1000, [](std::size_t i) { return i % 3; }, false},
    };
    for (const SpillCase& c : arCases) {
        SCOPED_TRACE(c.name);
        detail::ScratchPool pool(dir_.path());
        const std::uint64_t directBefore = detail::scratchDirectBytes();
        std::vector<std::vector<SpillRec>> arExpected(c.nParts);
        {
            detail::Spill<SpillRec> spill(pool, c.nParts, c.chunkRecs);
            for (std::size_t i = 0; i < c.nRecs; ++i) {
                const std::size_t part = c.partOf(i);
                const auto seq = static_cast<std::uint32_t>(arExpected[part].size());
                const SpillRec rec{static_cast<std::uint32_t>(part), seq,
                                   checkOf(static_cast<std::uint32_t>(part), seq)};
                arExpected[part].push_back(rec);
                spill.add(part, rec);
            }
            spill.finish();
            const auto whole = [&](std::size_t part) {
                std::vector<SpillRec> recs(spill.count(part));
                spill.readPart(part, recs.data());
                return recs;
            };
            const auto byChunk = [&](std::size_t part) {
                std::vector<SpillRec> recs;
                spill.forEachChunk(part, [&](const SpillRec* chunk, std::size_t n) {
                    EXPECT_LE(n, c.chunkRecs);
                    recs.insert(recs.end(), chunk, chunk + n);
                });
                return recs;
            };
            const auto same = [&](const std::vector<SpillRec>& recs, std::size_t part) {
                const std::vector<SpillRec>& want = arExpected[part];
                bool equal = recs.size() == want.size();
                for (std::size_t i = 0; equal && i < recs.size(); ++i) {
                    equal = recs[i].part == want[i].part && recs[i].seq == want[i].seq &&
                            recs[i].check == want[i].check;
                }
                return equal;
            };
            // Into the blocks the phases load partitions into: large ones
            // mapped on their own, page-aligned, small ones from the heap.
            LargeVector<SpillRec> arLoaded;
            for (std::size_t part = 0; part < c.nParts; ++part) {
                ASSERT_EQ(spill.count(part), arExpected[part].size()) << "partition " << part;
                detail::loadPart(spill, part, arLoaded);
                EXPECT_TRUE(same({arLoaded.begin(), arLoaded.end()}, part))
                    << "partition " << part << ", loaded";
                EXPECT_TRUE(same(whole(part), part)) << "partition " << part << ", whole";
            }
            for (std::size_t part = c.nParts; part-- > 0;) {
                EXPECT_TRUE(same(byChunk(part), part)) << "partition " << part << ", by chunk";
            }
            const std::size_t busiest = c.partOf(0);
            EXPECT_TRUE(same(whole(busiest), busiest)) << "the first read again";
            EXPECT_TRUE(same(whole(busiest), busiest)) << "the second read again";
            // A reader that throws at its second chunk leaves the reads
            // queued behind it to the next reader.
            std::size_t nSeen = 0;
            try {
                spill.forEachChunk(busiest, [&](const SpillRec*, std::size_t) {
                    if (++nSeen == 2) throw std::runtime_error("reader");
                });
            } catch (const std::runtime_error&) {
            }
            EXPECT_TRUE(same(whole(busiest), busiest)) << "after a reader that threw";
            for (std::size_t part = 0; part < c.nParts; ++part) {
                EXPECT_TRUE(same(byChunk(part), part)) << "partition " << part << ", again";
            }
        }
        if (direct() && c.direct) {
            EXPECT_GT(detail::scratchDirectBytes() - directBefore, c.nRecs * sizeof(SpillRec) * 2)
                << "the spill's writes and reads did not go past the page cache";
        } else {
            EXPECT_EQ(detail::scratchDirectBytes(), directBefore);
        }
    }
}

// A whole run on either path writes what the run in memory writes; its
// large chunks (a budget of 8 MiB: two partitions, chunks of 256 KiB) move
// past the page cache where allowed, and not a byte does where direct I/O
// is not allowed.
TEST_P(ScratchIo, AnExternalRunWritesTheSameOnEitherPath) {
    const TreePair pair = heapPair(60000, smallCost);
    const std::uint64_t directBefore = detail::scratchDirectBytes();
    const ExternalRun run = runExternal(pair, dir_.path(), 8 * kMiB);
    EXPECT_TRUE(run.stats.external);
    ASSERT_TRUE(run.result.ok()) << run.result.message;
    EXPECT_TRUE(run.output == inMemoryOutput(pair));
    const std::uint64_t nDirect = detail::scratchDirectBytes() - directBefore;
    if (direct()) {
        EXPECT_GT(nDirect, (run.stats.scratchBytesWritten + run.stats.scratchBytesRead) / 2);
    } else {
        EXPECT_EQ(nDirect, 0U);
    }
    EXPECT_EQ(dir_.names(), std::vector<std::string>{}) << joined(dir_.names());
}

// By default a scratch file goes direct only once the run's check found its
// scratch and budget beyond the memory available, and never on a directory
// held in memory.
TEST(ScratchFiles, GoDirectWhereThePageCacheCouldNotKeepThem) {
    const ScratchDir dir;
    if (!takesDirectIo(dir.path())) {
        GTEST_SKIP() << dir.path() << ": the file system does not take O_DIRECT";
    }
    struct Check {
        std::uint64_t bytes, budget, available;
        bool direct;
    };
    const std::vector<Check> arChecks = {
        {kMiB, kMiB, 64 * kMiB, false},   {kMiB, kMiB, 2 * kMiB, false},
        {kMiB, kMiB, 2 * kMiB - 1, true}, {40 * kMiB, kMiB, 16 * kMiB, true},
        {kMiB, 0, 4 * kMiB, false},
    };
    for (const Check& c : arChecks) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes of scratch, budget " +
                     std::to_string(c.budget) + ", available " + std::to_string(c.available));
        detail::requireScratchSpace(dir.path(), c.bytes, c.budget, c.available);
        const detail::ScratchFile file(dir.path());
        EXPECT_EQ(file.direct(), c.direct);
    }
    detail::requireScratchSpace(dir.path(), kMiB, kMiB, 64 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(Paths, ScratchIo, ::testing::Values(IoPath::kDirect, IoPath::kCache),
                         ioPathName);
INSTANTIATE_TEST_SUITE_P(Paths, SpillIo, ::testing::Values(IoPath::kDirect, IoPath::kCache),
                         ioPathName);

}  // namespace
}  // namespace tree_condense
