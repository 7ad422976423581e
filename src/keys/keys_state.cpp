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

bool Keys::reload() {
  const std::optional<FileStamp> stamp = file_stamp(path_);
  std::lock_guard lock(mutex_);
  if (stamp && stamp_ && *stamp == *stamp_) return false;
  stamp_ = stamp;
  const BindingMap old_bindings = bindings_;
  const BindingMap old_global = global_;
  const std::optional<std::string> old_error = error_;
  read_file_locked();
  return bindings_ != old_bindings || global_ != old_global || error_ != old_error;
}

void Keys::read_file_locked() {
  constexpr std::string_view kTooBig =
      "keybindings.json is too big (over 256 KB); using the last good bindings";
  // The size is looked at first so an enormous file is never read into memory.
  std::error_code ec;
  if (const std::uintmax_t size = fs::file_size(path_, ec); !ec && size > kMaxKeybindingsBytes) {
    error_ = std::string(kTooBig);
    return;
  }
  auto text = core::read_text_file(path_);
  if (!text) {
    error_ = fmt::format("Couldn't read keybindings.json: {}", text.error());
    return;
  }
  if (!*text) {
    bindings_.clear();
    global_.clear();
    error_.reset();
    return;
  }
  if ((*text)->size() > kMaxKeybindingsBytes) {  // it grew after the size was looked at
    error_ = std::string(kTooBig);
    return;
  }
  auto value = core::parse_json_text(**text);
  auto overrides = value ? parse_overrides(*value, false)
                         : std::expected<Overrides, std::string>(std::unexpect, value.error());
  if (!overrides) {
    error_ = fmt::format("keybindings.json isn't valid ({}); using the last good bindings",
                         overrides.error());
    return;
  }
  bindings_ = std::move(overrides->bindings);
  global_ = std::move(overrides->global);
  if (overrides->problems.empty()) {
    error_.reset();
  } else {
    error_ = fmt::format("Left out of keybindings.json: {}", fmt::join(overrides->problems, "; "));
  }
}

OverridesSnapshot Keys::overrides() const {
  std::lock_guard lock(mutex_);
  return {bindings_, global_};
}

std::optional<std::string> Keys::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::map<std::string, std::string> Keys::global_status() const {
  std::lock_guard lock(mutex_);
  return global_status_;
}

void Keys::saved(BindingMap bindings, BindingMap global, std::optional<FileStamp> stamp) {
  std::lock_guard lock(mutex_);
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
