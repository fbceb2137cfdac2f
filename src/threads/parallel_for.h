// A loop over [0, n) cut into one part per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <latch>

#include "threads/task_pool.h"

namespace tree_condense::detail {

// Below this many items a loop runs on the calling thread: starting threads
// costs some tens of microseconds, what a few thousand items take.
inline constexpr std::size_t kParallelItems = std::size_t{1} << 16;

// Calls body(part, begin, end) once for each of nParts consecutive parts of
// [0, n), in parts of nearly equal size, part 0 on the calling thread and
// the others on threads of their own; returns once all have returned. nParts
// is min(nThreads, n) but 1 below kParallelItems. body must not throw.
inline std::size_t partsFor(unsigned nThreads, std::size_t n) {
    if (n < kParallelItems) return 1;
    return std::max<std::size_t>(1, std::min<std::size_t>(nThreads, n));
}

template <class Body>
void parallelFor(unsigned nThreads, std::size_t n, Body body) {
    const std::size_t nParts = partsFor(nThreads, n);
    const auto bound = [&](std::size_t part) { return n / nParts * part + std::min(part, n % nParts); };
    if (nParts == 1) {
        body(std::size_t{0}, std::size_t{0}, n);
        return;
    }
    std::latch done(static_cast<std::ptrdiff_t>(nParts - 1));
    {
        TaskPool pool(static_cast<unsigned>(nParts - 1));
        for (std::size_t part = 1; part < nParts; ++part) {
            pool.submit([&, part] {
                body(part, bound(part), bound(part + 1));
                done.count_down();
            });
        }
        body(std::size_t{0}, std::size_t{0}, bound(1));
        done.wait();
    }
}

}  // namespace tree_condense::detail
