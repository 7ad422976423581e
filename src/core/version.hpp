// The running build's version, the project's version in CMake: what --version, the shells'
// TERM_PROGRAM_VERSION, the MCP server, the control API and the updater all report. Any
// thread. A file of its own so that a test copy of the application can be linked with another
// version in its place: the executable's own definition is taken before the library's.
#pragma once

#include <string_view>

namespace ot::core {

std::string_view app_version();

}  // namespace ot::core
