// Phase 4 of the external path: every marked slot's top, the unmarked slot
// its component hangs from, by tree contraction with the rounds walked back.
//
// The marked slots form a forest: a slot's parent is the slot entering its
// tail, and the roots are the slots whose parent is unmarked, their top. Each
// round removes slots from the forest, a range at a time with messages
// between ranges through spills, and logs every removed slot with the live
// slot that shares its top (or the top itself, once known):
//  * rake: every slot without live children leaves; its parent shares its
//    top;
//  * splice: a slot with one live child leaves when its coin shows heads and
//    its parent's tails (a top's always shows tails); its child takes its
//    parent over, which shares the spliced slot's top.
// A logged slot's partner outlives the step that removed it: a raked slot's
// parent has a child, so it is not raked, and a spliced slot's parent shows
// tails. Once the live slots fit in memory their tops are found by walking up,
// and the logs are read back from the last step to the first, each removed
// slot taking its partner's top. The rounds shrink geometrically (the rake
// takes every leaf, the splice a quarter of the slots with one child, in
// expectation), so all of it is a few passes over the marked slots, however
// deep the components are. A round that removes nothing has no leaf left: the
// forest holds a cycle.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "external/phases.h"
#include "memory/memory.h"

namespace tree_condense::detail {

namespace {

// A node's count of live children once it is spliced out.
constexpr std::uint32_t kSpliced = UINT32_MAX;
// A slot on the path being walked up in memory, its top not known yet (no
// top has this value: tops carry kFlagBit).
constexpr std::uint32_t kOnPath = kNoSlotBits;

bool isTop(std::uint32_t parentAndTop) { return (parentAndTop & kFlagBit) != 0; }

TopNode& nodeOf(std::span<TopNode> arNodes, std::uint32_t slot) {
    const auto at = std::lower_bound(
        arNodes.begin(), arNodes.end(), slot,
        [](const TopNode& node, std::uint32_t value) { return node.slot < value; });
    assert(at != arNodes.end() && at->slot == slot);
    return *at;
}

class TopFinder {
  public:
    TopFinder(const PhaseContext& context, ScratchArray<std::uint32_t>& states)
        : context_(context),
          parts_(context.parts()),
          states_(states),
          logPool_(context.pool().directory()) {}

    Tops run(const Spill<OpenSlot>& open) {
        if (!buildForest(open)) return refused();
        // What the walk in memory holds for a node: the node, its top and
        // its place on the path; a quarter of the budget leaves the rest to
        // the spills' chunks.
        const std::uint64_t finishNodes =
            context_.memoryBytes() / 4 /
            (sizeof(TopNode) + sizeof(std::uint32_t) + sizeof(std::size_t));
        while (nLive_ > finishNodes) {
            ++result_.nRounds;
            const std::uint64_t nBefore = nLive_;
            Round round{newLog(), newLog()};
            rake(*round.raked);
            splice(*round.spliced);
            arRounds_.push_back(std::move(round));
            if (nLive_ == nBefore) return refused();
        }
        if (!finishInMemory()) return refused();
        for (auto round = arRounds_.rbegin(); round != arRounds_.rend(); ++round) {
            resolve(std::move(round->spliced));
            resolve(std::move(round->raked));
        }
        arRounds_.clear();
        storeTops();
        return result_;
    }

  private:
    // The removals of one round, each step's in a spill of its own; a link
    // waiting for its partner's top is by range of that partner, a known
    // one by range of its slot.
    struct Round {
        std::unique_ptr<Spill<TopLink>> raked, spliced;
    };

    Tops refused() {
        result_.refusal = PassStats::StepReason::kMarkedCycle;
        return result_;
    }
    // The logs are kept until the walk back, each in a file of its own
    // size: one of the pool's, handed back by a larger spill, would stay
    // that large until then.
    std::unique_ptr<Spill<TopLink>> newLog() { return context_.newSpillIn<TopLink>(logPool_); }
    static void log(const Partitioning& parts, const TopNode& node, Spill<TopLink>& removals) {
        const std::uint32_t waitsFor = isTop(node.parentAndTop) ? node.slot : node.parentAndTop;
        removals.add(parts.rangeOf(waitsFor), TopLink{node.slot, node.parentAndTop});
    }

    // The forest's nodes: every open slot, and every slot whose top is known
    // with an open slot below it. A slot below a lone loop would be folded
    // into it: a cycle.
    bool buildForest(const Spill<OpenSlot>& open) {
        live_ = context_.newSpill<TopNode>();
        LargeVector<std::uint32_t> arStates, arChildren;
        for (std::size_t range = 0; range < parts_.partCount(); ++range) {
            const std::uint64_t begin = parts_.rangeBegin(range);
            context_.loadRange(states_, range, arStates);
            resizeForOverwrite(arChildren, arStates.size());
            std::fill(arChildren.begin(), arChildren.end(), 0);
            bool loopMet = false;
            open.forEach(range, [&](const OpenSlot& slot) {
                loopMet |= arStates[slot.tail - begin] == kLoneLoop;
                ++arChildren[slot.tail - begin];
            });
            if (loopMet) return false;
            for (std::size_t i = 0; i < arStates.size(); ++i) {
                const std::uint32_t state = arStates[i];
                const auto slot = static_cast<std::uint32_t>(begin + i);
                const bool known = isTop(state);
                if (state == kLoneLoop ||
                    (known && (arChildren[i] == 0 || (state & kSlotBits) == slot))) {
                    continue;
                }
                live_->add(range, TopNode{slot, state, arChildren[i]});
                ++nLive_;
            }
        }
        live_->finish();
        return true;
    }

    // One range's live slots, found by slot through their places: a search
    // among them for every message would cost more than the pass's I/O.
    class RangeNodes {
      public:
        RangeNodes(std::span<TopNode> arNodes, std::uint64_t begin, const std::uint32_t* arPlaces)
            : arNodes_(arNodes), begin_(begin), arPlaces_(arPlaces) {}
        std::span<TopNode> all() const { return arNodes_; }
        TopNode& operator[](std::uint32_t slot) const {
            TopNode& node = arNodes_[arPlaces_[slot - begin_]];
            assert(node.slot == slot);
            return node;
        }

      private:
        std::span<TopNode> arNodes_;
        std::uint64_t begin_;
        const std::uint32_t* arPlaces_;
    };

    template <class Visit>
    void passOverLive(Visit visit) {
        auto next = context_.newSpill<TopNode>();
        for (std::size_t range = 0; range < parts_.partCount(); ++range) {
            if (live_->count(range) == 0) continue;
            const std::uint64_t begin = parts_.rangeBegin(range);
            loadPart(*live_, range, arNodes_);
            // Only the places of live slots are read.
            resizeForOverwrite(arPlaces_, parts_.rangeEnd(range) - begin);
            for (std::size_t i = 0; i < arNodes_.size(); ++i) {
                arPlaces_[arNodes_[i].slot - begin] = static_cast<std::uint32_t>(i);
            }
            visit(range,
                  RangeNodes(std::span<TopNode>(arNodes_.data(), arNodes_.size()), begin,
                             arPlaces_.data()),
                  [&](const TopNode& node) { next->add(range, node); });
        }
        next->finish();
        live_ = std::move(next);
    }

    // Leaves go; the others ask their parent to be spliced where its coin
    // shows heads.
    void rake(Spill<TopLink>& raked) {
        decrements_ = context_.newSpill<std::uint32_t>();
        asks_ = context_.newSpill<SpliceAsk>();
        passOverLive([&](std::size_t range, const RangeNodes& nodes, auto keep) {
            if (rewires_) {
                rewires_->forEach(range, [&](const TopLink& link) {
                    nodes[link.slot].parentAndTop = link.parentAndTop;
                });
            }
            for (const TopNode& node : nodes.all()) {
                const bool toTop = isTop(node.parentAndTop);
                if (node.nChildren == 0) {
                    log(parts_, node, raked);
                    if (!toTop)
                        decrements_->add(parts_.rangeOf(node.parentAndTop), node.parentAndTop);
                    --nLive_;
                    continue;
                }
                if (!toTop && showsHeads(parts_, node.parentAndTop, result_.nRounds)) {
                    asks_->add(parts_.rangeOf(node.parentAndTop),
                               SpliceAsk{node.parentAndTop, node.slot});
                }
                keep(node);
            }
        });
        rewires_.reset();
        raked.finish();
        decrements_->finish();
        asks_->finish();
    }

    // Every live child of a slot whose coin shows heads asked it: with one
    // left, the slot goes if its own parent shows tails.
    void splice(Spill<TopLink>& spliced) {
        rewires_ = context_.newSpill<TopLink>();
        passOverLive([&](std::size_t range, const RangeNodes& nodes, auto keep) {
            decrements_->forEach(range, [&](std::uint32_t parent) { --nodes[parent].nChildren; });
            asks_->forEach(range, [&](const SpliceAsk& ask) {
                TopNode& node = nodes[ask.parent];
                if (node.nChildren != 1) return;
                if (!isTop(node.parentAndTop) &&
                    showsHeads(parts_, node.parentAndTop, result_.nRounds)) {
                    return;
                }
                rewires_->add(parts_.rangeOf(ask.child), TopLink{ask.child, node.parentAndTop});
                log(parts_, node, spliced);
                node.nChildren = kSpliced;
                --nLive_;
            });
            for (const TopNode& node : nodes.all()) {
                if (node.nChildren != kSpliced) keep(node);
            }
        });
        decrements_.reset();
        asks_.reset();
        spliced.finish();
        rewires_->finish();
    }

    // The live slots, in slot order as the ranges are, each walked up to a
    // slot whose top is known; the tops go to known_. False on a cycle.
    bool finishInMemory() {
        LargeVector<TopNode> arAll;
        resizeForOverwrite(arAll, nLive_);
        std::size_t n = 0;
        for (std::size_t range = 0; range < parts_.partCount(); ++range) {
            live_->readPart(range, arAll.data() + n);
            n += live_->count(range);
        }
        live_.reset();
        const std::span<TopNode> arNodes(arAll.data(), arAll.size());
        if (rewires_) {
            for (std::size_t range = 0; range < parts_.partCount(); ++range) {
                rewires_->forEach(range, [&](const TopLink& link) {
                    nodeOf(arNodes, link.slot).parentAndTop = link.parentAndTop;
                });
            }
        }
        rewires_.reset();
        LargeVector<std::uint32_t> arTops;
        arTops.assign(arNodes.size(), 0);
        LargeVector<std::size_t> arPath;
        resizeForOverwrite(arPath, arNodes.size());
        for (std::size_t i = 0; i < arNodes.size(); ++i) {
            std::size_t nPath = 0;
            std::size_t at = i;
            while (arTops[at] == 0 && !isTop(arNodes[at].parentAndTop)) {
                arTops[at] = kOnPath;
                arPath[nPath++] = at;
                at = static_cast<std::size_t>(&nodeOf(arNodes, arNodes[at].parentAndTop) -
                                              arNodes.data());
            }
            if (arTops[at] == kOnPath) return false;
            const std::uint32_t top = arTops[at] != 0 ? arTops[at] : arNodes[at].parentAndTop;
            arTops[at] = top;
            for (std::size_t k = 0; k < nPath; ++k) arTops[arPath[k]] = top;
        }
        known_ = context_.newSpill<TopLink>();
        for (std::size_t i = 0; i < arNodes.size(); ++i) {
            known_->add(parts_.rangeOf(arNodes[i].slot), TopLink{arNodes[i].slot, arTops[i]});
        }
        known_->finish();
        return true;
    }

    // Adds the slots that a step removed to the known tops: each partner
    // outlived the step, so its top is known already.
    void resolve(std::unique_ptr<Spill<TopLink>> removals) {
        auto next = context_.newSpill<TopLink>();
        LargeVector<std::uint32_t> arTops;
        for (std::size_t range = 0; range < parts_.partCount(); ++range) {
            if (known_->count(range) == 0 && removals->count(range) == 0) continue;
            const std::uint64_t begin = parts_.rangeBegin(range);
            // Only the places of the known slots are read.
            resizeForOverwrite(arTops, parts_.rangeEnd(range) - begin);
            known_->forEach(range, [&](const TopLink& link) {
                arTops[link.slot - begin] = link.parentAndTop;
                next->add(range, link);
            });
            removals->forEach(range, [&](const TopLink& link) {
                const std::uint32_t top = isTop(link.parentAndTop)
                                              ? link.parentAndTop
                                              : arTops[link.parentAndTop - begin];
                assert(isTop(top));
                next->add(parts_.rangeOf(link.slot), TopLink{link.slot, top});
            });
        }
        next->finish();
        known_ = std::move(next);
    }

    void storeTops() {
        LargeVector<std::uint32_t> arStates;
        for (std::size_t range = 0; range < parts_.partCount(); ++range) {
            if (known_->count(range) == 0) continue;
            const std::uint64_t begin = parts_.rangeBegin(range);
            context_.loadRange(states_, range, arStates);
            known_->forEach(range, [&](const TopLink& link) {
                arStates[link.slot - begin] = link.parentAndTop;
            });
            context_.storeRange(states_, range, arStates);
        }
        known_.reset();
    }

    const PhaseContext& context_;
    const Partitioning& parts_;
    ScratchArray<std::uint32_t>& states_;
    ScratchPool logPool_;  // before the logs, which hand their files back to it
    std::uint64_t nLive_ = 0;
    std::unique_ptr<Spill<TopNode>> live_;              // the forest's live slots
    std::unique_ptr<Spill<std::uint32_t>> decrements_;  // parents that lost a raked child
    std::unique_ptr<Spill<SpliceAsk>> asks_;
    std::unique_ptr<Spill<TopLink>> rewires_;  // the last splice's children, to their new parents
    std::unique_ptr<Spill<TopLink>> known_;    // tops found, by range of slot
    std::vector<Round> arRounds_;
    LargeVector<TopNode> arNodes_;         // one range's live slots
    LargeVector<std::uint32_t> arPlaces_;  // their places in arNodes_, by slot in the range
    Tops result_;
};

}  // namespace

Tops findTops(const PhaseContext& context, ScratchArray<std::uint32_t>& states,
              std::unique_ptr<Spill<OpenSlot>> open, std::uint64_t nOpen) {
    if (nOpen == 0) return Tops{};
    return TopFinder(context, states).run(*open);
}

}  // namespace tree_condense::detail
