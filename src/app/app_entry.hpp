// The application library's one entry point, which the program's entry finds by name.
#pragma once

namespace ot::app {

inline constexpr const char* kAppLibraryName = "libombrel-terminal-app.so";
inline constexpr const char* kAppEntryName = "ombrel_terminal_main";

using AppEntry = int(int argc, char** argv);

}  // namespace ot::app
