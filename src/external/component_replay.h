// The external path's replay of the components of marked slots, one range
// of tops at a time: the turns of the step-by-step path in slot order, with
// a union-find.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "external/bucket_sort.h"
#include "external/partitioning.h"
#include "external/records.h"
#include "external/spill.h"
#include "index/condense_rules.h"
#include "memory/memory.h"
#include "tree_condense/large_vector.h"

namespace tree_condense::detail {

// The first overflowing turn, as the step-by-step path words it.
struct Overflow {
    std::uint32_t slot = kNoSlotBits;
    std::int32_t dying = 0, extending = 0;
};

// A range's members, in slot order, grouped component by component: a
// stable radix sort by top (the range's tops lie in [begin, begin + size)),
// so that each component stays in slot order.
class ComponentSort {
  public:
    void sort(LargeVector<CompRec>& arMembers, std::uint64_t begin, std::size_t size) {
        // Least significant digit first: each pass is stable.
        std::size_t nBits = 1;
        while ((std::uint64_t{1} << nBits) < size) ++nBits;
        for (std::size_t shift = 0; shift < nBits; shift += kDigitBits) {
            sortIntoBuckets<CompRec>(
                arMembers, kDigits,
                [&](const CompRec& rec) { return ((rec.top - begin) >> shift) & (kDigits - 1); },
                arSorted_, arStarts_);
            arMembers.swap(arSorted_);
        }
    }

  private:
    // Radix digits of the sort: 2048 buckets keep their write positions in
    // the caches and the TLB.
    static constexpr std::size_t kDigitBits = 11;
    static constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;

    LargeVector<CompRec> arSorted_;
    std::vector<std::size_t> arStarts_;
};

// Calls each(component) for every component of arMembers, grouped as
// ComponentSort leaves them.
template <class Each>
void forEachComponent(std::span<const CompRec> arMembers, Each each) {
    for (std::size_t a = 0, b; a < arMembers.size(); a = b) {
        for (b = a + 1; b < arMembers.size() && arMembers[b].top == arMembers[a].top;) ++b;
        each(arMembers.subspan(a, b - a));
    }
}

// The turns of some of one range's components. load() gathers their members
// component by component (a stable radix sort by top keeps each component in
// slot order), so that each replay works on a few cache lines.
class ComponentReplay {
  public:
    struct Outcome {
        Overflow overflow;      // the component's first overflowing turn, if any
        std::int32_t name = 0;  // the survivor's value
        std::int32_t cost = 0;  // the top's entering slot's final cost
    };

    // The members of range's components that chosen(member) picks, a whole
    // component at a time (a component is replayed whole, in memory).
    template <class Chosen>
    void load(const Spill<CompRec>& members, std::size_t range, std::uint64_t begin,
              std::size_t size, Chosen chosen) {
        std::size_t n = 0;
        members.forEach(range, [&](const CompRec& member) { n += chosen(member); });
        resizeForOverwrite(arMembers_, n);
        n = 0;
        members.forEach(range, [&](const CompRec& member) {
            if (chosen(member)) arMembers_[n++] = member;
        });
        sort_.sort(arMembers_, begin, size);
    }

    // Calls each(component) for every component, its members in slot order.
    template <class Each>
    void forEachComponent(Each each) const {
        detail::forEachComponent(std::span<const CompRec>(arMembers_.data(), arMembers_.size()),
                                 each);
    }

    // Replays the turns of a component hanging from a slot of cost topCost
    // and head topName, in slot order. Groups: member i is group i, the top
    // group k; a root holds the cost of the live slot entering its group and
    // the group's name.
    Outcome run(std::span<const CompRec> component, std::int32_t topCost, std::int32_t topName) {
        const auto k = static_cast<std::uint32_t>(component.size());
        resizeForOverwrite(arLink_, k + 1);
        resizeForOverwrite(arSize_, k + 1);
        resizeForOverwrite(arCost_, k + 1);
        resizeForOverwrite(arName_, k + 1);
        for (std::uint32_t i = 0; i < k; ++i) {
            arLink_[i] = i;
            arSize_[i] = 1;
            arCost_[i] = component[i].cost;
            arName_[i] = component[i].toIdx;
        }
        arLink_[k] = k;
        arSize_[k] = 1;
        arCost_[k] = topCost;
        arName_[k] = topName;
        const auto find = [&](std::uint32_t g) {
            while (arLink_[g] != g) {
                arLink_[g] = arLink_[arLink_[g]];  // path halving
                g = arLink_[g];
            }
            return g;
        };
        const std::uint32_t top = component.front().top;
        const auto groupOf = [&](std::uint32_t slot) {
            if (slot == top) return k;
            const auto at = std::lower_bound(
                component.begin(), component.end(), slot,
                [](const CompRec& rec, std::uint32_t value) { return rec.slot < value; });
            assert(at != component.end() && at->slot == slot);
            return static_cast<std::uint32_t>(at - component.begin());
        };
        Outcome outcome;
        for (std::uint32_t i = 0; i < k; ++i) {
            const std::uint32_t dying = find(i);  // its group is entered by member i itself
            const std::uint32_t extending = find(groupOf(component[i].parent));
            const std::int64_t sum = std::int64_t{arCost_[dying]} + arCost_[extending];
            if (!turnSumFits(sum)) {
                outcome.overflow = {component[i].slot, arCost_[dying], arCost_[extending]};
                return outcome;
            }
            const std::int32_t name = arName_[dying];
            const bool dyingLarger = arSize_[dying] > arSize_[extending];
            const std::uint32_t root = dyingLarger ? dying : extending;
            const std::uint32_t child = dyingLarger ? extending : dying;
            arLink_[child] = root;
            arSize_[root] += arSize_[child];
            arCost_[root] = static_cast<std::int32_t>(sum);
            arName_[root] = name;
        }
        const std::uint32_t root = find(k);
        outcome.name = arName_[root];
        outcome.cost = arCost_[root];
        return outcome;
    }

  private:
    LargeVector<CompRec> arMembers_;
    ComponentSort sort_;
    LargeVector<std::uint32_t> arLink_, arSize_;
    LargeVector<std::int32_t> arCost_, arName_;
};

}  // namespace tree_condense::detail
