// Memory failures as the library reports them: a shortage or a failed
// allocation turned into an Error.
#pragma once

#include <cstdint>
#include <new>

#include "tree_condense/error.h"

namespace tree_condense::detail {

// An Error of kind kMemoryShort for a step over nNodes nodes: "node count N
// needs about X MiB of memory, but only Y MiB are available".
Error memoryError(std::int32_t nNodes, const MemoryShortage& shortage);

// An Error of kind kOutOfMemory: an allocation failed all the same.
inline Error outOfMemoryError() { return Error(ErrorKind::kOutOfMemory, "out of memory"); }

// Runs body and returns its result; a MemoryShortage or std::bad_alloc from it
// is thrown again as an Error of kind kMemoryShort or kOutOfMemory. Every
// other exception passes through as it is.
template <class Body>
auto reportingMemory(std::int32_t nNodes, Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const MemoryShortage& shortage) {
        throw memoryError(nNodes, shortage);
    } catch (const std::bad_alloc&) {
        throw outOfMemoryError();
    }
}

}  // namespace tree_condense::detail
