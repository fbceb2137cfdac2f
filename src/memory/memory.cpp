#include "memory/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "memory/memory_limit.h"

namespace tree_condense::detail {

namespace {

constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Blocks from this size on ask for transparent huge pages. A block read at
// random needs a page walk for nearly every line; on 4 KiB pages its page
// table takes 1 MiB for each 512 MiB, which then no longer stays in the
// caches beside the data, and the walks start to miss. Below it, the pages
// are left to the kernel's default: see allocateLarge. bench/run_bench.sh
// --long checks it, at 10^7 nodes (blocks of 160 MB) and 10^8 (1.6 GB).
constexpr std::size_t kHugePageBlock = std::size_t{512} << 20;

// Relaxed: the count only feeds the memory checks' figures.
std::atomic<std::uint64_t> nHeldBytes{0};

// The alignment of a block of size bytes.
std::size_t alignmentFor(std::size_t size) {
    return size >= kHugePageBlock ? kHugePage : kCacheLine;
}

// The bytes a block of size takes: a multiple of its alignment, as
// aligned_alloc needs.
std::size_t roundedSize(std::size_t size) {
    const std::size_t unit = alignmentFor(size);
    return (std::max<std::size_t>(size, 1) + unit - 1) / unit * unit;
}

}  // namespace

std::uint64_t firstEstimate(std::int32_t nNodes) {
    const std::uint64_t tree = static_cast<std::uint64_t>(std::max(nNodes, 0)) * kTreeBytesPerSlot;
    return tree + tree / 8 + (std::uint64_t{16} << 20);
}

void requireMemory(std::uint64_t moreBytes) {
    const std::uint64_t available = detail::availableMemory();
    if (moreBytes <= available) return;
    const std::uint64_t held = largeBytesHeld();
    throw MemoryShortage(saturatingAdd(held, moreBytes), saturatingAdd(held, available));
}

std::uint64_t largeBytesHeld() { return nHeldBytes.load(std::memory_order_relaxed); }

}  // namespace tree_condense::detail

namespace tree_condense {

using detail::alignmentFor;
using detail::roundedSize;
using detail::nHeldBytes;
using detail::requireMemory;
using detail::kCheckedBlock;
using detail::kHugePage;

// Blocks below kHugePageBlock get the pages the kernel gives by default, not
// transparent huge pages on request. Where the machine is a virtual one that
// hands memory freed for a while back to its host, a fresh huge page has to
// come back from the host whole when it is first touched, while 4 KiB pages
// mostly come from memory the guest still holds: at 10^7 nodes, for a single
// run after a pause, huge pages made the run half again as long, and back to
// back they saved only a few per cent of user time. The larger blocks of
// larger runs gain more in their page walks than that costs.
void* allocateLarge(std::size_t size) {
    const std::size_t rounded = roundedSize(size);
    if (rounded >= kCheckedBlock) requireMemory(rounded);
    const std::size_t alignment = alignmentFor(size);
    void* block = std::aligned_alloc(alignment, rounded);
    if (block == nullptr) throw std::bad_alloc();
    // Only a hint: without huge pages the block works the same, only slower.
    if (alignment == kHugePage) madvise(block, rounded, MADV_HUGEPAGE);
    nHeldBytes.fetch_add(rounded, std::memory_order_relaxed);
    return block;
}

void freeLarge(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    nHeldBytes.fetch_sub(roundedSize(size), std::memory_order_relaxed);
    std::free(block);
}

}  // namespace tree_condense
