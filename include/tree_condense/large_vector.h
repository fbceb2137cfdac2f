// The allocator behind edge tables: cache-line aligned blocks, checked
// against the memory the process can still obtain when they are large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "tree_condense/export.h"

namespace tree_condense {

// Allocates size bytes, aligned to a 64-byte cache line. Blocks of 128 KiB
// and more are mapped on their own (mmap) and unmapped by freeLarge, so that
// a freed block leaves the process at once and later runs in the same
// process find the memory the first one found; blocks of 512 MiB and more
// start on a 2 MiB boundary and ask for transparent huge pages
// (MADV_HUGEPAGE); smaller blocks, and all blocks of builds with
// AddressSanitizer, come from the C heap. Blocks of 8 MiB and more are first
// checked against the memory the process can still obtain, with room for
// their page tables and the small allocations around them, so that a
// shortage shows as an exception rather than as the kernel killing the
// process later. Throws std::bad_alloc.
TREE_CONDENSE_API void* allocateLarge(std::size_t size);
// Frees a block of allocateLarge, given the size it was allocated with; null
// is ignored.
TREE_CONDENSE_API void freeLarge(void* block, std::size_t size) noexcept;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocateLarge(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept { freeLarge(block, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace tree_condense
