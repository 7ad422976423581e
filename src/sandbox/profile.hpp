// The text of a light sandbox's profile, built from canonical inputs only, so every piece can be
// checked as text whatever the host (its ttys, its temporary folders). Pure; any thread. Called
// by prepare_sandbox; the profile reader and tests use the same pieces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox_spec.hpp"

namespace ot::sandbox {

enum class HomeMode { Read, Pick, Write };

// `home` when given ("pick", "write", anything else read); else from wholeHome, then hideRest.
HomeMode home_mode(const SandboxSpec& spec);

struct CanonicalShare {
  std::filesystem::path path;
  bool rw = false;
};

struct ProfileInputs {
  std::filesystem::path home;
  std::filesystem::path scratch;
  std::optional<std::filesystem::path> data;  // none when the data folder has no canonical path
  // The control API's folder, only when it lies apart from the data folder.
  std::optional<std::filesystem::path> api;
  std::vector<CanonicalShare> shares;
  std::vector<std::filesystem::path> sockets;  // as given, not made canonical
  std::optional<std::filesystem::path> tty;    // canonical
  HomeMode mode = HomeMode::Read;
  bool hide_rest = false;
  bool network = true;
  bool protect_secrets = true;
  bool keychain = false;
};

// Whether the home folder is hidden from reading (and the starting folder is checked).
bool hides_home(const ProfileInputs& inputs);

// A path as a quoted profile string: lossy UTF-8, backslashes doubled, quotes escaped.
std::string sbpl_string(const std::filesystem::path& path);

// The regular expression that matches every path beginning with `path`, or none when the path's
// text holds a quote or a control character (the caller then uses a subpath).
std::optional<std::string> prefix_pattern(const std::filesystem::path& path);

std::string build_profile(const ProfileInputs& inputs);

}  // namespace ot::sandbox
