#include "platform/thread.hpp"

#include <pthread.h>

#include <cstdlib>
#include <future>
#include <memory>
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

// What a named thread starts with; the thread owns it. `named` is a promise rather than a
// semaphore on the starter's stack: the starter may return the moment it is told, and a shared
// state stays valid for the teller however late it finishes telling.
struct NamedStart {
  std::string name;
  std::move_only_function<void()> fn;
  std::promise<void> named;
};

extern "C" void* run_named(void* arg) {
  std::unique_ptr<NamedStart> start(static_cast<NamedStart*>(arg));
  set_current_thread_name(start->name);
  start->named.set_value();
  start->fn();
  return nullptr;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  if (name.size() > kThreadNameMax) {
    std::size_t cut = kThreadNameMax;
    // Back off over continuation bytes so the name stays valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  // The kernel stops at the first NUL anyway; cutting there keeps the copy well-formed.
  name = name.substr(0, name.find('\0'));
  char buffer[kThreadNameMax + 1] = {};
  name.copy(buffer, name.size());
  // Naming is cosmetic (listings, debuggers): a failure changes nothing the program relies on.
  pthread_setname_np(pthread_self(), buffer);
}

std::expected<void, std::string> start_named_thread(std::string name,
                                                    std::move_only_function<void()> fn) {
  Attributes attributes;
  if (int err = pthread_attr_init(&attributes.attr); err != 0) {
    return std::unexpected(fmt::format("couldn't prepare the thread {}: {}", name, describe(err)));
  }
  attributes.ready = true;
  if (int err = pthread_attr_setdetachstate(&attributes.attr, PTHREAD_CREATE_DETACHED); err != 0) {
    return std::unexpected(fmt::format("couldn't prepare the thread {}: {}", name, describe(err)));
  }
  auto start = std::make_unique<NamedStart>(NamedStart{name, std::move(fn), {}});
  std::future<void> named = start->named.get_future();
  pthread_t thread;
  if (int err = pthread_create(&thread, &attributes.attr, run_named, start.get()); err != 0) {
    return std::unexpected(fmt::format("couldn't start the thread {}: {}", name, describe(err)));
  }
  start.release();  // the thread owns it now
  // Callers and listings may look for the name as soon as this returns; naming is the thread's
  // very first step, so this wait is short.
  named.wait();
  return {};
}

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
