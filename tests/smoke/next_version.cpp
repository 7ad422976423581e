// Linked into a copy of the application that reports itself one patch newer than this build, for
// the update-and-relaunch test: this definition is taken before the core library's own.
#include "core/version.hpp"

namespace ot::core {

std::string_view app_version() {
  return OT_NEXT_VERSION;
}

}  // namespace ot::core
