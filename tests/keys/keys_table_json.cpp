// Prints the command table as the core hands it to the page on this system, so the page tests
// load the very table the program serves rather than the file's own defaults.
#include <cstdio>

#include "keys/command_table.hpp"

int main() {
  const std::string text = ot::keys::command_table_json().dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
