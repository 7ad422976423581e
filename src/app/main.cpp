#include "app/app_main.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  // Before any thread starts. A limit that stays as it was still serves an ordinary run.
  (void)ot::platform::raise_descriptor_limit();
  ot::platform::exit_now(ot::app::app_main(argc, argv));
}
