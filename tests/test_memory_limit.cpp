// Tests of the memory probe: fake /proc and /sys trees for each cgroup layout
// a machine can have, and the real probe on this machine.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory/memory_limit.h"

namespace {

using tree_condense::detail::availableMemory;
using tree_condense::detail::kNoMemoryLimit;
using tree_condense::detail::MemoryBounds;
using tree_condense::detail::MemoryProbeInput;
using tree_condense::detail::probeMemoryBounds;

// The shifts start from a 64-bit one, so that products such as 8 * kGiB, which is 2^33, are worked
// out in 64 bits and do not overflow an int.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// 8 * kGiB is the 8388608 kB of MemAvailable in kMeminfo times 1024, so the rows built with
// withBase expect that figure as the kernel bound.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Stands for "no limit" both ways: as an rlimit handed to the probe and as a bound expected from
// it. It must compare above every real bound, since smallest() is expected to pass over it
// whenever another bound is set.
constexpr std::uint64_t kNone = kNoMemoryLimit;

// A figure as a cgroup file holds it, in decimal with a line end: bytes(300 * kMiB) is
// "314572800\n". The rows that need something else, such as "max", "-5" or a number past 64 bits,
// spell out the text themselves.
std::string bytes(std::uint64_t value) { return std::to_string(value) + "\n"; }

// What cgroup v1 writes for "no limit" with 4 KiB pages.
const std::string kV1Unlimited = "9223372036854771712\n";

// MemAvailable of 8 GiB, so that a cgroup or rlimit below it is what counts.
const std::string kMeminfo =
    "MemTotal:       16384000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    8388608 kB\n"
    "Buffers:           10000 kB\n";

// None of these mounts has a cgroup type, so on their own they must yield no cgroup bound, as
// NoCgroupMounts expects. The tmpfs has the same mount point as kV2Mount, so only the type after
// the lone dash tells the two apart. Each line ends with a line end, so that the output of mount()
// can be appended directly.
const std::string kMountsBase =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";

// A mountinfo line; optional fields, when present, end with a space.
std::string mount(const std::string& root, const std::string& mountPoint, const std::string& fsType,
                  const std::string& superOptions, const std::string& optional = "") {
    // The optional fields stand between the mount options and the lone dash, and their number
    // varies, so a parser has to look for the dash instead of counting fields. The type is written
    // twice, once as the type and once as the source. The mount point goes in as given: a space in
    // it must come already escaped as \040, as V1EscapedMountPoint does. kV1MemoryMount ends in
    // "relatime - cgroup cgroup rw,memory".
    return "40 32 0:40 " + root + " " + mountPoint + " rw,nosuid,nodev,noexec,relatime " +
           optional + "- " + fsType + " " + fsType + " " + superOptions + "\n";
}

// In cgroup v1 each hierarchy is a mount of its own, and the super options name its controllers,
// here memory. These strings must stay above arLayout: objects of one file that are initialised at
// run time are built in the order of their definitions, and the table copies them.
const std::string kV1MemoryMount = mount("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory");
// A cgroup2 mount names no controllers in its options, so the probe has to know it by its type.
// The process's line in /proc/self/cgroup is likewise the one with an empty controller list,
// "0::/path".
const std::string kV2Mount = mount("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");

// The mount point of kV1MemoryMount without its leading slash. The slash must stay off, because
// joining an absolute path to root_ would drop root_ and SetUp would write to the machine's real
// /sys.
const std::string kV1Dir = "sys/fs/cgroup/memory";
// The mount point of kV2Mount, likewise relative. If the mount point changes, this must change
// with it, or the probe would look in a directory that the layout never fills.
const std::string kV2Dir = "sys/fs/cgroup";

// SetUp writes the files in the order of the list and truncates what is there, so of two entries
// with the same path the later one counts.
struct File {
    std::string path;  // below the fake root
    // Written byte for byte. An empty string gives a file that exists but holds nothing, as
    // memory.high does in GarbageNumbers, which is a different case from a file that is absent.
    std::string content;
};

// One machine as the probe sees it, and what it must find there.
struct Layout {
    // Also the last part of the test's name, so it must be unique in the table and made of letters
    // and digits, as GoogleTest requires of parameter names.
    const char* name;
    // A file left out does not exist for the probe, and many rows rest on that: in
    // V1ContainerPathMissingUnderMount no directory matches /docker/abc123, so the limit has to
    // come from the mount root, 256 - 56 = 200 MiB.
    std::vector<File> arFile;
    // Paths made directories where the probe expects a file, so that reading
    // them fails even for root, who may read files of any mode.
    std::vector<std::string> arUnreadable;
    // The limit as the probe is told it, never set on the test process. The expected bound is what
    // VmSize leaves of it: in RlimitsSet 4 GiB less 1048576 kB leaves 3 GiB. In RlimitBelowUsage
    // 512 MiB less 1 GiB must give 0 and not wrap around to a huge number. Without a readable
    // status file the whole limit is expected.
    std::uint64_t addressSpaceLimit;
    // The same for VmData: 1 GiB less 262144 kB, which is 256 MiB, leaves 768 MiB. The rows are
    // filled by position and both limits have the same type, so swapping them would still compile.
    std::uint64_t dataLimit;
    // In the order kernel, cgroup, address space, data. Where an ancestor's usage cannot be read,
    // the rows expect the usage found below it to be counted instead: in GarbageNumbers the limit
    // of 500 MiB on /a has the usage "1e9", and the 100 MiB used by /a/b/c leave 400 MiB.
    MemoryBounds expected;
};
// The name alone: the bytes of the struct hold pointers, which would make the
// test's listed name change from build to build.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// Takes the list by value, so that a row can pass a braced list and get it back with one more
// file. Rows that test a missing or broken meminfo must do without this function: the entry is
// added last and would overwrite their own.
std::vector<File> withBase(std::vector<File> arFile) {
    arFile.push_back({"proc/meminfo", kMeminfo});
    return arFile;
}

// The cgroup bound is the least, over the process's cgroup and its ancestors up to the mount root,
// of limit - (usage - clean cache). Clean cache is both file lists less dirty and writeback pages,
// kept between 0 and the usage. V1CleanCacheFromTotals has 100 + 100 - 20 - 10 = 170 MiB clean, so
// 300 - (250 - 170) = 220. In V2CleanCacheAtEachLevel user.slice leaves 512 - (400 - 101) = 213
// and app.service 300 - (250 - 200) = 250, so 213 counts.
const Layout arLayout[] = {
    {"NoCgroupMounts",
     withBase({{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kMountsBase}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, kNone, kNone, kNone}},
    {"NothingReadable", {}, {}, kNone, kNone, {kNone, kNone, kNone, kNone}},
    {"MountinfoMissing",
     withBase({{"proc/self/cgroup", "4:memory:/job\n"},
               {kV1Dir + "/job/memory.limit_in_bytes", bytes(300 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, kNone, kNone, kNone}},

    // cgroup v1. A sys/fs/memory.limit_in_bytes above the mount would be read
    // by a walk that does not stop at the mount point.
    {"V1Leaf",
     withBase({{"proc/self/cgroup", "4:memory:/job\n3:cpu:/\n"},
               {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
               {kV1Dir + "/memory.limit_in_bytes", kV1Unlimited},
               {kV1Dir + "/memory.usage_in_bytes", bytes(5 * kGiB)},
               {kV1Dir + "/job/memory.limit_in_bytes", bytes(300 * kMiB)},
               {kV1Dir + "/job/memory.usage_in_bytes", bytes(100 * kMiB)},
               {"sys/fs/memory.limit_in_bytes", bytes(1 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    {"V1AncestorSmallerThanLeaf",
     withBase({{"proc/self/cgroup", "4:memory:/a/b\n"},
               {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
               {kV1Dir + "/memory.limit_in_bytes", kV1Unlimited},
               {kV1Dir + "/a/memory.limit_in_bytes", bytes(256 * kMiB)},
               {kV1Dir + "/a/memory.usage_in_bytes", bytes(240 * kMiB)},
               {kV1Dir + "/a/memory.use_hierarchy", "1\n"},
               {kV1Dir + "/a/b/memory.limit_in_bytes", bytes(300 * kMiB)},
               {kV1Dir + "/a/b/memory.usage_in_bytes", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 16 * kMiB, kNone, kNone}},
    {"V1AncestorWithoutHierarchy",
     withBase({{"proc/self/cgroup", "4:memory:/a/b\n"},
               {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
               {kV1Dir + "/a/memory.limit_in_bytes", bytes(64 * kMiB)},
               {kV1Dir + "/a/memory.usage_in_bytes", bytes(10 * kMiB)},
               {kV1Dir + "/a/memory.use_hierarchy", "0\n"},
               {kV1Dir + "/a/b/memory.limit_in_bytes", bytes(300 * kMiB)},
               {kV1Dir + "/a/b/memory.usage_in_bytes", bytes(100 * kMiB)},
               {kV1Dir + "/a/b/memory.use_hierarchy", "0\n"}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    {"V1UnlimitedEverywhere",
     withBase({{"proc/self/cgroup", "4:memory:/job\n"},
               {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
               {kV1Dir + "/memory.limit_in_bytes", kV1Unlimited},
               {kV1Dir + "/memory.usage_in_bytes", bytes(5 * kGiB)},
               {kV1Dir + "/job/memory.limit_in_bytes", "9223372036854710272\n"},
               {kV1Dir + "/job/memory.usage_in_bytes", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, kNone, kNone, kNone}},
    // "memoryless" names neither the memory controller nor its mount.
    {"V1ControllersSharingAHierarchy",
     withBase({{"proc/self/cgroup", "2:memoryless:/other\n3:cpu,cpuacct,memory:/job\n"},
               {"proc/self/mountinfo",
                kMountsBase + mount("/", "/sys/fs/cgroup/memoryless", "cgroup", "rw,memoryless") +
                    mount("/", "/sys/fs/cgroup/cpu,cpuacct,memory", "cgroup",
                          "rw,cpu,cpuacct,memory", "shared:7 master:3 ")},
               {"sys/fs/cgroup/cpu,cpuacct,memory/job/memory.limit_in_bytes", bytes(300 * kMiB)},
               {"sys/fs/cgroup/cpu,cpuacct,memory/job/memory.usage_in_bytes", bytes(100 * kMiB)},
               {"sys/fs/cgroup/memoryless/other/memory.limit_in_bytes", bytes(1 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    // The first mount shows another cgroup; the process's is under the second.
    {"V1SecondMountHoldsTheCgroup",
     withBase(
         {{"proc/self/cgroup", "4:memory:/job\n"},
          {"proc/self/mountinfo",
           kMountsBase + mount("/other", "/mnt/other", "cgroup", "rw,memory") + kV1MemoryMount},
          {"mnt/other/memory.limit_in_bytes", bytes(1 * kMiB)},
          {kV1Dir + "/job/memory.limit_in_bytes", bytes(300 * kMiB)},
          {kV1Dir + "/job/memory.usage_in_bytes", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    {"V1EscapedMountPoint",
     withBase({{"proc/self/cgroup", "4:memory:/job\n"},
               {"proc/self/mountinfo",
                kMountsBase + mount("/", "/sys/fs/cgroup/my\\040memory", "cgroup", "rw,memory")},
               {"sys/fs/cgroup/my memory/job/memory.limit_in_bytes", bytes(300 * kMiB)},
               {"sys/fs/cgroup/my memory/job/memory.usage_in_bytes", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},

    // cgroup v2.
    {"V2AncestorSmallerThanLeaf",
     withBase({{"proc/self/cgroup", "0::/user.slice/app.service\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/cgroup.controllers", "cpu io memory pids\n"},
               {kV2Dir + "/user.slice/memory.max", bytes(512 * kMiB)},
               {kV2Dir + "/user.slice/memory.high", "max\n"},
               {kV2Dir + "/user.slice/memory.current", bytes(400 * kMiB)},
               {kV2Dir + "/user.slice/app.service/memory.max", bytes(1 * kGiB)},
               {kV2Dir + "/user.slice/app.service/memory.high", "max\n"},
               {kV2Dir + "/user.slice/app.service/memory.current", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 112 * kMiB, kNone, kNone}},
    {"V2HighBelowMax",
     withBase({{"proc/self/cgroup", "0::/user.slice/app.service\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/user.slice/memory.max", "max\n"},
               {kV2Dir + "/user.slice/memory.high", "max\n"},
               {kV2Dir + "/user.slice/memory.current", bytes(150 * kMiB)},
               {kV2Dir + "/user.slice/app.service/memory.max", bytes(1 * kGiB)},
               {kV2Dir + "/user.slice/app.service/memory.high", bytes(300 * kMiB)},
               {kV2Dir + "/user.slice/app.service/memory.current", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    {"V2MaxEverywhere",
     withBase({{"proc/self/cgroup", "0::/user.slice/app.service\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/user.slice/memory.max", "max\n"},
               {kV2Dir + "/user.slice/memory.high", "max\n"},
               {kV2Dir + "/user.slice/memory.current", bytes(150 * kMiB)},
               {kV2Dir + "/user.slice/app.service/memory.max", "max\n"},
               {kV2Dir + "/user.slice/app.service/memory.high", "max\n"},
               {kV2Dir + "/user.slice/app.service/memory.current", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, kNone, kNone, kNone}},
    {"V2UsageOverLimit",
     withBase({{"proc/self/cgroup", "0::/job\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/job/memory.max", bytes(100 * kMiB)},
               {kV2Dir + "/job/memory.current", bytes(150 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 0, kNone, kNone}},
    // The mount shows /kubepods; the walk covers pod1/c1, pod1 and the mount
    // root, but not sys/fs above it.
    {"V2MountOfASubtree",
     withBase({{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
               {"proc/self/mountinfo",
                kMountsBase + mount("/kubepods", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate")},
               {kV2Dir + "/memory.max", bytes(1 * kGiB)},
               {kV2Dir + "/memory.current", bytes(900 * kMiB)},
               {kV2Dir + "/pod1/memory.max", bytes(250 * kMiB)},
               {kV2Dir + "/pod1/memory.current", bytes(200 * kMiB)},
               {kV2Dir + "/pod1/c1/memory.max", bytes(300 * kMiB)},
               {kV2Dir + "/pod1/c1/memory.current", bytes(100 * kMiB)},
               {"sys/fs/memory.max", bytes(1 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 50 * kMiB, kNone, kNone}},

    // The kernel reclaims clean file cache, on the active list as on the
    // inactive one, before it fails an allocation; pages that are dirty or
    // under writeback it cannot drop. v1 takes the hierarchy's totals where
    // memory.stat has them, and the cgroup's own figures only where it has
    // none: the figures of this cgroup (own 15 MiB clean) are not mixed into
    // its totals (170 MiB clean).
    {"V1CleanCacheFromTotals",
     withBase({{"proc/self/cgroup", "4:memory:/job\n"},
               {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
               {kV1Dir + "/job/memory.limit_in_bytes", bytes(300 * kMiB)},
               {kV1Dir + "/job/memory.usage_in_bytes", bytes(250 * kMiB)},
               {kV1Dir + "/job/memory.stat",
                "cache 220200960\nrss 41943040\ndirty 0\nwriteback 0\ninactive_file 5242880\n"
                "active_file 10485760\nhierarchical_memory_limit 314572800\n"
                "total_cache 220200960\ntotal_dirty 20971520\ntotal_writeback 10485760\n"
                "total_inactive_file 104857600\ntotal_active_file 104857600\n"}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 220 * kMiB, kNone, kNone}},
    // Input read twice: all of its cache is on the active list.
    {"V1CacheOnTheActiveList",
     withBase({{"proc/self/cgroup", "4:memory:/job\n"},
               {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
               {kV1Dir + "/job/memory.limit_in_bytes", bytes(300 * kMiB)},
               {kV1Dir + "/job/memory.usage_in_bytes", bytes(250 * kMiB)},
               {kV1Dir + "/job/memory.stat",
                "total_inactive_file 0\ntotal_active_file 209715200\ntotal_dirty 0\n"
                "total_writeback 0\n"}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 250 * kMiB, kNone, kNone}},
    {"V1OwnFiguresWithoutTotals",
     withBase({{"proc/self/cgroup", "4:memory:/job\n"},
               {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
               {kV1Dir + "/job/memory.limit_in_bytes", bytes(300 * kMiB)},
               {kV1Dir + "/job/memory.usage_in_bytes", bytes(250 * kMiB)},
               {kV1Dir + "/job/memory.stat",
                "cache 0\nactive_file 52428800\ninactive_file 104857600\ndirty 31457280\n"}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 170 * kMiB, kNone, kNone}},
    // Each cgroup's own memory.stat counts against its own usage: 101 MiB
    // clean in user.slice, 200 MiB in app.service.
    {"V2CleanCacheAtEachLevel",
     withBase({{"proc/self/cgroup", "0::/user.slice/app.service\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/user.slice/memory.max", bytes(512 * kMiB)},
               {kV2Dir + "/user.slice/memory.current", bytes(400 * kMiB)},
               {kV2Dir + "/user.slice/memory.stat",
                "anon 104857600\nfile 314572800\nactive_file 1048576\n"
                "inactive_file 104857600\nfile_dirty 0\n"},
               {kV2Dir + "/user.slice/app.service/memory.max", bytes(300 * kMiB)},
               {kV2Dir + "/user.slice/app.service/memory.current", bytes(250 * kMiB)},
               {kV2Dir + "/user.slice/app.service/memory.stat",
                "anon 10485760\nfile 220200960\nactive_file 157286400\n"
                "inactive_file 62914560\nfile_dirty 8388608\nfile_writeback 2097152\n"}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 213 * kMiB, kNone, kNone}},
    // Dirty pages counted after the lists were read can outnumber them.
    {"V2DirtyBeyondTheCache",
     withBase({{"proc/self/cgroup", "0::/job\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/job/memory.max", bytes(300 * kMiB)},
               {kV2Dir + "/job/memory.current", bytes(100 * kMiB)},
               {kV2Dir + "/job/memory.stat",
                "active_file 10485760\ninactive_file 10485760\nfile_dirty 31457280\n"}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    // Usage and memory.stat are read at different moments and can disagree.
    {"V2InactiveFileAboveUsage",
     withBase({{"proc/self/cgroup", "0::/job\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/job/memory.max", bytes(300 * kMiB)},
               {kV2Dir + "/job/memory.current", bytes(100 * kMiB)},
               {kV2Dir + "/job/memory.stat", "inactive_file 209715200\n"}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 300 * kMiB, kNone, kNone}},

    // Hybrid: the memory controller is v1, cgroup2 serves systemd alone and
    // has no memory files.
    {"Hybrid",
     withBase(
         {{"proc/self/cgroup", "5:memory:/job\n1:name=systemd:/user.slice\n0::/user.slice\n"},
          {"proc/self/mountinfo",
           kMountsBase + mount("/", "/sys/fs/cgroup/systemd", "cgroup", "rw,xattr,name=systemd") +
               kV1MemoryMount + mount("/", "/sys/fs/cgroup/unified", "cgroup2", "rw")},
          {"sys/fs/cgroup/unified/user.slice/cgroup.procs", "1\n"},
          {"sys/fs/cgroup/unified/user.slice/memory.pressure", "some avg10=0.00\n"},
          {kV1Dir + "/memory.limit_in_bytes", kV1Unlimited},
          {kV1Dir + "/job/memory.limit_in_bytes", bytes(300 * kMiB)},
          {kV1Dir + "/job/memory.usage_in_bytes", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},

    // Containers: the mount root is the container's own cgroup.
    {"V1ContainerPathMissingUnderMount",
     withBase({{"proc/self/cgroup", "4:memory:/docker/abc123\n"},
               {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
               {kV1Dir + "/memory.limit_in_bytes", bytes(256 * kMiB)},
               {kV1Dir + "/memory.usage_in_bytes", bytes(56 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    {"V1ContainerMountRootIsItsCgroup",
     withBase(
         {{"proc/self/cgroup", "4:memory:/docker/abc123\n"},
          {"proc/self/mountinfo", kMountsBase + mount("/docker/abc123", "/sys/fs/cgroup/memory",
                                                      "cgroup", "rw,memory", "master:12 ")},
          {kV1Dir + "/memory.limit_in_bytes", bytes(256 * kMiB)},
          {kV1Dir + "/memory.usage_in_bytes", bytes(56 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    {"V2ContainerPathMissingUnderMount",
     withBase({{"proc/self/cgroup", "0::/system.slice/docker-abc123.scope\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/memory.max", bytes(400 * kMiB)},
               {kV2Dir + "/memory.current", bytes(200 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    // systemd inside the container made a system.slice of its own below the
    // container's cgroup; it is not the process's, whose path is the host's.
    {"V2ContainerWithItsOwnSlices",
     withBase({{"proc/self/cgroup", "0::/system.slice/docker-abc123.scope\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/memory.max", bytes(400 * kMiB)},
               {kV2Dir + "/memory.current", bytes(200 * kMiB)},
               {kV2Dir + "/system.slice/memory.max", bytes(1 * kMiB)},
               {kV2Dir + "/system.slice/memory.current", bytes(0)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    // A cgroup outside the namespace reads as "/../x"; following the ".."
    // would land on sys/fs/sibling.
    {"V2PathOutsideNamespace",
     withBase({{"proc/self/cgroup", "0::/../sibling\n"},
               {"proc/self/mountinfo", kMountsBase + kV2Mount},
               {kV2Dir + "/memory.max", bytes(300 * kMiB)},
               {kV2Dir + "/memory.current", bytes(100 * kMiB)},
               {"sys/fs/sibling/memory.max", bytes(1 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},

    // Broken files.
    {"GarbageNumbers",
     {{"proc/meminfo", "MemTotal: 16384000 kB\nMemAvailable: lots kB\n"},
      {"proc/self/cgroup", "0::/a/b/c\n"},
      {"proc/self/mountinfo", kMountsBase + kV2Mount},
      {kV2Dir + "/a/memory.max", bytes(500 * kMiB)},
      {kV2Dir + "/a/memory.current", "1e9\n"},
      {kV2Dir + "/a/memory.stat", "inactive_file lots\n"},
      {kV2Dir + "/a/b/memory.max", "-5\n"},
      {kV2Dir + "/a/b/memory.high", ""},
      {kV2Dir + "/a/b/memory.current", "garbage\n"},
      {kV2Dir + "/a/b/c/memory.max", "12abc\n"},
      {kV2Dir + "/a/b/c/memory.high", "18446744073709551616\n"},
      {kV2Dir + "/a/b/c/memory.current", bytes(100 * kMiB)}},
     {},
     kNone,
     kNone,
     {kNone, 400 * kMiB, kNone, kNone}},
    {"GarbageLines",
     withBase({{"proc/self/cgroup", "nonsense\n4:memory\n4:memory:relative\n3:memory:/job"},
               {"proc/self/mountinfo",
                "garbage\n\n36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup\n"
                "36 32 0:33 / /sys/fs/cgroup/memory rw shared:1\n" +
                    kMountsBase + kV1MemoryMount},
               {kV1Dir + "/job/memory.limit_in_bytes", bytes(300 * kMiB)},
               {kV1Dir + "/job/memory.usage_in_bytes", bytes(100 * kMiB)}}),
     {},
     kNone,
     kNone,
     {8 * kGiB, 200 * kMiB, kNone, kNone}},
    {"UnreadableFiles",
     {{"proc/self/cgroup", "4:memory:/a/b\n"},
      {"proc/self/mountinfo", kMountsBase + kV1MemoryMount},
      {kV1Dir + "/a/memory.limit_in_bytes", bytes(300 * kMiB)},
      {kV1Dir + "/a/b/memory.usage_in_bytes", bytes(100 * kMiB)}},
     {"proc/meminfo", "proc/self/status", kV1Dir + "/a/memory.usage_in_bytes",
      kV1Dir + "/a/b/memory.limit_in_bytes"},
     2 * kGiB,
     1 * kGiB,
     {kNone, 200 * kMiB, 2 * kGiB, 1 * kGiB}},

    // rlimits: what is left of them after VmSize and VmData.
    {"RlimitsSet",
     withBase({{"proc/self/status",
                "Name:\ttree-condense\nVmPeak:\t 2097152 kB\nVmSize:\t 1048576 kB\n"
                "VmData:\t  262144 kB\nVmStk:\t     132 kB\n"}}),
     {},
     4 * kGiB,
     1 * kGiB,
     {8 * kGiB, kNone, 3 * kGiB, 768 * kMiB}},
    {"RlimitBelowUsage",
     withBase({{"proc/self/status", "VmSize:\t 1048576 kB\nVmData:\t  262144 kB\n"}}),
     {},
     512 * kMiB,
     kNone,
     {8 * kGiB, kNone, 0, kNone}},
    {"RlimitsWithoutStatus",
     withBase({}),
     {},
     2 * kGiB,
     1 * kGiB,
     {8 * kGiB, kNone, 2 * kGiB, 1 * kGiB}},
    {"MemAvailableMissing",
     {{"proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n"}},
     {},
     kNone,
     kNone,
     {kNone, kNone, kNone, kNone}},
};

// Builds the fake machine of one row in a fresh temporary directory and removes it after the test.
// The probe sees it only because the test passes root_ as its root, so the rows need neither
// privileges nor a particular cgroup setup on the host.
class MemoryLayout : public testing::TestWithParam<Layout> {
  protected:
    // A fatal failure in here keeps the test body from running, so the probe is never pointed at a
    // tree that was not made. TearDown still runs.
    void SetUp() override {
        // mkdtemp needs the six X at the very end and writes the name it chose over them, so the
        // pattern has to be a string that can be changed, not a path or a literal.
        std::string pattern = std::filesystem::temp_directory_path() / "memory-limit-XXXXXX";
        // Each test gets a directory of its own, so tests run in parallel do not meet. Going on
        // after a failure would leave root_ empty, and the files would land below the current
        // directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Set only once the directory exists, so that TearDown removes nothing but what was made
        // here.
        root_ = pattern;
        for (const File& file : GetParam().arFile) {
            const std::filesystem::path path = root_ / file.path;
            // Directories that exist already are no error, so files may share parents and come in
            // any order.
            std::filesystem::create_directories(path.parent_path());
            // The stream is a temporary, closed at the end of the statement, so the content is in
            // the file before the probe opens it.
            std::ofstream(path, std::ios::binary) << file.content;
        }
        for (const std::string& path : GetParam().arUnreadable) {
            // A path listed here must not be among the files as well, because creating a directory
            // where a regular file stands throws. UnreadableFiles lists proc/meminfo and therefore
            // does not use withBase.
            std::filesystem::create_directories(root_ / path);
        }
    }
    void TearDown() override {
        std::error_code error;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not turn a passed test into a failed one.
        std::filesystem::remove_all(root_, error);
    }

    std::filesystem::path root_;
};

// Runs the probe once on the row's tree, compares the four bounds one by one, and then checks that
// availableMemory gives the least of them.
TEST_P(MemoryLayout, FindsEachBound) {
    const Layout& layout = GetParam();
    MemoryProbeInput input;
    input.root = root_.string();
    // Passing the limits in keeps the test process's own rlimits out of the result.
    // HonoursTheProcessRlimits covers the overload that reads those.
    input.addressSpaceLimit = layout.addressSpaceLimit;
    input.dataLimit = layout.dataLimit;
    const MemoryBounds bounds = probeMemoryBounds(input);
    // The bounds are compared singly because the least would hide errors in the others: in
    // RlimitBelowUsage it is 0 whatever the kernel bound is.
    EXPECT_EQ(bounds.kernel, layout.expected.kernel);
    EXPECT_EQ(bounds.cgroup, layout.expected.cgroup);
    EXPECT_EQ(bounds.addressSpace, layout.expected.addressSpace);
    EXPECT_EQ(bounds.data, layout.expected.data);
    // For RlimitsSet this is the least of 8 GiB, 3 GiB and 768 MiB, thus 768 MiB. For
    // NothingReadable it stays kNone: a probe that learns nothing must report no limit, not 0.
    EXPECT_EQ(availableMemory(input), layout.expected.smallest());
    // A root given with a trailing slash names the same tree.
    input.root += "/";
    EXPECT_EQ(availableMemory(input), layout.expected.smallest());
}

// Each row becomes a test such as Layouts/MemoryLayout.FindsEachBound/V1Leaf, so a single layout
// can be run with a filter, and adding a row to arLayout is enough to add a test.
INSTANTIATE_TEST_SUITE_P(Layouts, MemoryLayout, testing::ValuesIn(arLayout),
                         [](const testing::TestParamInfo<Layout>& row) {
                             return std::string(row.param.name);
                         });

TEST(MemoryBoundsTest, SmallestIsTheLeastBound) {
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas in the list would split the macro's arguments.
    EXPECT_EQ((MemoryBounds{kNone, kNone, kNone, kNone}.smallest()), kNone);
    EXPECT_EQ((MemoryBounds{5, kNone, kNone, kNone}.smallest()), 5u);
    // With two bounds set the lesser must win wherever it stands, here 3 in third place after 7 in
    // second.
    EXPECT_EQ((MemoryBounds{kNone, 7, 3, kNone}.smallest()), 3u);
    EXPECT_EQ((MemoryBounds{9, 8, kNone, 4}.smallest()), 4u);
}

// The real figures change from moment to moment, so the test asks only that there is a result and
// that it rests on a kernel figure.
TEST(RealMemoryProbe, ReportsSomethingOnThisMachine) {
    const std::uint64_t available = availableMemory();
    EXPECT_GT(available, 0u);
    // Every Linux since 3.14 has MemAvailable.
    EXPECT_NE(probeMemoryBounds(MemoryProbeInput{}).kernel, kNone);
}

// The real overload must read the soft rlimits: in a child whose limit leaves
// 64 MiB above what it already uses, the probe finds no more than that.
TEST(RealMemoryProbe, HonoursTheProcessRlimits) {
    // The child accepts a result above half of this and up to all of it. The upper end shows that
    // the lowered limit was read, and the lower end leaves room for what the child itself maps
    // between the two probes.
    constexpr std::uint64_t kHeadroom = 64 * kMiB;
    // A pretended limit of 2^45 bytes, given to the probe and never set. It must lie above what
    // the process uses: with 20 MiB in use the probe reports kLarge - 20 MiB, and the difference
    // gives the 20 MiB back, but a usage beyond kLarge would be cut off at kLarge.
    constexpr std::uint64_t kLarge = std::uint64_t{1} << 45;
    // One limit is lowered at a time, so each must be honoured on its own: RLIMIT_AS against
    // VmSize, RLIMIT_DATA against VmData.
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        // Both rounds fail on the same source line, so the trace tells which limit was at fault.
        SCOPED_TRACE(resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA");
        // The statement runs in a child process, so the lowered limit ends with it and touches
        // neither the next round nor other tests. Exit code 2 means that the limit could not be
        // set, 1 that the result was out of range. The block is a macro argument, so a comma in it
        // outside parentheses, as in a declaration of two variables, would break the call.
        EXPECT_EXIT(
            {
                // kLarge minus what is left of it is what the process uses.
                MemoryProbeInput input;
                input.addressSpaceLimit = kLarge;
                input.dataLimit = kLarge;
                const MemoryBounds before = probeMemoryBounds(input);
                const std::uint64_t used =
                    kLarge - (resource == RLIMIT_AS ? before.addressSpace : before.data);
                rlimit limit{};
                getrlimit(resource, &limit);
                limit.rlim_cur = static_cast<rlim_t>(used + kHeadroom);
                if (setrlimit(resource, &limit) != 0) _exit(2);
                const std::uint64_t available = availableMemory();
                _exit(available > kHeadroom / 2 && available <= kHeadroom ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

}  // namespace
