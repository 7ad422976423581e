// Which shell a terminal runs (the `shell` option when it names a usable shell, else the login
// shell) and how it is started with the shell integration hooked in. Pure rules with their
// inputs spelled out, plus wrappers that read /etc/shells, the environment and the options.
// Any thread; nothing is cached, so a change takes effect with the next terminal.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ot::settings {
class Settings;
}

namespace ot::terminals {

enum class ShellKind { Zsh, Bash, Fish, Other };

inline constexpr std::array<std::string_view, 15> kKnownShellNames = {
    "zsh",  "bash", "fish", "nu",   "elvish", "xonsh", "pwsh", "sh",
    "dash", "ksh",  "mksh", "tcsh", "csh",    "yash",  "oksh"};

inline constexpr std::array<std::string_view, 4> kStandardShellFolders = {
    "/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"};

// The paths of the /etc/shells text: trimmed lines that start with "/", in order, duplicates
// kept. etc_shells reads the real file (an unreadable one gives none).
std::vector<std::string> parse_etc_shells(std::string_view text);
std::vector<std::string> etc_shells();

std::string shell_basename(std::string_view path);
ShellKind shell_kind(std::string_view path);
std::string_view shell_kind_json(ShellKind kind);

// SHELL when it is valid UTF-8, not empty and absolute; else the user database's shell when it
// is absolute; else /bin/zsh, or /bin/sh where there is no /bin/zsh.
struct LoginFacts {
  std::optional<std::string> shell_variable;  // the bytes of SHELL, when present
  std::optional<std::string> user_database_shell;
  bool zsh_exists = true;
};
std::string login_shell_from(const LoginFacts& facts);
std::string login_shell();

// Whether a path may be started as the shell, judged against a list of /etc/shells entries and
// a list of standard folders. shell_usable uses the real /etc/shells and kStandardShellFolders.
bool shell_usable_in(std::string_view path, std::span<const std::string> listed,
                     std::span<const std::string_view> folders);
bool shell_usable(std::string_view path);

// The shell new terminals start. An unusable `shell` option falls back to the login shell and
// says so on standard error once for as long as the option keeps that value.
std::string configured_shell(const settings::Settings* settings);

// The standard-error line for an unusable `shell` option.
std::string unusable_shell_warning(std::string_view value);

struct IntegrationPaths {
  std::filesystem::path zdot;
  std::filesystem::path bash_file;
  std::filesystem::path fish_file;
};

struct ShellLaunch {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool integrated = false;
};

// app_zdotdir: the application's own ZDOTDIR when it is set and valid UTF-8.
ShellLaunch integration_launch(std::string_view shell, const std::optional<IntegrationPaths>& paths,
                               const std::optional<std::filesystem::path>& history_file,
                               const std::optional<std::string>& app_zdotdir);
ShellLaunch integration_launch(std::string_view shell, const std::optional<IntegrationPaths>& paths,
                               const std::optional<std::filesystem::path>& history_file);

// shell_info's `available`: the listed shells, then each known name in each standard folder,
// the usable ones once each, first occurrence first.
std::vector<std::string> available_shells(std::span<const std::string> listed,
                                          std::span<const std::string_view> folders);

}  // namespace ot::terminals
