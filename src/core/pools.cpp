#include "core/pools.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/report.hpp"

namespace ot::core {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)),
      max_threads_(std::max<std::size_t>(1, max_threads)),
      shared_(std::make_shared<Shared>()) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

void ThreadPool::submit(std::function<void()> task) {
  std::unique_lock lock(shared_->mutex);
  shared_->tasks.push_back(std::move(task));
  // Enough idle threads for everything queued: wake one instead of making another.
  if (shared_->idle >= shared_->tasks.size() || shared_->threads >= max_threads_) {
    lock.unlock();
    shared_->wake.notify_one();
    return;
  }
  ++shared_->threads;
  lock.unlock();
  try {
    std::thread(run, shared_).detach();
  } catch (const std::system_error& e) {
    // The task stays queued for a thread that does exist; with none at all it waits for the
    // next submit that manages to start one.
    {
      std::lock_guard relock(shared_->mutex);
      --shared_->threads;
    }
    report(name_, std::string("couldn't start a thread: ") + e.what());
  }
}

void ThreadPool::run(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->wake.wait(lock, [&] { return !shared->tasks.empty() || shared->stopping; });
    --shared->idle;
    if (shared->tasks.empty()) {
      --shared->threads;
      return;
    }
    auto task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    lock.unlock();
    task();
    // Drop the task's captures before taking the lock again: their destructors may submit.
    task = nullptr;
    lock.lock();
  }
}

ThreadPool& worker_pool() {
  // Leaked on purpose: pool threads still run while the process exits.
  static auto* pool =
      new ThreadPool("worker pool", std::max(2U, std::thread::hardware_concurrency()));
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool("blocking pool", 64);
  return *pool;
}

}  // namespace ot::core
