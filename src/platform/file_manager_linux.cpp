// The freedesktop file-manager interface is what Nautilus, Dolphin, Nemo, Caja and Thunar all
// answer; where no file manager owns it, the bus answers with an error and the folder opens
// instead.
#include <gio/gio.h>

#include <fmt/format.h>

#include <string>

#include "core/report.hpp"
#include "platform/file_manager.hpp"

namespace ot::platform {

namespace {

// A file manager that stays silent this long counts as failed, and the folder opens instead.
constexpr int kShowItemsTimeoutMs = 5000;

// A file gives its parent, so /a/b.txt becomes /a, while a folder gives itself. With the error
// code passed, a target that can't be examined doesn't throw but counts as a file.
std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) return target;
  return target.parent_path();
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok) return {};
  std::string why = error ? error->message : "no application opens folders";
  if (error) g_error_free(error);
  return std::unexpected(why);
}

// Runs on the main loop when the reply, an error or the timeout arrives. By then
// reveal_in_file_manager has already returned success, so a fallback that fails too can only be
// reported. It owns the folder path passed as data and deletes it on both outcomes.
void on_show_items_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* folder = static_cast<std::filesystem::path*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    if (error) g_error_free(error);
    if (auto opened = open_folder(*folder); !opened) {
      core::report("keys", fmt::format("couldn't show {}: {}", folder->string(), opened.error()));
    }
  }
  delete folder;
}

}  // namespace

// Success from the bus route means only that the request was sent; just the route without a
// session bus can answer with a failure.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& target) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return open_folder(folder_of(target));

  GFile* file = g_file_new_for_path(target.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  const gchar* uris[] = {uri, nullptr};
  // The folder is worked out now and handed to the callback, which needs it only if the call
  // fails. The URI list is copied into the message, so uri can be freed right after.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kShowItemsTimeoutMs, nullptr, on_show_items_done,
                         new std::filesystem::path(folder_of(target)));
  g_free(uri);
  // The call in progress holds its own reference to the connection, so this one can go before the
  // reply.
  g_object_unref(bus);
  return {};
}

}  // namespace ot::platform
