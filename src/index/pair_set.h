// A set of (fromIdx, toIdx) pairs, and the queue that feeds it with its
// cells already asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/hash.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// Pairs packed by pairKey, in open addressing with linear probing. The
// all-ones key marks an empty cell, so it is kept on the side.
class PairSet {
  public:
    explicit PairSet(std::size_t nKeys, std::uint64_t seed = runSeed())
        : cells_(capacityFor(nKeys), kEmpty), nCells_(cells_.size()), seed_(seed) {}

    void prefetchCell(std::uint64_t key) const { prefetch(&cells_[cellOf(key)]); }

    // At most the nKeys given at construction, or the probes never end.
    void insert(std::uint64_t key) {
        if (key == kEmpty) {
            hasEmptyKey_ = true;
            return;
        }
        std::size_t cell = cellOf(key);
        while (cells_[cell] != kEmpty && cells_[cell] != key) cell = nextCell(cell, nCells_);
        cells_[cell] = key;
    }

    bool contains(std::uint64_t key) const {
        if (key == kEmpty) return hasEmptyKey_;
        for (std::size_t cell = cellOf(key);; cell = nextCell(cell, nCells_)) {
            if (cells_[cell] == key) return true;
            if (cells_[cell] == kEmpty) return false;
        }
    }

  private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::size_t cellOf(std::uint64_t key) const { return cellFor(mix(key ^ seed_), nCells_); }

    LargeVector<std::uint64_t> cells_;
    std::size_t nCells_;
    std::uint64_t seed_;
    bool hasEmptyKey_ = false;
};

// Items handed on kDelay items after they arrive: whoever asked for an item's
// memory on arrival finds it there by the time the item comes out. The delay
// must cover a miss at the rate items arrive from the parser, but not so many
// that the lines asked for are evicted before use; bench/micro_bench.cpp's
// marking benchmark of a table with a repeated head checks it.
inline constexpr std::size_t kDelay = 16;

template <class T>
class DelayedQueue {
  public:
    // Queues item, first handing the one that arrived kDelay before to take.
    template <class Take>
    void push(const T& item, Take take) {
        T& place = arItems_[nPushed_ % kDelay];
        if (nPushed_ >= kDelay) take(place);
        place = item;
        ++nPushed_;
    }
    // Hands every queued item to take, oldest first, and empties the queue.
    template <class Take>
    void drain(Take take) {
        for (std::size_t k = nPushed_ > kDelay ? nPushed_ - kDelay : 0; k < nPushed_; ++k) {
            take(arItems_[k % kDelay]);
        }
        nPushed_ = 0;
    }

  private:
    T arItems_[kDelay] = {};
    std::size_t nPushed_ = 0;
};

}  // namespace tree_condense::detail
