// Common-edge condensation of a first tree against a second.
//
// An edge of the first tree that the second tree also has, in the same
// direction, and that touches neither tree's root, is contracted: the first
// live edge entering its tail is extended over it to its head, adding its cost,
// and every live edge leaving its tail then leaves its head instead.
//
// The results are exactly those of the plain nested scans in slot order
// (first match wins, values as they stand at each moment), on any table,
// including ones with several edges entering a node, cycles, self-loops and
// repeated edges: every flag, and every value of every slot left live. Only
// the values of removed slots, which nothing reads again, are not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "tree_condense/tree_file.h"

namespace tree_condense {

// A cost sum that left the 32-bit signed range during condensation.
class CostOverflow : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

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
    };

    // The files' records that the reader's record parser took many at a
    // time, and of them those that its vector path took (when the CPU has
    // one); the rest were read a byte at a time. Only a run over files
    // counts them.
    std::size_t nParsedRecords = 0;
    std::size_t nVectorRecords = 0;

    Marking marking = Marking::kNotRun;
    std::size_t nLookupBatches = 0;  // batches of head lookups while marking
    Condensing condensing = Condensing::kNotRun;
    StepReason stepReason = StepReason::kNone;
};

// Sets canCondenzate on every slot of arEdges1 whose (fromIdx, toIdx) is the
// (fromIdx, toIdx) of some slot of arEdges2, unless the edge touches
// rootNodeIdx1 or rootNodeIdx2. Decided on the tables as they are; costs and
// existing flags play no part. arEdges2 is not changed. stats, when given,
// records the path taken.
void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2, PassStats* stats = nullptr);

// Removes the marked slots of arEdges1 one at a time in slot order. For slot i
// the first live slot q entering i's current tail takes i's current head and
// the sum of both costs, and every live slot leaving that tail is moved to
// leave i's head. The fromIdx, toIdx and cost of a removed slot are left
// unspecified (nothing reads them; the writer skips removed slots); its flags
// and every field of every live slot are exactly those of the plain scans.
// Throws CostOverflow when a sum does not fit in 32 bits, and std::bad_alloc
// when memory runs out, either leaving the table in an unspecified state.
// stats, when given, records the path taken.
void condenseEdges(EdgeTable& arEdges1, PassStats* stats = nullptr);

}  // namespace tree_condense
