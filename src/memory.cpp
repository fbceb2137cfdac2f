#include "memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tree_condense {

namespace {

// "MemAvailable:   123456 kB" from /proc/meminfo, in bytes.
std::uint64_t kernelAvailable() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    return UINT64_MAX;
}

// What the cgroup (v2) still lets this process take.
std::uint64_t cgroupAvailable() {
    std::ifstream maxFile("/sys/fs/cgroup/memory.max");
    std::ifstream currentFile("/sys/fs/cgroup/memory.current");
    std::string limit;
    std::uint64_t current = 0;
    if (!(maxFile >> limit) || limit == "max" || !(currentFile >> current)) return UINT64_MAX;
    const std::uint64_t max = std::stoull(limit);
    return max > current ? max - current : 0;
}

std::uint64_t addressSpaceAvailable() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}

}  // namespace

void* allocateLarge(std::size_t size) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    constexpr std::size_t kCacheLine = 64;
    const bool huge = size >= kHugePage;
    const std::size_t unit = huge ? kHugePage : kCacheLine;
    // aligned_alloc needs a multiple of the alignment.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + unit - 1) / unit * unit;
    void* block = std::aligned_alloc(unit, rounded);
    if (block == nullptr) throw std::bad_alloc();
    // Only a hint: without huge pages the block works the same, only slower.
    if (huge) madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void freeLarge(void* block) noexcept { std::free(block); }

std::uint64_t availableMemory() {
    return std::min({kernelAvailable(), cgroupAvailable(), addressSpaceAvailable()});
}

}  // namespace tree_condense
