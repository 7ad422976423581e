// A bounded multi-producer, single-consumer queue that tells a full queue from one whose other
// end has gone. Used for the hub's input and for each client's lines. Senders are copied per
// producing thread; the one receiver belongs to the consuming thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ot::audit_helper {

enum class Offer { kTaken, kFull, kDisconnected };
enum class Receive { kValue, kTimeout, kDisconnected };

template <typename T>
class QueueCore {
 public:
  explicit QueueCore(std::size_t capacity) : capacity_(capacity) {}

  Offer offer(T&& value) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return Offer::kDisconnected;
    if (items_.size() >= capacity_) return Offer::kFull;
    items_.push_back(std::move(value));
    readable_.notify_one();
    return Offer::kTaken;
  }

  bool send(T&& value) {
    std::unique_lock lock(mutex_);
    writable_.wait(lock, [&] { return !receiver_alive_ || items_.size() < capacity_; });
    if (!receiver_alive_) return false;
    items_.push_back(std::move(value));
    readable_.notify_one();
    return true;
  }

  // Sends every value in order under one hold of the lock, waking the receiver once for the
  // lot rather than once a value (and before each wait for room, so it can make some).
  bool send_all(std::vector<T>& values) {
    std::unique_lock lock(mutex_);
    bool woken = true;
    for (T& value : values) {
      if (receiver_alive_ && items_.size() >= capacity_) {
        readable_.notify_one();
        woken = true;
        writable_.wait(lock, [&] { return !receiver_alive_ || items_.size() < capacity_; });
      }
      if (!receiver_alive_) break;
      items_.push_back(std::move(value));
      woken = false;
    }
    values.clear();
    if (!woken) readable_.notify_one();
    return receiver_alive_;
  }
  Receive receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || senders_ == 0; };
    if (deadline) {
      if (!readable_.wait_until(lock, *deadline, ready)) return Receive::kTimeout;
    } else {
      readable_.wait(lock, ready);
    }
    if (items_.empty()) return Receive::kDisconnected;
    out = std::move(items_.front());
    items_.pop_front();
    writable_.notify_one();
    return Receive::kValue;
  }

  bool try_receive(T& out) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    writable_.notify_one();
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) readable_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    items_.clear();
    writable_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  Offer offer(T value) const { return core_->offer(std::move(value)); }
  // Waits while the queue is full; false when the receiver has gone.
  bool send(T value) const { return core_->send(std::move(value)); }
  // Sends and empties values, in order; false when the receiver has gone.
  bool send_all(std::vector<T>& values) const { return core_->send_all(values); }
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }

 private:
  std::shared_ptr<QueueCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  Receive receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    return core_->receive(out, deadline);
  }
  bool try_receive(T& out) { return core_->try_receive(out); }

 private:
  std::shared_ptr<QueueCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto core = std::make_shared<QueueCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace ot::audit_helper
