// The start-up reading of session.json and history.json: what is loaded, what is reported on
// standard error, whether a copy of a bad file is kept, and whether the file may be written
// during this run. Main thread, once per file, from the set-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::core {

struct WindowFrame {
  double x, y, w, h;
};

struct SavedWindow {
  std::optional<WindowFrame> frame;
  nlohmann::json state;  // the page's snapshot of the window: always an object
};

struct SessionRead {
  std::vector<SavedWindow> windows;           // in file order
  std::optional<std::filesystem::path> path;  // none: the file is not written this run
  bool read_cleanly = true;
};

// The most of session.json or history.json that is read; a larger file counts as unreadable.
// Both hold page snapshots: a session file is a few kilobytes per window, and Recent keeps at most
// 2000 closed sessions and 2000 closed terminals, a few kilobytes each even with long titles and
// conversations. 64 MiB is several times the largest of those, yet caps what a runaway or planted
// file can cost in memory at start-up.
inline constexpr std::size_t kMaxSessionFileBytes = 64u << 20;
inline constexpr std::size_t kMaxHistoryFileBytes = 64u << 20;

// path none: a self-test run without a data folder; nothing is read and nothing will be written.
SessionRead read_session_file(const std::optional<std::filesystem::path>& path);

// Whether one record of Recent is usable. The record formats belong to the Recent module, which
// supplies these; an empty function accepts everything.
struct HistoryShapes {
  std::function<bool(const nlohmann::json&)> entry;            // a member of "closed"
  std::function<bool(const nlohmann::json&)> closed_terminal;  // a member of "terminals"
  std::function<bool(const nlohmann::json&)> last_set;         // "last_set" when not null
};

struct HistoryRead {
  // Always an object: the file's members less what isn't usable (unusable members of "closed"
  // and "terminals" removed; a bad "closed"/"terminals" container or "last_set" dropped).
  nlohmann::json value = nlohmann::json::object();
  std::optional<std::filesystem::path> path;  // none: the file is not written this run
  bool read_cleanly = true;
};

HistoryRead read_history_file(const std::optional<std::filesystem::path>& path,
                              const HistoryShapes& shapes);

// A "frame" member as {x, y, w, h} numbers, or none.
std::optional<WindowFrame> read_window_frame(const nlohmann::json& frame);

}  // namespace ot::core
