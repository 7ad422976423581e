// Keys: the person's key bindings as keybindings.json last gave them, with the problem to show
// about that file and what became of each hot key. One per process, shared by the main thread,
// the file-dialog tasks and the watcher thread; every field but the path is behind one mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keys/command_table.hpp"
#include "keys/overrides.hpp"

namespace ot::keys {

// A file's modification time and size: enough to notice that someone changed it.
struct FileStamp {
  std::int64_t mtime_ns = 0;  // zero when the time can't be had
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// None when the path can't be examined at all (it doesn't exist, for one).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// OT_KEYS_FILE when set and not empty, else keybindings.json in the data folder.
std::filesystem::path keybindings_path();

struct OverridesSnapshot {
  BindingMap bindings;
  BindingMap global;
  // The problem that goes with these maps: read with them, so that a reply never pairs one
  // edit's problem with the bindings before it.
  std::optional<std::string> error;
};

class Keys {
 public:
  explicit Keys(std::filesystem::path path);
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Reads the file again when its stamp changed: its good entries replace the overrides and its
  // problems become the error; a file that can't be used keeps the last good overrides. True
  // when the overrides or the error changed. The file is read before the lock is taken, so a
  // slow or strange file never holds up the main thread's keys_get.
  bool reload();

  // Both maps and the error, copied under one lock.
  OverridesSnapshot overrides() const;
  std::map<std::string, std::string> global_status() const;

  // After a save: the new overrides, no error, and the stamp of what was written, so the
  // watcher doesn't read the same change back.
  void saved(BindingMap bindings, BindingMap global, std::optional<FileStamp> stamp);
  void set_global_status(std::map<std::string, std::string> status);

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  // Raised by every change of the maps from the file or a save: a reload whose read overlapped a
  // save drops what it read.
  std::uint64_t generation_ = 0;
  std::optional<std::string> error_;
  std::optional<FileStamp> stamp_;
  BindingMap bindings_;
  BindingMap global_;
  std::map<std::string, std::string> global_status_;
};

// A new state for keybindings_path(), loaded from the file at once.
std::shared_ptr<Keys> keys_state_new();

bool reload_keybindings(Keys& keys);

OverridesSnapshot keys_overrides_snapshot(const Keys& keys);

// Command id to the accelerator text of its first effective binding that has one, or none;
// one entry per command of the table.
using AcceleratorMap = std::map<std::string, std::optional<std::string>>;
AcceleratorMap menu_accelerators(const Table& table, const BindingMap& bindings);
AcceleratorMap menu_accelerators(const Keys& keys);

}  // namespace ot::keys
