// The five numbers of a tree file, as its messages name them.
#pragma once

#include <cstdint>

namespace tree_condense::detail {

enum class Field : std::uint8_t { kTreeCost, kRootNode, kTailNode, kHeadNode, kEdgeCost };

// The name a message gives the field: "expected a number for the tree cost".
inline const char* fieldName(Field field) {
    switch (field) {
        case Field::kTreeCost:
            return "tree cost";
        case Field::kRootNode:
            return "root node";
        case Field::kTailNode:
            return "tail node";
        case Field::kHeadNode:
            return "head node";
        case Field::kEdgeCost:
            return "edge cost";
    }
    return "number";
}

}  // namespace tree_condense::detail
