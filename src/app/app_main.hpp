// The program's entry: chooses the command-line mode and, for the windowed application, builds
// the desktop shell's application and runs its event loop. Main thread, once.
#pragma once

namespace ot::app {

int app_main(int argc, char** argv);

}  // namespace ot::app
