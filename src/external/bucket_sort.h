// A counting sort of records into buckets: the external path's way to turn
// scattered accesses into a few sequential passes.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <vector>

#include "memory/memory.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// Copies recs into out grouped by bucketOf(rec) < nBuckets, keeping their
// order within each bucket, and sets starts[b] to where bucket b begins
// (starts has nBuckets + 1 entries; the last is recs.size()).
template <class Rec, class BucketOf>
void sortIntoBuckets(std::span<const Rec> recs, std::size_t nBuckets, BucketOf bucketOf,
                     LargeVector<Rec>& out, std::vector<std::size_t>& starts) {
    starts.assign(nBuckets + 1, 0);
    for (const Rec& rec : recs) ++starts[bucketOf(rec) + 1];
    for (std::size_t b = 0; b < nBuckets; ++b) starts[b + 1] += starts[b];
    resizeForOverwrite(out, recs.size());
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const Rec& rec : recs) out[next[bucketOf(rec)]++] = rec;
    assert(next.empty() || next.back() == recs.size());
}

}  // namespace tree_condense::detail
