// ombrel-audit-helper: the audit helper program.
#include <string>
#include <vector>

#include "audit-helper/helper_main.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Client and reader threads may still run: leave without static destructors.
  ot::platform::exit_now(ot::audit_helper::helper_main(args));
}
