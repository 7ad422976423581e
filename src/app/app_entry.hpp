// The application library's one entry point, which the program's entry finds by name.
#pragma once

namespace ot::app {

// In a folder of its own beside the program: a shared object right in the programs' folder would
// have the Debian package run ldconfig for a library no other program loads.
inline constexpr const char* kAppLibraryFolder = "app";
inline constexpr const char* kAppLibraryName = "libombrel-terminal-app.so";
inline constexpr const char* kAppEntryName = "ombrel_terminal_main";

using AppEntry = int(int argc, char** argv);

}  // namespace ot::app
