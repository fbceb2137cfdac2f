// How many threads a run takes: the CPUs this process may run on, as its
// affinity mask and its cgroup's CPU quota allow, and no more than its input
// can keep busy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tree_condense::detail {

// Below this many slots a run takes one thread: starting the threads and
// handing them chunks costs more than they save on so few records.
inline constexpr std::size_t kThreadedSlots = std::size_t{1} << 16;

// The most threads a run starts, whatever the machine has: beyond this, the
// reads of one file and the serial steps between the threaded ones leave the
// rest idle, and every thread's buffers count against the memory.
inline constexpr unsigned kMaxThreads = 64;

// The CPUs a quota of quotaMicros per periodMicros gives, rounded up (a
// quota of 1.5 CPUs lets two threads run most of the time); empty for no
// quota.
std::optional<unsigned> cpusOfQuota(long long quotaMicros, long long periodMicros);

// The CPUs a cgroup v2 cpu.max allows ("max 100000" for none, "150000
// 100000" for 1.5); empty for none or for text that is not such a line.
std::optional<unsigned> cpusOfCpuMax(std::string_view cpuMax);

// The same for cgroup v1's cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us.
std::optional<unsigned> cpusOfCfsQuota(std::string_view quota, std::string_view period);

// The smallest CPU quota of the process's own cgroup and of the cgroups
// above it, in either hierarchy, read from the files under root ("/" for the
// running system; tests give a directory of fixtures): proc/self/cgroup
// names the process's cgroups, proc/self/mountinfo where each hierarchy is
// mounted. Empty when no quota applies or the files cannot be read.
std::optional<unsigned> cgroupCpuLimit(const std::string& root = "/");

// The CPUs of the affinity mask (sched_getaffinity), capped by the cgroup's
// quota; at least 1.
unsigned availableCpus();

// The threads a run over a table of nSlots slots takes: requested when it is
// not 0, else availableCpus(); 1 below kThreadedSlots, never more than
// kMaxThreads.
unsigned runThreads(std::size_t nSlots, unsigned requested);

}  // namespace tree_condense::detail
