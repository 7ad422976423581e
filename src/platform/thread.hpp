// Threads that need more than the default stack (the application configuration build).
// Called from the main thread during start-up; the call blocks until the thread has ended.
// Plain long-lived threads are std::thread; this is only for a chosen stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace ot::platform {

// Runs fn on a new thread whose stack is stack_bytes long and waits for it to end. Answers why
// the thread could not be started (fn has then not run). fn must not throw.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> fn);

}  // namespace ot::platform
