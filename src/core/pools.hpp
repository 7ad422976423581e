// The two process-wide thread pools: worker_pool() runs the page's async commands, and
// blocking_pool() their file, database and child-process work. Any thread may submit.
// Pool threads are never joined: the process ends with them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace ot::core {

class ThreadPool {
 public:
  // Threads are made on demand, up to max_threads; idle ones wait for the next task.
  ThreadPool(std::string name, std::size_t max_threads);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Lets idle threads end once the queue is empty; running tasks finish on their own.
  ~ThreadPool();

  // Queues task; it runs on a pool thread. task must not throw.
  void submit(std::function<void()> task);

  const std::string& name() const { return name_; }
  std::size_t max_threads() const { return max_threads_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void run(std::shared_ptr<Shared> shared);

  std::string name_;
  std::size_t max_threads_;
  // Shared with the detached threads, which may outlive this object.
  std::shared_ptr<Shared> shared_;
};

// max(2, hardware threads) threads: the async commands.
ThreadPool& worker_pool();

// Up to 64 threads: blocking work of the async commands.
ThreadPool& blocking_pool();

// Runs f on the blocking pool; the future carries its result.
template <class F>
auto run_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  // std::function needs a copyable target; the packaged task itself is move-only.
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(f));
  auto result = task->get_future();
  blocking_pool().submit([task] { (*task)(); });
  return result;
}

}  // namespace ot::core
