// What windows and the quit need of the terminals: ending a closed window's terminals and the
// names of the programs that still run. The terminal registry implements it; until it exists no
// terminal runs and nothing is registered. Callers: the window events (main thread) and the
// quit's busy question (blocking pool).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace ot::app {

class WindowTerminals {
 public:
  virtual ~WindowTerminals() = default;
  // Kills and forgets every terminal of the window; failures are ignored.
  virtual void end_window(const std::string& label) = 0;
  // The programs running in any terminal of any window, one name per busy terminal.
  virtual std::vector<std::string> busy_programs() = 0;
};

}  // namespace ot::app
