// How much memory this process can still obtain before the kernel refuses it
// or kills it: the memory the kernel reports as available, the limits of the
// process's cgroup and of every cgroup above it (v1 or v2), and what is left of
// the address-space and data-segment rlimits.
#pragma once

#include <cstdint>
#include <string>

namespace tree_condense::detail {

// Stands for "nothing limits this": a source that is absent, unreadable or
// malformed, a cgroup limit of "max" (v2) or of 2^62 bytes or more (v1 writes
// 9223372036854771712 for "unlimited"), and an rlimit of RLIM_INFINITY. A
// number is malformed unless it is plain decimal digits that fit in 64 bits.
inline constexpr std::uint64_t kNoMemoryLimit = UINT64_MAX;

// a + b, or UINT64_MAX where that overflows.
inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What the probe reads. Every file is read below `root`, so that a directory of
// fake /proc and /sys files stands in for a machine; the rlimits are passed in
// as values, so that they can be set without calling setrlimit.
struct MemoryProbeInput {
    // Directory that stands for "/": "" (or "/") reads the real files.
    std::string root;
    // Soft RLIMIT_AS and RLIMIT_DATA in bytes, kNoMemoryLimit when unset.
    std::uint64_t addressSpaceLimit = kNoMemoryLimit;
    std::uint64_t dataLimit = kNoMemoryLimit;
};

// Bytes each source still lets the process take, kNoMemoryLimit where a source
// sets no limit.
struct MemoryBounds {
    // MemAvailable of /proc/meminfo.
    std::uint64_t kernel = kNoMemoryLimit;
    // The smallest headroom of the process's cgroup and its ancestors, v1 and
    // v2 alike. A cgroup's headroom is its limit (v2: the smaller of
    // memory.max and memory.high; v1: memory.limit_in_bytes) minus its own
    // usage (v2: memory.current; v1: memory.usage_in_bytes) less the clean
    // file cache that the kernel reclaims before it fails an allocation, and 0
    // when that is over the limit. The clean cache is the file cache on the
    // active and inactive lists less its pages that are dirty or under
    // writeback, from memory.stat: v2 active_file + inactive_file - file_dirty
    // - file_writeback; v1 total_active_file + total_inactive_file -
    // total_dirty - total_writeback, or, where the file has none of these
    // totals, the cgroup's own figures of the same names without "total_". A
    // figure missing from the names in use counts as 0, and more dirty pages
    // than cache leave no clean cache.
    //
    // The walk goes from the process's cgroup up to the root of the cgroup
    // mount; in v1 it stops below an ancestor whose memory.use_hierarchy is 0,
    // since that one does not count its children. If the path that
    // /proc/self/cgroup names is not under the mount (as inside a container
    // whose mount root is its own cgroup), only the mount root's own files are
    // read. A usage that cannot be read counts as the usage of the cgroup below
    // (0 for the process's own), so a limit is never dropped for want of its
    // usage; an unreadable memory.stat means no reclaimable cache.
    std::uint64_t cgroup = kNoMemoryLimit;
    // addressSpaceLimit minus VmSize, dataLimit minus VmData, both from
    // /proc/self/status (usage 0 when absent), 0 when the usage is over.
    std::uint64_t addressSpace = kNoMemoryLimit;
    std::uint64_t data = kNoMemoryLimit;

    // The smallest of the four, kNoMemoryLimit when none applies.
    std::uint64_t smallest() const noexcept;
};

// Reads every source below input.root. Never fails and never throws: a missing,
// unreadable or malformed file only means that its source sets no limit. If
// even the probe's own few strings cannot be allocated, every bound is 0.
// Costs some twenty small reads of /proc and /sys files (three per cgroup
// level, one more where a level has a limit) and no stream parsing.
MemoryBounds probeMemoryBounds(const MemoryProbeInput& input) noexcept;

// probeMemoryBounds(input).smallest(): the bytes the process can still obtain,
// kNoMemoryLimit when no source sets a limit.
std::uint64_t availableMemory(const MemoryProbeInput& input) noexcept;

// The same for this process on this machine: the real files under "/" and the
// soft limits that getrlimit reports for RLIMIT_AS and RLIMIT_DATA.
std::uint64_t availableMemory() noexcept;

}  // namespace tree_condense::detail
