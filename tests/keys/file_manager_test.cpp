// Revealing a file asks the desktop's file manager over the session bus. Run under with_xvfb,
// whose private bus has no file manager on it: this test owns the file manager's name itself
// and records the calls it gets.
#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_manager.hpp"
#include "support/test_support.hpp"

namespace {

// Stands in for the desktop's file manager on the session bus and checks what revealing a file
// asks of it. The test registers an object with this interface and takes the well-known name, then
// calls reveal_in_file_manager. GDBus passes the call to on_call, which records the URIs in a
// shared list for the test to compare. Both the name and the call arrive through the main context,
// so the test has to spin it after each step.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

std::vector<std::string> shown;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "ShowItems") {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The & forms borrow strings from the parameters, so each URI is copied into the list; the
    // iterator itself is allocated and must be freed.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) shown.emplace_back(uri);
    g_variant_iter_free(uris);
  }
  // Replies with an empty result whatever the method was, so that a caller waiting for an answer
  // gets one.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return done();
}

TEST(RevealInFileManager, AsksTheFileManagerOnTheSessionBusToShowTheFile) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << (error ? error->message : "no session bus");
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  ASSERT_GT(
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                        &vtable, nullptr, nullptr, nullptr),
      0u);
  bool owned = false;
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
      nullptr, &owned, nullptr);
  // Taking the name is asynchronous; without this wait the reveal could run before anything
  // answers to it.
  ASSERT_TRUE(spin_until([&] { return owned; }));

  ot::test::TempDir dir;
  // The space in the name shows that the path is escaped into a URI: it must arrive as %20.
  ot::test::write_file(dir / "key bindings.json", "{}");
  ASSERT_TRUE(ot::platform::reveal_in_file_manager(dir / "key bindings.json"));
  ASSERT_TRUE(spin_until([] { return !shown.empty(); }));
  EXPECT_EQ(shown,
            std::vector<std::string>{"file://" + dir.path().string() + "/key%20bindings.json"});
  g_dbus_node_info_unref(node);
}

}  // namespace
