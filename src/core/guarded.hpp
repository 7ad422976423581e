// A value reachable only while its own mutex is held: the lock lives exactly as long as the
// access handle. Any thread; shared state objects use it for each piece they guard.
#pragma once

#include <mutex>
#include <utility>

namespace ot::core {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the lock for as long as it lives.
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Access(std::mutex& mutex, T* value) : lock_(mutex), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Access lock() { return Access(mutex_, &value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace ot::core
