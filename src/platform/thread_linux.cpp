#include "platform/thread.hpp"

#include <pthread.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace ot::platform {
namespace {

std::string describe(int err) {
  return std::generic_category().message(err);
}

extern "C" void* run_function(void* arg) {
  // The thread owns nothing: the caller keeps the function alive until the join.
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

// pthread attributes must be destroyed on every path, including the early error returns.
struct Attributes {
  pthread_attr_t attr;
  bool ready = false;
  ~Attributes() {
    if (ready) pthread_attr_destroy(&attr);
  }
};

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> fn) {
  Attributes attributes;
  if (int err = pthread_attr_init(&attributes.attr); err != 0) {
    return std::unexpected(fmt::format("couldn't prepare a thread: {}", describe(err)));
  }
  attributes.ready = true;
  if (int err = pthread_attr_setstacksize(&attributes.attr, stack_bytes); err != 0) {
    return std::unexpected(
        fmt::format("couldn't give a thread a stack of {} bytes: {}", stack_bytes, describe(err)));
  }
  pthread_t thread;
  if (int err = pthread_create(&thread, &attributes.attr, run_function, &fn); err != 0) {
    return std::unexpected(fmt::format("couldn't start a thread: {}", describe(err)));
  }
  // Joining our own fresh, joinable thread fails only when memory is corrupt, and returning
  // would free fn while the thread may still be running it.
  if (pthread_join(thread, nullptr) != 0) std::abort();
  return {};
}

}  // namespace ot::platform
