#include "threads/task_pool.h"

#include <utility>

namespace tree_condense::detail {

TaskPool::TaskPool(unsigned nThreads) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (kStackBytes != 0) pthread_attr_setstacksize(&attributes, kStackBytes);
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

void TaskPool::submit(std::function<void()> task, bool urgent) {
    if (threads_.empty()) {
        task();
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        if (urgent) {
            tasks_.push_front(std::move(task));
        } else {
            tasks_.push_back(std::move(task));
        }
    }
    queued_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace tree_condense::detail
