// Scratch files of the external path: where they go, the check of their
// directory's free space, and the files themselves, which no name outlives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tree_condense::detail {

// The directory for scratch files: chosen when not empty, else $TMPDIR when
// set and not empty, else /tmp.
std::string scratchDirectory(const std::string& chosen);

// Throws an Error of kind kDiskShort naming directory unless its file system
// has bytes free for an unprivileged writer ("DIR: needs about X MiB of
// scratch space, but only Y MiB are free"); kScratchFailed when the directory
// cannot be examined. A directory whose files are held in memory (tmpfs,
// ramfs) must also find the bytes beside the run's budgetBytes within the
// availableBytes of memory the process can obtain, else an Error of kind
// kMemoryShort naming it, with the advice to point TMPDIR at a disk: under a
// memory cgroup its pages are charged to the run, which would be killed.
void requireScratchSpace(const std::string& directory, std::uint64_t bytes,
                         std::uint64_t budgetBytes, std::uint64_t availableBytes);

// Bytes of scratch files written and read by this process since it started;
// what PassStats reports for a run is the difference across it.
std::uint64_t scratchBytesWritten();
std::uint64_t scratchBytesRead();
// The largest sum of the open scratch files' sizes since resetScratchPeak.
std::uint64_t scratchPeakBytes();
void resetScratchPeak();

// A file in directory that has no name: created with O_TMPFILE where the file
// system supports it, else created under a unique name and unlinked at once,
// so that nothing of it is left after any exit, SIGKILL included. Its space
// is freed when it is closed. Every failure throws an Error of kind
// kScratchFailed naming the directory, with errno's value.
class ScratchFile {
  public:
    explicit ScratchFile(const std::string& directory);
    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&& other) noexcept;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();

    // Writes size bytes at offset, growing the file as needed. Every
    // kWritebackWindow bytes written, the writeback of what the file was
    // given is started, once the writeback started the time before is done:
    // the file's dirty pages stay below two windows. Dirty pages count as
    // used memory until written back (a cgroup fills with them long before
    // the kernel's global dirty limits act), while clean ones are
    // reclaimable, so a run under a memory limit keeps its room.
    void write(std::uint64_t offset, const void* data, std::size_t size);
    // Reads size bytes at offset; the file must hold them.
    void read(std::uint64_t offset, void* data, std::size_t size) const;

  private:
    [[noreturn]] void fail(const char* what, int error) const;
    // Closes the file and gives up its bytes; the object is then empty.
    void close() noexcept;

    // Large enough that writeback goes in long runs, small beside any memory
    // limit a run this large would meet.
    static constexpr std::uint64_t kWritebackWindow = std::uint64_t{32} << 20;

    void startWriteback();

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t nUnflushed_ = 0;  // bytes written since the last writeback began
    std::string directory_;
};

// Scratch files handed back for reuse. Writing over a file's pages that the
// page cache still holds costs far less than fresh pages, which the kernel
// allocates, clears and charges one by one; and the file system has its
// blocks already.
class ScratchPool {
  public:
    explicit ScratchPool(std::string directory) : directory_(std::move(directory)) {}

    const std::string& directory() const { return directory_; }
    // The file handed back last, or a new one.
    ScratchFile take();
    void give(ScratchFile file);

  private:
    std::string directory_;
    std::vector<ScratchFile> arFree_;
};

}  // namespace tree_condense::detail
