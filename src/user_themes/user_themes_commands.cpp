// The watcher's first snapshot is taken before the set-up's load, so an edit made between the
// two is seen as a change on the watcher's first look instead of waiting for a later one.
#include "user_themes/user_themes_commands.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "ipc/state.hpp"
#include "platform/desktop.hpp"
#include "platform/dir_watch.hpp"
#include "platform/shell.hpp"
#include "platform/thread.hpp"

namespace ot::user_themes {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Runs for the life of the process, so app must outlive this thread. The snapshot passed in stands
// for what the last load may have seen; each pass compares the folder with it and reloads only on
// a difference.
void watch_user_themes(shell::App& app, std::shared_ptr<UserThemes> themes,
                       FolderSnapshot snapshot) {
  auto watch = platform::make_dir_watch();
  for (;;) {
    // The list is rebuilt on every pass because the themes folder alone need not report a save
    // inside a sub-folder, and sub-folders come and go.
    std::vector<fs::path> folders{themes->dir()};
    for (const auto& entry : snapshot)
      if (entry.is_folder) folders.push_back(themes->dir() / entry.name);
    watch->watch(folders);
    // However the wait ends, the snapshot comparison below decides whether anything changed, so a
    // missed notification costs at most about one period.
    watch->wait(kWatchPeriod);
    auto next = themes_folder_snapshot(themes->dir());
    if (next == snapshot) continue;
    // Replaced before the load starts: a file saved while the load is reading differs from this
    // snapshot and causes another reload on the next pass. Taking the snapshot after the load
    // would lose that edit.
    snapshot = std::move(next);
    app.emit_all("user-themes", load_user_themes(*themes));
  }
}

// A test folder: named for the run, the run's own data folder, or under the temporary folder.
bool is_test_folder(const fs::path& dir) {
  if (core::env_nonempty("OT_THEMES_DIR") || core::is_isolated_run()) return true;
  // With a temporary folder of /tmp, /tmp/run1/themes gives run1/themes and passes, while
  // /home/themes gives ../home/themes and fails. The result is empty when no relative path exists,
  // as between two drives, and that fails too.
  auto rel = fs::absolute(dir).lexically_normal().lexically_relative(
      fs::absolute(core::temp_dir()).lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The name must stay a single folder directly under the themes folder. The leading dot rule also
// shuts out "." and "..", and the explicit length 3 keeps the NUL in the set, which a plain
// literal would end at.
bool valid_test_folder(const std::string& folder) {
  return !folder.empty() && folder.size() <= 64 && !folder.starts_with('.') &&
         folder.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

// Seeding comes first so the README and example are part of both the first snapshot and the first
// load. A seeding failure is only reported, and whatever the folder holds is still loaded.
void setup_user_themes(shell::App& app) {
  const fs::path dir = themes_dir();
  if (auto seeded = seed_themes_dir(dir); !seeded)
    core::report_line(fmt::format("ombrel: couldn't set up the themes folder {}: {}",
                                  core::display_path(dir), seeded.error()));
  auto themes = std::make_shared<UserThemes>(dir);
  FolderSnapshot first = themes_folder_snapshot(dir);
  load_user_themes(*themes);
  // Made available only after the load, so a command that finds the state also finds a filled
  // list.
  app.state().manage(themes);
  auto started = platform::start_named_thread(
      "user-themes", [&app, themes, first = std::move(first)]() mutable {
        watch_user_themes(app, std::move(themes), std::move(first));
      });
  // Without the watcher the loaded list stays usable; edits just aren't picked up by themselves.
  if (!started) core::report("user themes", "the watcher couldn't start: " + started.error());
}

std::expected<json, std::string> user_themes_list(const ipc::Call& call) {
  auto themes = ipc::state<UserThemes>(call, "user_themes");
  if (!themes) return std::unexpected(themes.error());
  return (*themes)->list();
}

// Creates the folder again if it was deleted since the launch, then answers its display path. A
// smoke run does everything but open the file manager.
std::expected<json, std::string> user_themes_open(const ipc::Call& call) {
  auto themes = ipc::state<UserThemes>(call, "user_themes");
  if (!themes) return std::unexpected(themes.error());
  std::error_code ec;
  const fs::path dir = fs::absolute((*themes)->dir(), ec);
  if (ec) return std::unexpected(ec.message());
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!core::is_smoke())
    if (auto opened = platform::open_folder_with_default_handler(dir); !opened)
      return std::unexpected(opened.error());
  return core::display_path(dir);
}

// "write" and "remove" answer the list as last loaded, without their own change, so that a test
// can see the watcher find it. "reload" and "first_run" load at once.
std::expected<json, std::string> user_themes_smoke_in(UserThemes& themes, const std::string& op,
                                                      const std::string& folder,
                                                      const std::string& text) {
  if (!core::is_smoke() || !is_test_folder(themes.dir()))
    return std::unexpected(std::string("test runs only"));
  std::error_code ec;
  if (op == "write" && valid_test_folder(folder)) {
    fs::create_directories(themes.dir() / folder, ec);
    if (ec) return std::unexpected(ec.message());
    // Straight over the file, as an editor saves it, so the watcher sees a person's edit.
    std::ofstream out(themes.dir() / folder / "theme.json", std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check because buffered bytes may fail to reach the disk only at this
    // point.
    out.close();
    if (!out) return std::unexpected(fmt::format("couldn't write {}/theme.json", folder));
    return themes.list();
  }
  if (op == "remove" && valid_test_folder(folder)) {
    fs::remove_all(themes.dir() / folder, ec);
    if (ec) return std::unexpected(ec.message());
    return themes.list();
  }
  if (op == "reload") return load_user_themes(themes);
  if (op == "first_run") {
    auto ran = seed_themes_dir(themes.dir());
    if (!ran) return std::unexpected(ran.error());
    json list = load_user_themes(themes);
    // These facts go into the answer's own copy; the stored list doesn't get them.
    list["ran"] = *ran;
    list["example"] = fs::exists(themes.dir() / "example", ec);
    list["readme"] = fs::exists(themes.dir() / "README.md", ec);
    return list;
  }
  return std::unexpected(std::string("unknown test operation"));
}

std::expected<json, std::string> user_themes_smoke(const ipc::Call& call) {
  auto themes = ipc::state<UserThemes>(call, "user_themes");
  if (!themes) return std::unexpected(themes.error());
  auto op = call.args.text("op");
  if (!op) return std::unexpected(op.error());
  auto folder = call.args.optional_text("folder");
  if (!folder) return std::unexpected(folder.error());
  auto text = call.args.optional_text("text");
  if (!text) return std::unexpected(text.error());
  // A missing folder becomes "", which valid_test_folder refuses, so "write" or "remove" without
  // one ends as an unknown operation.
  return user_themes_smoke_in(**themes, *op, folder->value_or(""), text->value_or(""));
}

}  // namespace ot::user_themes
