// The post-terms start-up: the background services that may run only once the terms are
// accepted, and the saved windows held back until then. Main thread; runs once per process.
#pragma once

#include <memory>

#include "platform/shell.hpp"

namespace ot::app {

// Does nothing before the terms are accepted (and does not use up its one start then). The
// accepting window, when given, takes the first held window's layout.
void start_services(shell::App& app, const std::shared_ptr<shell::Window>& accepting);

}  // namespace ot::app
