#include "progress_line.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace tree_condense::programs {

namespace {

// The signal that asked the run to stop, 0 while none did.
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void noteStop(int signal) { stopSignal = signal; }

// A run shorter than this shows nothing: a line that flashes by only
// disturbs the terminal.
constexpr std::chrono::seconds kQuietStart{1};
// Often enough that the figures look live, seldom enough to cost nothing.
constexpr std::chrono::milliseconds kRedraw{100};

// The unit a phase counts in, for its rate.
const char* unitOf(Phase phase) { return phase == Phase::kExternal ? "MB scratch/s" : "M edges/s"; }

}  // namespace

ProgressLine::ProgressLine()
    : terminal_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      phaseStart_(start_) {
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction old = {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = noteStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a blocking read returns and the reader sees the stop
        sigaction(signal, &action, nullptr);
    }
}

bool ProgressLine::onProgress(const Progress& progress) {
    if (stopSignal != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (progress.phase != phase_ || progress.done == 0) {
        phase_ = progress.phase;
        phaseStart_ = now;
    }
    // The library also asks after every interrupted or short write, which a
    // slow reader of a pipe makes frequent: the line is redrawn at most
    // every kRedraw.
    if (terminal_ && now - start_ > kQuietStart && now - lastDraw_ >= kRedraw) {
        lastDraw_ = now;
        draw(progress, now);
    }
    return true;
}

void ProgressLine::draw(const Progress& progress, std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - phaseStart_).count();
    const double fraction = progress.total > 0 ? static_cast<double>(progress.done) /
                                                     static_cast<double>(progress.total)
                                               : 0.0;
    std::string line = "\rtree-condense: " + std::string(phaseName(progress.phase));
    char figures[96];
    const double rate = seconds > 0 ? static_cast<double>(progress.done) / seconds / 1e6 : 0.0;
    int n = std::snprintf(figures, sizeof figures, " %3.0f%%  %.1f %s", 100.0 * fraction, rate,
                          unitOf(progress.phase));
    line.append(figures, static_cast<std::size_t>(n > 0 ? n : 0));
    if (fraction > 0.02 && seconds > 0) {
        const auto left = static_cast<long>(seconds * (1.0 - fraction) / fraction + 0.5);
        n = std::snprintf(figures, sizeof figures, "  %ld:%02ld left", left / 60, left % 60);
        line.append(figures, static_cast<std::size_t>(n > 0 ? n : 0));
    }
    line += "\033[K";  // erases what a longer line before left
    // One write, so that the line never shows half redrawn; a failure to
    // draw it changes nothing of the run.
    if (::write(STDERR_FILENO, line.data(), line.size()) > 0) drawn_ = true;
}

void ProgressLine::finish() {
    if (drawn_) {
        constexpr char kErase[] = "\r\033[K";
        if (::write(STDERR_FILENO, kErase, sizeof kErase - 1) < 0) {
            // Nothing to do: the line stays.
        }
        drawn_ = false;
    }
    if (const int signal = stopSignal; signal != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

}  // namespace tree_condense::programs
