// A fixed set of threads that run tasks in the order they are handed in.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tree_condense::detail {

class TaskPool {
  public:
    // Each thread's stack: the tasks keep their data on the heap and take
    // some tens of KiB, and a thread's stack counts against the process's
    // limits. Sanitizers' frames are far larger: they get the default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr std::size_t kStackBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    static constexpr std::size_t kStackBytes = 0;
#else
    static constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif
#else
    static constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif

    // Starts up to nThreads threads. Where the system starts none, every
    // task runs on the caller's thread as it is handed in.
    explicit TaskPool(unsigned nThreads);
    // Runs what is still queued, then joins the threads: a task may use
    // memory that lives as long as the pool's owner.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues task, which must not throw: last, or first when urgent.
    void submit(std::function<void()> task, bool urgent = false);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<pthread_t> threads_;
};

}  // namespace tree_condense::detail
