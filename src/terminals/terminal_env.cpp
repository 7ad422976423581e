/*
 * Turns the application's environment into a new terminal's, working on a vector of strings and
 * leaving the process's own variables untouched. terminal_environment depends on its order: it
 * judges the inherited LANG, applies the launch's variables, removes foreign and token variables,
 * then sets the terminal's own. The launch's variables therefore pass through the same removal,
 * and the identity values, coming later, win over both sources.
 */
#include "terminals/terminal_env.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/utf8.hpp"
#include "core/version.hpp"
#include "terminals/token_file.hpp"

namespace ot::terminals {
namespace {

constexpr std::array<std::string_view, 7> kForeignPrefixes = {
    "GHOSTTY_", "KITTY_", "WEZTERM_", "ITERM_", "ALACRITTY_", "VSCODE_SHELL_", "VSCODE_INJECTION"};
constexpr std::array<std::string_view, 10> kForeignNames = {
    "LC_TERMINAL", "LC_TERMINAL_VERSION", "TERM_SESSION_ID", "WINDOWID",   "TMUX", "TMUX_PANE",
    "STY",         "WT_SESSION",          "KONSOLE_VERSION", "VTE_VERSION"};
constexpr std::array<std::string_view, 5> kForeignTerminfo = {"ghostty", "kitty", "wezterm",
                                                              "alacritty", "iterm"};

constexpr std::string_view kTokenVariable = "OMBREL_CMDLOG_TOKEN";

// An entry without "=" is all name, since find then gives npos.
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The first match wins. "LANG=" gives an empty value, a bare "LANG" gives none. The view points
// into env and is good only until env changes.
std::optional<std::string_view> value_of(const std::vector<std::string>& env,
                                         std::string_view name) {
  for (const std::string& entry : env) {
    if (name_of(entry) == name && entry.size() > name.size()) {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Erases every entry of that name before appending, so inherited duplicates can't leave an older
// value in front of the new one.
void set(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  env.push_back(std::string(name) + "=" + std::string(value));
}

}  // namespace

bool foreign_terminal_variable(std::string_view name) {
  if (!core::is_utf8(name)) return false;
  for (std::string_view prefix : kForeignPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return std::find(kForeignNames.begin(), kForeignNames.end(), name) != kForeignNames.end();
}

bool foreign_terminfo(std::string_view value) {
  if (!core::is_utf8(value)) return false;
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A match anywhere in the value counts, in any ASCII case: "/opt/Kitty/terminfo" is foreign
  // because it contains "kitty".
  for (std::string_view program : kForeignTerminfo) {
    if (lower.find(program) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> terminal_environment(
    std::vector<std::string> env, const std::vector<std::pair<std::string, std::string>>& kind_env,
    const TerminalIdentity& identity) {
  // The application's own LANG decides, not one a launch might have set.
  const std::optional<std::string_view> app_lang = value_of(env, "LANG");
  // Settled here because app_lang views a string inside env, which the changes below may move or
  // free.
  const bool app_lang_usable = app_lang && !app_lang->empty() && core::is_utf8(*app_lang);

  for (const auto& [name, value] : kind_env) set(env, name, value);
  std::erase_if(env, [](const std::string& entry) {
    const std::string_view name = name_of(entry);
    if (foreign_terminal_variable(name)) return true;
    // A token of the terminal the application itself was started from means nothing here.
    if (name == kTokenVariable || name == kTokenFileVariable) return true;
    // TERMINFO is judged by its value, not its name, so a user's own "/home/me/.terminfo" stays.
    return name == "TERMINFO" && entry.size() > name.size() &&
           foreign_terminfo(std::string_view(entry).substr(name.size() + 1));
  });

  set(env, "OMBREL_TERMINAL_ID", std::to_string(identity.id));
  set(env, "OMBREL_WINDOW", identity.window);
  // Inherited tokens are gone by now, so an identity with neither field leaves the terminal
  // without one.
  if (identity.token) set(env, kTokenVariable, *identity.token);
  if (identity.token_file) set(env, kTokenFileVariable, *identity.token_file);
  set(env, "TERM", "xterm-256color");
  set(env, "COLORTERM", "truecolor");
  set(env, "TERM_PROGRAM", kTermProgram);
  set(env, "TERM_PROGRAM_VERSION", core::app_version());
  // Replaces a LANG from kind_env too when the application's was unset, empty or not UTF-8. When
  // it was usable, LANG stays as the steps above left it.
  if (!app_lang_usable) set(env, "LANG", "en_US.UTF-8");
  return env;
}

}  // namespace ot::terminals
