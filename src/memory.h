// How much memory a run needs and how much the machine can give it.
#pragma once

#include <cstdint>

namespace tc {

// Upper bound of the bytes a whole run holds at its peak for each node of the
// node count: both edge tables and every index the passes build.
inline constexpr std::uint64_t kRunBytesPerNode = 112;

// Bytes this process can still obtain: the smallest of the memory the kernel
// reports as available, the cgroup limit and the address-space limit. Returns
// UINT64_MAX when none of them can be read.
std::uint64_t availableMemory();

}  // namespace tc
