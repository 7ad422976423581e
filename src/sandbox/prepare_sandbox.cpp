/*
 * Turns a sandbox request into a profile, a scratch folder holding the shells' startup files, and
 * a test for which folders the sandbox may use. Folders are resolved to canonical paths before
 * they are compared or put in the profile, since the comparison goes by name and doesn't follow
 * links. The steps stop at the first error and return it as text; folders and files made before
 * that stay on disk.
 */
#include "sandbox/prepare_sandbox.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/utf8.hpp"
#include "sandbox/scratch_files.hpp"
#include "shell_integration/integration_scripts.hpp"

namespace ot::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxShares = 64;
constexpr std::size_t kMaxNameLength = 48;

// Needs the path to exist; a missing or unreachable one gives none.
std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Whole components, the folder itself included.
bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // Compares whole names, so "/home/ab" isn't within "/home/a". A path that runs out first is
    // above the folder, and is caught before its end is dereferenced.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// $HOME is left for the shell to expand when it starts. The name goes in unquoted by any escaping,
// so pass plain file names.
std::string source_line(std::string_view file) {
  return fmt::format("[[ -r \"$HOME/{0}\" ]] && source \"$HOME/{0}\" 2>/dev/null\n", file);
}

// Everything is made relative to the open scratch folder, so its path isn't walked again;
// `scratch` serves just the text of .zshrc.
std::expected<void, std::string> write_scratch_content(int scratch_fd, const fs::path& scratch) {
  auto zdot = mkdir_at_nofollow(scratch_fd, "zdot");
  if (!zdot) return std::unexpected(zdot.error());
  const std::string zshrc = sandbox_zshrc(scratch);
  const std::pair<std::string_view, std::string> zsh_files[] = {
      {".zshenv", source_line(".zshenv")},
      {".zprofile", source_line(".zprofile")},
      {".zshrc", zshrc},
      {".zlogin", source_line(".zlogin")},
  };
  for (const auto& [name, text] : zsh_files) {
    if (auto ok = write_new_file_at(zdot->get(), name, text); !ok) return ok;
  }
  auto shell = mkdir_at_nofollow(scratch_fd, "shell");
  if (!shell) return std::unexpected(shell.error());
  const auto& scripts = shell_integration::integration_scripts();
  if (auto ok = write_new_file_at(shell->get(), "ombrel.bash", scripts.bash); !ok) return ok;
  return write_new_file_at(shell->get(), "ombrel.fish", scripts.fish);
}

}  // namespace

// Keeps ASCII letters, digits and '-', up to 48 of them: "a/../b c" becomes "abc". With '/' and
// '.' dropped, the result is one plain folder name that can't lead out of its parent.
std::string scratch_name(std::string_view id) {
  std::string name;
  for (const char c : id) {
    if (name.size() == kMaxNameLength) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      name += c;
    }
  }
  return name.empty() ? "default" : name;
}

std::expected<std::vector<CanonicalShare>, std::string> check_shares(
    const std::vector<SandboxShare>& shares) {
  std::vector<CanonicalShare> checked;
  // Shares after the first 64 are left out without an error.
  for (std::size_t i = 0; i < shares.size() && i < kMaxShares; ++i) {
    const SandboxShare& share = shares[i];
    bool control = false;
    // Looks at code points, not bytes: "À" is stored as C3 80, and the byte 80 alone would pass
    // for a control character.
    for (const char32_t c : core::code_points(share.path)) {
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
    }
    if (share.path.empty() || share.path.front() != '/' || control) {
      return std::unexpected(fmt::format("invalid folder: {}", share.path));
    }
    auto resolved = resolved_path(share.path);
    if (!resolved) return std::unexpected(fmt::format("folder not found: {}", share.path));
    // Asked after resolving, so a link to "/" or a path such as "/home/.." is refused too.
    if (*resolved == "/") {
      return std::unexpected(std::string("sharing the whole disk isn't allowed; pick folders"));
    }
    checked.push_back({std::move(*resolved), share.rw});
  }
  return checked;
}

bool sandbox_path_allowed(const ProfileInputs& inputs, const fs::path& folder) {
  const auto path = resolved_path(folder);
  // A folder that can't be resolved isn't allowed, even outside the home.
  if (!path) return false;
  // The walls checked here concern a hidden home; inside one, just the scratch folder and the
  // shares remain. The paths in `inputs` must already be canonical for this to hold.
  if (!hides_home(inputs) || !within(*path, inputs.home)) return true;
  if (within(*path, inputs.scratch)) return true;
  for (const auto& share : inputs.shares) {
    if (within(*path, share.path)) return true;
  }
  return false;
}

std::string sandbox_zshrc(const fs::path& scratch) {
  // The person's own .zshrc runs first, so the history file and prompt set after it win. $PROMPT
  // expands at that moment, which keeps their prompt behind the [sandbox] mark.
  return source_line(".zshrc") + "HISTFILE=\"" + core::to_utf8_lossy(scratch.native()) +
         "/history\"\n" + "PROMPT=\"%F{yellow}%B[sandbox]%b%f $PROMPT\"\n" +
         std::string(shell_integration::integration_scripts().zshrc_hooks);
}

std::expected<PreparedSandbox, std::string> prepare_sandbox(const SandboxSpec& spec,
                                                            const PrepareInputs& inputs) {
  if (spec.kind != "light") {
    return std::unexpected(fmt::format("unsupported sandbox kind: {}", spec.kind));
  }
  ProfileInputs profile;
  auto home = resolved_path(inputs.home);
  if (!home) return std::unexpected(std::string("home folder not found"));
  profile.home = std::move(*home);

  const fs::path sandboxes = inputs.data_dir / "sandboxes";
  std::error_code ec;
  fs::create_directories(sandboxes, ec);
  if (ec) return std::unexpected(fmt::format("scratch folder: {}", ec.message()));
  // Resolved only after it was created, because a missing folder has no canonical path.
  const auto sandboxes_canonical = resolved_path(sandboxes);
  if (!sandboxes_canonical) return std::unexpected(std::string("scratch folder"));

  const std::string name = scratch_name(spec.id);
  auto base = open_folder(sandboxes_canonical->native());
  if (!base) return std::unexpected(fmt::format("scratch folder: {}", base.error()));
  auto scratch_fd = mkdir_at_nofollow(base->get(), name);
  if (!scratch_fd) return std::unexpected(fmt::format("scratch folder: {}", scratch_fd.error()));
  // Needs no resolving of its own: the parent is canonical and the name is a single component.
  profile.scratch = *sandboxes_canonical / name;

  auto shares = check_shares(spec.shares);
  if (!shares) return std::unexpected(shares.error());
  profile.shares = std::move(*shares);

  profile.mode = home_mode(spec);
  profile.hide_rest = spec.hide_rest;
  profile.network = spec.network;
  profile.protect_secrets = spec.protect_secrets;
  profile.keychain = spec.keychain;
  profile.data = resolved_path(inputs.data_dir);
  // Set only when the folder exists and isn't the data folder itself.
  if (auto api = resolved_path(inputs.api_dir); api && api != profile.data) profile.api = *api;
  profile.sockets = inputs.blocked_sockets;
  if (inputs.tty) profile.tty = resolved_path(*inputs.tty);

  PreparedSandbox prepared;
  prepared.profile = build_profile(profile);
  if (auto written = write_scratch_content(scratch_fd->get(), profile.scratch); !written) {
    return std::unexpected(written.error());
  }
  prepared.scratch = profile.scratch;
  // Holds its own copy of the inputs, so the test still works after this function returns and
  // keeps to the shares as they were resolved here.
  prepared.allows_folder = [profile](const fs::path& folder) {
    return sandbox_path_allowed(profile, folder);
  };
  return prepared;
}

}  // namespace ot::sandbox
