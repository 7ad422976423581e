#include "shell_integration/shell_integration.hpp"

#include <string_view>
#include <utility>

#include "core/json_file.hpp"
#include "shell_integration/integration_scripts.hpp"

namespace ot::shell_integration {
namespace {

// Readable by anyone, writable by the owner, executable by nobody: shells source these files.
constexpr unsigned kScriptMode = 0644;

}  // namespace

IntegrationPaths integration_paths(const std::filesystem::path& shell_folder) {
  return {shell_folder / "zdot", shell_folder / "ombrel.bash", shell_folder / "ombrel.fish"};
}

std::expected<IntegrationPaths, std::string> write_shell_integration(
    const std::filesystem::path& data_dir) {
  const IntegrationScripts& scripts = integration_scripts();
  IntegrationPaths paths = integration_paths(data_dir / "shell");
  // In this order: zsh reads its files from the zdot folder, which each write creates when
  // missing (with the shell folder and the data folder above it).
  const std::pair<std::filesystem::path, std::string_view> files[] = {
      {paths.zdot / ".zshenv", scripts.zshenv},
      {paths.zdot / ".zprofile", scripts.zprofile},
      {paths.zdot / ".zshrc", scripts.zshrc},
      {paths.zdot / ".zlogin", scripts.zlogin},
      {paths.bash, scripts.bash},
      {paths.fish, scripts.fish},
  };
  for (const auto& [path, text] : files) {
    if (auto written = core::write_text_file(path, text, kScriptMode); !written) {
      return std::unexpected(written.error());
    }
  }
  return paths;
}

}  // namespace ot::shell_integration
