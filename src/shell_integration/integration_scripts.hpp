// The shell-integration scripts, compiled into the program from the script files kept beside
// this header (scripts/), so the files a shell reads always match the program that wrote them.
// Constant data; any thread.
#pragma once

#include <string_view>

namespace ot::shell_integration {

struct IntegrationScripts {
  std::string_view zshenv;    // .zshenv of the zdot folder
  std::string_view zprofile;  // .zprofile
  std::string_view zshrc;     // .zshrc
  std::string_view zlogin;    // .zlogin
  std::string_view bash;      // ombrel.bash
  std::string_view fish;      // ombrel.fish
  // The part of .zshrc after the person's own file is sourced (prompt marks, command records,
  // the completion marker), which a sandbox's own .zshrc carries too.
  std::string_view zshrc_hooks;
};

const IntegrationScripts& integration_scripts();

}  // namespace ot::shell_integration
