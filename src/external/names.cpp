// Phase 7 of the external path: every node's final name sent to the slots
// whose tail it is, a range of the slots entering those nodes at a time.
#include <cstddef>
#include <cstdint>

#include "external/phases.h"
#include "memory/memory.h"

namespace tree_condense::detail {

std::unique_ptr<Spill<SlotName>> nameTails(const PhaseContext& context,
                                           const ScratchArray<DenseSlot>& dense,
                                           const Outcomes& outcomes,
                                           std::unique_ptr<Spill<NameAsk>> nameAsks) {
    const Partitioning& parts = context.parts();
    auto tailNames = context.newSpill<SlotName>();
    LargeVector<DenseSlot> arSlots;
    LargeVector<std::int32_t> arNames;
    for (std::size_t range = 0; range < parts.partCount(); ++range) {
        const std::uint64_t begin = parts.rangeBegin(range);
        context.loadRange(dense, range, arSlots);
        resizeForOverwrite(arNames, arSlots.size());
        // A head keeps its value unless marked slots condensed into it, or
        // it is a member, named after its component's survivor.
        for (std::size_t i = 0; i < arSlots.size(); ++i) arNames[i] = arSlots[i].toIdx;
        outcomes.tops->forEach(range,
                               [&](const TopRec& top) { arNames[top.slot - begin] = top.name; });
        outcomes.memberNames->forEach(
            range, [&](const SlotName& name) { arNames[name.slot - begin] = name.name; });
        nameAsks->forEach(range, [&](const NameAsk& ask) {
            tailNames->add(parts.rangeOf(ask.slot), SlotName{ask.slot, arNames[ask.tail - begin]});
        });
    }
    tailNames->finish();
    return tailNames;
}

}  // namespace tree_condense::detail
