// The running build's version. A file of its own, so that a test copy of the application can be
// linked with a newer version in its place: the executable's own definition is taken before the
// library's.
#include "updates/updates_state.hpp"

namespace ot::updates {

std::string app_version() {
  return OT_APP_VERSION;
}

}  // namespace ot::updates
