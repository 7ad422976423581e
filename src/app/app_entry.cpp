// The application library's entry: the whole run, command-line modes included.
#include "app/app_entry.hpp"

#include "app/app_main.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/process.hpp"

extern "C" [[gnu::visibility("default")]] int ombrel_terminal_main(int argc, char** argv) {
  // Before any thread starts. A limit that stays as it was still serves an ordinary run.
  (void)ot::platform::raise_descriptor_limit();
  ot::platform::exit_now(ot::app::app_main(argc, argv));
}
