// Tree contraction of the components of marked slots.
//
// What is computed. In the tree path a marked slot v carries up to its parent
// the pair (best, survivor): best is the highest marked slot in v's part (v
// included), survivor the value the part condenses into, which is the
// survivor of v's child with the highest best, or v's own head without
// marked children. A top's survivor is that of its child with the highest
// best. The fold is a max carrying a value, so a stretch of the tree between
// two slots acts on the pair passing through it as a StretchFold, and two
// folds compose into one (then, below).
//
// The rounds. Each round does two things, each over the live slots a range
// at a time, with messages between ranges through spills:
//  * rake: every slot without live children sends its pair, passed through
//    the fold above it, to its parent, and leaves;
//  * splice: a slot with one live child is spliced out when its coin shows
//    heads and its parent's tails (a top's always shows tails): the child
//    takes it over, its parent and its fold composed with the child's. No
//    slot and its parent are spliced in the same round, so the splices do
//    not meet.
// In a forest with L slots without children, U with one and B with more,
// B < L, so a round removes at least L + U/4 of the 2L + U slots in
// expectation: the rounds shrink geometrically whatever the shape (a chain
// shrinks by splices, a star by one rake), and their I/O sums to a few
// passes over the marked slots. Once the live slots fit a quarter of the
// budget the rest is folded in memory, children first.
#include "external/contraction.h"

#include <algorithm>
#include <cassert>
#include <span>

#include "external/stretch_fold.h"
#include "index/hash.h"
#include "memory/memory.h"

namespace tree_condense::detail {

namespace {

using namespace stretch;

// A node's count of live children once it is spliced out.
constexpr std::uint32_t kSpliced = UINT32_MAX;

class Contractor {
  public:
    Contractor(const PhaseContext& context, std::unique_ptr<Spill<ContractNode>> nodes)
        : context_(context), parts_(context.parts()), nodes_(std::move(nodes)) {
        result_.atTops = context_.newSpill<Arrival>();
    }

    Contraction run() {
        // A quarter of the budget: the rest goes to the spills' chunks and
        // the top arrivals being written while the last nodes are folded.
        const std::uint64_t finishNodes = context_.memoryBytes() / 4 / sizeof(ContractNode);
        while (liveCount() > finishNodes) {
            ++result_.nRounds;
            rake();
            foldArrivals();
            splice();
        }
        finishInMemory();
        result_.atTops->finish();
        return std::move(result_);
    }

  private:
    std::uint64_t liveCount() const {
        std::uint64_t n = 0;
        for (std::size_t range = 0; range < parts_.partCount(); ++range) n += nodes_->count(range);
        return n;
    }
    bool heads(std::uint32_t slot) const { return showsHeads(parts_, slot, result_.nRounds); }
    void send(const Arrival& arrival, bool toTop, Spill<Arrival>& arrivals) {
        (toTop ? *result_.atTops : arrivals).add(parts_.rangeOf(arrival.slot), arrival);
    }
    // The answers of the last round's splices, to the children they rewire.
    void applyAnswers(std::size_t range, LargeVector<ContractNode>& arNodes) {
        if (!answers_) return;
        answers_->forEach(range, [&](const SpliceAnswer& answer) {
            ContractNode& node = nodeOf(arNodes, answer.child);
            node.parentAndTop = answer.parentAndTop;
            node.above = then(node.above, answer.fold);
        });
    }

    // One pass over the live slots, a range at a time: visit(range, keep)
    // works on the range's slots in arNodes_, and those it keeps (keep(node))
    // are the live slots of the next pass.
    template <class Visit>
    void passOverLive(Visit visit) {
        auto next = context_.newSpill<ContractNode>();
        for (std::size_t range = 0; range < parts_.partCount(); ++range) {
            if (nodes_->count(range) == 0) continue;
            loadPart(*nodes_, range, arNodes_);
            visit(range, [&](const ContractNode& node) { next->add(range, node); });
        }
        next->finish();
        nodes_ = std::move(next);
    }

    void rake() {
        arrivals_ = context_.newSpill<Arrival>();
        passOverLive([&](std::size_t range, auto keep) {
            applyAnswers(range, arNodes_);
            for (const ContractNode& node : arNodes_) {
                if (node.nChildren == 0) {
                    send(arrivalFrom(node), parentIsTop(node), *arrivals_);
                } else {
                    keep(node);
                }
            }
        });
        answers_.reset();
        arrivals_->finish();
    }

    void foldArrivals() {
        asks_ = context_.newSpill<SpliceAsk>();
        passOverLive([&](std::size_t range, auto keep) {
            arrivals_->forEach(range, [&](const Arrival& arrival) {
                foldIn(nodeOf(arNodes_, arrival.slot), arrival);
            });
            for (const ContractNode& node : arNodes_) {
                // Only a parent with heads can be spliced; its only child
                // asks for it.
                if (!parentIsTop(node) && heads(parentOf(node))) {
                    asks_->add(parts_.rangeOf(parentOf(node)),
                               SpliceAsk{parentOf(node), node.slot});
                }
                keep(node);
            }
        });
        arrivals_.reset();
        asks_->finish();
    }

    void splice() {
        answers_ = context_.newSpill<SpliceAnswer>();
        passOverLive([&](std::size_t range, auto keep) {
            asks_->forEach(range, [&](const SpliceAsk& ask) {
                ContractNode& node = nodeOf(arNodes_, ask.parent);
                if (node.nChildren != 1) return;  // also kSpliced: no second ask comes
                if (!parentIsTop(node) && heads(parentOf(node))) return;
                answers_->add(
                    parts_.rangeOf(ask.child),
                    SpliceAnswer{ask.child, node.parentAndTop, then(ownFold(node), node.above)});
                node.nChildren = kSpliced;
            });
            for (const ContractNode& node : arNodes_) {
                if (node.nChildren != kSpliced) keep(node);
            }
        });
        asks_.reset();
        answers_->finish();
    }

    // The live slots, in slot order as the ranges are, folded children
    // first.
    void finishInMemory() {
        LargeVector<ContractNode> arAll;
        resizeForOverwrite(arAll, liveCount());
        std::size_t n = 0;
        for (std::size_t range = 0; range < parts_.partCount(); ++range) {
            nodes_->readPart(range, arAll.data() + n);
            n += nodes_->count(range);
        }
        nodes_.reset();
        for (std::size_t range = 0; range < parts_.partCount(); ++range) applyAnswers(range, arAll);
        answers_.reset();
        LargeVector<std::size_t> arReady;
        foldInMemory(std::span<ContractNode>(arAll.data(), arAll.size()), arReady,
                     [&](const Arrival& arrival) { send(arrival, true, *result_.atTops); });
    }

    const PhaseContext& context_;
    const Partitioning& parts_;
    std::unique_ptr<Spill<ContractNode>> nodes_;  // the live slots
    std::unique_ptr<Spill<Arrival>> arrivals_;    // raked pairs to marked parents
    std::unique_ptr<Spill<SpliceAsk>> asks_;
    std::unique_ptr<Spill<SpliceAnswer>> answers_;
    LargeVector<ContractNode> arNodes_;  // one range's live slots
    Contraction result_;
};

}  // namespace

Contraction contractComponents(const PhaseContext& context,
                               std::unique_ptr<Spill<ContractNode>> nodes) {
    return Contractor(context, std::move(nodes)).run();
}

}  // namespace tree_condense::detail
