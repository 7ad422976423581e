// Linked into a copy of the application that reports itself one patch newer than this build, for
// the update-and-relaunch test: this definition is taken before the updater library's own.
#include "updates/updates_state.hpp"

namespace ot::updates {

std::string app_version() {
  return OT_NEXT_VERSION;
}

}  // namespace ot::updates
