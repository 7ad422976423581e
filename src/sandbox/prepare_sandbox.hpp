// Preparing a light sandbox's start: the checks of its specification, its scratch folder with
// the sandbox's own zsh and integration files, and the profile built from canonical paths.
// Any thread (pty_spawn calls it on the main thread); nothing is kept between calls.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/profile.hpp"
#include "sandbox/sandbox_spec.hpp"

namespace ot::sandbox {

struct PrepareInputs {
  std::filesystem::path home;  // as given (HOME)
  std::filesystem::path data_dir;
  std::filesystem::path api_dir;
  std::optional<std::string> tty;
  std::vector<std::filesystem::path> blocked_sockets;
};

struct PreparedSandbox {
  std::string profile;
  std::filesystem::path scratch;
  std::function<bool(const std::filesystem::path&)> allows_folder;
};

// The scratch folder's name: the id's ASCII letters, digits and "-", at most 48; else "default".
std::string scratch_name(std::string_view id);

// The first 64 shares, each checked and made canonical; the first refusal is the answer.
std::expected<std::vector<CanonicalShare>, std::string> check_shares(
    const std::vector<SandboxShare>& shares);

// Whether a sandbox may start in folder: anywhere unless the home folder is hidden, then only
// outside it, in the scratch folder or in a share.
bool sandbox_path_allowed(const ProfileInputs& inputs, const std::filesystem::path& folder);

// The .zshrc of a sandbox's zdot folder.
std::string sandbox_zshrc(const std::filesystem::path& scratch);

std::expected<PreparedSandbox, std::string> prepare_sandbox(const SandboxSpec& spec,
                                                            const PrepareInputs& inputs);

}  // namespace ot::sandbox
