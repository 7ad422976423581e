// Looking up a command's shared state object by type, with the reply a page gets when the
// object was never registered (only the control API's state can be missing). Any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ipc/dispatch.hpp"

namespace ot::ipc {

// The reply when `field` (the lookup's argument name) names state that was never registered.
inline std::string state_missing(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

template <class T>
std::expected<std::shared_ptr<T>, std::string> state(const Call& call, std::string_view field) {
  if (auto found = call.app.state().get<T>()) return found;
  return std::unexpected(state_missing(field, call.request.name));
}

}  // namespace ot::ipc
