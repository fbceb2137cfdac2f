// Memory for the large tables: how much a run needs, how much the machine can
// give it, and blocks of the huge-page allocator that free themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include "tree_condense/large_vector.h"

namespace tree_condense {

// Bytes a whole run holds at its peak for each node of the node count: the
// first edge table and the condensing indexes. Well-formed trees need about
// 36 (the table, the head index and later the rows in its memory, the order
// of the sweeps and a byte of child count); tables condensed step by step
// need up to this figure (the second tree's pairs while it is read, then the
// 32-byte nodes and the hash of node values).
inline constexpr std::uint64_t kRunBytesPerNode = 64;

// Bytes this process can still obtain: the smallest of the memory the kernel
// reports as available, the cgroup limit and the address-space limit. Returns
// UINT64_MAX when none of them can be read.
std::uint64_t availableMemory();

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
            freeLarge(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    ~LargeBlock() { freeLarge(data_); }

    void* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tree_condense
