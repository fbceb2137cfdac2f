// Phases 5 and 6 of the external path: the components of marked slots
// gathered by top and contracted for their survivors, then each
// component's outcome settled at its top.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "external/phases.h"
#include "external/stretch_fold.h"
#include "memory/memory.h"

namespace tree_condense::detail {

// --- 5. components -----------------------------------------------------------------
namespace {

// What folding a member in memory takes: the member, its copy while sorted,
// its node and its place on the stack of ready nodes.
constexpr std::size_t kFoldBytesPerMember =
    2 * sizeof(CompRec) + sizeof(ContractNode) + sizeof(std::size_t);

ContractNode nodeOf(const CompRec& member, std::uint32_t nChildren) {
    const std::uint32_t parentAndTop = member.parent | (member.parent == member.top ? kFlagBit : 0);
    return ContractNode{member.slot, parentAndTop, nChildren,
                        -1,          member.toIdx, StretchFold::identity()};
}

}  // namespace

// Every marked slot but a lone loop is sent to the range of its top. The
// members of a range of tops are folded in memory when they fit a third of
// the budget beside the range's arrays (random trees); those of the other
// ranges are sent as nodes of the contraction to their own ranges, with
// their marked children counted.
Components gatherComponents(const PhaseContext& context, const ScratchArray<DenseSlot>& dense,
                            std::unique_ptr<ScratchArray<std::uint32_t>> states) {
    const Partitioning& parts = context.parts();
    Components components;
    components.members = context.newSpill<CompRec>();
    LargeVector<DenseSlot> arSlots;
    LargeVector<std::uint32_t> arStates;
    // Calls each(range, i, member) for the members of every range in turn,
    // begun(range) before a range's first.
    const auto forEachMember = [&](auto begun, auto each) {
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            const std::uint64_t begin = parts.rangeBegin(range);
            context.loadRange(dense, range, arSlots);
            context.loadRange(*states, range, arStates);
            begun(range);
            for (std::size_t i = 0; i < arSlots.size(); ++i) {
                const DenseSlot& slot = arSlots[i];
                if (!slot.marked() || arStates[i] == kLoneLoop) continue;
                each(range, i,
                     CompRec{static_cast<std::uint32_t>(begin + i), slot.tail(), slot.cost,
                             slot.toIdx, arStates[i] & kSlotBits});
            }
        }
    };
    const auto noStart = [](std::size_t) {};
    forEachMember(noStart, [&](std::size_t, std::size_t, const CompRec& member) {
        components.members->add(parts.rangeOf(member.top), member);
    });
    components.members->finish();
    components.arContracted.resize(parts.partCount());
    bool anyContracted = false;
    for (std::size_t range = 0; range < parts.partCount(); ++range) {
        const bool contracted =
            components.members->count(range) * kFoldBytesPerMember > context.memoryBytes() / 3;
        components.arContracted[range] = contracted;
        anyContracted |= contracted;
    }
    auto nodes = context.newSpill<ContractNode>();
    if (anyContracted) {
        const auto contracted = [&](const CompRec& member) {
            return components.arContracted[parts.rangeOf(member.top)];
        };
        auto parents = context.newSpill<std::uint32_t>();  // marked parents of marked slots
        forEachMember(noStart, [&](std::size_t, std::size_t, const CompRec& member) {
            if (contracted(member) && member.parent != member.top) {
                parents->add(parts.rangeOf(member.parent), member.parent);
            }
        });
        parents->finish();
        LargeVector<std::uint32_t> arChildren;
        forEachMember(
            [&](std::size_t range) {
                const std::uint64_t begin = parts.rangeBegin(range);
                resizeForOverwrite(arChildren, arSlots.size());
                std::fill(arChildren.begin(), arChildren.end(), 0);
                parents->forEach(range,
                                 [&](std::uint32_t parent) { ++arChildren[parent - begin]; });
            },
            [&](std::size_t range, std::size_t i, const CompRec& member) {
                if (contracted(member)) nodes->add(range, nodeOf(member, arChildren[i]));
            });
    }
    nodes->finish();
    states.reset();
    components.contraction = contractComponents(context, std::move(nodes));
    return components;
}

namespace {

// The pairs arriving at the tops of a range's members, folded in memory a
// component at a time, so that each fold works on a few cache lines.
class MemberFold {
  public:
    template <class AtTop>
    void fold(LargeVector<CompRec>& arMembers, std::uint64_t begin, std::size_t size, AtTop atTop) {
        sort_.sort(arMembers, begin, size);
        resizeForOverwrite(arNodes_, arMembers.size());
        forEachComponent(std::span<const CompRec>(arMembers.data(), arMembers.size()),
                         [&](std::span<const CompRec> component) {
                             const std::span<ContractNode> arNodes(
                                 arNodes_.data() + (component.data() - arMembers.data()),
                                 component.size());
                             for (std::size_t i = 0; i < component.size(); ++i) {
                                 arNodes[i] = nodeOf(component[i], 0);
                             }
                             for (const CompRec& member : component) {
                                 if (member.parent != member.top) {
                                     ++stretch::nodeOf(arNodes, member.parent).nChildren;
                                 }
                             }
                             stretch::foldInMemory(arNodes, arReady_, atTop);
                         });
    }

  private:
    ComponentSort sort_;
    LargeVector<ContractNode> arNodes_;
    LargeVector<std::size_t> arReady_;
};

}  // namespace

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
    LargeVector<CompRec> arMembers;
    MemberFold memberFold;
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
        const auto atTop = [&](const Arrival& arrival) {
            if (arrival.best <= arBest[arrival.slot - begin]) return;
            arBest[arrival.slot - begin] = arrival.best;
            arSurvivor[arrival.slot - begin] = arrival.survivor;
        };
        if (components.arContracted[range]) {
            components.contraction.atTops->forEach(range, atTop);
        } else {
            loadPart(members, range, arMembers);
            memberFold.fold(arMembers, begin, size, atTop);
        }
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
