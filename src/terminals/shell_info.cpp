// What the Options panel learns about shells: the login shell, the option and whether it can be
// used, the shell new terminals start, and every usable shell found on this system.
#include <algorithm>

#include "settings/settings.hpp"
#include "terminals/pty_commands.hpp"
#include "terminals/shell_choice.hpp"

namespace ot::terminals {

// Listed shells come first, then each folder's names in the order of kKnownShellNames. Paths are
// compared as text, so /bin/sh and /usr/bin/sh both stay even where one folder links to the other.
std::vector<std::string> available_shells(std::span<const std::string> listed,
                                          std::span<const std::string_view> folders) {
  std::vector<std::string> candidates(listed.begin(), listed.end());
  for (std::string_view folder : folders) {
    for (std::string_view name : kKnownShellNames) {
      candidates.push_back(std::string(folder) + "/" + std::string(name));
    }
  }
  std::vector<std::string> kept;
  for (std::string& path : candidates) {
    // Checked before shell_usable_in to spare a file system look for a path already kept.
    if (std::find(kept.begin(), kept.end(), path) != kept.end()) continue;
    if (shell_usable_in(path, listed, folders)) kept.push_back(std::move(path));
  }
  return kept;
}

std::expected<nlohmann::json, std::string> shell_info_command(const ipc::Call& call) {
  const auto settings = call.app.state().get<settings::Settings>();
  // Missing settings and an unset option both become an empty string, which setting_ok below
  // reports as fine.
  const std::string setting =
      settings ? settings::settings_get_str(*settings, "shell").value_or("") : "";
  const std::vector<std::string> listed = etc_shells();
  // This may print the warning for an unusable option. It reads /etc/shells again by itself;
  // listed serves only setting_ok and the available list.
  const std::string current = configured_shell(settings.get());
  const ShellKind kind = shell_kind(current);
  nlohmann::json available = nlohmann::json::array();
  for (const std::string& path : available_shells(listed, kStandardShellFolders)) {
    available.push_back({{"path", path}, {"kind", shell_kind_json(shell_kind(path))}});
  }
  return nlohmann::json{
      {"login", login_shell()},
      {"setting", setting},
      {"setting_ok", setting.empty() || shell_usable_in(setting, listed, kStandardShellFolders)},
      {"current", current},
      {"kind", shell_kind_json(kind)},
      {"integrated", kind != ShellKind::Other},
      {"available", std::move(available)},
  };
}

}  // namespace ot::terminals
