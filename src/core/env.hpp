// Reading the process environment, which is fixed after start: the one change is the desktop
// shell's, on the main thread while it sets the engine up, before any window or terminal exists
// (two GL variables, given back as they were). Values are read on every call, never cached.
// Callers: the data folder, the self-test switch and every module with an override variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace ot::core {

// The value when the variable is present, empty or not; bytes, not necessarily UTF-8.
std::optional<std::string> env_value(std::string_view name);

// The value when the variable is present and not empty; bytes, not necessarily UTF-8.
std::optional<std::string> env_nonempty(std::string_view name);

// The value when the variable is present and valid UTF-8; the empty value counts.
std::optional<std::string> env_utf8(std::string_view name);

// The value when the variable is present, valid UTF-8 and not empty: how override variables count.
std::optional<std::string> env_utf8_nonempty(std::string_view name);

// True when the variable is present at all, whatever its value.
bool env_present(std::string_view name);

}  // namespace ot::core
