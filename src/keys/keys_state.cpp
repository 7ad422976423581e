// A hand edit may be half-written or wrong: the reload never loses the last good bindings to
// it, and tells the person what it left out instead.
#include "keys/keys_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <system_error>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/json_file.hpp"
#include "keys/binding.hpp"

namespace ot::keys {

namespace fs = std::filesystem;

std::optional<FileStamp> file_stamp(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  FileStamp stamp;
  const fs::file_time_type mtime = fs::last_write_time(path, ec);
  if (!ec) {
    stamp.mtime_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  }
  if (fs::is_regular_file(status)) {
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec) stamp.size = size;
  }
  return stamp;
}

fs::path keybindings_path() {
  if (auto set = core::env_utf8_nonempty("OT_KEYS_FILE")) return fs::path(*set);
  return core::data_dir() / "keybindings.json";
}

Keys::Keys(fs::path path) : path_(std::move(path)) {}

namespace {

// What one read of the file says, worked out before the lock is taken: the main thread answers
// keys_get under that lock, so no file access may ever happen while it is held.
struct FileRead {
  bool missing = false;
  std::optional<Overrides> overrides;  // the file's good entries and its problems
  std::optional<std::string> error;    // with no overrides: the last good maps stay
};

FileRead kept_last_good(std::string error) {
  FileRead read;
  read.error = std::move(error);
  return read;
}

FileRead read_keybindings_file(const fs::path& path) {
  auto text = core::read_text_file(path, kMaxKeybindingsBytes);
  if (!text) {
    if (text.error().kind == core::ReadError::Kind::TooLarge) {
      return kept_last_good(
          "keybindings.json is too big (over 256 KB); using the last good bindings");
    }
    return kept_last_good(fmt::format("Couldn't read keybindings.json: {}", text.error().text));
  }
  FileRead read;
  if (!*text) {
    read.missing = true;
    return read;
  }
  auto value = core::parse_json_text(**text);
  auto overrides = value ? parse_overrides(*value, false)
                         : std::expected<Overrides, std::string>(std::unexpect, value.error());
  if (!overrides) {
    return kept_last_good(fmt::format(
        "keybindings.json isn't valid ({}); using the last good bindings", overrides.error()));
  }
  read.overrides = std::move(*overrides);
  return read;
}

}  // namespace

bool Keys::reload() {
  const std::optional<FileStamp> stamp = file_stamp(path_);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (stamp && stamp_ && *stamp == *stamp_) return false;
    generation = generation_;
  }
  FileRead read = read_keybindings_file(path_);

  std::lock_guard lock(mutex_);
  // A save landed while the file was being read: what was read may be older than what the save
  // put in place, and the save's stamp decides whether the next poll reads again.
  if (generation_ != generation) return false;
  ++generation_;
  stamp_ = stamp;
  const BindingMap old_bindings = bindings_;
  const BindingMap old_global = global_;
  const std::optional<std::string> old_error = error_;
  if (read.missing) {
    bindings_.clear();
    global_.clear();
    error_.reset();
  } else if (read.overrides) {
    bindings_ = std::move(read.overrides->bindings);
    global_ = std::move(read.overrides->global);
    if (read.overrides->problems.empty()) {
      error_.reset();
    } else {
      error_ = fmt::format("Left out of keybindings.json: {}",
                           fmt::join(read.overrides->problems, "; "));
    }
  } else {
    error_ = std::move(read.error);
  }
  return bindings_ != old_bindings || global_ != old_global || error_ != old_error;
}

OverridesSnapshot Keys::overrides() const {
  std::lock_guard lock(mutex_);
  return {bindings_, global_, error_};
}

std::map<std::string, std::string> Keys::global_status() const {
  std::lock_guard lock(mutex_);
  return global_status_;
}

void Keys::saved(BindingMap bindings, BindingMap global, std::optional<FileStamp> stamp) {
  std::lock_guard lock(mutex_);
  ++generation_;
  bindings_ = std::move(bindings);
  global_ = std::move(global);
  error_.reset();
  stamp_ = stamp;
}

void Keys::set_global_status(std::map<std::string, std::string> status) {
  std::lock_guard lock(mutex_);
  global_status_ = std::move(status);
}

std::shared_ptr<Keys> keys_state_new() {
  auto keys = std::make_shared<Keys>(keybindings_path());
  keys->reload();
  return keys;
}

bool reload_keybindings(Keys& keys) {
  return keys.reload();
}

OverridesSnapshot keys_overrides_snapshot(const Keys& keys) {
  return keys.overrides();
}

AcceleratorMap menu_accelerators(const Table& table, const BindingMap& bindings) {
  AcceleratorMap out;
  for (const Command& command : table.commands) {
    std::optional<std::string> shown;
    for (const std::string& binding : effective_bindings(command, bindings)) {
      if ((shown = binding_accelerator(binding))) break;
    }
    out[command.id] = std::move(shown);
  }
  return out;
}

AcceleratorMap menu_accelerators(const Keys& keys) {
  return menu_accelerators(command_table(), keys.overrides().bindings);
}

}  // namespace ot::keys
