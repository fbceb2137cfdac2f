// Phase 3 of the external path: the join's records placed by slot, a range
// at a time, into the dense slots and the first states of the search for
// tops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "external/bucket_sort.h"
#include "external/phases.h"
#include "memory/memory.h"

namespace tree_condense::detail {

namespace {

// Windows of 2^15 slots of a range, 640 KiB of dense slots and states, into
// which a range's records are sorted before they are placed; at most 2^12 of
// them, whose write positions the caches and the TLB hold.
constexpr std::size_t kWindowBits = 15;
constexpr std::size_t kWindowBuckets = std::size_t{1} << 12;

}  // namespace

Slots gatherSlots(const PhaseContext& context, std::unique_ptr<Spill<SlotRec>> slots,
                  std::unique_ptr<Spill<TailAnswer>> tails, std::uint64_t zeroBlockBegin) {
    const Partitioning& parts = context.parts();
    Slots out;
    out.dense = std::make_unique<ScratchArray<DenseSlot>>(context.pool());
    out.states = std::make_unique<ScratchArray<std::uint32_t>>(context.pool());
    out.open = context.newSpill<OpenSlot>();
    LargeVector<DenseSlot> arSlots;
    LargeVector<std::uint32_t> arStates;
    LargeVector<SlotRec> arRecs, arRecsSorted;
    LargeVector<TailAnswer> arTails, arTailsSorted;
    std::vector<std::size_t> arStarts;
    for (std::size_t range = 0; range < parts.partCount(); ++range) {
        const std::uint64_t begin = parts.rangeBegin(range);
        const std::size_t size = parts.rangeEnd(range) - begin;
        // The records come in hash order. Sorted first into windows of
        // slots that the core's cache holds, they are then placed there.
        std::size_t shift = 0;
        while ((size >> shift) > kWindowBuckets) ++shift;
        shift = std::max<std::size_t>(shift, kWindowBits);
        const std::size_t nWindows = (size >> shift) + 1;
        loadPart(*slots, range, arRecs);
        loadPart(*tails, range, arTails);
        sortIntoBuckets<SlotRec>(
            arRecs, nWindows,
            [&](const SlotRec& rec) { return ((rec.slotAndMark & kSlotBits) - begin) >> shift; },
            arRecsSorted, arStarts);
        sortIntoBuckets<TailAnswer>(
            arTails, nWindows,
            [&](const TailAnswer& answer) { return (answer.slot - begin) >> shift; }, arTailsSorted,
            arStarts);
        // Every slot of the range gets exactly one record of each kind, but
        // for the zero block.
        resizeForOverwrite(arSlots, size);
        resizeForOverwrite(arStates, size);
        for (std::uint64_t slot = std::max(begin, zeroBlockBegin); slot < begin + size; ++slot) {
            arSlots[slot - begin] = DenseSlot{0, 0, 0, kNoSlotBits};
            arStates[slot - begin] = 0;
        }
        for (const SlotRec& rec : arRecsSorted) {
            arSlots[(rec.slotAndMark & kSlotBits) - begin] =
                DenseSlot{rec.fromIdx, rec.toIdx, rec.cost, rec.slotAndMark & kFlagBit};
        }
        for (const TailAnswer& answer : arTailsSorted) {
            arSlots[answer.slot - begin].tailAndMark |= answer.tailAndMark & kSlotBits;
            arStates[answer.slot - begin] =
                answer.tailAndMark & kFlagBit;  // the tail's mark, for now
        }
        for (std::size_t i = 0; i < size; ++i) {
            const DenseSlot& slot = arSlots[i];
            const auto number = static_cast<std::uint32_t>(begin + i);
            if (!slot.marked()) {
                arStates[i] = kFlagBit | number;
                continue;
            }
            if (slot.tail() == kNoSlotBits) {
                out.refusal = PassStats::StepReason::kTaillessMark;
                return out;
            }
            ++out.nMarked;
            if (slot.tail() == number) {
                // A marked loop v -> v, the only slot entering v, as every
                // zero slot of a table with one is. Its turn finds no live
                // slot entering v and removes it alone, unless a marked slot
                // below it was folded into it first: that is a cycle.
                arStates[i] = kLoneLoop;
                continue;
            }
            if (arStates[i] == 0) {  // the tail's slot is unmarked: it is the top
                arStates[i] = kFlagBit | slot.tail();
                continue;
            }
            arStates[i] = slot.tail();
            out.open->add(parts.rangeOf(slot.tail()), OpenSlot{slot.tail(), number});
            ++out.nOpen;
        }
        context.storeRange(*out.dense, range, arSlots);
        context.storeRange(*out.states, range, arStates);
    }
    out.open->finish();
    return out;
}

}  // namespace tree_condense::detail
