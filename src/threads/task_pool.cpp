/*
 * Passes tasks from submit() to the pool's threads through arRing_, a ring of fixed size whose
 * waiting tasks start at first_ and number nWaiting_. One mutex guards the ring and stopping_, and
 * queued_ wakes the threads that sleep in work(). On destruction stopping_ is set and the threads
 * are joined; they leave only once the ring is empty.
 */
#include "threads/task_pool.h"

#include <cassert>

namespace tree_condense::detail {

TaskPool::TaskPool(unsigned nThreads, std::size_t nQueued) : arRing_(nQueued > 0 ? nQueued : 1) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (kStackBytes != 0) pthread_attr_setstacksize(&attributes, kStackBytes);
    // Reserved first, so that push_back below cannot throw once a thread is running.
    threads_.reserve(nThreads);
    for (unsigned k = 0; k < nThreads; ++k) {
        pthread_t thread;
        const auto start = [](void* pool) -> void* {
            static_cast<TaskPool*>(pool)->work();
            return nullptr;
        };
        // Too many threads for the limits: those started do the work.
        if (pthread_create(&thread, &attributes, start, this) != 0) break;
        threads_.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
}

TaskPool::~TaskPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
}

void TaskPool::submit(Task task, bool urgent) {
    if (threads_.empty()) {
        task.run(task.context, task.item);
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        assert(nWaiting_ < arRing_.size());
        const std::size_t n = arRing_.size();
        if (urgent) {
            // Adding n - 1 steps back one slot without unsigned wraparound: with n = 4, first_
            // goes from 0 to 3.
            first_ = (first_ + n - 1) % n;
            arRing_[first_] = task;
        } else {
            arRing_[(first_ + nWaiting_) % n] = task;
        }
        ++nWaiting_;
    }
    queued_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return stopping_ || nWaiting_ > 0; });
            // Nothing waiting here means stopping_ is set, so queued tasks still run first.
            if (nWaiting_ == 0) return;
            task = arRing_[first_];
            first_ = (first_ + 1) % arRing_.size();
            --nWaiting_;
        }
        task.run(task.context, task.item);
    }
}

}  // namespace tree_condense::detail
