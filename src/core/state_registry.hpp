// One shared state object per module, made once and looked up by its type from commands,
// threads and callbacks. Any thread; an object, once registered, lives until the process ends.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace ot::core {

class StateRegistry {
 public:
  // Registers obj under T; false (and nothing changes) when T is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> obj) {
    std::lock_guard lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(obj)))
        .second;
  }

  // The object registered under T, or nullptr.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace ot::core
