#include "core/env.hpp"

#include <cstdlib>

namespace ot::core {
namespace {

const char* lookup(std::string_view name) {
  // getenv needs a terminated name; the copy also keeps a name with an embedded NUL from
  // matching a shorter variable.
  if (name.find('\0') != std::string_view::npos) return nullptr;
  return std::getenv(std::string(name).c_str());
}

}  // namespace

std::optional<std::string> env_value(std::string_view name) {
  const char* value = lookup(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_nonempty(std::string_view name) {
  const char* value = lookup(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_utf8(std::string_view name) {
  const char* value = lookup(name);
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_utf8_nonempty(std::string_view name) {
  auto value = env_utf8(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool env_present(std::string_view name) {
  return lookup(name) != nullptr;
}

}  // namespace ot::core
