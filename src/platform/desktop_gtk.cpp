/*
 * Starts the default application for a URI through GIO; a folder's path is first turned into a
 * file URI, so spaces and other special characters in it arrive escaped.
 */
#include <gio/gio.h>

#include "platform/desktop.hpp"

namespace ot::platform {

void open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) && error) {
    g_error_free(error);
  }
}

std::expected<void, std::string> open_folder_with_default_handler(
    const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool started = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (started) return {};
  // Copied before the error that owns the message is freed.
  std::string why = error ? error->message : "no application opens folders";
  if (error) g_error_free(error);
  return std::unexpected(why);
}

}  // namespace ot::platform
