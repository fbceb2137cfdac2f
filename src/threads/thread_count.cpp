/*
 * Works out how many threads a run may use. runThreads() takes the caller's number or else
 * availableCpus(), which counts the affinity mask and caps it with cgroupCpuLimit(). That function
 * pairs the lines of proc/self/cgroup with the mounts of the same version in proc/self/mountinfo,
 * and quotaAlong() reads the quota files from the process's cgroup up to the mount's top. An empty
 * optional means no limit throughout, and smaller() merges the results, so a quota file that is
 * missing leaves the other limits in force.
 */
#include "threads/thread_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace tree_condense::detail {
namespace {

// The number that text holds, surrounding white space allowed; empty for
// anything else.
std::optional<long long> parseNumber(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return std::nullopt;
    text.remove_prefix(first);
    // A character other than white space is known to exist here, so find_last_not_of cannot return
    // npos.
    text = text.substr(0, text.find_last_not_of(" \t\n") + 1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12x" is refused, as is a value too large for long long.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find(separator, at);
        // At the last part next is npos, and substr cuts the oversized count to what is left.
        // Empty parts are kept: "a,b," gives "a", "b" and "", and an empty text gives one empty
        // part.
        parts.push_back(text.substr(at, next - at));
        if (next == std::string_view::npos) return parts;
        at = next + 1;
    }
}

// An empty value is no limit rather than 0, so an empty a and b = 3 give 3.
std::optional<unsigned> smaller(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A cgroup hierarchy as mountinfo lists it: where it is mounted, which of
// its cgroups the mount shows at its top, and whether it is v2 or v1's CPU
// controller.
struct CgroupMount {
    std::string mountPoint;
    std::string root;
    bool v2 = false;
};

std::vector<CgroupMount> cgroupMounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    for (const std::string_view line : splitOn(mountinfo, '\n')) {
        // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS"
        const std::size_t dash = line.find(" - ");
        // Also passes over the empty part that follows the file's last line break.
        if (dash == std::string_view::npos) continue;
        std::vector<std::string_view> fields;
        for (std::string_view field : splitOn(line.substr(0, dash), ' ')) {
            if (!field.empty()) fields.push_back(field);
        }
        const std::vector<std::string_view> tail = splitOn(line.substr(dash + 3), ' ');
        // Makes sure that fields[3], fields[4] and tail[2], used below, exist.
        if (fields.size() < 5 || tail.size() < 3) continue;
        CgroupMount mount{std::string(fields[4]), std::string(fields[3])};
        if (tail[0] == "cgroup2") {
            mount.v2 = true;
        } else if (tail[0] == "cgroup") {
            // For v1 the controllers stand among the super options. Whole items are compared, so
            // "rw,cpu,cpuacct" is taken but "rw,cpuset" is not.
            const std::vector<std::string_view> options = splitOn(tail[2], ',');
            if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
        } else {
            continue;
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// The quota of the cgroup at path in mount and of those above it up to the
// mount's top, the smallest.
std::optional<unsigned> quotaAlong(const std::string& root, const CgroupMount& mount,
                                   std::string_view path) {
    // The process's cgroup path is from the hierarchy's top; the mount shows
    // the part from mount.root down.
    if (mount.root != "/") {
        // A path that does not start with the mount's root gives no limit from this mount. With
        // root "/a", the path "/a/b" becomes "/b", as seen below the mount point.
        if (path.substr(0, mount.root.size()) != mount.root) return std::nullopt;
        path.remove_prefix(mount.root.size());
    }
    std::optional<unsigned> limit;
    // The path "/a/b" is looked up as "/a/b", "/a" and then "", the mount point itself, where the
    // loop ends. Every level counts because a quota on a parent also binds its children.
    for (;;) {
        std::string dir = root + mount.mountPoint + std::string(path);
        if (mount.v2) {
            if (const auto text = readText(dir + "/cpu.max"))
                limit = smaller(limit, cpusOfCpuMax(*text));
        } else {
            const auto quota = readText(dir + "/cpu.cfs_quota_us");
            const auto period = readText(dir + "/cpu.cfs_period_us");
            if (quota && period) limit = smaller(limit, cpusOfCfsQuota(*quota, *period));
        }
        const std::size_t slash = path.find_last_of('/');
        if (path.empty() || path == "/" || slash == std::string_view::npos) return limit;
        path = path.substr(0, slash);
    }
}

}  // namespace

std::optional<unsigned> cpusOfQuota(long long quotaMicros, long long periodMicros) {
    if (quotaMicros <= 0 || periodMicros <= 0) return std::nullopt;
    // Adding periodMicros - 1 rounds up: 150000 per 100000 gives 249999 / 100000 = 2. A quota of
    // -1, v1's sign for none, has already returned above.
    const long long cpus = (quotaMicros + periodMicros - 1) / periodMicros;
    // Capped while still long long, so that the cast cannot cut off high bits.
    return static_cast<unsigned>(std::min<long long>(cpus, kMaxThreads));
}

std::optional<unsigned> cpusOfCpuMax(std::string_view cpuMax) {
    std::istringstream in{std::string(cpuMax)};
    std::string quota;
    std::string period;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    const auto quotaMicros = parseNumber(quota);
    const auto periodMicros = parseNumber(period);
    if (!quotaMicros || !periodMicros) return std::nullopt;
    return cpusOfQuota(*quotaMicros, *periodMicros);
}

std::optional<unsigned> cpusOfCfsQuota(std::string_view quota, std::string_view period) {
    const auto quotaMicros = parseNumber(quota);
    const auto periodMicros = parseNumber(period);
    if (!quotaMicros || !periodMicros) return std::nullopt;
    return cpusOfQuota(*quotaMicros, *periodMicros);
}

std::optional<unsigned> cgroupCpuLimit(const std::string& root) {
    // The paths appended below begin with a slash, so a trailing one is dropped: "/" becomes empty
    // and "/fixtures/" becomes "/fixtures".
    const std::string base = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1)
                             : root == "/"                         ? std::string()
                                                                   : root;
    const auto cgroups = readText(base + "/proc/self/cgroup");
    const auto mountinfo = readText(base + "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    const std::vector<CgroupMount> mounts = cgroupMounts(*mountinfo);
    std::optional<unsigned> limit;
    for (const std::string_view line : splitOn(*cgroups, '\n')) {
        // "ID:CONTROLLERS:PATH": ID 0 and no controllers for v2.
        const std::vector<std::string_view> fields = splitOn(line, ':');
        if (fields.size() < 3) continue;
        // Taken from the line instead of fields[2], because a path may hold colons itself. For
        // "0::/a:b" the offset is 1 + 0 + 2 = 3, the 2 being the separators, which gives "/a:b".
        const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
        const bool v2 = fields[0] == "0" && fields[1].empty();
        if (!v2) {
            const std::vector<std::string_view> controllers = splitOn(fields[1], ',');
            if (std::find(controllers.begin(), controllers.end(), "cpu") == controllers.end()) {
                continue;
            }
        }
        for (const CgroupMount& mount : mounts) {
            // Both hierarchies can be mounted at once, so a path is only looked up in mounts of
            // its own version.
            if (mount.v2 == v2) limit = smaller(limit, quotaAlong(base, mount, path));
        }
    }
    return limit;
}

unsigned availableCpus() {
    unsigned cpus = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the call fails, cpus stays 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    }
    if (const auto limit = cgroupCpuLimit()) cpus = std::min(cpus, std::max(*limit, 1U));
    return cpus;
}

unsigned runThreads(std::size_t nSlots, unsigned requested) {
    // A small table takes one thread even when more were requested.
    if (nSlots < kThreadedSlots) return 1;
    // A requested number is not held to the CPUs available, only to kMaxThreads: 100 gives 64.
    return std::min(requested != 0 ? requested : availableCpus(), kMaxThreads);
}

}  // namespace tree_condense::detail
