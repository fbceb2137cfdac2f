#include "memory/memory_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "system/open_descriptor.h"

namespace tree_condense::detail {

namespace {

// v1 reports "unlimited" as the largest page count times the page size
// (9223372036854771712 with 4 KiB pages, a little less with larger pages); no
// machine has 2^62 bytes, so anything from there on means "no limit".
constexpr std::uint64_t kUnlimitedFrom = std::uint64_t{1} << 62;

// mountinfo of a host with thousands of mounts stays well below this; what
// lies beyond is ignored rather than read at any cost.
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

class Fd {
  public:
    explicit Fd(const std::string& path) : fd_(openDescriptor(path.c_str(), O_RDONLY)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Bytes read, or -1 on error; retries reads that a signal interrupted.
    ssize_t read(char* buffer, std::size_t size) const {
        for (;;) {
            const ssize_t nRead = ::read(fd_, buffer, size);
            if (nRead >= 0 || errno != EINTR) return nRead;
        }
    }

  private:
    int fd_;
};

// A whole text file such as mountinfo or meminfo. procfs files have no size
// in stat, so the text is read until end of file.
bool readText(const std::string& path, std::string& text) {
    text.clear();
    const Fd fd(path);
    if (!fd.ok()) return false;
    char arBuffer[4096];
    while (text.size() < kMaxTextBytes) {
        const ssize_t nRead = fd.read(arBuffer, sizeof arBuffer);
        if (nRead < 0) return false;
        if (nRead == 0) break;
        text.append(arBuffer, static_cast<std::size_t>(nRead));
    }
    return true;
}

// A cgroup file holding one value. Such files are a few bytes long, and procfs,
// sysfs and regular files alike hand over a file that short in one read; one
// that fills the buffer holds no number this probe understands.
std::optional<std::string_view> readWord(const std::string& path, char (&arBuffer)[64]) {
    const Fd fd(path);
    if (!fd.ok()) return std::nullopt;
    const ssize_t nRead = fd.read(arBuffer, sizeof arBuffer);
    if (nRead < 0 || static_cast<std::size_t>(nRead) == sizeof arBuffer) return std::nullopt;
    std::string_view word(arBuffer, static_cast<std::size_t>(nRead));
    while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.remove_suffix(1);
    return word;
}

// Decimal digits only: no sign, no spaces, no suffix, no overflow.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> readNumber(const std::string& path) {
    char arBuffer[64];
    const auto word = readWord(path, arBuffer);
    if (!word) return std::nullopt;
    return parseDecimal(*word);
}

// A limit file: nullopt when it sets no limit, for whatever reason.
std::optional<std::uint64_t> readLimit(const std::string& path) {
    char arBuffer[64];
    const auto word = readWord(path, arBuffer);
    if (!word || *word == "max") return std::nullopt;
    const auto value = parseDecimal(*word);
    if (!value || *value >= kUnlimitedFrom) return std::nullopt;
    return value;
}

// Calls lineFn for each line of the text, without its newline.
template <typename LineFn>
void forEachLine(std::string_view text, LineFn lineFn) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lineFn(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The value of "Key:   123 kB" in /proc/meminfo or /proc/self/status, in bytes.
std::optional<std::uint64_t> kibibytesOf(std::string_view text, std::string_view key) {
    std::optional<std::uint64_t> bytes;
    forEachLine(text, [&](std::string_view line) {
        if (bytes || line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':') {
            return;
        }
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        const std::size_t end = line.find(' ');
        const auto kib = parseDecimal(line.substr(0, end));
        if (!kib || end == std::string_view::npos || line.substr(end) != " kB") return;
        if (*kib > UINT64_MAX / 1024) return;
        bytes = *kib * 1024;
    });
    return bytes;
}

std::uint64_t headroom(std::uint64_t limit, std::uint64_t usage) {
    return limit > usage ? limit - usage : 0;
}

// What is left of an rlimit after the usage that /proc/self/status reports.
std::uint64_t rlimitHeadroom(std::uint64_t limit, const std::string& status, std::string_view key) {
    if (limit == kNoMemoryLimit) return kNoMemoryLimit;
    return headroom(limit, kibibytesOf(status, key).value_or(0));
}

// A path of mountinfo, whose space, tab, newline and backslash the kernel
// writes as \ooo.
std::string unescapeMountPath(std::string_view field) {
    std::string path;
    path.reserve(field.size());
    auto isOctal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4 && isOctal(i + 1) && isOctal(i + 2) &&
            isOctal(i + 3)) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// A path without trailing slashes; "" stands for "/", so that appending
// "/file" or "/child" always gives a well-formed path.
std::string withoutTrailingSlash(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

bool hasListItem(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        const std::size_t end = list.find(',');
        if (list.substr(0, end) == item) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

struct CgroupMount {
    std::string root;        // the cgroup the mount shows, without trailing '/'
    std::string mountPoint;  // without trailing '/'
};

struct CgroupMounts {
    std::vector<CgroupMount> v2;
    std::vector<CgroupMount> v1Memory;
};

// The cgroup2 mounts and the v1 mounts of the memory controller.
CgroupMounts findCgroupMounts(std::string_view mountinfo) {
    CgroupMounts mounts;
    forEachLine(mountinfo, [&](std::string_view line) {
        // id parent major:minor root mountpoint options [optional...] - fstype source super
        std::string_view arField[5];
        std::size_t nFields = 0;
        std::string_view rest = line;
        auto nextField = [&rest]() {
            const std::size_t end = rest.find(' ');
            const std::string_view field = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            return field;
        };
        while (nFields < 5 && !rest.empty()) arField[nFields++] = nextField();
        if (nFields < 5) return;
        nextField();  // the mount options
        // The optional fields end at a lone "-".
        std::string_view field;
        do {
            field = nextField();
        } while (!field.empty() && field != "-");
        if (field != "-") return;
        const std::string_view fsType = nextField();
        nextField();
        const std::string_view superOptions = nextField();
        const bool isV2 = fsType == "cgroup2";
        const bool isV1Memory = fsType == "cgroup" && hasListItem(superOptions, "memory");
        if (!isV2 && !isV1Memory) return;
        CgroupMount mount{withoutTrailingSlash(unescapeMountPath(arField[3])),
                          withoutTrailingSlash(unescapeMountPath(arField[4]))};
        (isV2 ? mounts.v2 : mounts.v1Memory).push_back(std::move(mount));
    });
    return mounts;
}

struct ProcessCgroups {
    std::optional<std::string> v2;
    std::optional<std::string> v1Memory;
};

// The "0::/path" line and the line whose controllers include memory.
ProcessCgroups findProcessCgroups(std::string_view text) {
    ProcessCgroups cgroups;
    forEachLine(text, [&](std::string_view line) {
        const std::size_t firstColon = line.find(':');
        if (firstColon == std::string_view::npos) return;
        const std::size_t secondColon = line.find(':', firstColon + 1);
        if (secondColon == std::string_view::npos) return;
        const std::string_view id = line.substr(0, firstColon);
        const std::string_view controllers =
            line.substr(firstColon + 1, secondColon - firstColon - 1);
        // The path is the rest of the line, colons and all.
        const std::string_view path = line.substr(secondColon + 1);
        if (path.empty() || path.front() != '/') return;
        if (id == "0" && controllers.empty()) {
            if (!cgroups.v2) cgroups.v2 = withoutTrailingSlash(std::string(path));
        } else if (hasListItem(controllers, "memory")) {
            if (!cgroups.v1Memory) cgroups.v1Memory = withoutTrailingSlash(std::string(path));
        }
    });
    return cgroups;
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool hasDotDot(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The process's cgroup directory under one of the mounts, relative to the
// probe's root, and the mount point the walk up must not leave. A path outside
// every mount's root, or one that does not exist below the mount, leaves the
// mount root itself: in a container that is the container's own cgroup.
struct CgroupDir {
    std::string leaf;
    std::string top;
};

std::optional<CgroupDir> locateCgroup(const std::string& root,
                                      const std::vector<CgroupMount>& mounts,
                                      const std::string& path) {
    if (mounts.empty()) return std::nullopt;
    if (!hasDotDot(path)) {
        for (const CgroupMount& mount : mounts) {
            const bool isUnder =
                path.compare(0, mount.root.size(), mount.root) == 0 &&
                (path.size() == mount.root.size() || path[mount.root.size()] == '/');
            if (!isUnder) continue;
            std::string leaf = mount.mountPoint + path.substr(mount.root.size());
            if (isDirectory(root + (leaf.empty() ? "/" : leaf))) {
                return CgroupDir{std::move(leaf), mount.mountPoint};
            }
        }
    }
    return CgroupDir{mounts.front().mountPoint, mounts.front().mountPoint};
}

// Walks from the leaf up to the top; stepFn(dir) returns false to stop early.
template <typename StepFn>
void walkUp(const CgroupDir& dir, StepFn stepFn) {
    std::string current = dir.leaf;
    for (;;) {
        if (!stepFn(current)) return;
        if (current.size() <= dir.top.size()) return;
        current.resize(current.rfind('/'));
    }
}

// The value of "key 123" in a memory.stat.
std::optional<std::uint64_t> statValue(std::string_view text, std::string_view key) {
    std::optional<std::uint64_t> value;
    forEachLine(text, [&](std::string_view line) {
        if (!value && line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ' ') {
            value = parseDecimal(line.substr(key.size() + 1));
        }
    });
    return value;
}

// The memory.stat names of the file cache on the kernel's two lists and of
// its pages that are dirty or under writeback.
struct CacheKeys {
    const char* active;
    const char* inactive;
    const char* dirty;
    const char* writeback;
};

// The file names of one cgroup version.
struct CgroupFiles {
    const char* usage;
    const char* arLimit[2];  // nullptr where the version has no second limit
    // The file cache of the cgroup and all below: the first set of names of
    // which memory.stat holds any counts, the names of a set that it lacks as
    // 0. A second set of nullptr where the version has one only.
    CacheKeys arCacheKeys[2];
    // v1 only: a parent whose use_hierarchy is 0 neither counts nor limits its
    // children, nor do the cgroups above it. Kernels since 5.16 fix it at 1 and
    // some drop the file, so only an explicit 0 stops the walk.
    bool hasUseHierarchy;
};

// v2's memory.stat counts each cgroup with all below it; v1's gives the
// totals of the hierarchy beside the cgroup's own figures.
const CgroupFiles kV2Files{"/memory.current",
                           {"/memory.max", "/memory.high"},
                           {{"active_file", "inactive_file", "file_dirty", "file_writeback"},
                            {nullptr, nullptr, nullptr, nullptr}},
                           false};
const CgroupFiles kV1Files{
    "/memory.usage_in_bytes",
    {"/memory.limit_in_bytes", nullptr},
    {{"total_active_file", "total_inactive_file", "total_dirty", "total_writeback"},
     {"active_file", "inactive_file", "dirty", "writeback"}},
    true};

// The clean file cache of a memory.stat, active and inactive alike: the
// kernel drops a clean page of either list before it fails an allocation
// (it moves active pages to the inactive list as that one runs short; a file
// read twice is on the active list), while a dirty page or one under
// writeback has to reach the disk first.
std::uint64_t reclaimableCache(std::string_view stat, const CacheKeys (&arKeys)[2]) {
    for (const CacheKeys& keys : arKeys) {
        if (keys.active == nullptr) break;
        const auto active = statValue(stat, keys.active);
        const auto inactive = statValue(stat, keys.inactive);
        const auto dirty = statValue(stat, keys.dirty);
        const auto writeback = statValue(stat, keys.writeback);
        if (!active && !inactive && !dirty && !writeback) continue;
        const std::uint64_t cache = saturatingAdd(active.value_or(0), inactive.value_or(0));
        return headroom(cache, saturatingAdd(dirty.value_or(0), writeback.value_or(0)));
    }
    return 0;
}

// Usage only grows toward the root, since a cgroup is charged for all of its
// descendants; so the largest usage seen so far stands in for one that cannot
// be read, and a limit is never measured against less than is really used.
//
// The usage includes the page cache of every file the cgroup has read or
// written, and the kernel reclaims the clean part of it before it fails an
// allocation or kills a process: a cgroup that has just read 200 MiB of input
// twice under a 300 MiB limit still gives 250 MiB to a new allocation. So the
// clean file cache of memory.stat counts as free.
std::uint64_t cgroupTreeHeadroom(const std::string& root, const CgroupDir& dir,
                                 const CgroupFiles& files) {
    std::uint64_t smallest = kNoMemoryLimit;
    std::uint64_t usage = 0;
    bool isLeaf = true;
    std::string stat;
    walkUp(dir, [&](const std::string& current) {
        const std::string base = root + current;
        if (files.hasUseHierarchy && !isLeaf &&
            readNumber(base + "/memory.use_hierarchy") == std::uint64_t{0}) {
            return false;
        }
        isLeaf = false;
        usage = std::max(usage, readNumber(base + files.usage).value_or(0));
        std::uint64_t limit = kNoMemoryLimit;
        for (const char* limitFile : files.arLimit) {
            if (limitFile != nullptr) {
                limit = std::min(limit, readLimit(base + limitFile).value_or(kNoMemoryLimit));
            }
        }
        if (limit == kNoMemoryLimit) return true;
        std::uint64_t cache = 0;
        if (readText(base + "/memory.stat", stat)) {
            cache = reclaimableCache(stat, files.arCacheKeys);
        }
        smallest = std::min(smallest, headroom(limit, usage - std::min(usage, cache)));
        return true;
    });
    return smallest;
}

// A hybrid host mounts cgroup2 for systemd alongside the v1 controllers; its
// cgroup2 tree then has no memory files and adds no limit, so reading both
// hierarchies and keeping the smaller needs no guess at which one holds the
// memory controller.
std::uint64_t cgroupHeadroom(const std::string& root) {
    std::string text;
    if (!readText(root + "/proc/self/cgroup", text)) return kNoMemoryLimit;
    const ProcessCgroups cgroups = findProcessCgroups(text);
    if (!cgroups.v2 && !cgroups.v1Memory) return kNoMemoryLimit;
    if (!readText(root + "/proc/self/mountinfo", text)) return kNoMemoryLimit;
    const CgroupMounts mounts = findCgroupMounts(text);
    std::uint64_t smallest = kNoMemoryLimit;
    if (cgroups.v2) {
        if (const auto dir = locateCgroup(root, mounts.v2, *cgroups.v2)) {
            smallest = std::min(smallest, cgroupTreeHeadroom(root, *dir, kV2Files));
        }
    }
    if (cgroups.v1Memory) {
        if (const auto dir = locateCgroup(root, mounts.v1Memory, *cgroups.v1Memory)) {
            smallest = std::min(smallest, cgroupTreeHeadroom(root, *dir, kV1Files));
        }
    }
    return smallest;
}

std::uint64_t softLimit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kNoMemoryLimit;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::uint64_t MemoryBounds::smallest() const noexcept {
    return std::min({kernel, cgroup, addressSpace, data});
}

MemoryBounds probeMemoryBounds(const MemoryProbeInput& input) noexcept {
    try {
        const std::string root = withoutTrailingSlash(input.root);
        MemoryBounds bounds;
        std::string text;
        if (readText(root + "/proc/meminfo", text)) {
            bounds.kernel = kibibytesOf(text, "MemAvailable").value_or(kNoMemoryLimit);
        }
        if (input.addressSpaceLimit != kNoMemoryLimit || input.dataLimit != kNoMemoryLimit) {
            if (!readText(root + "/proc/self/status", text)) text.clear();
            bounds.addressSpace = rlimitHeadroom(input.addressSpaceLimit, text, "VmSize");
            bounds.data = rlimitHeadroom(input.dataLimit, text, "VmData");
        }
        bounds.cgroup = cgroupHeadroom(root);
        return bounds;
    } catch (...) {
        // Only allocation can throw here; a process that cannot get a few
        // hundred bytes has nothing left to give a run.
        return MemoryBounds{0, 0, 0, 0};
    }
}

std::uint64_t availableMemory(const MemoryProbeInput& input) noexcept {
    return probeMemoryBounds(input).smallest();
}

std::uint64_t availableMemory() noexcept {
    MemoryProbeInput input;
    input.addressSpaceLimit = softLimit(RLIMIT_AS);
    input.dataLimit = softLimit(RLIMIT_DATA);
    return availableMemory(input);
}

}  // namespace tree_condense::detail
