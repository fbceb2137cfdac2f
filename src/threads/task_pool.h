// A fixed set of threads that run tasks in the order they are handed in.
//
// Nothing is allocated or freed on the pool's threads: glibc gives every
// thread that first calls malloc or free an arena of its own, which reserves
// 64 MiB of address space, and the memory checks count address space where
// RLIMIT_AS applies. So a task is a function pointer and its arguments, kept
// in a ring that is allocated once.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tree_condense::detail {

class TaskPool {
  public:
    // run(context, item), which must not throw, allocate or free.
    struct Task {
        void (*run)(void* context, std::size_t item) = nullptr;
        void* context = nullptr;
        std::size_t item = 0;
    };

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

    // Starts up to nThreads threads, with room for nQueued tasks waiting at
    // once. Where the system starts none, every task runs on the caller's
    // thread as it is handed in.
    TaskPool(unsigned nThreads, std::size_t nQueued);
    // Runs what is still queued, then joins the threads: a task may use
    // memory that lives as long as the pool's owner.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues task: last, or first when urgent. At most nQueued wait at once.
    void submit(Task task, bool urgent = false);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::vector<Task> arRing_;
    std::size_t first_ = 0;  // of the tasks waiting, in arRing_
    std::size_t nWaiting_ = 0;
    bool stopping_ = false;
    std::vector<pthread_t> threads_;
};

}  // namespace tree_condense::detail
