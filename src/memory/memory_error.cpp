#include "memory/memory_error.h"

#include <string>

namespace tree_condense::detail {

Error memoryError(std::int32_t nNodes, const MemoryShortage& shortage) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    return Error(ErrorKind::kMemoryShort,
                 "node count " + std::to_string(nNodes) + " needs about " +
                     std::to_string((shortage.needed() + kMiB - 1) / kMiB) +
                     " MiB of memory, but only " + std::to_string(shortage.available() / kMiB) +
                     " MiB are available",
                 ErrorDetails::ofBytes(shortage.needed(), shortage.available()));
}

}  // namespace tree_condense::detail
