#include "settings/settings_load.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/json_file.hpp"
#include "core/smoke.hpp"

namespace ot::settings {
namespace {

struct FileRead {
  nlohmann::json options = nlohmann::json::object();
  std::optional<std::string> write_refusal;
};

// Only bytes that JSON counts as white space: an empty file holds nothing worth a copy.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Copies are compared whole only up to this size; a larger file gets a copy of its own each time.
constexpr std::size_t kMaxComparedBytes = 4 * kMaxSettingsFileBytes;

// The file holds the terms record and the person's options; the next store replaces it whole,
// so what it held is kept aside first, or, failing that, left untouched for the whole run.
FileRead unusable(const std::filesystem::path& path, std::string_view why) {
  // Until the terms are accepted nothing stores an option, so an unusable file stays as it is.
  if (core::keep_bad_copy_once(path, why, kMaxComparedBytes)) return {};
  return {.options = nlohmann::json::object(),
          .write_refusal = fmt::format(
              "{} couldn't be read and no copy of it could be kept, so it is left as it is "
              "until Ombrel Terminal starts again",
              core::display_path(path))};
}

FileRead read_settings_file(const std::filesystem::path& path) {
  auto text = core::read_text_file(path, kMaxSettingsFileBytes);
  if (!text) return unusable(path, text.error().text);
  if (!*text || blank(**text)) return {};
  // The reader keeps the later of two pairs with one key; the rules then judge that pair alone.
  auto parsed = core::parse_json_text(**text);
  if (!parsed) return unusable(path, parsed.error());
  if (!parsed->is_object()) return unusable(path, "not a JSON object");
  return {.options = keep_valid_options(std::move(*parsed)), .write_refusal = std::nullopt};
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
  if (auto file = core::env_utf8_nonempty("OT_SETTINGS_FILE")) return std::filesystem::path(*file);
  if (core::is_smoke() && !core::env_utf8_nonempty("OT_DATA_DIR")) return std::nullopt;
  return core::data_dir() / "settings.json";
}

std::shared_ptr<Settings> load_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::make_shared<Settings>(std::nullopt);
  FileRead read = read_settings_file(*path);
  return std::make_shared<Settings>(path, std::move(read.options), std::move(read.write_refusal));
}

}  // namespace ot::settings
