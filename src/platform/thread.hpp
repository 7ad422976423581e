// Threads beyond plain std::thread: named long-lived threads (as process listings show them)
// and threads that need more than the default stack (the application configuration build).
// Any thread may start a named thread; run_on_thread_with_stack blocks its caller until done.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace ot::platform {

// Runs fn on a new thread whose stack is stack_bytes long and waits for it to end. Answers why
// the thread could not be started (fn has then not run). fn must not throw.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> fn);

// The longest thread name the system keeps, in bytes.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread (/proc/<pid>/task/<tid>/comm). Longer names are cut to
// kThreadNameMax bytes, never inside a UTF-8 character.
void set_current_thread_name(std::string_view name);

// Starts a detached thread that first names itself and then runs fn. When this returns, the
// thread carries its name. Answers why the thread could not be started (fn is then dropped
// without running). fn must not throw.
std::expected<void, std::string> start_named_thread(std::string name,
                                                    std::move_only_function<void()> fn);

}  // namespace ot::platform
