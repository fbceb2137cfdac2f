// The ways tests and fuzzers build and compare edge tables. Built from
// (from, to, cost) triples; compared after condensing by every slot's flags
// and the values of the live ones (a removed slot's values are never read
// again, so condensing leaves them unspecified and no comparison looks at
// them), and as read by every field of every slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tree_condense/tree_file.h"

namespace tree_condense::test {

struct Triple {
    std::int32_t fromIdx, toIdx, cost;
};

// A table of nSlots slots whose first slots hold triples, in order, flags
// clear; the rest are zero edges. nSlots is at least triples.size().
inline EdgeTable tableOf(const std::vector<Triple>& triples, std::size_t nSlots) {
    EdgeTable table(nSlots);
    for (std::size_t s = 0; s < triples.size(); ++s) {
        table[s] = {triples[s].fromIdx, triples[s].toIdx, triples[s].cost, false, false};
    }
    return table;
}
// The table of triples alone, one slot each.
inline EdgeTable tableOf(const std::vector<Triple>& triples) {
    return tableOf(triples, triples.size());
}

// "from->to cFOO[ M]; " for each live slot, "[M ]X; " for each removed one.
inline std::string describeTable(const EdgeTable& table) {
    std::ostringstream out;
    for (const Edge& e : table) {
        if (e.dontExists) {
            out << (e.canCondenzate ? "M" : "") << " X; ";
        } else {
            out << e.fromIdx << "->" << e.toIdx << " c" << e.cost << (e.canCondenzate ? " M" : "")
                << "; ";
        }
    }
    return out.str();
}

// Every field of every slot alike: for tables as read, where no slot was
// removed and every value counts.
inline bool sameSlots(const EdgeTable& a, const EdgeTable& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].fromIdx != b[k].fromIdx || a[k].toIdx != b[k].toIdx || a[k].cost != b[k].cost ||
            a[k].dontExists != b[k].dontExists || a[k].canCondenzate != b[k].canCondenzate) {
            return false;
        }
    }
    return true;
}

// All values of every slot, flags aside: for showing inputs.
inline std::string describeInput(const EdgeTable& table) {
    std::ostringstream out;
    for (const Edge& e : table) out << e.fromIdx << "->" << e.toIdx << " c" << e.cost << "; ";
    return out.str();
}

}  // namespace tree_condense::test
