#include "settings/settings.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/json_file.hpp"
#include "core/utf8.hpp"
#include "settings/option_rules.hpp"

namespace ot::settings {
namespace {

// settings.json holds the terms record and the update bookkeeping: the person's alone.
constexpr unsigned kFileMode = 0600;

}  // namespace

Settings::Settings(std::optional<std::filesystem::path> path, nlohmann::json options,
                   std::optional<std::string> write_refusal)
    : path_(std::move(path)),
      write_refusal_(std::move(write_refusal)),
      options_(keep_valid_options(std::move(options))) {}

nlohmann::json keep_valid_options(nlohmann::json options) {
  nlohmann::json kept = nlohmann::json::object();
  if (!options.is_object()) return kept;
  for (auto& [key, value] : options.items()) {
    if (option_rule_ok(key, value)) kept[key] = std::move(value);
  }
  return kept;
}

std::string render_settings(const nlohmann::json& options) {
  // nlohmann::json keeps object keys in a std::map<std::string>, whose order is byte order.
  // Stored strings passed the rules and are UTF-8; replacing instead of throwing is a backstop.
  return options.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json settings_all(const Settings& settings) {
  std::lock_guard lock(settings.mutex_);
  return settings.options_;
}

std::optional<nlohmann::json> settings_get(const Settings& settings, std::string_view key) {
  std::lock_guard lock(settings.mutex_);
  const auto found = settings.options_.find(std::string(key));
  if (found == settings.options_.end()) return std::nullopt;
  return *found;
}

std::optional<std::string> settings_get_str(const Settings& settings, std::string_view key) {
  auto value = settings_get(settings, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<void, std::string> settings_set(Settings& settings, std::string_view key,
                                              const nlohmann::json& value) {
  if (!option_rule_ok(key, value)) {
    return std::unexpected(fmt::format("invalid option {}", core::to_utf8_lossy(key)));
  }
  std::lock_guard storing(settings.store_mutex_);
  if (settings.write_refusal_) return std::unexpected(*settings.write_refusal_);

  nlohmann::json next;
  {
    std::lock_guard lock(settings.mutex_);
    next = settings.options_;
  }
  next[std::string(key)] = value;
  // Written before it is kept: a value that never reached the file must not be read back as
  // stored (the page would show an option that is gone at the next start).
  if (settings.path_) {
    if (auto written = core::write_text_file(*settings.path_, render_settings(next), kFileMode);
        !written) {
      return std::unexpected(written.error());
    }
  }
  std::lock_guard lock(settings.mutex_);
  settings.options_ = std::move(next);
  return {};
}

}  // namespace ot::settings
