// The key bindings and menus on the real desktop shell: the product's menu builder and
// menu-event hook, its keys commands and the key-bindings set-up step (with the watcher thread),
// one window showing pages/menus.html. The page drives the test through a few host commands that
// read and click the window's GTK menu bar and edit keybindings.json by hand; its test_done is
// the verdict and the exit code.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/menu_bar.hpp"
#include "app/windows.hpp"
#include "keys/apply.hpp"
#include "keys/keys_state.hpp"
#include "platform/clipboard.hpp"
#include "platform/process.hpp"
#include "support/window_test_host.hpp"
#include "terms/terms_flag.hpp"

namespace {

using nlohmann::json;
using ot::ipc::Call;
using ot::ipc::Runs;

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* node = list; node; node = node->next) out.push_back(GTK_WIDGET(node->data));
  g_list_free(list);
  return out;
}

GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  for (GtkWidget* child : children_of(widget)) {
    if (GtkWidget* bar = find_menu_bar(child)) return bar;
  }
  return nullptr;
}

GtkWidget* menu_bar_of(const std::string& label) {
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    if (role && label == role) return find_menu_bar(GTK_WIDGET(l->data));
  }
  return nullptr;
}

// The texts a person reads on an item: its visible labels joined by " | ".
std::string shown_text(GtkWidget* widget) {
  if (!gtk_widget_get_visible(widget)) return "";
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_MENU_ITEM(widget) && gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
    return gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
  }
  std::string out;
  if (GTK_IS_CONTAINER(widget)) {
    for (GtkWidget* child : children_of(widget)) {
      const std::string part = shown_text(child);
      if (!part.empty()) out += (out.empty() ? "" : " | ") + part;
    }
  }
  return out;
}

// {title: [item lines]} for each menu of the bar, in order; a separator is "-".
std::expected<json, std::string> menu_dump(const Call& call) {
  GtkWidget* bar = menu_bar_of(call.request.window_label);
  if (!bar) return std::unexpected("no menu bar");
  json menus = json::array();
  for (GtkWidget* top : children_of(bar)) {
    json items = json::array();
    for (GtkWidget* item : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))) {
      items.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : shown_text(item));
    }
    menus.push_back({{"title", gtk_menu_item_get_label(GTK_MENU_ITEM(top))}, {"items", items}});
  }
  return menus;
}

// Chooses the item whose shown text starts with `item` in the menu titled `menu`.
std::expected<json, std::string> menu_choose(const Call& call) {
  auto menu = call.args.text("menu");
  auto item = call.args.text("item");
  if (!menu || !item) return std::unexpected("menu and item");
  GtkWidget* bar = menu_bar_of(call.request.window_label);
  if (!bar) return std::unexpected("no menu bar");
  for (GtkWidget* top : children_of(bar)) {
    if (*menu != gtk_menu_item_get_label(GTK_MENU_ITEM(top))) continue;
    for (GtkWidget* entry : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))) {
      if (!GTK_IS_SEPARATOR_MENU_ITEM(entry) && shown_text(entry).starts_with(*item)) {
        gtk_menu_item_activate(GTK_MENU_ITEM(entry));
        return nullptr;
      }
    }
  }
  return std::unexpected(fmt::format("no {} › {}", *menu, *item));
}

std::expected<json, std::string> system_clipboard(const Call&) {
  auto text = ot::clipboard::make_system_clipboard()->read_text();
  if (!text) return std::unexpected(text.error());
  return *text ? json(**text) : json(nullptr);
}

// A person's editor saving keybindings.json: straight over the file, no temporary.
std::expected<json, std::string> hand_edit(const Call& call) {
  auto text = call.args.text("text");
  if (!text) return std::unexpected(text.error());
  std::ofstream(ot::keys::keybindings_path(), std::ios::binary | std::ios::trunc) << *text;
  return nullptr;
}

const ot::ipc::Command kHostCommands[] = {
    {"menu_dump", Runs::Main, "test", menu_dump},
    {"menu_choose", Runs::Main, "test", menu_choose},
    {"system_clipboard", Runs::Main, "test", system_clipboard},
    {"hand_edit", Runs::Main, "test", hand_edit},
    {"test_done", Runs::Main, "test", ot::test::print_verdict},
};

}  // namespace

int main() {
  const auto pages = ot::test::read_pages(OT_KEYS_TEST_PAGES);
  ot::shell::Hooks hooks;
  hooks.ipc = ot::test::host_ipc(kHostCommands);
  hooks.menu_builder = ot::app::build_menu_bar;
  hooks.menu_event = ot::app::on_menu_event;
  hooks.setup = [](ot::shell::App& app) {
    ot::terms::set_terms_accepted(true);
    ot::keys::setup_keys(app);
    if (!ot::app::open_window(app, std::nullopt)) ot::platform::exit_now(2);
  };
  ot::platform::exit_now(ot::test::build_and_run(
      ot::test::host_config("Keys test", "com.vantrel.ombrelterminal.keystest", pages,
                            "/menus.html"),
      std::move(hooks)));
}
