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

// Runs the parts of a loop, nParts at a time, on threads kept for all the
// loops it runs: starting them costs as much as a loop of some thousand
// items.
class PartRunner {
  public:
    explicit PartRunner(std::size_t nParts)
        : nParts_(std::max<std::size_t>(nParts, 1)),
          pool_(static_cast<unsigned>(nParts_ - 1), nParts_) {}

    std::size_t parts() const { return nParts_; }

    // Calls body(part) for part 0 to parts() - 1, part 0 on the calling
    // thread; returns once all have returned. body must not throw.
    template <class Body>
    void run(Body body) {
        if (nParts_ == 1) {
            body(std::size_t{0});
            return;
        }
        std::latch done(static_cast<std::ptrdiff_t>(nParts_ - 1));
        struct Call {
            Body* body;
            std::latch* done;
        } call{&body, &done};
        const auto runPart = [](void* context, std::size_t part) {
            Call& each = *static_cast<Call*>(context);
            (*each.body)(part);
            each.done->count_down();
        };
        for (std::size_t part = 1; part < nParts_; ++part) pool_.submit({runPart, &call, part});
        body(std::size_t{0});
        done.wait();
    }

  private:
    std::size_t nParts_;
    TaskPool pool_;
};

// PartRunner(nParts).run(body), for a loop run once.
template <class Body>
void runParts(std::size_t nParts, Body body) {
    if (nParts <= 1) {
        body(std::size_t{0});
        return;
    }
    PartRunner(nParts).run(body);
}

// The first item of part of nParts parts of [0, n); part nParts gives n.
inline std::size_t partStart(std::size_t n, std::size_t nParts, std::size_t part) {
    return n / nParts * part + std::min(part, n % nParts);
}

template <class Body>
void parallelFor(unsigned nThreads, std::size_t n, Body body) {
    const std::size_t nParts = partsFor(nThreads, n);
    runParts(nParts, [&](std::size_t part) {
        body(part, partStart(n, nParts, part), partStart(n, nParts, part + 1));
    });
}

}  // namespace tree_condense::detail
