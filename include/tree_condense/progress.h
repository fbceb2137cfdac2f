// Progress of a long run, and a way to stop it part way.
//
//   struct Bar : tree_condense::ProgressObserver {
//       bool onProgress(const tree_condense::Progress& p) override {
//           std::fprintf(stderr, "\r%s %llu/%llu", tree_condense::phaseName(p.phase),
//                        (unsigned long long)p.done, (unsigned long long)p.total);
//           return !stopRequested;  // false: stop the run
//       }
//   } bar;
//   tree_condense::ProgressScope scope(&bar);
//   tree_condense::RunResult result = tree_condense::condenseFilesTo(stdout, a, b, n);
//   // a stopped run: result.error->kind() == tree_condense::ErrorKind::kStopped
#pragma once

#include <cstdint>

#include "tree_condense/export.h"

namespace tree_condense {

namespace detail {
struct ProgressState;
}

// The phases of a run, in the order a run goes through them. The passes on
// tables in memory (markCondensableEdges, condenseEdges) report kMark and
// kCondense, writeTree kWrite, readTreeFile kReadFirst.
enum class Phase {
    kReadFirst,   // reading the first tree file; done, total: records, the table's slots
    kReadSecond,  // reading the second file and marking against the first tree: likewise
    kMark,        // marking on two tables in memory: slots of the first
    kCondense,    // condensing: steps of the path taken, out of its total
    kExternal,    // a run through scratch files, between reading and writing: its steps
    kWrite,       // writing the result: slots of the table
};

// "reading the first file", "reading the second file", "marking",
// "condensing", "condensing through scratch files", "writing".
TREE_CONDENSE_API const char* phaseName(Phase phase);

struct Progress {
    Phase phase;
    std::uint64_t done;   // work of the phase done so far
    std::uint64_t total;  // the phase's whole work in the same unit; done <= total
};

// Told of the progress of the library's work on the thread that runs it,
// while a ProgressScope names it there.
class TREE_CONDENSE_API ProgressObserver {
  public:
    virtual ~ProgressObserver() = default;
    // Called as each phase begins (done 0), then at the first report point
    // once some 50 ms of work have passed since the last call (the points lie
    // well under 0.1 s apart: 0.16 s was the longest gap measured at 10^8,
    // from the last write to the end),
    // so about 20 times a second; and at once after a system call that a
    // signal interrupted. Returning false
    // stops the work at once: the call that was running ends like any failure,
    // with an Error of kind kStopped (the run functions return it in
    // RunResult::error, the steps throw it). A stopped write leaves its output
    // as a failed write does; scratch files go as they do on any failure; a
    // table the passes were changing is left in an unspecified state. The
    // observer may throw instead, and its exception ends the work likewise.
    virtual bool onProgress(const Progress& progress) = 0;
};

// While it lives, the library's work on this thread (the run functions,
// readTreeFile and readTreeText, the passes, writeTree) reports to observer;
// nullptr turns the reports off. Scopes nest; the innermost one counts. Work
// on threads the library starts itself reports nothing: only the calling
// thread's own loops do. Without a scope the reports cost nothing but a test
// of a thread-local pointer at each of their points.
class TREE_CONDENSE_API ProgressScope {
  public:
    explicit ProgressScope(ProgressObserver* observer);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

  private:
    detail::ProgressState* previous_;
};

}  // namespace tree_condense
