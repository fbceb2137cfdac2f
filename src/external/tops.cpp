// Phase 4 of the external path: every marked slot's top, the unmarked slot
// its component hangs from, by pointer jumping over the states.
//
// A marked slot's state is a slot above it, its pointer, until it holds
// kFlagBit and its top; an unmarked slot's is kFlagBit and itself, a lone
// loop's kLoneLoop. A marked slot whose tail's slot is unmarked starts
// closed. Each round replaces every open pointer by the state of the slot it
// points to, from the states as the round began: the distance covered
// doubles, so a component of depth d closes in about log2(d) rounds, each
// carrying only the slots still open.
#include <cstddef>
#include <cstdint>

#include "external/phases.h"
#include "memory/memory.h"

namespace tree_condense::detail {

Tops findTops(const PhaseContext& context, ScratchArray<std::uint32_t>& states,
              std::unique_ptr<Spill<JumpAsk>> jumps, std::uint64_t nOpen) {
    const Partitioning& parts = context.parts();
    Tops tops;
    LargeVector<std::uint32_t> arStates;
    while (nOpen > 0) {
        ++tops.nRounds;
        auto answers = context.newSpill<JumpAnswer>();
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            if (jumps->count(range) == 0) continue;
            const std::uint64_t begin = parts.rangeBegin(range);
            context.loadRange(states, range, arStates);
            jumps->forEach(range, [&](const JumpAsk& jump) {
                answers->add(parts.rangeOf(jump.slot),
                             JumpAnswer{jump.slot, arStates[jump.target - begin]});
            });
        }
        answers->finish();
        jumps = context.newSpill<JumpAsk>();
        std::uint64_t nClosed = 0;
        bool loopMet = false;
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            if (answers->count(range) == 0) continue;
            const std::uint64_t begin = parts.rangeBegin(range);
            context.loadRange(states, range, arStates);
            answers->forEach(range, [&](const JumpAnswer& answer) {
                // A marked slot below a lone loop was folded into it: a cycle.
                loopMet |= answer.state == kLoneLoop;
                arStates[answer.slot - begin] = answer.state;
                if ((answer.state & kFlagBit) != 0) {
                    ++nClosed;
                } else {
                    jumps->add(parts.rangeOf(answer.state), JumpAsk{answer.state, answer.slot});
                }
            });
            if (loopMet) break;
            context.storeRange(states, range, arStates);
        }
        // Without a cycle every round closes the open slots nearest their
        // tops; slots on a cycle, or below one, never close.
        if (loopMet || nClosed == 0) {
            tops.refusal = PassStats::StepReason::kMarkedCycle;
            return tops;
        }
        jumps->finish();
        nOpen -= nClosed;
    }
    return tops;
}

}  // namespace tree_condense::detail
