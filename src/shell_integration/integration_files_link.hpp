// Joins the shell-integration files to the terminals: the `terminals::IntegrationFiles` the
// set-up registers beside `ShellIntegration` when every file was written. Any thread (pty_spawn
// on the main thread reads it).
#pragma once

#include <memory>

#include "shell_integration/shell_integration.hpp"
#include "terminals/terminal_hooks.hpp"

namespace ot::shell_integration {

std::shared_ptr<terminals::IntegrationFiles> integration_files_link(
    std::shared_ptr<ShellIntegration> integration);

}  // namespace ot::shell_integration
