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
#include <memory>
#include <stdexcept>

#include "tree_condense/tree_file.h"

namespace tree_condense {

// A cost sum that left the 32-bit signed range during condensation.
class CostOverflow : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SecondTreePairs;
class HeadIndex;
template <class T>
class Batch;
struct HeadIndexDeleter {
    void operator()(HeadIndex* heads) const noexcept;
};
// The index of a first table's heads that marking builds and condensing reuses.
using HeadIndexPtr = std::unique_ptr<HeadIndex, HeadIndexDeleter>;

// Indexes the heads of a first table while readTreeFile fills it: pass it as
// the observer, then hand what finish returns to the SecondTreeMarker.
class HeadIndexBuilder final : public RecordObserver {
  public:
    // nSlots: the slots of the table, slotCount(nNodes).
    explicit HeadIndexBuilder(std::size_t nSlots);
    void stored(const EdgeTable& arEdges, std::size_t begin, std::size_t end) override;
    // The table was read with nRecords records; the slots after them hold
    // 0 -> 0. Call once.
    HeadIndexPtr finish(std::size_t nRecords);

  private:
    std::size_t nSlots_;
    HeadIndexPtr heads_;
};

// The marking pass run while the second tree is read: an EdgeSink for
// scanTreeFile that sets canCondenzate on arEdges1 exactly as
// markCondensableEdges does, taking rootNodeIdx2 from the header it is given.
// The second table is never stored. When no head repeats in arEdges1 (every
// tree), each record is looked up among the first table's heads; otherwise
// its (fromIdx, toIdx) pairs are gathered in a hash set and finish looks the
// first table's slots up there.
class SecondTreeMarker final : public EdgeSink {
  public:
    // nSlots2: the slots of the second table, slotCount(nNodes). heads: the
    // index of arEdges1's heads from a HeadIndexBuilder, or null to build it
    // here. arEdges1 must outlive the marker.
    SecondTreeMarker(EdgeTable& arEdges1, std::int32_t rootNodeIdx1, std::size_t nSlots2,
                     HeadIndexPtr heads = nullptr);
    ~SecondTreeMarker() override;
    SecondTreeMarker(const SecondTreeMarker&) = delete;
    SecondTreeMarker& operator=(const SecondTreeMarker&) = delete;

    void header(std::int32_t cost, std::int32_t rootNodeIdx) override;
    void edge(std::int32_t fromIdx, std::int32_t toIdx, std::int32_t cost) override;
    // nRecords edges were given; the slots they left unfilled hold 0 -> 0.
    // The marks are complete once this returns.
    void finish(std::size_t nRecords);

    // After finish: the index of arEdges1's heads, for condenseEdges, or null
    // when a head repeats.
    HeadIndexPtr releaseHeads();

  private:
    // A record of the second tree waiting in the batch to be looked up.
    struct Pending {
        std::int32_t fromIdx;
        std::int32_t toIdx;
        std::int32_t slot1;  // after the lookup: the slot of arEdges1 entering toIdx, or -1
    };
    void markPending();

    EdgeTable& arEdges1_;
    std::int32_t rootNodeIdx1_;
    std::int32_t rootNodeIdx2_ = 0;
    std::size_t nSlots2_;
    HeadIndexPtr heads_;
    std::unique_ptr<SecondTreePairs> pairs_;  // when a head repeats
    std::unique_ptr<Batch<Pending>> pending_;
};

// Sets canCondenzate on every slot of arEdges1 whose (fromIdx, toIdx) is the
// (fromIdx, toIdx) of some slot of arEdges2, unless the edge touches
// rootNodeIdx1 or rootNodeIdx2. Decided on the tables as they are; costs and
// existing flags play no part. arEdges2 is not changed.
void markCondensableEdges(EdgeTable& arEdges1, const EdgeTable& arEdges2, std::int32_t rootNodeIdx1,
                          std::int32_t rootNodeIdx2);

// Removes the marked slots of arEdges1 one at a time in slot order. For slot i
// the first live slot q entering i's current tail takes i's current head and
// the sum of both costs, and every live slot leaving that tail is moved to
// leave i's head. The fromIdx, toIdx and cost of a removed slot are left
// unspecified (nothing reads them; the writer skips removed slots); its flags
// and every field of every live slot are exactly those of the plain scans.
// Throws CostOverflow when a sum does not fit in 32 bits, and std::bad_alloc
// when memory runs out, either leaving the table in an unspecified state.
void condenseEdges(EdgeTable& arEdges1);

// The same, reusing the index of arEdges1's heads that a SecondTreeMarker
// built (null: none). The index is consumed.
void condenseEdges(EdgeTable& arEdges1, HeadIndexPtr heads);

// The whole run over two tree files, a step at a time so that each file can
// be opened, read and closed in turn: the first table is read with its heads
// indexed on the way, the second tree is only scanned and marked against,
// and the first table is then condensed with the index handed on. Call the
// steps once each, in order.
class FileCondenser {
  public:
    explicit FileCondenser(std::int32_t nNodes);
    ~FileCondenser();
    FileCondenser(const FileCondenser&) = delete;
    FileCondenser& operator=(const FileCondenser&) = delete;

    // Reads the first tree, with readTreeFile's checks and errors.
    void readFirst(std::FILE* file);
    // Marks the first table against the second tree, read from file with
    // scanTreeFile's checks and errors.
    void markAgainst(std::FILE* file);
    // Condenses the first table (CostOverflow as condenseEdges) and returns
    // the first tree.
    const TreeFile& condense();

  private:
    std::int32_t nNodes_;
    HeadIndexBuilder heads_;
    TreeFile first_;
    std::unique_ptr<SecondTreeMarker> marker_;
};

}  // namespace tree_condense
