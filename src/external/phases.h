// The phases of the external path, each a function from the scratch files it
// reads to those it writes; external_condense.cpp runs them in order. Data
// keyed by node value is in hash partitions, data keyed by slot in ranges of
// slots (partitioning.h). A phase holds one partition or one range at a time
// and streams the rest a chunk at a time. Phases that find a table outside
// the external path's shape return the reason; the caller refuses the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "external/component_replay.h"
#include "external/contraction.h"
#include "external/phase_context.h"
#include "external/records.h"
#include "external/spill.h"
#include "tree_condense/pass_stats.h"

namespace tree_condense::detail {

// The first of two or more zero slots, which no spill holds (they all repeat
// head 0), or kNoZeroBlock.
inline constexpr std::uint64_t kNoZeroBlock = std::numeric_limits<std::uint64_t>::max();

// --- 2. join by value (join_by_value.cpp) ----------------------------------------
struct Joined {
    std::unique_ptr<Spill<SlotRec>> slots;     // every spilled slot with its mark, by range of slot
    std::unique_ptr<Spill<TailAnswer>> tails;  // every spilled slot's tail, by range of slot
    std::unique_ptr<Spill<NameAsk>> nameAsks;  // by range of the tail slot
    bool repeatedHead = false;                 // among the spilled slots
    bool anyMarked = false;
};
// heads and tails: the first table's slots by the partition of their head and
// of their tail value; pairs: the second tree's pairs that touch no root, by
// the partition of their head. Per partition, the heads in a table: the pairs
// mark their slots, and every slot learns the slot entering its tail.
Joined joinByValue(const PhaseContext& context, std::unique_ptr<Spill<HeadRec>> heads,
                   std::unique_ptr<Spill<TailQuery>> tails, std::unique_ptr<Spill<Pair>> pairs);

// --- 3. slots (slots.cpp) -----------------------------------------------------------
struct Slots {
    std::unique_ptr<ScratchArray<DenseSlot>> dense;  // every slot, in slot order
    // A marked slot's pointer up its component, or kFlagBit and its top once
    // known; kFlagBit and itself for an unmarked slot; kLoneLoop.
    std::unique_ptr<ScratchArray<std::uint32_t>> states;
    std::unique_ptr<Spill<OpenSlot>> open;  // the open slots
    std::uint64_t nMarked = 0;              // marked slots, lone loops included
    std::uint64_t nOpen = 0;                // marked slots whose top is not known yet
    PassStats::StepReason refusal = PassStats::StepReason::kNone;
};
// The join's records placed by slot. A marked slot whose tail's slot is
// unmarked knows its top at once; a marked loop that alone enters its node (a
// table's one zero slot) is a lone loop, removed alone. Refuses a marked slot
// whose tail no slot enters (kTaillessMark). Slots from zeroBlockBegin on are
// zero slots.
Slots gatherSlots(const PhaseContext& context, std::unique_ptr<Spill<SlotRec>> slots,
                  std::unique_ptr<Spill<TailAnswer>> tails, std::uint64_t zeroBlockBegin);

// --- 4. tops (tops.cpp) --------------------------------------------------------------
struct Tops {
    std::size_t nRounds = 0;
    PassStats::StepReason refusal = PassStats::StepReason::kNone;
};
// Closes every open state by tree contraction, in rounds over scratch files
// until the slots left fit in memory (nRounds), whose work sums to a few
// passes over the marked slots however deep the components are; refuses a
// cycle of marked slots (kMarkedCycle).
Tops findTops(const PhaseContext& context, ScratchArray<std::uint32_t>& states,
              std::unique_ptr<Spill<OpenSlot>> open, std::uint64_t nOpen);

// --- 5. components, 6. their outcomes (components.cpp) ----------------------------
struct Components {
    std::unique_ptr<Spill<CompRec>> members;  // marked slots but lone loops, by range of top
    // By range of top: whether the range's members are too many to fold in
    // memory, and were contracted instead.
    std::vector<bool> arContracted;
    Contraction contraction;  // the contracted components' survivors, at their tops
};
// Needs every state closed.
Components gatherComponents(const PhaseContext& context, const ScratchArray<DenseSlot>& dense,
                            std::unique_ptr<ScratchArray<std::uint32_t>> states);

struct Outcomes {
    std::unique_ptr<Spill<TopRec>> tops;           // each top's survivor and cost, by range of top
    std::unique_ptr<Spill<SlotName>> memberNames;  // each member's survivor, by range of member
    Overflow overflow;          // the first turn that overflows; then the spills are incomplete
    std::size_t nReplayed = 0;  // components replayed turn by turn
};
// Each component's cost sum and survivor; a component whose costs could
// overflow is replayed whole, in memory.
Outcomes settleTops(const PhaseContext& context, const ScratchArray<DenseSlot>& dense,
                    Components components);
// The outcomes of a table without marks.
Outcomes noOutcomes(const PhaseContext& context);

// --- 7. names (names.cpp) ----------------------------------------------------------------
// Every slot's tail named: the head of the slot entering it as condensed, by
// range of the asking slot.
std::unique_ptr<Spill<SlotName>> nameTails(const PhaseContext& context,
                                           const ScratchArray<DenseSlot>& dense,
                                           const Outcomes& outcomes,
                                           std::unique_ptr<Spill<NameAsk>> nameAsks);

}  // namespace tree_condense::detail
