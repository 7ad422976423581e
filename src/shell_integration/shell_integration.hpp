// The shell-integration files in the data folder's shell folder, rewritten at every start, and
// the `ShellIntegration` state that tells new terminals where they are. The set-up writes them on
// the main thread; terminals read the paths from any thread afterwards.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ot::shell_integration {

// What a shell is started with: zsh's ZDOTDIR, bash's --rcfile, fish's -C source.
struct IntegrationPaths {
  std::filesystem::path zdot;
  std::filesystem::path bash;
  std::filesystem::path fish;
  bool operator==(const IntegrationPaths&) const = default;
};

// The three paths inside a shell folder: zdot, ombrel.bash and ombrel.fish.
IntegrationPaths integration_paths(const std::filesystem::path& shell_folder);

// Writes .zshenv, .zprofile, .zshrc and .zlogin into <data>/shell/zdot and then ombrel.bash and
// ombrel.fish into <data>/shell, each replaced whole with mode 0644 (folders it makes are 0700),
// stopping at the first failure; files written before it stay. Answers the paths, or the
// sentence naming what failed.
std::expected<IntegrationPaths, std::string> write_shell_integration(
    const std::filesystem::path& data_dir);

// Registered by the set-up only when every file was written; without it terminals start their
// shells plainly.
class ShellIntegration {
 public:
  explicit ShellIntegration(IntegrationPaths paths) : paths_(std::move(paths)) {}
  ShellIntegration(const ShellIntegration&) = delete;
  ShellIntegration& operator=(const ShellIntegration&) = delete;

  const IntegrationPaths& paths() const { return paths_; }

 private:
  const IntegrationPaths paths_;
};

}  // namespace ot::shell_integration
