/*
 * Moves aligned blocks between memory and a ScratchFile on background threads, so that the caller
 * can go on while the disk works. The slots form a ring: the caller submits at its end and takes
 * results off its front in the order submitted, whatever order the transfers finish in. A thread
 * claims the next slot under the mutex, transfers without it, then marks the slot done. The
 * caller's methods change the ring's position without the lock, so a stream serves one calling
 * thread at a time.
 */
#include "external/scratch_stream.h"

#include <pthread.h>
#include <signal.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

namespace tree_condense::detail {

ScratchStream::ScratchStream(ScratchFile& file, std::size_t slotBytes, std::size_t nSlots)
    : file_(file),
      slotBytes_((slotBytes + ScratchFile::kAlign - 1) / ScratchFile::kAlign * ScratchFile::kAlign),
      block_(slotBytes_ * nSlots, ScratchFile::kAlign),
      arSlots_(nSlots) {
    assert(nSlots > 0 && slotBytes > 0);
    for (std::size_t i = 0; i < nSlots; ++i) arSlots_[i].data = block_.data() + i * slotBytes_;
    // The threads take no signal: a handler of the program's runs on the
    // threads it expects. Their stacks are small, as their work is: a
    // default stack of 8 MiB would count against an address-space limit.
    sigset_t all, before;
    sigfillset(&all);
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attr, kStackBytes);
        // New threads inherit the mask of their creator, so it is blocked around the creation and
        // restored after.
        pthread_sigmask(SIG_SETMASK, &all, &before);
        while (error == 0 && nThreads_ < kThreads) {
            error = pthread_create(&arThreads_[nThreads_], &attr, &ScratchStream::start, this);
            if (error == 0) ++nThreads_;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attr);
    }
    // Fewer threads only move fewer blocks at once.
    if (nThreads_ == 0) {
        // No destructor runs after this, and there is no thread to join; ScratchFile::streamFor
        // catches it and uses the page cache.
        throw std::system_error(error, std::generic_category(), "scratch I/O thread");
    }
}

void* ScratchStream::start(void* stream) {
    static_cast<ScratchStream*>(stream)->run();
    return nullptr;
}

// stop_ wins over waiting work: a transfer under way is finished, but slots not yet claimed are
// never moved. Callers who need them drain or settle first.
ScratchStream::~ScratchStream() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::size_t i = 0; i < nThreads_; ++i) pthread_join(arThreads_[i], nullptr);
}

void ScratchStream::run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || nClaimed_ < nSubmitted_; });
        if (stop_) return;
        // Claims follow the order of submission, so the running count picks the same slot the
        // caller filled: with four slots, the fifth submission is slot 0 again.
        Slot& slot = arSlots_[nClaimed_++ % arSlots_.size()];
        lock.unlock();
        // The slot is the caller's again only once done is set.
        if (slot.isWrite) {
            slot.error = file_.writeBlock(slot.offset, slot.data, slot.size);
        } else {
            slot.error = file_.readBlock(slot.offset, slot.data, slot.size, &slot.nRead);
        }
        lock.lock();
        slot.done = true;
        moved_.notify_one();
    }
}

// The slot's fields are set without the lock because no thread can claim it until nSubmitted_
// grows; the mutex then makes them visible to the thread that does.
void ScratchStream::queue(Slot& slot) {
    slot.done = false;
    slot.error = 0;
    slot.nRead = 0;
    {
        const std::lock_guard lock(mutex_);
        ++nQueued_;
        ++nSubmitted_;
    }
    work_.notify_one();
}

void ScratchStream::waitOldest() {
    assert(nQueued_ > 0);
    const Slot& slot = arSlots_[oldest_];
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] { return slot.done; });
}

// Frees the slot even when its transfer failed, and leaves the error to the caller. A slot lent to
// queueReadInto gets its own block back here.
int ScratchStream::popOldest() {
    waitOldest();
    Slot& slot = arSlots_[oldest_];
    const int error = slot.error;
    if (slot.keep != nullptr) slot.data = std::exchange(slot.keep, nullptr);
    oldest_ = (oldest_ + 1) % arSlots_.size();
    --nQueued_;
    return error;
}

// With the ring full this waits for the oldest block, so the failure of an earlier write can be
// thrown here. The pointer is for the next write call.
char* ScratchStream::blockToFill() {
    if (!canQueue()) {
        if (const int error = popOldest(); error != 0) file_.failWrite(error);
    }
    return arSlots_[(oldest_ + nQueued_) % arSlots_.size()].data;
}

// Pads with zeros to a whole block: 5000 bytes go out as 8192, the last 3192 of them zero.
std::size_t ScratchStream::write(std::uint64_t offset, std::size_t size) {
    assert(canQueue() && size <= slotBytes_ && offset % ScratchFile::kAlign == 0);
    Slot& slot = arSlots_[(oldest_ + nQueued_) % arSlots_.size()];
    const std::size_t rounded =
        (size + ScratchFile::kAlign - 1) / ScratchFile::kAlign * ScratchFile::kAlign;
    std::memset(slot.data + size, 0, rounded - size);
    slot.isWrite = true;
    slot.offset = offset;
    slot.size = rounded;
    slot.need = rounded;
    queue(slot);
    return rounded;
}

// Trades blocks instead of copying: the caller's filled block joins the ring, and block then
// points to the free one. The caller's must be aligned and as large as a slot, since the ring goes
// on using it.
std::size_t ScratchStream::writeInstead(std::uint64_t offset, std::size_t size, char*& block) {
    char* const free = blockToFill();
    arSlots_[(oldest_ + nQueued_) % arSlots_.size()].data = block;
    block = free;
    return write(offset, size);
}

// Undoes the trades of writeInstead by giving each slot its original block, so the caller must no
// longer use one it received there.
void ScratchStream::reclaim() noexcept {
    assert(nQueued_ == 0);
    for (std::size_t i = 0; i < arSlots_.size(); ++i)
        arSlots_[i].data = block_.data() + i * slotBytes_;
}

void ScratchStream::queueRead(std::uint64_t offset, std::size_t need) {
    assert(canQueue() && offset % ScratchFile::kAlign == 0);
    assert(need <= slotBytes_ || arSlots_[(oldest_ + nQueued_) % arSlots_.size()].keep != nullptr);
    Slot& slot = arSlots_[(oldest_ + nQueued_) % arSlots_.size()];
    slot.isWrite = false;
    slot.offset = offset;
    slot.size = (need + ScratchFile::kAlign - 1) / ScratchFile::kAlign * ScratchFile::kAlign;
    slot.need = need;
    queue(slot);
}

// into must have room for need rounded up to a whole block: 5000 bytes wanted read up to 8192.
void ScratchStream::queueReadInto(std::uint64_t offset, std::size_t need, char* into) {
    assert(reinterpret_cast<std::uintptr_t>(into) % ScratchFile::kAlign == 0);
    Slot& slot = arSlots_[(oldest_ + nQueued_) % arSlots_.size()];
    slot.keep = slot.data;
    slot.data = into;
    queueRead(offset, need);
}

// The data stays valid until release; a failure throws with the slot still queued, for a later
// drain or settle to take off.
const char* ScratchStream::awaitRead() {
    waitOldest();
    const Slot& slot = arSlots_[oldest_];
    assert(!slot.isWrite);
    if (slot.error != 0) file_.failRead(slot.error);
    // The file was written to this length; a short file is an I/O fault.
    if (slot.nRead < slot.need) file_.failRead(EIO);
    return slot.data;
}

void ScratchStream::release() { popOldest(); }

// Waits like drain but discards the errors, as the noexcept moves of ScratchFile require.
void ScratchStream::settle() noexcept {
    while (nQueued_ > 0) popOldest();
}

// Empties the ring before throwing, so no transfer is still running when the caller sees the
// error. Errors of abandoned reads are ignored, since nobody wants their data.
void ScratchStream::drain() {
    int firstError = 0;
    while (nQueued_ > 0) {
        const bool isWrite = arSlots_[oldest_].isWrite;
        const int error = popOldest();
        if (isWrite && firstError == 0) firstError = error;
    }
    if (firstError != 0) file_.failWrite(firstError);
}

}  // namespace tree_condense::detail
