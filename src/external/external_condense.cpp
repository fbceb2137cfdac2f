// The external path.
//
// The idea. The in-memory tree path (condense/tree_path.cpp) needs every
// slot's tail, the components of marked slots and, per component, its
// survivor and its cost. Here the same facts are computed by joins over
// scratch files, each join a partition at a time: data keyed by node value is
// hash-partitioned, data keyed by slot is cut into ranges of slots. Every
// pass holds one partition or one range in memory.
//
// The phases, each in a file of its own but the first and the last
// (phases.h):
//  1. spill: the first table by head and by tail value, the second tree's
//     pairs by head (those touching a root can mark nothing and are dropped);
//  2. join by value: per hash partition, the heads in a table: a repeated
//     head is found, the pairs mark their slots, and every slot learns the
//     slot entering its tail; the pairs and tails probe it a chunk at a
//     time, so no node's children are held together;
//  3. slots: per range, the slots gathered into a dense array in slot order,
//     with mark and tail; a marked slot whose tail no slot enters stops the
//     run here, and a marked loop that alone enters its node (a zero slot)
//     is set aside, to be removed alone;
//  4. tops: tree contraction of the forest of marked slots, its rounds then
//     walked back, until every marked slot knows the unmarked slot its
//     component hangs from; a round that removes none means a cycle of
//     marked slots;
//  5. components: the marked slots sent to the range of their top, and the
//     components contracted (contraction.h) for their survivors;
//  6. tops: per range of tops, each component's cost sum and survivor; a
//     component whose costs could overflow is replayed turn by turn, whole,
//     with a union-find, to find its first overflowing turn;
//  7. names: per range, every node's final name, sent to the slots whose
//     tail it is;
//  8. write: per range in slot order, the live slots with their names and
//     costs, straight to the output.
//
// Every phase holds a range or a partition of the table and streams the rest
// a chunk at a time, whatever the shape, but one: a component whose costs
// could overflow is replayed whole, and one larger than the memory left stops
// the run.
#include "external/external_condense.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "external/partitioning.h"
#include "external/phase_context.h"
#include "external/phases.h"
#include "external/records.h"
#include "external/spill.h"
#include "index/condense_rules.h"
#include "index/hash.h"
#include "memory/memory.h"
#include "memory/memory_error.h"
#include "tree_condense/error.h"
#include "tree_file/tree_writer.h"

namespace tree_condense::detail {

namespace {

using StepReason = PassStats::StepReason;

// More partitions than this would cost more in their chunks' headers and
// partial chunks than it saves.
constexpr std::size_t kMaxParts = std::size_t{1} << 16;

}  // namespace

// The run's figures, and the spills that the reading hands to the phases.
struct ExternalCondenser::Phases {
    Phases(std::int32_t nNodesGiven, std::uint64_t budget, std::uint64_t available,
           const std::string& scratch, PassStats* statsGiven)
        : nNodes(nNodesGiven),
          availableBytes(available),
          stats(statsGiven),
          parts(slotCount(nNodes), partsFor(slotCount(nNodes), budget), runSeed()),
          pool(scratch),
          context(parts, pool, budget),
          heldAtStart(largeBytesHeld()),
          writtenAtStart(scratchBytesWritten()),
          readAtStart(scratchBytesRead()) {
        resetScratchPeak();
    }

    static std::size_t partsFor(std::uint64_t nSlots, std::uint64_t memoryBytes) {
        // Half the budget for the piece in hand, the rest for the chunks
        // being filled and what the pass allocates beside them.
        const std::uint64_t piece = std::max<std::uint64_t>(memoryBytes / 2, 1);
        const std::uint64_t need = nSlots * (kPieceBytesPerSlot + kPieceBytesPerMarked);
        const std::uint64_t n = need / piece + 1;
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(
            n, 1, std::min<std::uint64_t>(kMaxParts, std::max<std::uint64_t>(nSlots, 1))));
    }

    bool touchesRoot(std::int32_t a, std::int32_t b) const {
        return detail::touchesRoot(a, b, rootNodeIdx1, rootNodeIdx2);
    }

    // The in-memory path would go step by step, which needs the table and
    // the step-by-step state in memory.
    [[noreturn]] void refuse(StepReason reason) const {
        if (stats != nullptr) stats->stepReason = reason;
        // Both figures count what the process held when availableBytes was
        // measured, not the blocks this run took since: those it would give
        // back.
        const std::uint64_t need = firstEstimate(nNodes) + parts.slotCount() * kStepBytesPerSlot;
        throw MemoryShortage(heldAtStart + need, heldAtStart + availableBytes);
    }
    void refuseFor(StepReason reason) const {
        if (reason != StepReason::kNone) refuse(reason);
    }

    void write(std::FILE* out, const ScratchArray<DenseSlot>& dense, const Outcomes& outcomes,
               const Spill<SlotName>& tailNames);

    std::int32_t nNodes;
    std::uint64_t availableBytes;  // what the shortage of a refusal reports
    PassStats* stats;
    Partitioning parts;
    ScratchPool pool;  // before the spills, which hand their files back to it
    PhaseContext context;

    std::uint64_t heldAtStart;                  // largeBytesHeld() as the run began
    std::uint64_t writtenAtStart, readAtStart;  // this process's scratch bytes so far
    std::int32_t cost1 = 0, rootNodeIdx1 = 0, rootNodeIdx2 = 0;
    std::uint64_t zeroBlockBegin = kNoZeroBlock;
    bool secondHasZeroSlots = false;

    // 1. spill
    std::unique_ptr<Spill<HeadRec>> heads;
    std::unique_ptr<Spill<TailQuery>> tails;
    std::unique_ptr<Spill<Pair>> pairs;
};

ExternalCondenser::ExternalCondenser(std::int32_t nNodes, std::uint64_t memoryBytes,
                                     std::uint64_t availableBytes, const std::string& directory,
                                     PassStats* stats)
    : phases_(std::make_unique<Phases>(nNodes, memoryBytes, availableBytes, directory, stats)) {
    if (stats != nullptr) {
        stats->external = true;
        stats->nPartitions = phases_->parts.partCount();
    }
}

ExternalCondenser::~ExternalCondenser() = default;

// --- 1. spill ---------------------------------------------------------------------
namespace {

// Hands each room of records to store(edge, slot), numbering slots in file
// order.
template <class Store>
class SpillSink final : public RecordSink {
  public:
    SpillSink(std::int32_t& cost, std::int32_t& rootNodeIdx, Store store)
        : cost_(cost), rootNodeIdx_(rootNodeIdx), store_(store), arRoom_(kRoom) {}
    void header(std::int32_t cost, std::int32_t rootNodeIdx) override {
        cost_ = cost;
        rootNodeIdx_ = rootNodeIdx;
    }
    std::span<Edge> room() override { return {arRoom_.data(), arRoom_.size()}; }
    void filled(std::size_t nFilled) override {
        for (std::size_t i = 0; i < nFilled; ++i) {
            store_(arRoom_[i], static_cast<std::uint32_t>(nextSlot_++));
        }
    }

  private:
    static constexpr std::size_t kRoom = 4096;
    std::int32_t& cost_;
    std::int32_t& rootNodeIdx_;
    Store store_;
    std::vector<Edge> arRoom_;
    std::size_t nextSlot_ = 0;
};

}  // namespace

void ExternalCondenser::readFirst(const TreeSource& source) {
    Phases& s = *phases_;
    s.heads = s.context.newSpill<HeadRec>();
    s.tails = s.context.newSpill<TailQuery>();
    const auto store = [&s](const Edge& edge, std::uint32_t slot) {
        s.heads->add(s.parts.partOf(edge.toIdx),
                     HeadRec{edge.toIdx, edge.fromIdx, edge.cost, slot});
        s.tails->add(s.parts.partOf(edge.fromIdx), TailQuery{edge.fromIdx, slot});
    };
    SpillSink sink(s.cost1, s.rootNodeIdx1, store);
    const ScanResult scan = scanTree(source, s.nNodes, sink);
    const std::uint64_t nZero = s.parts.slotCount() - scan.nRecords;
    // Zero slots all have head 0: two of them repeat it. Spilled, they would
    // pile into one partition, so they stay out, as a block the joins know.
    if (nZero > 1) s.zeroBlockBegin = scan.nRecords;
    if (nZero == 1) store(Edge{}, static_cast<std::uint32_t>(scan.nRecords));
    s.heads->finish();
    s.tails->finish();
}

void ExternalCondenser::readSecond(const TreeSource& source) {
    Phases& s = *phases_;
    s.pairs = s.context.newSpill<Pair>();
    std::int32_t cost2 = 0;
    const auto store = [&s](const Edge& edge, std::uint32_t) {
        if (s.touchesRoot(edge.fromIdx, edge.toIdx)) return;
        s.pairs->add(s.parts.partOf(edge.toIdx), Pair{edge.fromIdx, edge.toIdx});
    };
    SpillSink sink(cost2, s.rootNodeIdx2, store);
    const ScanResult scan = scanTree(source, s.nNodes, sink);
    s.secondHasZeroSlots = scan.nRecords < s.parts.slotCount();
    if (s.secondHasZeroSlots) store(Edge{}, 0);
    s.pairs->finish();
}

// --- 8. write -------------------------------------------------------------------------------
namespace {

// Throws failure again as an Error whose problem adds that the output is
// incomplete; a MemoryShortage or std::bad_alloc becomes the run's memory
// Error first, as the run would report it.
[[noreturn]] void throwIncomplete(std::exception_ptr failure, std::int32_t nNodes) {
    const auto incomplete = [](const Error& error) {
        ErrorDetails details;
        details.path = error.path();
        details.line = error.line();
        details.field = error.field();
        details.systemError = error.systemError();
        details.neededBytes = error.neededBytes();
        details.availableBytes = error.availableBytes();
        details.compressor = error.compressor();
        return Error(error.kind(), error.problem() + " (the output is incomplete)",
                     std::move(details));
    };
    try {
        std::rethrow_exception(failure);
    } catch (const MemoryShortage& shortage) {
        throw incomplete(memoryError(nNodes, shortage));
    } catch (const Error& error) {
        throw incomplete(error);
    } catch (const std::bad_alloc&) {
        throw incomplete(outOfMemoryError());
    }
}

}  // namespace

void ExternalCondenser::Phases::write(std::FILE* out, const ScratchArray<DenseSlot>& dense,
                                      const Outcomes& outcomes, const Spill<SlotName>& tailNames) {
    TreeWriter writer(out, cost1, rootNodeIdx1);
    LargeVector<DenseSlot> arSlots;
    try {
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            const std::uint64_t begin = parts.rangeBegin(range);
            context.loadRange(dense, range, arSlots);
            // A tail that no slot enters keeps its value; a head stays unless
            // marked slots condensed into it.
            outcomes.tops->forEach(range, [&](const TopRec& top) {
                arSlots[top.slot - begin].toIdx = top.name;
                arSlots[top.slot - begin].cost = top.cost;
            });
            tailNames.forEach(range, [&](const SlotName& name) {
                arSlots[name.slot - begin].fromIdx = name.name;
            });
            for (const DenseSlot& slot : arSlots) {
                if (!slot.marked()) writer.edge(slot.fromIdx, slot.toIdx, slot.cost);
            }
        }
    } catch (const WriteError&) {
        throw;  // the writer has dealt with its output
    } catch (...) {
        // Output has begun: it is cut back as after a failed write, or the
        // reason says that it is incomplete.
        if (!writer.abandon()) throw;
        throwIncomplete(std::current_exception(), nNodes);
    }
    writer.finish();
}

void ExternalCondenser::condense(std::FILE* out) {
    Phases& s = *phases_;
    const PhaseContext& context = s.context;
    Joined joined =
        joinByValue(context, std::move(s.heads), std::move(s.tails), std::move(s.pairs));
    // The zero slots left out of the spills are all 0 -> 0, marked when the
    // second table has zero slots too.
    if (s.zeroBlockBegin < s.parts.slotCount()) {
        joined.repeatedHead = true;
        joined.anyMarked |= s.secondHasZeroSlots && !s.touchesRoot(0, 0);
    }
    // A repeated head sends a table with marks step by step; without marks
    // it is written as it stands, which the phases below do.
    if (joined.repeatedHead && joined.anyMarked) s.refuse(StepReason::kRepeatedHead);
    Slots slots =
        gatherSlots(context, std::move(joined.slots), std::move(joined.tails), s.zeroBlockBegin);
    s.refuseFor(slots.refusal);
    Outcomes outcomes;
    if (slots.nMarked > 0) {
        const Tops tops = findTops(context, *slots.states, std::move(slots.open), slots.nOpen);
        if (s.stats != nullptr) s.stats->nTopRounds = tops.nRounds;
        s.refuseFor(tops.refusal);
        Components components = gatherComponents(context, *slots.dense, std::move(slots.states));
        if (s.stats != nullptr) s.stats->nContractionRounds = components.contraction.nRounds;
        outcomes = settleTops(context, *slots.dense, std::move(components));
        if (s.stats != nullptr) s.stats->nReplayedComponents = outcomes.nReplayed;
        // Components are independent, so the turns of the whole table
        // overflow first where the earliest of the components' first
        // overflows lies.
        if (outcomes.overflow.slot != kNoSlotBits) {
            if (s.stats != nullptr) s.stats->stepReason = StepReason::kPossibleOverflow;
            throw turnOverflow(outcomes.overflow.dying, outcomes.overflow.extending);
        }
    } else {
        slots.open.reset();
        slots.states.reset();
        outcomes = noOutcomes(context);
    }
    const std::unique_ptr<Spill<SlotName>> tailNames =
        nameTails(context, *slots.dense, outcomes, std::move(joined.nameAsks));
    outcomes.memberNames.reset();
    s.write(out, *slots.dense, outcomes, *tailNames);
    if (s.stats != nullptr) {
        s.stats->condensing = slots.nMarked > 0 ? PassStats::Condensing::kDistinctHeads
                                                : PassStats::Condensing::kNothingMarked;
        s.stats->scratchBytesWritten = scratchBytesWritten() - s.writtenAtStart;
        s.stats->scratchBytesRead = scratchBytesRead() - s.readAtStart;
        s.stats->scratchPeakBytes = scratchPeakBytes();
    }
}

}  // namespace tree_condense::detail
