// The options store: the person's options and the values the application remembers for itself,
// held in memory behind one mutex and written whole to settings.json on every change. Any thread
// (main thread, command tasks, blocking pool, audit and update threads). Made once at set-up by
// load_settings (settings_load.hpp) and looked up by type; lives until the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::settings {

class Settings {
 public:
  // path none: options live in memory only and nothing is ever written. options: the pairs read
  // from the file; those the rules refuse are dropped here. write_refusal: the file is to be
  // left as it is this run, and every store fails with this sentence.
  explicit Settings(std::optional<std::filesystem::path> path,
                    nlohmann::json options = nlohmann::json::object(),
                    std::optional<std::string> write_refusal = std::nullopt);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  friend nlohmann::json settings_all(const Settings& settings);
  friend std::optional<nlohmann::json> settings_get(const Settings& settings, std::string_view key);
  friend std::expected<void, std::string> settings_set(Settings& settings, std::string_view key,
                                                       const nlohmann::json& value);

  const std::optional<std::filesystem::path> path_;
  const std::optional<std::string> write_refusal_;
  // Held from rendering the new object until it is committed, so stores never interleave and
  // the file always shows one state of the object.
  std::mutex store_mutex_;
  mutable std::mutex mutex_;  // guards options_; never held across file work
  nlohmann::json options_;    // an object; only pairs that pass the rules
};

// A copy of every stored option: an object, keys in ascending byte order.
nlohmann::json settings_all(const Settings& settings);

// A copy of one option's value; none when it isn't stored.
std::optional<nlohmann::json> settings_get(const Settings& settings, std::string_view key);

// The option's value when it is a string; else none.
std::optional<std::string> settings_get_str(const Settings& settings, std::string_view key);

// Checks the pair ("invalid option <key>" when the rules refuse it), writes the whole object
// with it to the file, and only then keeps it in memory: after a failed write (the writer's
// sentence is returned) memory and file both still hold the previous value. Core callers use
// this directly; it sends no event.
std::expected<void, std::string> settings_set(Settings& settings, std::string_view key,
                                              const nlohmann::json& value);

// The pairs of an object that pass the rules (anything but an object gives an empty object).
nlohmann::json keep_valid_options(nlohmann::json options);

// settings.json's text: two-space indent, keys in ascending byte order, no line break at the
// end; an empty object is "{}".
std::string render_settings(const nlohmann::json& options);

}  // namespace ot::settings
