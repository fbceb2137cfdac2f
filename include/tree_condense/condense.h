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

#include "tree_condense/error.h"
#include "tree_condense/export.h"
#include "tree_condense/tree_file.h"

namespace tree_condense {

// Which path each pass took: see pass_stats.h. A null pointer records nothing.
struct PassStats;

// Sets canCondenzate on every slot of arEdges1 whose (fromIdx, toIdx) is the
// (fromIdx, toIdx) of some slot of arEdges2, unless the edge touches
// rootNodeIdx1 or rootNodeIdx2. Decided on the tables as they are; costs and
// existing flags play no part. arEdges2 is not changed. stats, when given,
// records the path taken. It allocates an index of arEdges1's heads, and a
// set of arEdges2's pairs when a head repeats: throws std::bad_alloc when
// memory runs out, or MemoryShortage (a std::bad_alloc with its figures) when
// a large block does not fit in what the process can still obtain; some
// marks may then be set already.
TREE_CONDENSE_API void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2,
                                            std::int32_t rootNodeIdx1, std::int32_t rootNodeIdx2,
                                            PassStats* stats = nullptr);

// Removes the marked slots of arEdges1 one at a time in slot order. For slot i
// the first live slot q entering i's current tail takes i's current head and
// the sum of both costs, and every live slot leaving that tail is moved to
// leave i's head. The fromIdx, toIdx and cost of a removed slot are left
// unspecified (nothing reads them; the writer skips removed slots); its flags
// and every field of every live slot are exactly those of the plain scans.
// Throws CostOverflow (an Error of kind kCostOverflow) when a sum does not fit
// in 32 bits, and std::bad_alloc
// when memory runs out, either leaving the table in an unspecified state.
// stats, when given, records the path taken.
TREE_CONDENSE_API void condenseEdges(EdgeTable& arEdges1, PassStats* stats = nullptr);

// What condenseEdges with a contraction report says of a slot.
inline constexpr std::int32_t kNotContracted = -1;  // the slot was not removed
inline constexpr std::int32_t kIntoNone = -2;       // removed, but no live slot entered its tail

// condenseEdges, with the same results, also reporting which slots were
// contracted and into which survivor: arInto is resized to arEdges1's slots,
// and arInto[s] is, for a slot s this call removed, the live slot that now
// carries its cost (the slot extended over s, or, where that slot was
// removed later, the one that took it in, and so on), or kIntoNone; for
// every other slot kNotContracted. This one goes step by step, where
// condenseEdges would take the faster tree path: ask for the report only
// where it is wanted. Throws as condenseEdges does, leaving arInto
// unspecified.
TREE_CONDENSE_API void condenseEdges(EdgeTable& arEdges1, LargeVector<std::int32_t>& arInto,
                                     PassStats* stats = nullptr);

// markCondensableEdges and condenseEdges on limits.threads threads (0: the
// CPUs the process may use), with the same results; memoryBytes and
// scratchDirectory play no part. Tables of fewer than 65,536 slots take one
// thread; so do the turns of a table that goes step by step (see
// condenseEdges), the gathering of the second table's pairs where a head of
// the first repeats, and condensing a table some of whose slots are removed
// already. The marking only ever sets marks, so arEdges2 may be arEdges1
// itself. stats, when given, records the paths taken and, for the marking,
// its threads.
TREE_CONDENSE_API void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2,
                                            std::int32_t rootNodeIdx1, std::int32_t rootNodeIdx2,
                                            const RunLimits& limits, PassStats* stats = nullptr);
TREE_CONDENSE_API void condenseEdges(EdgeTable& arEdges1, const RunLimits& limits,
                                     PassStats* stats = nullptr);

}  // namespace tree_condense
