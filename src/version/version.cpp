#include "tree_condense/version.h"

namespace tree_condense {

// The macro as this library was compiled, not as the caller's headers have it.
const char* version() noexcept { return TREE_CONDENSE_VERSION_STRING; }

}  // namespace tree_condense
