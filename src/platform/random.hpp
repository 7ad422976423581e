// The kernel's source of random bytes. Any thread may call it; it holds no state.
// Core helpers (random tokens, API secrets) reach randomness only through here, so a failure
// surfaces as a value and never as a silently predictable fallback.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace ot::platform {

// Fills out completely with random bytes, or answers the system's description of why it could not.
std::expected<void, std::string> random_bytes(std::span<std::byte> out);

}  // namespace ot::platform
