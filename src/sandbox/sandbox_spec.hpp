// A light sandbox's specification as the page and agents hand it in, and its reading from JSON.
// Plain values; any thread. Callers: the argument decoding of pty_spawn and, with the sandbox
// launcher, the profile that is made from it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::sandbox {

struct SandboxShare {
  std::string path{};
  bool rw = false;
};

struct SandboxSpec {
  std::string kind{};
  std::string id{};
  std::optional<std::string> home{};  // "read", "pick" or "write"; none: derived from the two below
  std::optional<bool> whole_home{};
  bool hide_rest = false;
  std::vector<SandboxShare> shares{};
  bool network = true;
  bool protect_secrets = true;
  bool keychain = false;
};

// Reads an object (by key, other keys ignored) or an array (by position, in the order kind, id,
// home, wholeHome, hideRest, shares, network, protectSecrets, keychain; missing trailing
// elements take their defaults). The error is the reason a person reads in the argument error.
std::expected<SandboxSpec, std::string> read_sandbox_spec(const nlohmann::json& value);

}  // namespace ot::sandbox
