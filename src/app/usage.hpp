// The texts of the command line: --help, --version and the refusal of an unknown option.
// Main thread, at entry, before anything else starts; pure, so the tests read the same texts.
#pragma once

#include <string>
#include <string_view>

namespace ot::app {

// The modes, the options and the environment variables a person may set, ending in a newline.
std::string usage_text();

// "ombrel-terminal <version>" and a newline.
std::string version_line();

// One line naming the option (control bytes shown as "?") and pointing at --help.
std::string unknown_option_line(std::string_view option);

}  // namespace ot::app
