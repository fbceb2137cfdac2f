// The points at which the library's loops report their progress to the
// observer of a ProgressScope (tree_condense/progress.h), and the phases
// they report under.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tree_condense/progress.h"

namespace tree_condense::detail {

// The reporting state of one thread while a ProgressScope with an observer
// lives there.
struct ProgressState {
    ProgressObserver* observer = nullptr;
    Phase phase = Phase::kReadFirst;
    std::uint64_t total = 0;
    std::uint64_t base = 0;      // the count that stands for done 0 in this phase
    std::uint64_t lastDone = 0;  // as last reported, counted from 0, not from base
    std::chrono::steady_clock::time_point lastCall{};
};

// The innermost scope's state on this thread; nullptr when reports are off.
extern thread_local ProgressState* tlsProgress;

// The least time between two calls of an observer within a phase; tests set
// 0, so that every report point calls it.
void setProgressInterval(std::chrono::nanoseconds interval);

// Calls the observer with done when its interval has passed, and throws an
// Error of kind kStopped when it asks to stop.
void reportProgress(ProgressState& state, std::uint64_t done);

// Loops report at every kProgressStride-th item (progressAt,
// progressPulseAt): some 100 µs of the slowest pass's work, so a stop asked
// for is seen soon and the clock is read rarely.
inline constexpr std::size_t kProgressStride = std::size_t{1} << 14;

// Calls the observer at once, with what was reported last, when a scope is
// active: after a system call that a signal may have interrupted (EINTR, or
// a write cut short), so that a stop it asked for is seen before the next
// call waits again.
void progressCheck();

// Reports progress when a scope is active: the one call loops make at their
// boundaries, cheap enough for every block, chunk or range they finish.
inline void progressTick(std::uint64_t done) {
    if (tlsProgress != nullptr) [[unlikely]]
        reportProgress(*tlsProgress, done);
}

// A report of no new count, from work the phase does not count (filling a
// block before its loop, a sweep between the counted ones): a stop is still
// seen within the interval.
inline void progressPulse() {
    if (tlsProgress != nullptr) [[unlikely]]
        reportProgress(*tlsProgress, tlsProgress->lastDone);
}
inline void progressPulseAt(std::size_t k) {
    if ((k & (kProgressStride - 1)) == 0) progressPulse();
}

// A report that counts only in phase, from code that also runs in others
// (the scratch files count their bytes, not the reader's records).
inline void progressTickIn(Phase phase, std::uint64_t done) {
    if (tlsProgress != nullptr && tlsProgress->phase == phase) [[unlikely]]
        reportProgress(*tlsProgress, done);
}

// For a loop over items k = 0, 1, ...; base counts the work of the loops
// before this one in the same phase.
inline void progressAt(std::size_t k, std::uint64_t base = 0) {
    if ((k & (kProgressStride - 1)) == 0) progressTick(base + k);
}

// The phase that reports under it while it lives: calls the observer as the
// phase begins, and restores the phase that was current when it ends. Its
// ticks count from base, which the observer sees as done 0.
class PhaseScope {
  public:
    PhaseScope(Phase phase, std::uint64_t total, std::uint64_t base = 0);
    ~PhaseScope();
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;

    // The total changed as the phase learned more of its work.
    static void setTotal(std::uint64_t total);

  private:
    void restore() const;

    Phase previousPhase_ = Phase::kReadFirst;
    std::uint64_t previousTotal_ = 0;
    std::uint64_t previousBase_ = 0;
};

}  // namespace tree_condense::detail
