// Problems with one folder never stop the others from loading; each becomes one entry of the
// list and one standard-error line, printed once until it goes away and comes back.
#include "user_themes/themes_folder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/report.hpp"
#include "core/smoke.hpp"
#include "core/utf8.hpp"
#include "user_themes/theme_file.hpp"

namespace ot::user_themes {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Works byte by byte and serves only as a sort key. The unsigned cast matters because tolower is
// undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A link counts as existing even if its target is gone. An error counts as absent, which leaves
// the following write to report the trouble.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

json colour_object(const ColourList& list) {
  json out = json::object();
  for (const auto& [k, v] : list) out[k] = v;
  return out;
}

// error is false for the notes from parse_theme_json and true for everything else.
struct Problem {
  std::string folder, message;
  bool error = true;
};

}  // namespace

// An explicit folder wins. Smoke and isolated runs come next, so that they stay out of the
// person's home folder. Without HOME the path is /.ombrel/themes.
fs::path themes_dir() {
  if (auto dir = core::env_nonempty("OT_THEMES_DIR")) return fs::path(*dir);
  if (core::env_present("OT_SMOKE") || core::is_isolated_run()) return core::data_dir() / "themes";
  auto home = core::env_nonempty("HOME");
  return fs::path(home ? *home : "/") / ".ombrel" / "themes";
}

// Lower-cases ASCII letters and digits and joins the groups with single dashes: " My  Theme!"
// gives "my-theme". Bytes outside ASCII act as separators, unlike in theme_slug, so a name made
// only of them has no id.
std::optional<std::string> theme_folder_id(std::string_view name) {
  std::string id;
  bool gap = false;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      // Separators before the first letter are forgotten, and later ones become a dash only when
      // another letter or digit follows.
      gap = !id.empty();
      continue;
    }
    if (gap) id += '-';
    gap = false;
    id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (id.empty()) return std::nullopt;
  // The cut can fall right after a dash, which the loop below then removes.
  if (id.size() > 64) id.resize(64);
  while (id.ends_with('-')) id.pop_back();
  return id;
}

std::expected<bool, std::string> seed_themes_dir(const fs::path& dir) {
  // The marker alone decides, so a README or example that the person deleted isn't put back.
  if (exists_no_follow(dir / ".created")) return false;
  if (auto made = core::make_private_folders(dir); !made) return std::unexpected(made.error());
  // Each file is created new and never through a link: a link planted in the folder is never
  // written through.
  if (!exists_no_follow(dir / "README.md"))
    if (auto w = core::write_new_private_file(dir, "README.md", themes_readme_text()); !w)
      return std::unexpected(w.error());
  if (!exists_no_follow(dir / "example"))
    if (auto w = core::write_new_private_file(dir / "example", "theme.json", example_theme_text());
        !w)
      return std::unexpected(w.error());
  // Written last: if an earlier step fails there is no marker, and the next call tries again,
  // passing over what already exists.
  if (auto w = core::write_new_private_file(dir, ".created", kCreatedMarkerText); !w)
    return std::unexpected(w.error());
  return true;
}

// Entries come in directory order, so the caller sorts them. A missing folder gives an empty list.
// Links to folders count, and names that aren't UTF-8 are skipped because they couldn't be written
// out as JSON.
std::vector<std::string> theme_folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.') || !core::is_utf8(name)) continue;
    std::error_code sec;
    if (fs::is_directory(it->path(), sec)) out.push_back(std::move(name));
  }
  return out;
}

FolderSnapshot themes_folder_snapshot(const fs::path& dir) {
  FolderSnapshot out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    SnapshotEntry e;
    e.name = it->path().filename().string();
    if (e.name.starts_with('.')) continue;
    std::error_code sec;
    e.is_folder = fs::is_directory(it->path(), sec);
    const fs::path file = it->path() / "theme.json";
    // file_clock may count from another epoch, so the time is converted to the system clock first.
    // Without a readable theme.json the time and size keep their defaults.
    if (auto mtime = fs::last_write_time(file, sec); !sec) {
      auto since_1970 = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
      e.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
      auto size = fs::file_size(file, sec);
      e.size = sec ? 0 : size;
    }
    out.push_back(std::move(e));
  }
  // Directory order isn't fixed; sorting makes snapshots of an unchanged folder list their entries
  // alike.
  std::sort(out.begin(), out.end(),
            [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.name < b.name; });
  return out;
}

UserThemes::UserThemes(fs::path dir) : dir_(std::move(dir)) {
  // Has the same members as a loaded list, so list() can be used before the first load.
  list_ = {
      {"dir", core::display_path(dir_)}, {"themes", json::array()}, {"problems", json::array()}};
}

// Takes only mutex_, not the load lock, so a reader needn't wait while a load reads from disk.
json UserThemes::list() const {
  std::lock_guard lock(mutex_);
  return list_;
}

json UserThemes::store(json list, const std::vector<std::string>& texts) {
  std::lock_guard lock(mutex_);
  for (const auto& text : texts)
    if (std::find(printed_.begin(), printed_.end(), text) == printed_.end())
      core::report_line("ombrel: " + text);
  // Only the latest load's texts are kept. A problem that is missing from one load is thus
  // forgotten and printed again if it returns.
  printed_ = texts;
  list_ = std::move(list);
  return list_;
}

json load_user_themes(UserThemes& themes) {
  std::lock_guard lock(themes.load_mutex());
  return load_user_themes_locked(themes);
}

// The caller must hold load_mutex(), as load_user_themes and set_user_theme_font do.
json load_user_themes_locked(UserThemes& themes) {
  const fs::path& dir = themes.dir();
  std::vector<Problem> problems;
  struct Loaded {
    std::string id, folder;
    ParsedTheme theme;
  };
  std::vector<Loaded> loaded;

  auto names = theme_folder_entries(dir);
  // A fixed order makes the theme limit and the duplicate-id rule below pick the same folders on
  // each load.
  std::sort(names.begin(), names.end());
  for (const auto& folder : names) {
    auto problem = [&](std::string message, bool error = true) {
      problems.push_back({folder, std::move(message), error});
    };
    // Counts themes that loaded, so broken folders don't use up the limit.
    if (loaded.size() >= kMaxUserThemes) {
      problem(fmt::format("skipped: only the first {} themes are read", kMaxUserThemes));
      continue;
    }
    auto id = theme_folder_id(folder);
    if (!id) {
      problem("the folder name needs a letter or digit");
      continue;
    }
    const fs::path file = dir / folder / "theme.json";
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) {
      problem("there's no theme.json in this folder");
      continue;
    }
    // On failure file_size returns the largest possible value, which would look too big, so ec is
    // tested after the call. Such a file goes on to the open below.
    if (fs::is_regular_file(status) && fs::file_size(file, ec) > kMaxThemeFileBytes && !ec) {
      problem("theme.json is too big (over 256 KB)");
      continue;
    }
    auto opened = core::open_regular_file(file);
    std::string text;
    if (!opened) {
      problem(fmt::format("theme.json can't be read ({})", opened.error().text));
      continue;
    }
    // Read at most one byte past the limit: the file may have grown since it was examined.
    text.resize(kMaxThemeFileBytes + 1);
    size_t got = 0;
    bool read_failed = false;
    // A read may return less than asked for or be interrupted by a signal, so it repeats until the
    // end of the file or a full buffer.
    while (got < text.size()) {
      ssize_t n = ::read(opened->fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem(fmt::format("theme.json can't be read ({})", core::describe_errno(errno)));
        read_failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (read_failed) continue;
    if (got > kMaxThemeFileBytes) {
      problem("theme.json is too big (over 256 KB)");
      continue;
    }
    text.resize(got);
    if (!core::is_utf8(text)) {
      problem("theme.json isn't UTF-8 text");
      continue;
    }
    // Notes and errors are recorded before the theme is tested, so a rejected theme still lists
    // all its problems.
    auto checked = parse_theme_json(text);
    for (auto& note : checked.notes) problem(std::move(note), false);
    for (auto& error : checked.errors) problem(std::move(error));
    if (!checked.theme) continue;
    // theme_slug never produces a colon, so this prefix keeps these ids apart from keys made by
    // it.
    const std::string full_id = "user:" + *id;
    // The folder that sorts first keeps the id: "My Theme" and "my-theme" both give "my-theme",
    // and capitals sort before small letters. A folder that failed to parse never claims an id.
    auto same = std::find_if(loaded.begin(), loaded.end(),
                             [&](const Loaded& l) { return l.id == full_id; });
    if (same != loaded.end()) {
      problem(fmt::format("its id {} is already used by the folder ‘{}’; rename one of them",
                          full_id, same->folder));
      continue;
    }
    loaded.push_back({full_id, folder, std::move(*checked.theme)});
  }

  // Names are compared without regard to ASCII case; equal names fall back to the id, which is
  // unique by now.
  std::stable_sort(loaded.begin(), loaded.end(), [](const Loaded& a, const Loaded& b) {
    auto la = lower(a.theme.name), lb = lower(b.theme.name);
    return la != lb ? la < lb : a.id < b.id;
  });

  json list_themes = json::array();
  for (const auto& l : loaded) {
    // folder is what set_user_theme_font uses to get from an id back to the file. The font is
    // turned from ordered into plain JSON by way of text.
    list_themes.push_back(
        {{"id", l.id},
         {"name", l.theme.name},
         {"group", "Your themes"},
         {"dark", l.theme.dark},
         {"css", colour_object(l.theme.css)},
         {"term", colour_object(l.theme.term)},
         {"swatch", l.theme.swatch},
         {"folder", l.folder},
         {"base", l.theme.base ? json(*l.theme.base) : json(nullptr)},
         {"font", l.theme.font ? json::parse(l.theme.font->dump()) : json(nullptr)}});
  }
  json list_problems = json::array();
  std::vector<std::string> texts;
  for (const auto& p : problems) {
    std::string text = fmt::format("theme ‘{}’: {}", p.folder, p.message);
    list_problems.push_back(
        {{"folder", p.folder}, {"message", p.message}, {"error", p.error}, {"text", text}});
    // Moved only after the JSON entry above has taken its copy; store() compares these texts to
    // decide what to print.
    texts.push_back(std::move(text));
  }
  json list = {{"dir", core::display_path(dir)},
               {"themes", std::move(list_themes)},
               {"problems", std::move(list_problems)}};
  return themes.store(std::move(list), texts);
}

}  // namespace ot::user_themes
