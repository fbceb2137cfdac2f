// tree-condense's progress line and its stop on SIGINT and SIGTERM.
//
// While a run takes more than a second and standard error is a terminal, one
// line on standard error shows its phase, percent, rate and time left,
// rewritten in place and erased at the end, as dd status=progress and zstd
// show theirs. Nothing is written when standard error is not a terminal.
// SIGINT and SIGTERM stop the run through the library's progress hook, so
// that the output is left as after a failed write; the program then dies of
// the same signal.
#pragma once

#include <chrono>
#include <string>

#include "tree_condense/progress.h"

namespace tree_condense::programs {

class ProgressLine final : public ProgressObserver {
  public:
    // Installs the handlers of SIGINT and SIGTERM (unless the signal is
    // ignored, as in a background job of a script, where it stays ignored).
    ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool onProgress(const Progress& progress) override;

    // Erases the line, if one was drawn, and ends the process by the signal
    // that stopped the run, re-raised with its default action (the shell sees
    // 128 + the signal), if one came.
    void finish();

  private:
    void draw(const Progress& progress, std::chrono::steady_clock::time_point now);

    const bool terminal_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point phaseStart_;
    std::chrono::steady_clock::time_point lastDraw_{};
    Phase phase_ = Phase::kReadFirst;
    bool drawn_ = false;
};

}  // namespace tree_condense::programs
