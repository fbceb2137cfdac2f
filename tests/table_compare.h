// The one way tests and fuzzers compare edge tables: every slot's flags, and
// the values of the live ones. A removed slot's values are never read again,
// so condensing leaves them unspecified and no comparison looks at them.
#pragma once

#include <sstream>
#include <string>

#include "tree_condense/tree_file.h"

namespace tree_condense::test {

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

// All values of every slot, flags aside: for showing inputs.
inline std::string describeInput(const EdgeTable& table) {
    std::ostringstream out;
    for (const Edge& e : table) out << e.fromIdx << "->" << e.toIdx << " c" << e.cost << "; ";
    return out.str();
}

}  // namespace tree_condense::test
