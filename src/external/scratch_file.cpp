/*
 * Reads and writes nameless temporary files by offset, through the page cache or with O_DIRECT,
 * and keeps process-wide totals of the bytes moved and held. A space check that passes records
 * whether the files outgrow memory, and under the default policy a file consults that when it is
 * opened, so the check belongs before the opening. Cached transfers go straight to pread and
 * pwrite; direct ones are cut into aligned blocks for the file's ScratchStream, whose threads call
 * back into readBlock and writeBlock. A direct write returns before its blocks are on disk, hence
 * the drain before later work that depends on them.
 */
#include "external/scratch_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "external/scratch_stream.h"
#include "memory/memory_limit.h"
#include "progress/progress.h"
#include "system/open_descriptor.h"
#include "tree_condense/error.h"

namespace tree_condense::detail {

namespace {

// Shared by all files and their I/O threads. Relaxed order is enough for the adds, since no other
// data is published through these counters.
std::atomic<std::uint64_t> nWrittenBytes{0};
std::atomic<std::uint64_t> nReadBytes{0};
std::atomic<std::uint64_t> nHeldBytes{0};  // sizes of the open scratch files
std::atomic<std::uint64_t> nPeakBytes{0};
std::atomic<std::uint64_t> nDirectBytes{0};
// The flag below starts false, so under this default a file opened before a check has passed stays
// on the page cache.
std::atomic<DirectScratch> directPolicy{DirectScratch::kWhereItPays};
std::atomic<bool> scratchOutgrowsMemory{false};  // as the last check found

// Needs are rounded up and supplies down, so a shortage never prints as two equal numbers: 5 MiB
// plus one byte against 5 MiB reads as 6 against 5.
std::uint64_t toMiB(std::uint64_t bytes, bool roundUp) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    return bytes / kMiB + (roundUp && bytes % kMiB != 0);
}

// tmpfs and ramfs keep their files in memory, charged to the memory cgroup
// of the process that writes them.
bool isMemoryBacked(const struct statfs& fs) {
    // The type of f_type varies between platforms in width and sign; casting the constants to it
    // keeps the comparison from mixing the two.
    constexpr auto kTmpfs = static_cast<decltype(fs.f_type)>(TMPFS_MAGIC);
    constexpr auto kRamfs = static_cast<decltype(fs.f_type)>(RAMFS_MAGIC);
    return fs.f_type == kTmpfs || fs.f_type == kRamfs;
}

}  // namespace

std::string scratchDirectory(const std::string& chosen) {
    if (!chosen.empty()) return chosen;
    const char* const tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

void requireScratchSpace(const std::string& directory, std::uint64_t bytes,
                         std::uint64_t budgetBytes, std::uint64_t availableBytes) {
    struct statfs fs {};
    if (::statfs(directory.c_str(), &fs) != 0) {
        // Saved first, because building the strings below may change errno.
        const int error = errno;
        throw Error(ErrorKind::kScratchFailed,
                    std::string("cannot use the scratch directory: ") + std::strerror(error),
                    ErrorDetails::ofSystemError(error, directory));
    }
    // With 3 GiB of files, a budget of 2 GiB and 4 GiB available, 5 > 4 fails here even if the
    // file system reports room, as files and budget draw on the same memory.
    if (isMemoryBacked(fs) && saturatingAdd(bytes, budgetBytes) > availableBytes) {
        const std::uint64_t needed = saturatingAdd(bytes, budgetBytes);
        ErrorDetails details = ErrorDetails::ofBytes(needed, availableBytes);
        details.path = directory;
        throw Error(ErrorKind::kMemoryShort,
                    "the scratch directory is held in memory: with its files the run needs "
                    "about " +
                        std::to_string(toMiB(needed, true)) + " MiB of memory, but only " +
                        std::to_string(toMiB(availableBytes, false)) +
                        " MiB are available; set TMPDIR to a directory on disk",
                    std::move(details));
    }
    // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize; f_bsize
    // stands in where that is reported as zero. 1000 blocks of 4096 bytes give 4096000 bytes,
    // shown as 3 MiB.
    const auto blockSize = static_cast<std::uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * blockSize;
    if (bytes <= free) {
        // Stored only on success, so a check that throws leaves the earlier verdict in force. 6
        // GiB of files and a budget of 2 GiB against 7 GiB available store true.
        scratchOutgrowsMemory.store(saturatingAdd(bytes, budgetBytes) > availableBytes);
        return;
    }
    ErrorDetails details = ErrorDetails::ofBytes(bytes, free);
    details.path = directory;
    throw Error(ErrorKind::kDiskShort,
                "needs about " + std::to_string(toMiB(bytes, true)) +
                    " MiB of scratch space, but only " + std::to_string(toMiB(free, false)) +
                    " MiB are free",
                std::move(details));
}

std::uint64_t scratchBytesWritten() { return nWrittenBytes.load(std::memory_order_relaxed); }
std::uint64_t scratchBytesRead() { return nReadBytes.load(std::memory_order_relaxed); }
std::uint64_t scratchPeakBytes() { return nPeakBytes.load(std::memory_order_relaxed); }
// Restarts from what is held now, not from zero: files still open go on counting towards the new
// peak.
void resetScratchPeak() { nPeakBytes.store(nHeldBytes.load(std::memory_order_relaxed)); }
std::uint64_t scratchDirectBytes() { return nDirectBytes.load(std::memory_order_relaxed); }
void setDirectScratch(DirectScratch policy) { directPolicy.store(policy); }

ScratchFile::ScratchFile(const std::string& directory) : directory_(directory) {
#ifdef O_TMPFILE
    // Any failure here, not just a lack of support, leads to the named attempt below, so the errno
    // reported comes from that one.
    fd_ = openDescriptor(directory.c_str(), O_TMPFILE | O_RDWR, 0600);
#endif
    if (fd_ < 0) {
        // File systems without O_TMPFILE: a unique name, unlinked before
        // anything is written, so that only a crash between the two calls
        // could leave it.
        std::string pattern = directory + "/tree-condense.XXXXXX";
        // mkostemp writes the chosen name over the X's, so it needs a writable buffer with its own
        // terminating zero.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int created = ::mkostemp(name.data(), O_CLOEXEC);
        if (created >= 0) ::unlink(name.data());
        fd_ = offStandardStreams(created);
        if (fd_ < 0) fail("cannot create a scratch file", errno);
    }
    // Must come before useDirect, which refuses direct I/O to a memory-backed file. If fstatfs
    // fails, the file counts as an ordinary one on disk.
    struct statfs fs {};
    memoryBacked_ = ::fstatfs(fd_, &fs) == 0 && isMemoryBacked(fs);
    useDirect(true);
}

// The policy is read on each call, so a change of it reaches an open file only when this is called
// again; asking for direct I/O under a policy that no longer allows it turns it off.
bool ScratchFile::useDirect(bool want) {
    const DirectScratch policy = directPolicy.load();
    const bool allowed = policy == DirectScratch::kAlways ||
                         (policy == DirectScratch::kWhereItPays && scratchOutgrowsMemory.load());
    if (want && (memoryBacked_ || refused_ || !allowed)) want = false;
    // Nothing to change, or no open file: no system call is made.
    if (fd_ < 0 || want == direct()) return direct();
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags == -1 || ::fcntl(fd_, F_SETFL, want ? flags | O_DIRECT : flags & ~O_DIRECT) == -1) {
        // Asked for and refused: the file stays on the cache for good.
        if (want) refused_ = true;
        return direct();
    }
    direct_ = want;
    return want;
}

// May run on a stream's thread, or on two at once: both clear the same flag and store the same
// values, so repeating it does no harm. It is const because reads reach it too, which is why the
// two atomics are mutable.
void ScratchFile::fallBackToCache() const noexcept {
    refused_ = true;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags != -1) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
    direct_ = false;
}

// The bytes counted in nHeldBytes pass to the new object without touching the counter; zeroing
// other.size_ keeps its destructor from subtracting them a second time. The stream cannot be moved
// along, since it refers to the old object, so the new one makes its own when needed.
ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(other.fd_),
      memoryBacked_(other.memoryBacked_),
      direct_(other.direct()),
      refused_(other.refused_.load()),
      size_(other.size_),
      diskEnd_(other.diskEnd_),
      nUnflushed_(other.nUnflushed_),
      edges_(std::move(other.edges_)),
      directory_(std::move(other.directory_)) {
    // A stream holds its file: the moved one's blocks are finished first.
    if (other.stream_) other.stream_->settle();
    other.stream_.reset();
    other.fd_ = -1;
    other.size_ = 0;
    other.diskEnd_ = 0;
}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
    if (this != &other) {
        // Gives up this object's own file and its held bytes before the members are overwritten;
        // afterwards nothing would remember the descriptor.
        close();
        if (other.stream_) other.stream_->settle();
        other.stream_.reset();
        fd_ = std::exchange(other.fd_, -1);
        memoryBacked_ = other.memoryBacked_;
        direct_ = other.direct();
        refused_ = other.refused_.load();
        size_ = std::exchange(other.size_, 0);
        diskEnd_ = std::exchange(other.diskEnd_, 0);
        nUnflushed_ = std::exchange(other.nUnflushed_, 0);
        edges_ = std::move(other.edges_);
        directory_ = std::move(other.directory_);
    }
    return *this;
}

ScratchFile::~ScratchFile() { close(); }

// Works on a moved-from or already closed object as well: with fd_ at -1 and size_ at 0 it closes
// nothing and subtracts nothing.
void ScratchFile::close() noexcept {
    stream_.reset();  // before the descriptor its threads use
    if (fd_ >= 0) ::close(fd_);
    nHeldBytes.fetch_sub(size_, std::memory_order_relaxed);
    fd_ = -1;
    size_ = 0;
    diskEnd_ = 0;
    edges_ = AlignedBlock();
}

void ScratchFile::releaseBuffers() noexcept {
    stream_.reset();
    edges_ = AlignedBlock();
}

namespace {

// Moves size bytes at offset through call (pread or pwrite), retrying what a
// signal interrupts, and counts them; the errno of a failure, or -1 for a
// call that moves nothing (*nDone then says how far it came).
template <class Call>
int transfer(Call call, std::uint64_t offset, std::size_t size, std::atomic<std::uint64_t>& counter,
             bool direct, std::size_t* nDone) noexcept {
    std::size_t done = 0;
    int result = 0;
    while (done < size) {
        // A call may move less than asked, so the loop asks for the rest: after 100 KiB of 256 KiB
        // the next call takes 156 KiB, 100 KiB further on.
        const ssize_t n = call(done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno values are positive, so -1 cannot be mistaken for one; writeBlock turns it
            // into ENOSPC and readBlock into a normal end of file.
            result = n < 0 ? errno : -1;
            break;
        }
        done += static_cast<std::size_t>(n);
        counter.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        if (direct)
            nDirectBytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    if (nDone != nullptr) *nDone = done;
    return result;
}

// The mask works only while kAlign is a power of two. 5000 goes down to 4096 and up to 8192; 4096
// stays as it is both ways.
constexpr std::uint64_t alignDown(std::uint64_t offset) {
    return offset & ~std::uint64_t{ScratchFile::kAlign - 1};
}
constexpr std::uint64_t alignUp(std::uint64_t offset) {
    return alignDown(offset + ScratchFile::kAlign - 1);
}

}  // namespace

// Keeps nHeldBytes equal to the sum of the files' size_: only growth is added, and close takes the
// whole off again. Writing within the present size changes nothing.
void ScratchFile::noteEnd(std::uint64_t end) {
    if (end <= size_) return;
    const std::uint64_t held =
        nHeldBytes.fetch_add(end - size_, std::memory_order_relaxed) + end - size_;
    size_ = end;
    std::uint64_t peak = nPeakBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
    // has stored one at least as large.
    while (held > peak && !nPeakBytes.compare_exchange_weak(peak, held)) {
    }
}

template <class Call>
int ScratchFile::transferOrFallBack(Call call, std::uint64_t offset, std::size_t size,
                                    std::atomic<std::uint64_t>& counter,
                                    std::size_t* nDone) const noexcept {
    // Sampled before the transfer: another thread may clear direct_ while this call is under way,
    // and its EINVAL must still be taken as a refusal of direct I/O.
    const bool wasDirect = direct();
    std::size_t done = 0;
    int error = transfer(call, offset, size, counter, wasDirect, &done);
    if (error == EINVAL && wasDirect) {
        fallBackToCache();
        std::size_t more = 0;
        error = transfer(call, offset + done, size - done, counter, false, &more);
        done += more;
    }
    *nDone = done;
    return error;
}

int ScratchFile::writeBlock(std::uint64_t offset, const void* data, std::size_t size) noexcept {
    const char* const bytes = static_cast<const char*>(data);
    const auto call = [&](std::size_t at, std::size_t n, off_t where) {
        return ::pwrite(fd_, bytes + at, n, where);
    };
    std::size_t done = 0;
    const int error = transferOrFallBack(call, offset, size, nWrittenBytes, &done);
    // A write that takes nothing means the disk is full.
    return error < 0 ? ENOSPC : error;
}

int ScratchFile::readBlock(std::uint64_t offset, void* data, std::size_t size,
                           std::size_t* nRead) const noexcept {
    char* const bytes = static_cast<char*>(data);
    const auto call = [&](std::size_t at, std::size_t n, off_t where) {
        return ::pread(fd_, bytes + at, n, where);
    };
    const int error = transferOrFallBack(call, offset, size, nReadBytes, nRead);
    return error < 0 ? 0 : error;  // the file's end
}

ScratchStream* ScratchFile::streamFor(std::size_t size) {
    // A quarter of the transfer, rounded up, plus one block for an unaligned start, capped at
    // kSlotBytes. For 100000 bytes: 25001 rounds to 28672, and 4096 more makes 32768; 1 MiB
    // reaches the cap of 262144.
    const std::size_t slot =
        std::min<std::uint64_t>(kSlotBytes, alignUp(size / kStreamSlots + 1) + kAlign);
    if (stream_ && stream_->slotBytes() >= slot) return stream_.get();
    // Destroying a stream drops what is still queued, so its writes are finished first, and a
    // failure among them is thrown here.
    if (stream_) stream_->drain();
    stream_.reset();
    try {
        stream_ = std::make_unique<ScratchStream>(*this, slot, kStreamSlots);
    } catch (const std::system_error&) {
        // No thread to be had (a process or address-space limit).
        fallBackToCache();
        return nullptr;
    }
    // One block each for the head and tail edge; they do not depend on the slot size, so a
    // replaced stream keeps them.
    if (edges_.size() == 0) edges_ = AlignedBlock(2 * kAlign, kAlign);
    return stream_.get();
}

void ScratchFile::readEdge(std::uint64_t offset, char* block) const {
    std::size_t nRead = 0;
    // A block wholly past what was written needs no read: nRead stays 0 and the whole block is
    // zeroed.
    if (offset < diskEnd_) {
        if (const int error = readBlock(offset, block, kAlign, &nRead); error != 0) {
            failRead(error);
        }
    }
    std::memset(block + nRead, 0, kAlign - nRead);
}

// Widens the range to whole blocks, filling the bytes around it with what the file already holds.
// size must not be zero, or offset + size - 1 would fall before the range.
void ScratchFile::writeDirect(ScratchStream& stream, std::uint64_t offset, const char* data,
                              std::size_t size) {
    // Earlier writes may still be in flight over the blocks this one reads
    // or writes over.
    stream.drain();
    char* const head = edges_.data();
    char* tail = edges_.data() + kAlign;
    const std::uint64_t first = alignDown(offset);
    const std::uint64_t last = alignDown(offset + size - 1);
    const bool headPartial = offset % kAlign != 0;
    const bool tailPartial = (offset + size) % kAlign != 0;
    if (headPartial) readEdge(first, head);
    if (tailPartial) {
        // Both ends lie in one block, as for 100 bytes at offset 5000: one read serves both edges.
        if (headPartial && last == first) {
            tail = head;
        } else {
            readEdge(last, tail);
        }
    }
    const std::size_t room = stream.slotBytes();
    while (size > 0) {
        const std::uint64_t begin = alignDown(offset);
        const std::size_t lead = offset - begin;
        const std::size_t n = std::min<std::uint64_t>(size, room - lead);
        // For 10000 bytes at offset 5000 with a slot of 256 KiB: begin is 4096, lead 904, end
        // 16384 and cover 12288. The tail edge supplies the last 1384 bytes.
        const std::uint64_t end = alignUp(offset + n);
        const std::size_t cover = end - begin;
        char* const block = stream.blockToFill();
        // Only the first block has a lead and only the last a partial end;
        // when one block is both, its head and tail edge are one.
        if ((offset + n) % kAlign != 0) std::memcpy(block + cover - kAlign, tail, kAlign);
        // The edges go in before the data, which overwrites its share of them. The tail edge is
        // copied as a whole block, so the other order would put old bytes over new ones.
        if (lead != 0) std::memcpy(block, head, lead);
        std::memcpy(block + lead, data, n);
        stream.write(begin, cover);
        // Rounded up to a block, so it can pass size_: 5000 bytes at offset 0 give 8192 here,
        // while reads are still checked against 5000.
        diskEnd_ = std::max(diskEnd_, end);
        offset += n;
        data += n;
        size -= n;
    }
}

void ScratchFile::readDirect(ScratchStream& stream, std::uint64_t offset, char* data,
                             std::size_t size) const {
    stream.drain();  // the writes behind
    const std::size_t room = stream.slotBytes();
    // The piece of the transfer from at on: its block, the bytes before it
    // there, its length.
    const auto piece = [&](std::uint64_t at, std::uint64_t end) {
        // Only the first piece can have a lead: the others begin where a slot ended, on a block
        // boundary. The same position thus gives the same piece when queued and when awaited.
        const std::uint64_t begin = alignDown(at);
        const std::size_t lead = at - begin;
        return std::tuple{begin, lead, std::min<std::uint64_t>(end - at, room - lead)};
    };
    const std::uint64_t end = offset + size;
    std::uint64_t queued = offset;
    while (offset < end) {
        // Reads run ahead of the copying by as many slots as are free; each release below makes
        // room for the next.
        while (queued < end && stream.canQueue()) {
            const auto [begin, lead, n] = piece(queued, end);
            stream.queueRead(begin, lead + n);
            queued += n;
        }
        const auto [begin, lead, n] = piece(offset, end);
        std::memcpy(data, stream.awaitRead() + lead, n);
        stream.release();
        offset += n;
        data += n;
    }
}

// The size is counted before any byte moves, as the stream's threads do not count it. Asking
// streamFor may itself put the file back on the cache, in which case the plain path takes this
// very write.
void ScratchFile::write(std::uint64_t offset, const void* data, std::size_t size) {
    noteEnd(offset + size);
    ScratchStream* const stream = direct() && size != 0 ? streamFor(size) : nullptr;
    if (stream != nullptr) {
        writeDirect(*stream, offset, static_cast<const char*>(data), size);
    } else {
        if (stream_) stream_->drain();  // blocks written behind before a fallback
        if (const int error = writeBlock(offset, data, size); error != 0) failWrite(error);
        diskEnd_ = std::max(diskEnd_, offset + size);
        nUnflushed_ += size;
        if (nUnflushed_ >= kWritebackWindow) startWriteback();
    }
    progressTickIn(Phase::kExternal, scratchBytesWritten() + scratchBytesRead());
}

// A length of 0 means up to the end of the file. The wait comes first, so at 64 MiB written the
// caller is held until the writeback started at 32 MiB is done.
void ScratchFile::startWriteback() {
    nUnflushed_ = 0;
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a bound on dirty memory: a failure here leaves the pages to the
    // kernel's own writeback, and a failing disk shows in the writes.
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE);
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void ScratchFile::read(std::uint64_t offset, void* data, std::size_t size) const {
    // Past what was written a direct file holds the padding of its last
    // block, which is no data either.
    if (offset + size > size_) failRead(EIO);
    // The stream is the file's buffers, as a bounce block would be: a read
    // changes no byte of the file.
    ScratchStream* const stream =
        direct() && size != 0 ? const_cast<ScratchFile*>(this)->streamFor(size) : nullptr;
    if (stream != nullptr) {
        readDirect(*stream, offset, static_cast<char*>(data), size);
    } else {
        if (stream_) stream_->drain();  // blocks written behind before a fallback
        std::size_t nRead = 0;
        if (const int error = readBlock(offset, data, size, &nRead); error != 0) failRead(error);
        // The file was written to this length; a short file is an I/O fault.
        if (nRead < size) failRead(EIO);
    }
    progressTickIn(Phase::kExternal, scratchBytesWritten() + scratchBytesRead());
}

// A reused file keeps its size and old contents, so reading a range not yet rewritten returns
// earlier bytes rather than an error.
ScratchFile ScratchPool::take() {
    if (arFree_.empty()) return ScratchFile(directory_);
    ScratchFile file = std::move(arFree_.back());
    arFree_.pop_back();
    return file;
}

// The stream's threads and blocks go, but the descriptor and disk space stay, so a pooled file
// still counts in the held bytes. Writes not yet done are dropped with the stream.
void ScratchPool::give(ScratchFile file) {
    file.releaseBuffers();
    arFree_.push_back(std::move(file));
}

void ScratchFile::failWrite(int error) const { fail("scratch file write error", error); }
void ScratchFile::failRead(int error) const { fail("scratch file read error", error); }

void ScratchFile::fail(const char* what, int error) const {
    throw Error(ErrorKind::kScratchFailed, std::string(what) + ": " + std::strerror(error),
                ErrorDetails::ofSystemError(error, directory_));
}

}  // namespace tree_condense::detail
