#include "memory/memory.h"

#include <sys/mman.h>
#include <unistd.h>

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

// The reservation of the calling thread's run, if any. Per thread, so that
// runs on other threads of the process (Python's, say) are neither bound by
// it nor counted in it.
thread_local MemoryReservation* tReservation = nullptr;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Under AddressSanitizer every block stays on the heap, where it sees
// overruns of the tables.
bool isMapped(std::size_t size) { return !kUnderAddressSanitizer && size >= kMappedBlock; }

// The bytes a block of size takes: a multiple of the cache line on the heap
// (as aligned_alloc needs), of the page when mapped, and of the huge page from
// kHugePageBlock on, so that huge pages can cover it to its end.
std::size_t roundedSize(std::size_t size) {
    const std::size_t unit = !isMapped(size)          ? kCacheLine
                             : size >= kHugePageBlock ? kHugePage
                                                      : pageSize();
    return (std::max<std::size_t>(size, 1) + unit - 1) / unit * unit;
}

// A mapping of size bytes (a multiple of the page), or null. A block for huge
// pages is cut out of a mapping one huge page less a page longer, which holds
// a huge-page boundary within its first huge page; the rest is unmapped again.
void* mapBlock(std::size_t size) {
    const bool isHuge = size >= kHugePageBlock;
    const std::size_t slack = isHuge ? kHugePage - pageSize() : 0;
    if (size > SIZE_MAX - slack) return nullptr;
    void* const mapping =
        ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    if (!isHuge) return mapping;
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    if (aligned > start) ::munmap(mapping, aligned - start);
    if (const std::size_t tail = start + slack - aligned) {
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    }
    // Only a hint: without huge pages the block works the same, only slower.
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

std::uint64_t firstEstimate(std::int32_t nNodes) {
    const std::uint64_t tree = static_cast<std::uint64_t>(std::max(nNodes, 0)) * kTreeBytesPerSlot;
    return tree + tree / 8 + (std::uint64_t{16} << 20);
}

std::uint64_t withMargin(std::uint64_t blockBytes) {
    const std::uint64_t nPages = blockBytes / pageSize() + (blockBytes % pageSize() != 0);
    return saturatingAdd(saturatingAdd(blockBytes, nPages * kPageTableEntry), kSmallAllocations);
}

void requireEstimate(std::uint64_t moreBytes) {
    const std::uint64_t available = detail::availableMemory();
    if (moreBytes <= available) return;
    const std::uint64_t held = largeBytesHeld();
    throw MemoryShortage(saturatingAdd(held, moreBytes), saturatingAdd(held, available));
}

void requireMemory(std::uint64_t blockBytes) { requireEstimate(withMargin(blockBytes)); }

std::uint64_t largeBytesHeld() { return nHeldBytes.load(std::memory_order_relaxed); }

MemoryReservation::MemoryReservation(std::uint64_t bytes)
    : heldBefore_(largeBytesHeld()), nBytes_(std::max(bytes, kSmallAllocations)) {
    tReservation = this;
}

MemoryReservation::~MemoryReservation() { tReservation = nullptr; }

void MemoryReservation::take(std::uint64_t bytes) {
    const std::uint64_t held = saturatingAdd(nHeld_, bytes);
    if (held > nBytes_) {
        throw MemoryShortage(saturatingAdd(heldBefore_, held), saturatingAdd(heldBefore_, nBytes_));
    }
    nHeld_ = held;
}

void MemoryReservation::give(std::uint64_t bytes) noexcept {
    // A block from before the reservation, freed under it, gives back
    // nothing the reservation took.
    nHeld_ -= std::min(nHeld_, bytes);
}

}  // namespace tree_condense::detail

namespace tree_condense {

using detail::isMapped;
using detail::kCacheLine;
using detail::kCheckedBlock;
using detail::mapBlock;
using detail::nHeldBytes;
using detail::requireMemory;
using detail::roundedSize;
using detail::saturatingAdd;
using detail::tReservation;

// Blocks below kHugePageBlock get the pages the kernel gives by default, not
// transparent huge pages on request. Where the machine is a virtual one that
// hands memory freed for a while back to its host, a fresh huge page has to
// come back from the host whole when it is first touched, while 4 KiB pages
// mostly come from memory the guest still holds: at 10^7 nodes, for a single
// run after a pause, huge pages made the run half again as long, and back to
// back they saved only a few per cent of user time. The larger blocks of
// larger runs gain more in their page walks than that costs.
//
// Blocks from kMappedBlock on are mapped and unmapped here rather than by
// malloc, so that a freed block leaves the address space at once: glibc
// raises its mmap threshold once a mapped block is freed, serves later blocks
// of up to 32 MiB from its heap and keeps the heap's freed memory, which the
// memory checks would then count as used.
void* allocateLarge(std::size_t size) {
    const std::size_t rounded = roundedSize(size);
    if (tReservation != nullptr) {
        // The reservation is the whole of what its run may hold: a block
        // past it would take memory the check never promised.
        tReservation->take(rounded);
    } else if (rounded >= kCheckedBlock) {
        requireMemory(rounded);
    }
    void* const block =
        isMapped(size) ? mapBlock(rounded) : std::aligned_alloc(kCacheLine, rounded);
    if (block == nullptr) {
        if (tReservation != nullptr) tReservation->give(rounded);
        throw std::bad_alloc();
    }
    nHeldBytes.fetch_add(rounded, std::memory_order_relaxed);
    return block;
}

void freeLarge(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    const std::size_t rounded = roundedSize(size);
    nHeldBytes.fetch_sub(rounded, std::memory_order_relaxed);
    if (tReservation != nullptr) tReservation->give(rounded);
    if (isMapped(size)) {
        ::munmap(block, rounded);
    } else {
        std::free(block);
    }
}

}  // namespace tree_condense
