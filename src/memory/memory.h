// Memory for the large tables: how much a run needs, the check of a need
// against what this process can still obtain, and blocks of the large
// allocator that free themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "tree_condense/error.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// Bytes a run over well-formed trees holds at its peak for each slot of its
// tables: the first edge table (16), the head index, whose block the
// condensing rows take over (16), the order of the sweeps (4 a marked slot)
// and a byte of marked children. The second tree is never stored.
inline constexpr std::uint64_t kTreeBytesPerSlot = 37;

// What the step-by-step path adds to the first table for each slot: the
// state of slots and labels (32), the hash of node values (10) and the value
// of each label (4). Tables with more distinct values than slots need more,
// which the allocations check as they grow.
inline constexpr std::uint64_t kStepBytesPerSlot = 46;

// The check before the first file is opened: a tree's need for nNodes, plus
// an eighth and 16 MiB for the program, its stacks and the read and write
// blocks.
std::uint64_t firstEstimate(std::int32_t nNodes);

using tree_condense::MemoryShortage;

// The room every check before an allocation leaves beside the blocks it is
// asked for: the page tables that will map them, one 8-byte entry a page
// (1/512 of the block on 4 KiB pages, which the cgroup and the kernel count
// as used), and kSmallAllocations for what the run allocates between two
// checks without one: the reader's and the writer's buffers, blocks below
// kCheckedBlock, the stack as it grows.
inline constexpr std::uint64_t kPageTableEntry = 8;
inline constexpr std::uint64_t kSmallAllocations = std::uint64_t{4} << 20;

// blockBytes and that room.
std::uint64_t withMargin(std::uint64_t blockBytes);

// Throws MemoryShortage unless moreBytes beyond what the process holds now can
// still be obtained (detail::availableMemory: the kernel's available memory,
// the cgroup limits, RLIMIT_AS and RLIMIT_DATA). For a need that carries its
// own margin, such as firstEstimate: moreBytes is compared as it is, and is
// what the shortage reports as needed beyond largeBytesHeld.
void requireEstimate(std::uint64_t moreBytes);

// requireEstimate(withMargin(blockBytes)): the check before blocks of
// blockBytes in all are allocated. allocateLarge calls it for every block of
// kCheckedBlock bytes or more, so that a run that outgrows its estimate stops
// with a message instead of being killed when it touches memory that the
// kernel promised but cannot give.
void requireMemory(std::uint64_t blockBytes);

// While one lives, the bytes it reserved are all that the large blocks its
// thread allocates may take: blocks within them are not checked, and a block
// past them throws MemoryShortage, which counts what the process held when
// the reservation was made in both its figures. The caller checked the bytes
// once before (requireMemory). For a run whose own writes fill the page
// cache: its dirty pages count as used until the kernel writes them back, so
// later checks would see the memory shrink that the kernel can still
// reclaim; and for a run that holds a budget, which a block below
// kCheckedBlock must not overrun either. A reservation is never smaller than
// kSmallAllocations, the room every check leaves beside its blocks anyway:
// a tiny budget still sizes its run's pieces, but need not hold its buffers.
// One a thread; other threads' blocks are checked as without one. Blocks
// taken under it must be freed on its thread before it ends.
class MemoryReservation {
  public:
    explicit MemoryReservation(std::uint64_t bytes);
    ~MemoryReservation();
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

    // For allocateLarge and freeLarge: a block of bytes taken, or given back.
    void take(std::uint64_t bytes);
    void give(std::uint64_t bytes) noexcept;

  private:
    std::uint64_t heldBefore_;  // largeBytesHeld() when it was made
    std::uint64_t nBytes_;      // what its blocks may take
    std::uint64_t nHeld_ = 0;   // what they take now
};

// Smaller blocks are not checked: the probe costs some hundred microseconds,
// and a run holds only a few blocks this large, all at sizes where it takes
// far longer.
inline constexpr std::size_t kCheckedBlock = std::size_t{8} << 20;

// Blocks from this size on are mapped on their own and unmapped when freed
// (see allocateLarge); smaller ones come from the C heap, where a mapping
// each would cost a system call and fresh pages. It is glibc's default mmap
// threshold: malloc would keep smaller blocks on its heap anyway. Builds
// with AddressSanitizer keep every block on the heap.
inline constexpr std::size_t kMappedBlock = std::size_t{128} << 10;

// Whether this build runs under AddressSanitizer, which checks the bounds of
// heap blocks only (so every block stays on the heap) and reserves terabytes
// of address space for itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// Bytes of the blocks of allocateLarge alive in this process, at their
// rounded sizes: a mapped block at a multiple of the page, which is what it
// adds to the address space (VmSize) and all it can add to the memory used.
std::uint64_t largeBytesHeld();

// items resized to n elements that the caller overwrites in full: past its
// capacity the old block is freed before one of exactly n elements is taken,
// so that the two are never held at once and nothing beyond n is held (a
// vector's own growth keeps both while it copies, and takes up to twice n).
template <class T>
void resizeForOverwrite(LargeVector<T>& items, std::size_t n) {
    if (n > items.capacity()) {
        LargeVector<T>().swap(items);
        items.reserve(n);
    }
    items.resize(n);
}

// A block of bytes from allocateLarge that frees itself. A table can hand its
// block on to the next table once it is done with it, so that the next one
// starts on memory already mapped.
class LargeBlock {
  public:
    LargeBlock() = default;
    explicit LargeBlock(std::size_t size) : data_(allocateLarge(size)), size_(size) {}
    LargeBlock(LargeBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    LargeBlock& operator=(LargeBlock&& other) noexcept {
        if (this != &other) {
            freeLarge(data_, size_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    ~LargeBlock() { freeLarge(data_, size_); }

    void* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tree_condense::detail
