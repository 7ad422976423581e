#include <gio/gio.h>

#include "platform/desktop.hpp"

namespace ot::platform {

void open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) && error) {
    g_error_free(error);
  }
}

}  // namespace ot::platform
