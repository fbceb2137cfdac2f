/*
 * Turns a memory shortage into one Error that carries the figures twice, as MiB in the message for
 * a reader and as exact bytes in the details.
 */
#include "memory/memory_error.h"

#include <string>

namespace tree_condense::detail {

Error memoryError(std::int32_t nNodes, const MemoryShortage& shortage) {
    return Error(ErrorKind::kMemoryShort,
                 "node count " + std::to_string(nNodes) + " needs about " +
                     std::to_string(shortage.neededMiB()) + " MiB of memory, but only " +
                     std::to_string(shortage.availableMiB()) + " MiB are available",
                 ErrorDetails::ofBytes(shortage.needed(), shortage.available()));
}

}  // namespace tree_condense::detail
