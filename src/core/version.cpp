/*
 * Returns the text the build supplies through the OT_APP_VERSION macro.
 */
#include "core/version.hpp"

namespace ot::core {

std::string_view app_version() {
  return OT_APP_VERSION;
}

}  // namespace ot::core
