/*
 * Picks the program a new terminal runs and the arguments and variables it starts with.
 * configured_shell takes the option if shell_usable_in accepts it and otherwise falls back to
 * login_shell; integration_launch then turns the chosen path's base name into the launch that
 * loads the integration files. Functions that read /etc/shells, the environment or the user
 * database pass what they find to variants that take it as parameters, though shell_usable_in
 * still asks the file system about the path itself. The last value warned about, kept under a
 * mutex in configured_shell, is all that outlives a call.
 */
#include "terminals/shell_choice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/env.hpp"
#include "core/report.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/pty.hpp"
#include "settings/settings.hpp"

namespace ot::terminals {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  return core::trim_ascii_space(s);
}

// Takes a code point, not a byte: continuation bytes of ordinary letters fall in 0x80 to 0x9F too
// ("À" is C3 80), so a bytewise test would refuse valid names.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string lossy(const fs::path& path) {
  return core::to_utf8_lossy(path.native());
}

// A text in double quotes with backslash escapes, as the warning line shows the option.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char32_t c : core::code_points(text)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          core::append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> parse_etc_shells(std::string_view text) {
  std::vector<std::string> shells;
  std::size_t start = 0;
  // start may equal the size: a text ending in a newline gets one last empty line, which is
  // dropped. After the final line start is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    if (!line.empty() && line.front() == '/') shells.emplace_back(line);
    start = end + 1;
  }
  return shells;
}

std::vector<std::string> etc_shells() {
  std::ifstream in("/etc/shells", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return parse_etc_shells(text.str());
}

// Takes what follows the last slash, less leading dashes: "/bin/zsh" and "-zsh" both give "zsh",
// while "/bin/" gives an empty name.
std::string shell_basename(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return std::string(name);
}

// The name must match exactly, so "/opt/bash-5/bin/bash" is Bash but "/usr/bin/bash5" is Other and
// starts without integration.
ShellKind shell_kind(std::string_view path) {
  const std::string name = shell_basename(path);
  if (name == "zsh") return ShellKind::Zsh;
  if (name == "bash") return ShellKind::Bash;
  if (name == "fish") return ShellKind::Fish;
  return ShellKind::Other;
}

std::string_view shell_kind_json(ShellKind kind) {
  switch (kind) {
    case ShellKind::Zsh:
      return "zsh";
    case ShellKind::Bash:
      return "bash";
    case ShellKind::Fish:
      return "fish";
    case ShellKind::Other:
      break;
  }
  return "other";
}

std::string login_shell_from(const LoginFacts& facts) {
  if (facts.shell_variable && !facts.shell_variable->empty() &&
      facts.shell_variable->front() == '/' && core::is_utf8(*facts.shell_variable)) {
    return *facts.shell_variable;
  }
  // Linux has no zsh by default: the account's own shell is the better last resort.
  if (facts.user_database_shell && !facts.user_database_shell->empty() &&
      facts.user_database_shell->front() == '/') {
    return *facts.user_database_shell;
  }
  return facts.zsh_exists ? "/bin/zsh" : "/bin/sh";
}

std::string login_shell() {
  // With an error code fs::exists doesn't throw; a failed look counts as no zsh, which makes
  // /bin/sh the last resort.
  std::error_code ec;
  return login_shell_from(
      {core::env_nonempty("SHELL"), platform::user_database_shell(), fs::exists("/bin/zsh", ec)});
}

// The text of the path is checked before the file system is asked. An executable regular file then
// passes in one of two ways: its exact path is in listed, whatever its name, or it has a known
// shell name directly inside one of folders. So /usr/bin/fish passes unlisted, while
// /home/me/bin/fish needs an entry.
bool shell_usable_in(std::string_view path, std::span<const std::string> listed,
                     std::span<const std::string_view> folders) {
  if (path.empty() || path.front() != '/' || path.size() > 1024) return false;
  if (!core::is_utf8(path)) return false;
  for (const char32_t c : core::code_points(path)) {
    if (is_control(c)) return false;
  }
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // Whole parts are compared, so "/bin/../tmp/sh" is refused but a folder named "..x" is not.
    // Empty parts, from the leading slash or a doubled one, pass here.
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  std::error_code ec;
  // status follows links, so a /bin/sh that links to another shell is judged by its target. A
  // missing file or a dangling link fails on the next line.
  const fs::file_status status = fs::status(fs::path(path), ec);
  if (ec || !fs::is_regular_file(status)) return false;
  constexpr auto kAnyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & kAnyExec) == fs::perms::none) return false;
  if (std::find(listed.begin(), listed.end(), path) != listed.end()) return true;
  const std::string name = shell_basename(path);
  if (std::find(kKnownShellNames.begin(), kKnownShellNames.end(), name) == kKnownShellNames.end()) {
    return false;
  }
  const auto slash = path.rfind('/');
  // The path starts with "/", so slash is a valid position. Parents are compared as text:
  // "/usr/bin//fish" gives "/usr/bin/", which matches none of the standard folders.
  const std::string_view parent = path.substr(0, slash);
  return std::find(folders.begin(), folders.end(), parent) != folders.end();
}

bool shell_usable(std::string_view path) {
  const std::vector<std::string> listed = etc_shells();
  return shell_usable_in(path, listed, kStandardShellFolders);
}

std::string unusable_shell_warning(std::string_view value) {
  return fmt::format(
      "shell {} (Options \u203a Terminals \u203a Shell) can't be started; using the login shell",
      quoted(value));
}

std::string configured_shell(const settings::Settings* settings) {
  // Every new terminal and every look of the Options panel asks again, several at start alone:
  // the warning is said once for each value the option is set to, not once for each asking.
  static std::mutex warned_mutex;
  // The unusable value last reported; empty when the last call found the option usable, empty or
  // unset.
  static std::optional<std::string> warned;
  const std::optional<std::string> option =
      settings ? settings::settings_get_str(*settings, "shell") : std::nullopt;
  const bool unusable = option && !option->empty() && !shell_usable(*option);
  {
    // shell_usable has done its file reads by now, so the lock covers just the comparison and the
    // report. Two threads that meet the same bad value at once still print one line.
    std::lock_guard lock(warned_mutex);
    if (!unusable) {
      // Forgetting the value here lets the same bad value warn again if a call saw a usable or
      // unset option in between.
      warned.reset();
    } else if (warned != option) {
      warned = option;
      core::report_line(unusable_shell_warning(*option));
    }
  }
  if (option && !option->empty() && !unusable) return *option;
  return login_shell();
}

ShellLaunch integration_launch(std::string_view shell, const std::optional<IntegrationPaths>& paths,
                               const std::optional<fs::path>& history_file,
                               const std::optional<std::string>& app_zdotdir) {
  ShellLaunch launch;
  // Without integration files any shell starts as a plain login shell, integrated stays false and
  // history_file is ignored.
  if (!paths) {
    launch.args = {"-l"};
    return launch;
  }
  const ShellKind kind = shell_kind(shell);
  switch (kind) {
    case ShellKind::Zsh:
      launch.args = {"-l"};
      // The ZDOTDIR set next hides the application's own from the shell, so that one travels under
      // a second name, except in a launch with a history file.
      if (!history_file && app_zdotdir) launch.env.emplace_back("OT_USER_ZDOTDIR", *app_zdotdir);
      launch.env.emplace_back("ZDOTDIR", lossy(paths->zdot));
      launch.integrated = true;
      break;
    case ShellKind::Bash:
      // Bash reads --rcfile only as an interactive shell that isn't a login shell; adding -l would
      // leave the integration file unread.
      launch.args = {"--rcfile", lossy(paths->bash_file), "-i"};
      launch.integrated = true;
      break;
    case ShellKind::Fish: {
      std::string quoted_path;
      for (const char c : lossy(paths->fish_file)) {
        // Inside fish's single quotes only the backslash and the quote need escaping: /a/it's
        // becomes '/a/it\'s'. Unescaped, the quote would end the string early and break the source
        // command.
        if (c == '\\' || c == '\'') quoted_path += '\\';
        quoted_path += c;
      }
      launch.args = {"-l", "-C", "source '" + quoted_path + "'"};
      launch.integrated = true;
      break;
    }
    case ShellKind::Other:
      launch.args = {"-l"};
      break;
  }
  if (history_file && (kind == ShellKind::Bash || kind == ShellKind::Fish)) {
    launch.env.emplace_back("OT_SANDBOX_HISTFILE", lossy(*history_file));
  }
  return launch;
}

ShellLaunch integration_launch(std::string_view shell, const std::optional<IntegrationPaths>& paths,
                               const std::optional<fs::path>& history_file) {
  return integration_launch(shell, paths, history_file, core::env_utf8("ZDOTDIR"));
}

}  // namespace ot::terminals
