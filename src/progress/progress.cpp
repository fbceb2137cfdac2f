/*
 * Passes a thread's progress counts to its observer and turns a refusal to go on into an Error of
 * kind kStopped. A ProgressScope installs the thread's state, phase scopes swap its phase, total
 * and base, and report points reach the observer through call(). Scopes must nest and end on the
 * thread that began them, since each puts back what it found there.
 */
#include "progress/progress.h"

#include <algorithm>

#include "tree_condense/error.h"

namespace tree_condense {

namespace detail {

thread_local ProgressState* tlsProgress = nullptr;

namespace {

// The interval between calls of the observer: short enough that a stop asked
// for (Ctrl-C) ends the run well within a fifth of a second, long enough that
// a terminal line redrawn at each call costs nothing measurable.
constexpr std::chrono::milliseconds kCallInterval{50};
std::chrono::nanoseconds callInterval = kCallInterval;

void call(ProgressState& state, std::uint64_t done) {
    state.lastCall = std::chrono::steady_clock::now();
    state.lastDone = done;
    // Ticks run from base, and both ends are clamped: with base 1000 and total 500, done 1200 is
    // shown as 200, 1600 as 500 and 900 as 0.
    const std::uint64_t counted = done > state.base ? done - state.base : 0;
    const Progress progress{state.phase, std::min(counted, state.total), state.total};
    if (!state.observer->onProgress(progress)) {
        throw Error(ErrorKind::kStopped, "the run was stopped");
    }
}

}  // namespace

void progressCheck() {
    if (tlsProgress != nullptr) call(*tlsProgress, tlsProgress->lastDone);
}

void setProgressInterval(std::chrono::nanoseconds interval) { callInterval = interval; }

void reportProgress(ProgressState& state, std::uint64_t done) {
    // The start of a phase also sets lastCall, so its first tick waits a full interval; at
    // interval 0 this test never holds.
    if (std::chrono::steady_clock::now() - state.lastCall < callInterval) return;
    call(state, done);
}

PhaseScope::PhaseScope(Phase phase, std::uint64_t total, std::uint64_t base) {
    ProgressState* state = tlsProgress;
    if (state == nullptr) return;
    previousPhase_ = state->phase;
    previousTotal_ = state->total;
    previousBase_ = state->base;
    state->phase = phase;
    state->total = total;
    state->base = base;
    try {
        call(*state, base);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the outer phase
        // is put back here.
        restore();
        throw;
    }
}

PhaseScope::~PhaseScope() { restore(); }

void PhaseScope::restore() const {
    ProgressState* state = tlsProgress;
    if (state == nullptr) return;
    state->phase = previousPhase_;
    state->total = previousTotal_;
    state->base = previousBase_;
}

void PhaseScope::setTotal(std::uint64_t total) {
    if (tlsProgress != nullptr) tlsProgress->total = total;
}

}  // namespace detail

const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::kReadFirst:
            return "reading the first file";
        case Phase::kReadSecond:
            return "reading the second file";
        case Phase::kMark:
            return "marking";
        case Phase::kCondense:
            return "condensing";
        case Phase::kExternal:
            return "condensing through scratch files";
        case Phase::kWrite:
            return "writing";
    }
    return "";
}

ProgressScope::ProgressScope(ProgressObserver* observer) : previous_(detail::tlsProgress) {
    // A null observer silences an enclosing scope until this one ends.
    detail::tlsProgress = observer != nullptr ? new detail::ProgressState{observer} : nullptr;
}

ProgressScope::~ProgressScope() {
    delete detail::tlsProgress;
    detail::tlsProgress = previous_;
}

}  // namespace tree_condense
