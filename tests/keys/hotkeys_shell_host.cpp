// Global hot keys on the real desktop shell and a real X server: the product's facility as main
// installs it, its key-bindings set-up, its hot-key handler and window opening, one window per
// page showing pages/hotkeys.html. The first page drives; every page notes the `cmd` events it
// hears. Keys are pressed with xdotool, another X client is x_key_grabber, and windows are
// counted through the X server. OT_TEST_TERMS=pending starts before the terms are accepted.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_commands.hpp"
#include "app/windows.hpp"
#include "keys/apply.hpp"
#include "keys/keys_state.hpp"
#include "platform/process.hpp"
#include "support/window_test_host.hpp"
#include "terms/terms_flag.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using ot::ipc::Call;
using ot::ipc::Runs;

std::mutex heard_mutex;
json heard = json::array();
int pages_listening = 0;  // pages that have their `cmd` listener; an event before it is dropped
bool driver_taken = false;
std::map<std::string, std::pair<pid_t, int>> grabbers;  // combination -> (pid, its stdin)

bool plain_word(const std::string& text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

// The first page drives; it also learns which run this is.
std::expected<json, std::string> role(const Call&) {
  const bool first = !driver_taken;
  driver_taken = true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return json{
      {"driver", first}, {"terms", ot::terms::terms_accepted()}, {"wayland", wayland && *wayland}};
}

std::expected<json, std::string> hand_edit(const Call& call) {
  auto text = call.args.text("text");
  if (!text) return std::unexpected(text.error());
  std::ofstream(ot::keys::keybindings_path(), std::ios::binary | std::ios::trunc) << *text;
  return nullptr;
}

// A tool with the page's words as its arguments: xdotool ("keydown", "ctrl+alt+n", "sleep",
// "1"...) or setxkbmap (a keyboard layout).
std::expected<json, std::string> run_tool(const Call& call, std::string tool) {
  std::vector<std::string> words{tool};
  for (const json& word : call.request.args.value("args", json::array())) {
    if (!word.is_string() || !plain_word(word.get<std::string>())) return std::unexpected("args");
    words.push_back(word.get<std::string>());
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return std::unexpected("couldn't start " + tool);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(tool + " failed");
  return nullptr;
}

std::expected<json, std::string> xdotool(const Call& call) {
  return run_tool(call, "xdotool");
}
std::expected<json, std::string> setxkbmap(const Call& call) {
  return run_tool(call, "setxkbmap");
}

// Viewable top-level windows, as the X server sees them.
std::expected<json, std::string> top_windows(const Call&) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return std::unexpected("XQueryTree");
  }
  int viewable = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable && !attributes.override_redirect) {
      ++viewable;
    }
  }
  if (children) XFree(children);
  return viewable;
}

std::expected<json, std::string> hide_all(const Call& call) {
  call.app.hide_app();
  return nullptr;
}

// Another X client takes the combination: "held" or "refused".
std::expected<json, std::string> grab(const Call& call) {
  auto key = call.args.text("key");
  if (!key || !plain_word(*key) || grabbers.contains(*key)) return std::unexpected("key");
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
    return std::unexpected("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::string program = OT_X_KEY_GRABBER;
  std::string arg = *key;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (spawned != 0) return std::unexpected("couldn't start x_key_grabber");
  std::string answer;
  char c = 0;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') answer += c;
  close(from_child[0]);
  grabbers[*key] = {pid, to_child[1]};
  return answer;
}

std::expected<json, std::string> release(const Call& call) {
  auto key = call.args.text("key");
  if (!key || !grabbers.contains(*key)) return std::unexpected("key");
  auto [pid, input] = grabbers[*key];
  grabbers.erase(*key);
  close(input);
  waitpid(pid, nullptr, 0);
  return nullptr;
}

std::expected<json, std::string> note_cmd(const Call& call) {
  std::lock_guard lock(heard_mutex);
  heard.push_back({{"window", call.request.window_label}, {"id", call.request.args["id"]}});
  return nullptr;
}

std::expected<json, std::string> cmd_log(const Call&) {
  std::lock_guard lock(heard_mutex);
  return heard;
}

std::expected<json, std::string> note_listening(const Call&) {
  std::lock_guard lock(heard_mutex);
  return ++pages_listening;
}

std::expected<json, std::string> listening(const Call&) {
  std::lock_guard lock(heard_mutex);
  return pages_listening;
}

const ot::ipc::Command kHostCommands[] = {
    {"role", Runs::Main, "test", role},
    {"hand_edit", Runs::Main, "test", hand_edit},
    {"xdotool", Runs::Task, "test", xdotool},
    {"setxkbmap", Runs::Task, "test", setxkbmap},
    {"top_windows", Runs::Main, "test", top_windows},
    {"hide_all", Runs::Main, "test", hide_all},
    {"grab", Runs::Main, "test", grab},
    {"release", Runs::Main, "test", release},
    {"note_cmd", Runs::Main, "test", note_cmd},
    {"cmd_log", Runs::Main, "test", cmd_log},
    {"note_listening", Runs::Main, "test", note_listening},
    {"listening", Runs::Main, "test", listening},
    {"test_done", Runs::Main, "test", ot::test::print_verdict},
};

}  // namespace

int main() {
  const auto pages = ot::test::read_pages(OT_KEYS_TEST_PAGES);
  ot::shell::Hooks hooks;
  hooks.ipc = ot::test::host_ipc(kHostCommands);
  hooks.setup = [](ot::shell::App& app) {
    const char* terms = std::getenv("OT_TEST_TERMS");
    ot::terms::set_terms_accepted(!(terms && std::string(terms) == "pending"));
    ot::app::install_global_hotkeys(app);
    ot::keys::setup_keys(app);
    if (!ot::app::open_window(app, std::nullopt)) ot::platform::exit_now(2);
  };
  ot::platform::exit_now(ot::test::build_and_run(
      ot::test::host_config("Hot keys test", "com.vantrel.ombrelterminal.hotkeystest", pages,
                            "/hotkeys.html"),
      std::move(hooks)));
}
