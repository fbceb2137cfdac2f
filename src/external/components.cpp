// Phases 5 and 6 of the external path: the components of marked slots
// gathered by top and contracted for their survivors, then each
// component's outcome settled at its top.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "external/phases.h"
#include "memory/memory.h"

namespace tree_condense::detail {

// --- 5. components -----------------------------------------------------------------
// Every marked slot but a lone loop is sent to the range of its top with its
// cost, and as a node of the contraction to its own range, with its marked
// children counted.
Components gatherComponents(const PhaseContext& context, const ScratchArray<DenseSlot>& dense,
                            std::unique_ptr<ScratchArray<std::uint32_t>> states) {
    const Partitioning& parts = context.parts();
    Components components;
    components.members = context.newSpill<CompRec>();
    auto parents = context.newSpill<std::uint32_t>();  // marked parents of marked slots
    LargeVector<DenseSlot> arSlots;
    LargeVector<std::uint32_t> arStates;
    // Calls each(range, i, slot number, dense slot, top) for the members of
    // every range in turn, begun(range) before a range's first.
    const auto forEachMember = [&](auto begun, auto each) {
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            const std::uint64_t begin = parts.rangeBegin(range);
            context.loadRange(dense, range, arSlots);
            context.loadRange(*states, range, arStates);
            begun(range);
            for (std::size_t i = 0; i < arSlots.size(); ++i) {
                if (!arSlots[i].marked() || arStates[i] == kLoneLoop) continue;
                each(range, i, static_cast<std::uint32_t>(begin + i), arSlots[i],
                     arStates[i] & kSlotBits);
            }
        }
    };
    forEachMember([](std::size_t) {},
                  [&](std::size_t, std::size_t, std::uint32_t number, const DenseSlot& slot,
                      std::uint32_t top) {
                      components.members->add(
                          parts.rangeOf(top),
                          CompRec{number, slot.tail(), slot.cost, slot.toIdx, top});
                      if (slot.tail() != top) parents->add(parts.rangeOf(slot.tail()), slot.tail());
                  });
    components.members->finish();
    parents->finish();
    auto nodes = context.newSpill<ContractNode>();
    LargeVector<std::uint32_t> arChildren;
    forEachMember(
        [&](std::size_t range) {
            const std::uint64_t begin = parts.rangeBegin(range);
            resizeForOverwrite(arChildren, arSlots.size());
            std::fill(arChildren.begin(), arChildren.end(), 0);
            parents->forEach(range, [&](std::uint32_t parent) { ++arChildren[parent - begin]; });
        },
        [&](std::size_t range, std::size_t i, std::uint32_t number, const DenseSlot& slot,
            std::uint32_t top) {
            const std::uint32_t parentAndTop = slot.tail() | (slot.tail() == top ? kFlagBit : 0);
            nodes->add(range, ContractNode{number, parentAndTop, arChildren[i], -1, slot.toIdx,
                                           StretchFold::identity()});
        });
    nodes->finish();
    parents.reset();
    states.reset();
    components.contraction = contractComponents(context, std::move(nodes));
    return components;
}

// --- 6. outcomes ---------------------------------------------------------------------
// A component's turns add up subsets of its top's cost and its members' costs,
// so where the magnitudes of all of them sum to no more than INT32_MAX no turn
// can overflow, and the outcome is the tree path's: the top's slot carries
// the sum of them all into the survivor, and every member is named after it.
// Components past that bound (rare for real costs) are replayed turn by turn,
// whole, to find whether a turn overflows; if none does the outcome is the
// same.
Outcomes settleTops(const PhaseContext& context, const ScratchArray<DenseSlot>& dense,
                    Components components) {
    const Partitioning& parts = context.parts();
    const Spill<CompRec>& members = *components.members;
    Outcomes outcomes;
    outcomes.tops = context.newSpill<TopRec>();
    outcomes.memberNames = context.newSpill<SlotName>();
    Overflow& first = outcomes.overflow;
    ComponentReplay replay;
    LargeVector<DenseSlot> arSlots;
    LargeVector<std::int32_t> arBest, arSurvivor;
    LargeVector<std::int64_t> arSum;
    LargeVector<std::uint64_t> arMagnitude;  // kReplayed for a component past the bound
    constexpr std::uint64_t kReplayed = UINT64_MAX;
    const auto magnitude = [](std::int64_t cost) {
        return static_cast<std::uint64_t>(cost < 0 ? -cost : cost);
    };
    for (std::size_t range = 0; range < parts.partCount(); ++range) {
        if (members.count(range) == 0) continue;
        const std::uint64_t begin = parts.rangeBegin(range);
        context.loadRange(dense, range, arSlots);
        const std::size_t size = arSlots.size();
        resizeForOverwrite(arBest, size);
        resizeForOverwrite(arSurvivor, size);
        resizeForOverwrite(arSum, size);
        resizeForOverwrite(arMagnitude, size);
        std::fill(arBest.begin(), arBest.end(), -1);
        std::fill(arSum.begin(), arSum.end(), 0);
        std::fill(arMagnitude.begin(), arMagnitude.end(), 0);
        components.contraction.atTops->forEach(range, [&](const Arrival& arrival) {
            if (arrival.best <= arBest[arrival.slot - begin]) return;
            arBest[arrival.slot - begin] = arrival.best;
            arSurvivor[arrival.slot - begin] = arrival.survivor;
        });
        members.forEach(range, [&](const CompRec& member) {
            arSum[member.top - begin] += member.cost;
            arMagnitude[member.top - begin] += magnitude(member.cost);
        });
        bool anyReplayed = false;
        for (std::size_t i = 0; i < size; ++i) {
            if (arBest[i] < 0 || arMagnitude[i] + magnitude(arSlots[i].cost) <= INT32_MAX) continue;
            arMagnitude[i] = kReplayed;
            anyReplayed = true;
        }
        if (anyReplayed) {
            replay.load(members, range, begin, size, [&](const CompRec& member) {
                return arMagnitude[member.top - begin] == kReplayed;
            });
            replay.forEachComponent([&](std::span<const CompRec> component) {
                ++outcomes.nReplayed;
                const DenseSlot& top = arSlots[component.front().top - begin];
                const ComponentReplay::Outcome outcome = replay.run(component, top.cost, top.toIdx);
                if (outcome.overflow.slot < first.slot) first = outcome.overflow;
                assert(outcome.overflow.slot != kNoSlotBits ||
                       outcome.name == arSurvivor[component.front().top - begin]);
            });
        }
        // Once a turn overflows the run fails, and only the first such turn
        // is still wanted.
        if (first.slot != kNoSlotBits) continue;
        for (std::size_t i = 0; i < size; ++i) {
            if (arBest[i] < 0) continue;
            outcomes.tops->add(range,
                               TopRec{static_cast<std::uint32_t>(begin + i), arSurvivor[i],
                                      static_cast<std::int32_t>(arSlots[i].cost + arSum[i])});
        }
        members.forEach(range, [&](const CompRec& member) {
            outcomes.memberNames->add(parts.rangeOf(member.slot),
                                      SlotName{member.slot, arSurvivor[member.top - begin]});
        });
    }
    outcomes.tops->finish();
    outcomes.memberNames->finish();
    return outcomes;
}

Outcomes noOutcomes(const PhaseContext& context) {
    Outcomes outcomes;
    outcomes.tops = context.newSpill<TopRec>();
    outcomes.memberNames = context.newSpill<SlotName>();
    outcomes.tops->finish();
    outcomes.memberNames->finish();
    return outcomes;
}

}  // namespace tree_condense::detail
