/*
 * Adapts a ShellIntegration to the interface the terminals ask for shell files through. Both calls
 * end in to_terminal_paths, and the adapter shares ownership of the integration, so the paths stay
 * readable as long as the adapter lives.
 */
#include "shell_integration/integration_files_link.hpp"

namespace ot::shell_integration {
namespace {

terminals::IntegrationPaths to_terminal_paths(const IntegrationPaths& paths) {
  // Filled by position: the order has to follow the fields of terminals::IntegrationPaths.
  return {paths.zdot, paths.bash, paths.fish};
}

class IntegrationFilesLink final : public terminals::IntegrationFiles {
 public:
  explicit IntegrationFilesLink(std::shared_ptr<ShellIntegration> integration)
      : integration_(std::move(integration)) {}

  terminals::IntegrationPaths integration_paths() const override {
    return to_terminal_paths(integration_->paths());
  }

  terminals::IntegrationPaths integration_paths_in(
      const std::filesystem::path& shell_folder, const std::filesystem::path& zdot) const override {
    // The qualifier is needed, since the member of the same name hides the free function here.
    IntegrationPaths paths = shell_integration::integration_paths(shell_folder);
    paths.zdot = zdot;
    return to_terminal_paths(paths);
  }

 private:
  const std::shared_ptr<ShellIntegration> integration_;
};

}  // namespace

std::shared_ptr<terminals::IntegrationFiles> integration_files_link(
    std::shared_ptr<ShellIntegration> integration) {
  return std::make_shared<IntegrationFilesLink>(std::move(integration));
}

}  // namespace ot::shell_integration
