// The external path.
//
// The idea. The in-memory tree path (condense/tree_path.cpp) needs every
// slot's tail, the components of marked slots and, per component, its
// survivor and its cost. Here the same facts are computed by joins over
// scratch files, each join a partition at a time: data keyed by node value is
// hash-partitioned, data keyed by slot is cut into ranges of slots. Every
// pass holds one partition or one range in memory.
//
// The phases:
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
//  4. tops: pointer jumping over the marked slots, each round carrying only
//     the slots whose top is still open, until every marked slot knows the
//     unmarked slot its component hangs from; a round that closes none means
//     a cycle of marked slots;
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
#include <cassert>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "external/component_replay.h"
#include "external/contraction.h"
#include "external/join_table.h"
#include "external/partitioning.h"
#include "external/phase_context.h"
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

// A bucket of a partition's table holds about this many heads, in twice as
// many 16-byte places: 512 KiB, half the core's second-level cache.
constexpr std::size_t kBucketHeads = std::size_t{1} << 14;
constexpr unsigned kMaxBucketBits = 12;
// Windows of 2^15 slots of a range, 640 KiB of dense slots and states, into
// which a range's records are sorted before they are placed; at most 2^12 of
// them, as for the buckets.
constexpr std::size_t kWindowBits = 15;
constexpr std::size_t kWindowBuckets = std::size_t{1} << 12;

}  // namespace

struct ExternalCondenser::Phases {
    Phases(std::int32_t nNodesGiven, std::uint64_t budget, std::uint64_t available,
           const std::string& scratch, PassStats* statsGiven)
        : nNodes(nNodesGiven),
          memoryBytes(budget),
          availableBytes(available),
          stats(statsGiven),
          parts(slotCount(nNodes), partsFor(slotCount(nNodes), memoryBytes), runSeed()),
          pool(scratch),
          context(parts, pool, memoryBytes),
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
    template <class Rec>
    std::unique_ptr<Spill<Rec>> newSpill() {
        return context.newSpill<Rec>();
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

    template <class T>
    void loadRange(const ScratchArray<T>& array, std::size_t range, LargeVector<T>& items) const {
        context.loadRange(array, range, items);
    }
    template <class T>
    void storeRange(ScratchArray<T>& array, std::size_t range, const LargeVector<T>& items) {
        context.storeRange(array, range, items);
    }

    void joinByValue();
    void gatherSlots();
    void findTops();
    void gatherComponents();
    void settleTops();
    void nameTails();
    void write(std::FILE* out);

    std::int32_t nNodes;
    std::uint64_t memoryBytes;
    std::uint64_t availableBytes;  // what the shortage of a refusal reports
    PassStats* stats;
    Partitioning parts;
    ScratchPool pool;  // before the spills, which hand their files back to it
    PhaseContext context;

    std::uint64_t heldAtStart;                  // largeBytesHeld() as the run began
    std::uint64_t writtenAtStart, readAtStart;  // this process's scratch bytes so far
    std::int32_t cost1 = 0, rootNodeIdx1 = 0, rootNodeIdx2 = 0;
    std::uint64_t nMarked = 0;
    std::uint64_t nOpen = 0;  // marked slots whose top is not known yet
    // The first of two or more zero slots, which no spill holds; the
    // largest value when there are fewer.
    std::uint64_t zeroBlockBegin = std::numeric_limits<std::uint64_t>::max();
    bool secondHasZeroSlots = false;
    bool repeatedHead = false;
    bool anyMarked = false;

    // 1. spill
    std::unique_ptr<Spill<HeadRec>> heads;
    std::unique_ptr<Spill<TailQuery>> tails;
    std::unique_ptr<Spill<Pair>> pairs;
    // 2. join by value
    std::unique_ptr<Spill<SlotRec>> slotRecs;   // by range of slot
    std::unique_ptr<Spill<SlotLink>> tailRecs;  // (slot, tail) by range of slot
    std::unique_ptr<Spill<SlotLink>> nameAsks;  // (tail, slot) by range of tail
    // 3. slots, 4. tops
    std::unique_ptr<ScratchArray<DenseSlot>> dense;
    std::unique_ptr<ScratchArray<std::uint32_t>> states;  // pointer, or kFlagBit | top
    std::unique_ptr<Spill<SlotLink>> jumps;               // (target, slot) by range of target
    // 5. components
    std::unique_ptr<Spill<CompRec>> members;  // marked slots by range of their top
    Contraction contraction;
    std::size_t nReplayed = 0;  // components replayed turn by turn
    // 6. tops
    std::unique_ptr<Spill<TopRec>> topRecs;      // by range of slot
    std::unique_ptr<Spill<SlotName>> markNames;  // by range of slot
    // 7. names
    std::unique_ptr<Spill<SlotName>> tailNames;  // by range of slot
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
    s.heads = s.newSpill<HeadRec>();
    s.tails = s.newSpill<TailQuery>();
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
    s.pairs = s.newSpill<Pair>();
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

// --- 2. join by value ---------------------------------------------------------
// A partition's heads fill one table, bucket by bucket of its places, so that
// the stretch of the table being filled stays in the core's cache; the pairs
// and then the tails probe it a chunk at a time, each chunk sorted by bucket
// first. A partition's heads are about a range's worth in any tree, as its
// values are hashed with the run's seed; its tails are not (a node with a
// million children puts a million tails in one partition), so they are
// never held together.
void ExternalCondenser::Phases::joinByValue() {
    slotRecs = newSpill<SlotRec>();
    tailRecs = newSpill<SlotLink>();
    nameAsks = newSpill<SlotLink>();
    JoinTable table;
    LargeVector<HeadRec> arHeads, arHeadsSorted;
    LargeVector<Pair> arPairsSorted;
    LargeVector<TailQuery> arTailsSorted;
    std::vector<std::size_t> arStarts;
    for (std::size_t part = 0; part < parts.partCount(); ++part) {
        loadPart(*heads, part, arHeads);
        table.reset(arHeads.size());
        unsigned bucketBits = 0;
        while (bucketBits < kMaxBucketBits &&
               (arHeads.size() >> bucketBits) > kBucketHeads) {
            ++bucketBits;
        }
        const std::size_t nBuckets = std::size_t{1} << bucketBits;
        const unsigned shift = table.bits() - std::min(bucketBits, table.bits());
        const auto bucketOf = [&](std::int32_t value) {
            return table.placeOf(parts.hashOf(value)) >> shift;
        };
        // Equal heads share a bucket and keep their slot order, so a probe
        // finds the first of them in slot order.
        sortIntoBuckets<HeadRec>(
            arHeads, nBuckets, [&](const HeadRec& rec) { return bucketOf(rec.toIdx); },
            arHeadsSorted, arStarts);
        for (const HeadRec& rec : arHeadsSorted) {
            repeatedHead |= !table.insert(parts.hashOf(rec.toIdx), rec);
        }
        const auto markPair = [&](const Pair& pair) {
            table.forEachWithHead(parts.hashOf(pair.toIdx), pair.toIdx, [&](HeadRec& entry) {
                if (entry.fromIdx != pair.fromIdx) return;
                entry.slot |= kFlagBit;
                anyMarked = true;
            });
        };
        pairs->forEachChunk(part, [&](const Pair* arChunk, std::size_t n) {
            sortIntoBuckets<Pair>(
                std::span<const Pair>(arChunk, n), nBuckets,
                [&](const Pair& pair) { return bucketOf(pair.toIdx); }, arPairsSorted, arStarts);
            for (const Pair& pair : arPairsSorted) markPair(pair);
        });
        const auto answerTail = [&](const TailQuery& query) {
            const HeadRec* const entry = table.find(parts.hashOf(query.fromIdx), query.fromIdx);
            const std::uint32_t tail = entry == nullptr ? kNoSlotBits : entry->slot & kSlotBits;
            // The tail slot's mark is final here: the pairs came first.
            const std::uint32_t tailMark = entry == nullptr ? 0 : entry->slot & kFlagBit;
            tailRecs->add(parts.rangeOf(query.slot), SlotLink{query.slot, tail | tailMark});
            if (tail != kNoSlotBits) {
                nameAsks->add(parts.rangeOf(tail), SlotLink{tail, query.slot});
            }
        };
        tails->forEachChunk(part, [&](const TailQuery* arChunk, std::size_t n) {
            sortIntoBuckets<TailQuery>(
                std::span<const TailQuery>(arChunk, n), nBuckets,
                [&](const TailQuery& query) { return bucketOf(query.fromIdx); }, arTailsSorted,
                arStarts);
            for (const TailQuery& query : arTailsSorted) answerTail(query);
        });
        table.forEach([&](const HeadRec& rec) {
            slotRecs->add(parts.rangeOf(rec.slot & kSlotBits),
                          SlotRec{rec.fromIdx, rec.toIdx, rec.cost, rec.slot});
        });
    }
    heads.reset();
    tails.reset();
    pairs.reset();
    // The zero slots left out of the spills are all 0 -> 0, marked when the
    // second table has zero slots too.
    if (zeroBlockBegin < parts.slotCount()) {
        repeatedHead = true;
        anyMarked |= secondHasZeroSlots && !touchesRoot(0, 0);
    }
    // A repeated head sends a table with marks step by step; without marks
    // it is written as it stands, which the phases below do.
    if (repeatedHead && anyMarked) refuse(StepReason::kRepeatedHead);
    slotRecs->finish();
    tailRecs->finish();
    nameAsks->finish();
}

// --- 3. slots -------------------------------------------------------------------
void ExternalCondenser::Phases::gatherSlots() {
    dense = std::make_unique<ScratchArray<DenseSlot>>(pool);
    states = std::make_unique<ScratchArray<std::uint32_t>>(pool);
    jumps = newSpill<SlotLink>();
    LargeVector<DenseSlot> arSlots;
    LargeVector<std::uint32_t> arStates;
    LargeVector<SlotRec> arRecs, arRecsSorted;
    LargeVector<SlotLink> arLinks, arLinksSorted;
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
        loadPart(*slotRecs, range, arRecs);
        loadPart(*tailRecs, range, arLinks);
        sortIntoBuckets<SlotRec>(
            arRecs, nWindows,
            [&](const SlotRec& rec) { return ((rec.slotAndMark & kSlotBits) - begin) >> shift; },
            arRecsSorted, arStarts);
        sortIntoBuckets<SlotLink>(
            arLinks, nWindows, [&](const SlotLink& link) { return (link.slot - begin) >> shift; },
            arLinksSorted, arStarts);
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
        for (const SlotLink& link : arLinksSorted) {
            arSlots[link.slot - begin].tailAndMark |= link.other & kSlotBits;
            arStates[link.slot - begin] = link.other & kFlagBit;  // the tail's mark, for now
        }
        for (std::size_t i = 0; i < size; ++i) {
            const DenseSlot& slot = arSlots[i];
            const auto number = static_cast<std::uint32_t>(begin + i);
            if (!slot.marked()) {
                arStates[i] = kFlagBit | number;
                continue;
            }
            if (slot.tail() == kNoSlotBits) refuse(StepReason::kTaillessMark);
            if (slot.tail() == number) {
                ++nMarked;
                // A marked loop v -> v, the only slot entering v, as every
                // zero slot of a table with one is. Its turn finds no live
                // slot entering v and removes it alone, unless a marked slot
                // below it was folded into it first: that is a cycle.
                arStates[i] = kLoneLoop;
                continue;
            }
            ++nMarked;
            if (arStates[i] == 0) {  // the tail's slot is unmarked: it is the top
                arStates[i] = kFlagBit | slot.tail();
                continue;
            }
            arStates[i] = slot.tail();
            jumps->add(parts.rangeOf(slot.tail()), SlotLink{slot.tail(), number});
            ++nOpen;
        }
        storeRange(*dense, range, arSlots);
        storeRange(*states, range, arStates);
    }
    slotRecs.reset();
    tailRecs.reset();
    jumps->finish();
}

// --- 4. tops ----------------------------------------------------------------------
// A marked slot's state is a slot above it, its pointer, until it holds
// kFlagBit and its top; an unmarked slot's is kFlagBit and itself, a lone
// loop's kLoneLoop. A marked slot whose tail's slot is unmarked starts
// closed. Each round replaces every open pointer by the state of the slot it
// points to, from the states as the round began: the distance covered
// doubles, so a component of depth d closes in about log2(d) rounds.
void ExternalCondenser::Phases::findTops() {
    std::size_t nRounds = 0;
    LargeVector<std::uint32_t> arStates;
    while (nOpen > 0) {
        ++nRounds;
        auto answers = newSpill<SlotLink>();  // (slot, state of its target) by range of slot
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            if (jumps->count(range) == 0) continue;
            const std::uint64_t begin = parts.rangeBegin(range);
            loadRange(*states, range, arStates);
            jumps->forEach(range, [&](const SlotLink& jump) {
                answers->add(parts.rangeOf(jump.other),
                             SlotLink{jump.other, arStates[jump.slot - begin]});
            });
        }
        answers->finish();
        jumps = newSpill<SlotLink>();
        std::uint64_t nClosed = 0;
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            if (answers->count(range) == 0) continue;
            const std::uint64_t begin = parts.rangeBegin(range);
            loadRange(*states, range, arStates);
            answers->forEach(range, [&](const SlotLink& answer) {
                if (answer.other == kLoneLoop) refuse(StepReason::kMarkedCycle);
                arStates[answer.slot - begin] = answer.other;
                if ((answer.other & kFlagBit) != 0) {
                    ++nClosed;
                } else {
                    jumps->add(parts.rangeOf(answer.other), SlotLink{answer.other, answer.slot});
                }
            });
            storeRange(*states, range, arStates);
        }
        jumps->finish();
        // Without a cycle every round closes the open slots nearest their
        // tops; slots on a cycle, or below one, never close.
        if (nClosed == 0) refuse(StepReason::kMarkedCycle);
        nOpen -= nClosed;
    }
    jumps.reset();
    if (stats != nullptr) stats->nJumpRounds = nRounds;
}

// --- 5. components --------------------------------------------------------------
// Every marked slot, but a lone loop, is sent to the range of its top with its
// cost, and as a node of the contraction to its own range with its marked
// children counted.
void ExternalCondenser::Phases::gatherComponents() {
    members = newSpill<CompRec>();
    auto parents = newSpill<std::uint32_t>();  // marked parents of marked slots, by range
    LargeVector<DenseSlot> arSlots;
    LargeVector<std::uint32_t> arStates;
    const auto eachMember = [&](auto each) {
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            const std::uint64_t begin = parts.rangeBegin(range);
            loadRange(*dense, range, arSlots);
            loadRange(*states, range, arStates);
            each(range, [&](auto member) {
                for (std::size_t i = 0; i < arSlots.size(); ++i) {
                    if (!arSlots[i].marked() || arStates[i] == kLoneLoop) continue;
                    member(i, static_cast<std::uint32_t>(begin + i), arSlots[i],
                           arStates[i] & kSlotBits);
                }
            });
        }
    };
    eachMember([&](std::size_t, auto forMembers) {
        forMembers([&](std::size_t, std::uint32_t number, const DenseSlot& slot, std::uint32_t top) {
            members->add(parts.rangeOf(top), CompRec{number, slot.tail(), slot.cost, slot.toIdx, top});
            if (slot.tail() != top) parents->add(parts.rangeOf(slot.tail()), slot.tail());
        });
    });
    members->finish();
    parents->finish();
    auto nodes = newSpill<ContractNode>();
    LargeVector<std::uint32_t> arChildren;
    eachMember([&](std::size_t range, auto forMembers) {
        const std::uint64_t begin = parts.rangeBegin(range);
        resizeForOverwrite(arChildren, arSlots.size());
        std::fill(arChildren.begin(), arChildren.end(), 0);
        parents->forEach(range, [&](std::uint32_t parent) { ++arChildren[parent - begin]; });
        forMembers([&](std::size_t i, std::uint32_t number, const DenseSlot& slot, std::uint32_t top) {
            const std::uint32_t parentAndTop = slot.tail() | (slot.tail() == top ? kFlagBit : 0);
            nodes->add(range, ContractNode{number, parentAndTop, arChildren[i], -1, slot.toIdx,
                                           StretchFold::identity()});
        });
    });
    nodes->finish();
    parents.reset();
    states.reset();
    contraction = contractComponents(context, std::move(nodes));
    if (stats != nullptr) stats->nContractionRounds = contraction.nRounds;
}

// --- 6. tops ------------------------------------------------------------------------
// A component's turns add up subsets of its top's cost and its members' costs,
// so where the magnitudes of all of them sum to no more than INT32_MAX no turn
// can overflow, and the outcome is the tree path's: the top's slot carries
// the sum of them all into the survivor, and every member is named after it.
// Components past that bound (rare for real costs) are replayed turn by turn,
// whole, to find whether a turn overflows; if none does the outcome is the
// same.
void ExternalCondenser::Phases::settleTops() {
    topRecs = newSpill<TopRec>();
    markNames = newSpill<SlotName>();
    Overflow first;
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
        if (members->count(range) == 0) continue;
        const std::uint64_t begin = parts.rangeBegin(range);
        loadRange(*dense, range, arSlots);
        const std::size_t size = arSlots.size();
        resizeForOverwrite(arBest, size);
        resizeForOverwrite(arSurvivor, size);
        resizeForOverwrite(arSum, size);
        resizeForOverwrite(arMagnitude, size);
        std::fill(arBest.begin(), arBest.end(), -1);
        std::fill(arSum.begin(), arSum.end(), 0);
        std::fill(arMagnitude.begin(), arMagnitude.end(), 0);
        contraction.atTops->forEach(range, [&](const Arrival& arrival) {
            if (arrival.best <= arBest[arrival.slot - begin]) return;
            arBest[arrival.slot - begin] = arrival.best;
            arSurvivor[arrival.slot - begin] = arrival.survivor;
        });
        members->forEach(range, [&](const CompRec& member) {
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
            replay.load(*members, range, begin, size, [&](const CompRec& member) {
                return arMagnitude[member.top - begin] == kReplayed;
            });
            replay.forEachComponent([&](std::span<const CompRec> component) {
                ++nReplayed;
                const DenseSlot& top = arSlots[component.front().top - begin];
                const ComponentReplay::Outcome outcome =
                    replay.run(component, top.cost, top.toIdx);
                if (outcome.overflow.slot < first.slot) first = outcome.overflow;
                assert(outcome.overflow.slot != kNoSlotBits ||
                       outcome.name == arSurvivor[component.front().top - begin]);
            });
        }
        if (first.slot != kNoSlotBits) continue;  // the run fails; see below
        for (std::size_t i = 0; i < size; ++i) {
            if (arBest[i] < 0) continue;
            topRecs->add(range, TopRec{static_cast<std::uint32_t>(begin + i), arSurvivor[i],
                                       static_cast<std::int32_t>(arSlots[i].cost + arSum[i])});
        }
        members->forEach(range, [&](const CompRec& member) {
            markNames->add(parts.rangeOf(member.slot),
                           SlotName{member.slot, arSurvivor[member.top - begin]});
        });
    }
    members.reset();
    contraction.atTops.reset();
    if (stats != nullptr) stats->nReplayedComponents = nReplayed;
    // Components are independent, so the turns of the whole table overflow
    // first where the earliest of the components' first overflows lies.
    if (first.slot != kNoSlotBits) {
        if (stats != nullptr) stats->stepReason = StepReason::kPossibleOverflow;
        throw turnOverflow(first.dying, first.extending);
    }
    topRecs->finish();
    markNames->finish();
}

// --- 7. names ---------------------------------------------------------------------------
void ExternalCondenser::Phases::nameTails() {
    tailNames = newSpill<SlotName>();
    LargeVector<DenseSlot> arSlots;
    LargeVector<std::int32_t> arNames;
    for (std::size_t range = 0; range < parts.partCount(); ++range) {
        const std::uint64_t begin = parts.rangeBegin(range);
        loadRange(*dense, range, arSlots);
        resizeForOverwrite(arNames, arSlots.size());
        for (std::size_t i = 0; i < arSlots.size(); ++i) arNames[i] = arSlots[i].toIdx;
        topRecs->forEach(range, [&](const TopRec& top) { arNames[top.slot - begin] = top.name; });
        markNames->forEach(range,
                           [&](const SlotName& name) { arNames[name.slot - begin] = name.name; });
        nameAsks->forEach(range, [&](const SlotLink& ask) {
            tailNames->add(parts.rangeOf(ask.other),
                           SlotName{ask.other, arNames[ask.slot - begin]});
        });
    }
    nameAsks.reset();
    markNames.reset();
    tailNames->finish();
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

void ExternalCondenser::Phases::write(std::FILE* out) {
    TreeWriter writer(out, cost1, rootNodeIdx1);
    LargeVector<DenseSlot> arSlots;
    try {
        for (std::size_t range = 0; range < parts.partCount(); ++range) {
            const std::uint64_t begin = parts.rangeBegin(range);
            loadRange(*dense, range, arSlots);
            // A tail that no slot enters keeps its value; a head stays unless
            // marked slots condensed into it.
            topRecs->forEach(range, [&](const TopRec& top) {
                arSlots[top.slot - begin].toIdx = top.name;
                arSlots[top.slot - begin].cost = top.cost;
            });
            tailNames->forEach(range, [&](const SlotName& name) {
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
    s.joinByValue();
    s.gatherSlots();
    if (s.nMarked > 0) {
        if (s.nOpen > 0) s.findTops();
        s.gatherComponents();
        s.settleTops();
    } else {
        s.topRecs = s.newSpill<TopRec>();
        s.markNames = s.newSpill<SlotName>();
        s.topRecs->finish();
        s.markNames->finish();
    }
    s.nameTails();
    s.write(out);
    if (s.stats != nullptr) {
        s.stats->condensing = s.nMarked > 0 ? PassStats::Condensing::kDistinctHeads
                                            : PassStats::Condensing::kNothingMarked;
        s.stats->scratchBytesWritten = scratchBytesWritten() - s.writtenAtStart;
        s.stats->scratchBytesRead = scratchBytesRead() - s.readAtStart;
        s.stats->scratchPeakBytes = scratchPeakBytes();
    }
}

}  // namespace tree_condense::detail
