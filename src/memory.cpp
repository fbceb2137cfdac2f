#include "memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "memory_limit.h"

namespace tree_condense {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kCacheLine = 64;

// Relaxed: the count only feeds the memory checks' figures.
std::atomic<std::uint64_t> nHeldBytes{0};

// The bytes a block of size takes: a multiple of its alignment, as
// aligned_alloc needs.
std::size_t roundedSize(std::size_t size) {
    const std::size_t unit = size >= kHugePage ? kHugePage : kCacheLine;
    return (std::max<std::size_t>(size, 1) + unit - 1) / unit * unit;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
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

void* allocateLarge(std::size_t size) {
    const std::size_t rounded = roundedSize(size);
    // Aligning to a huge page may map up to one more page of address space.
    if (rounded >= kCheckedBlock) requireMemory(rounded + kHugePage);
    const bool huge = size >= kHugePage;
    void* block = std::aligned_alloc(huge ? kHugePage : kCacheLine, rounded);
    if (block == nullptr) throw std::bad_alloc();
    // Only a hint: without huge pages the block works the same, only slower.
    if (huge) madvise(block, rounded, MADV_HUGEPAGE);
    nHeldBytes.fetch_add(rounded, std::memory_order_relaxed);
    return block;
}

void freeLarge(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    nHeldBytes.fetch_sub(roundedSize(size), std::memory_order_relaxed);
    std::free(block);
}

}  // namespace tree_condense
