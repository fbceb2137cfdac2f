// The paths the reader and the passes took, and tree-check's quick verdict.
//
// Not part of the library's stable interface: this header may change in any
// release, minor ones included. It exists for the project's own tests and
// benchmarks, which use it to make sure that the fast paths are taken; the
// results are the same on every path.
#pragma once

#include <cstddef>

namespace tree_condense {

// Which path the reader and each pass took. The results are the same on
// every path; tests and benchmarks read this to make sure that the fast ones
// are used.
struct PassStats {
    enum class Marking {
        kNotRun,
        kHeadLookups,  // the second tree's pairs looked up among the first table's heads
        kPairSet,      // the second tree's pairs gathered in a hash set (a head repeats)
    };
    enum class Condensing {
        kNotRun,
        kNothingMarked,
        kDistinctHeads,  // the components of marked edges resolved in a few sweeps
        kStepByStep,     // every removal replayed in slot order
    };
    // Why a table went step by step.
    enum class StepReason {
        kNone,
        kRepeatedHead,      // a node is entered by more than one slot
        kTaillessMark,      // a marked slot's tail is entered by no slot
        kMarkedCycle,       // marked slots form a cycle
        kPossibleOverflow,  // a cost sum might leave the 32-bit range
        kTooManySlots,      // more slots than the sweeps' rows can count
        kReportAsked,       // the caller asked for the contraction report
    };

    // The files' records that the reader's record parser took many at a
    // time, and of them those that its vector path took (when the CPU has
    // one); the rest were read a byte at a time. Only a run over files
    // counts them.
    std::size_t nParsedRecords = 0;
    std::size_t nVectorRecords = 0;
    // The threads the files were read and marked on, and the chunks they were
    // read in (0 on one thread, which reads a file as it comes).
    unsigned nScanThreads = 1;
    std::size_t nChunks = 0;

    Marking marking = Marking::kNotRun;
    std::size_t nLookupBatches = 0;  // batches of head lookups while marking
    Condensing condensing = Condensing::kNotRun;
    StepReason stepReason = StepReason::kNone;
    // Levels of the tree path's fold that ran on threads (0: it ran on one).
    std::size_t nFoldRounds = 0;

    // The run did not fit in memory and went through scratch files, in
    // nPartitions pieces, with nTopRounds rounds of contraction over scratch
    // files to find the components' tops; the scratch bytes it wrote and
    // read, and the most its scratch files held at once.
    bool external = false;
    std::size_t nPartitions = 0;
    std::size_t nTopRounds = 0;
    // Rounds of the components' contraction over scratch files before the
    // rest fit in memory, and components replayed turn by turn because
    // their costs could overflow.
    std::size_t nContractionRounds = 0;
    std::size_t nReplayedComponents = 0;
    unsigned long long scratchBytesWritten = 0;
    unsigned long long scratchBytesRead = 0;
    unsigned long long scratchPeakBytes = 0;
};

// What checkTree found out about its own path.
struct CheckStats {
    // The verdict came from the quick walk that every tree takes, rather than
    // from the search for an offending slot.
    bool fastVerdict = false;
};

}  // namespace tree_condense
