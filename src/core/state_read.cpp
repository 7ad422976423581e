#include "core/state_read.hpp"

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/json_file.hpp"
#include "core/report.hpp"

namespace ot::core {
namespace {

// What happens before the contents are looked at, shared by both files.
struct Opened {
  std::optional<nlohmann::json> json;  // none: nothing to load (see the other members)
  std::optional<std::filesystem::path> path;
  bool read_cleanly = true;
};

// With a copy of the unusable file kept, the next save may replace it; without one, the file is
// left alone for the whole run so nothing the person had is lost.
// While the terms are pending nothing is saved, so the next start finds the same bytes again: one
// copy of them is enough.
std::optional<std::filesystem::path> path_if_copied(const std::filesystem::path& path,
                                                    std::string_view why, std::size_t max_bytes) {
  if (keep_bad_copy_once(path, why, max_bytes)) return path;
  return std::nullopt;
}

// consequence: what the person loses, for the line about a file that can't be read at all.
Opened open_state_file(const std::optional<std::filesystem::path>& path, std::size_t max_bytes,
                       std::string_view consequence) {
  if (!path) return {};
  auto text = read_text_file(*path, max_bytes);
  if (!text) {
    // No copy here: there is nothing we could read to copy, and the file stays untouched.
    report_line(fmt::format("Ombrel Terminal: {} couldn't be read ({}); {}", display_path(*path),
                            text.error().text, consequence));
    return {.json = std::nullopt, .path = std::nullopt, .read_cleanly = false};
  }
  if (!*text) return {.json = std::nullopt, .path = path, .read_cleanly = true};
  auto parsed = parse_json_text(**text);
  if (!parsed) {
    return {.json = std::nullopt,
            .path = path_if_copied(*path, parsed.error(), max_bytes),
            .read_cleanly = false};
  }
  return {.json = std::move(*parsed), .path = path, .read_cleanly = true};
}

bool accepts(const std::function<bool(const nlohmann::json&)>& shape, const nlohmann::json& v) {
  return !shape || shape(v);
}

// Keeps the usable members of a list member; counts what it drops. A present value that is
// neither a list nor null counts once and is removed.
std::size_t filter_list(nlohmann::json& object, const char* key,
                        const std::function<bool(const nlohmann::json&)>& shape) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_array()) {
    object.erase(it);
    return 1;
  }
  nlohmann::json kept = nlohmann::json::array();
  std::size_t dropped = 0;
  for (auto& member : *it) {
    if (accepts(shape, member)) {
      kept.push_back(std::move(member));
    } else {
      ++dropped;
    }
  }
  *it = std::move(kept);
  return dropped;
}

}  // namespace

std::optional<WindowFrame> read_window_frame(const nlohmann::json& frame) {
  if (!frame.is_object()) return std::nullopt;
  double values[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    auto it = frame.find(keys[i]);
    if (it == frame.end() || !it->is_number()) return std::nullopt;
    values[i] = it->get<double>();
  }
  return WindowFrame{values[0], values[1], values[2], values[3]};
}

SessionRead read_session_file(const std::optional<std::filesystem::path>& path) {
  Opened opened =
      open_state_file(path, kMaxSessionFileBytes, "the session won't be saved this time");
  SessionRead read{.windows = {}, .path = opened.path, .read_cleanly = opened.read_cleanly};
  if (!opened.json) return read;

  nlohmann::json& doc = *opened.json;
  auto list = doc.is_object() ? doc.find("windows") : doc.end();
  if (!doc.is_object() || list == doc.end() || !list->is_array()) {
    read.path = path_if_copied(*path, R"(no "windows" list)", kMaxSessionFileBytes);
    read.read_cleanly = false;
    return read;
  }
  std::size_t unusable = 0;
  for (auto& window : *list) {
    auto state = window.is_object() ? window.find("state") : window.end();
    if (!window.is_object() || state == window.end() || !state->is_object()) {
      ++unusable;
      continue;
    }
    // A frame that doesn't read still loads the window: it just opens at the default place.
    std::optional<WindowFrame> frame;
    if (auto f = window.find("frame"); f != window.end()) frame = read_window_frame(*f);
    read.windows.push_back({.frame = frame, .state = std::move(*state)});
  }
  if (unusable > 0) {
    read.path = path_if_copied(
        *path, fmt::format("{} window(s) in a shape this version doesn't know", unusable),
        kMaxSessionFileBytes);
    read.read_cleanly = false;
  }
  return read;
}

HistoryRead read_history_file(const std::optional<std::filesystem::path>& path,
                              const HistoryShapes& shapes) {
  Opened opened = open_state_file(path, kMaxHistoryFileBytes, "Recent won't be saved this time");
  HistoryRead read{
      .value = nlohmann::json::object(), .path = opened.path, .read_cleanly = opened.read_cleanly};
  if (!opened.json) return read;

  nlohmann::json& doc = *opened.json;
  if (!doc.is_object()) {
    read.path = path_if_copied(*path, "not a JSON object", kMaxHistoryFileBytes);
    read.read_cleanly = false;
    return read;
  }
  std::size_t unusable = filter_list(doc, "closed", shapes.entry);
  unusable += filter_list(doc, "terminals", shapes.closed_terminal);
  if (auto last = doc.find("last_set");
      last != doc.end() && !last->is_null() && !accepts(shapes.last_set, *last)) {
    doc.erase(last);
    ++unusable;
  }
  read.value = std::move(doc);
  if (unusable > 0) {
    read.path = path_if_copied(*path,
                               fmt::format("{} {} in a shape this version doesn't know", unusable,
                                           unusable == 1 ? "entry" : "entries"),
                               kMaxHistoryFileBytes);
    read.read_cleanly = false;
  }
  return read;
}

}  // namespace ot::core
