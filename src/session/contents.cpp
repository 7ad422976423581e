// Saved contents come back into a terminal before its shell starts, so a load trusts nothing in
// the file: anything off in it answers none and the pane simply starts empty.
#include "session/contents.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "core/store_folder.hpp"
#include "settings/settings.hpp"

namespace ot::session {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Counts every write of this process, so two saves of one id never share a temporary file.
std::atomic<std::uint64_t> write_counter{0};

// Thrown from the parser's callback, caught in parse_saved.
struct Refused {};

}  // namespace

void Contents::begin_flush(const std::vector<std::string>& labels) {
  std::lock_guard lock(mutex_);
  pending_ = std::set<std::string>(labels.begin(), labels.end());
}

void Contents::flushed(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    pending_.erase(label);
  }
  wake_.notify_all();
}

bool Contents::wait_flushed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (!pending_.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      pending_.clear();
      return false;
    }
    wake_.wait_until(lock, deadline);
  }
  return true;
}

bool restore_contents_on(const settings::Settings* settings) {
  if (!settings) return true;
  const auto value = settings::settings_get(*settings, "restore_contents");
  return !(value && value->is_boolean() && !value->get<bool>());
}

bool is_content_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::filesystem::path> valid_content_id(const std::filesystem::path& folder,
                                                      std::string_view id) {
  if (!is_content_id(id)) return std::nullopt;
  return folder / fmt::format("{}.json", id);
}

bool is_contents_file_name(std::string_view name) {
  return name.ends_with(".json") && is_content_id(name.substr(0, name.size() - 5));
}

bool is_contents_temp_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  std::string_view rest = name.substr(1, name.size() - 5);
  const auto first = rest.find('.');
  const auto last = rest.rfind('.');
  if (first == std::string_view::npos || first == last) return false;
  return is_content_id(rest.substr(0, first)) &&
         all_digits(rest.substr(first + 1, last - first - 1)) && all_digits(rest.substr(last + 1));
}

void contents_remove(const std::filesystem::path& folder, std::string_view id) {
  if (!is_content_id(id)) return;
  core::remove_entry(folder, fmt::format("{}.json", id));
}

void contents_sweep(const std::filesystem::path& folder) {
  contents_sweep_unkept(folder, {});
}

void contents_sweep_unkept(const std::filesystem::path& folder, const std::set<std::string>& kept) {
  const auto names = core::list_folder(folder);
  if (!names) return;
  // Only names this store writes: the folder may hold a person's own files, even ones ending in
  // ".json" or ".tmp".
  for (const std::string& name : *names) {
    if (is_contents_temp_name(name)) {
      core::remove_entry(folder, name);
    } else if (is_contents_file_name(name) && !kept.contains(name.substr(0, name.size() - 5))) {
      core::remove_entry(folder, name);
    }
  }
}

void tree_cids(const nlohmann::json& value, std::set<std::string>& out) {
  std::vector<const nlohmann::json*> stack{&value};
  while (!stack.empty()) {
    const nlohmann::json* node = stack.back();
    stack.pop_back();
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        if (it.key() == "cid" && it->is_string() &&
            is_content_id(it->get_ref<const std::string&>())) {
          out.insert(it->get<std::string>());
        }
        stack.push_back(&*it);
      }
    } else if (node->is_array()) {
      for (const auto& item : *node) stack.push_back(&item);
    }
  }
}

nlohmann::ordered_json saved_json(const Saved& saved) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["v"] = saved.v;
  out["saved_at"] = saved.saved_at;
  out["cols"] = saved.cols;
  out["rows"] = saved.rows;
  out["data"] = saved.data;
  return out;
}

std::string render_saved(const Saved& saved) {
  return saved_json(saved).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Saved> parse_saved(std::string_view text) {
  // The reader keeps the last of two equal keys without a word; a file saying two things at
  // once is no file this store wrote.
  std::vector<std::set<std::string>> keys;
  const auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth > 128) throw Refused{};
    if (event == Event::object_start) keys.emplace_back();
    if (event == Event::object_end && !keys.empty()) keys.pop_back();
    if (event == Event::key &&
        (keys.empty() || !keys.back().insert(parsed.get<std::string>()).second)) {
      throw Refused{};
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, check);
  } catch (const Refused&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto unsigned_at_most = [&](const char* key,
                                    std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= max)
      return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(it->get<std::int64_t>()) <= max) {
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
  };
  Saved saved;
  saved.v = 0;
  if (value.contains("v")) {
    auto v = unsigned_at_most("v", std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::nullopt;
    saved.v = static_cast<std::uint32_t>(*v);
  }
  auto at = value.find("saved_at");
  if (at == value.end()) return std::nullopt;
  if (at->is_number_integer()) {
    saved.saved_at = at->get<std::int64_t>();
  } else if (at->is_number_unsigned() &&
             at->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    saved.saved_at = static_cast<std::int64_t>(at->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }
  auto cols = unsigned_at_most("cols", std::numeric_limits<std::uint16_t>::max());
  auto rows = unsigned_at_most("rows", std::numeric_limits<std::uint16_t>::max());
  if (!cols || !rows) return std::nullopt;
  saved.cols = static_cast<std::uint16_t>(*cols);
  saved.rows = static_cast<std::uint16_t>(*rows);
  auto data = value.find("data");
  if (data == value.end() || !data->is_string()) return std::nullopt;
  saved.data = data->get<std::string>();
  if (saved.data.size() > kMaxContentsBytes) return std::nullopt;
  return saved;
}

std::expected<void, std::string> contents_write(const std::filesystem::path& folder,
                                                std::string_view id, const Saved& saved) {
  auto dir = core::open_store_folder(folder);
  if (!dir) {
    if (dir.error().not_plain) return std::unexpected("the contents folder isn't a plain folder");
    return std::unexpected(dir.error().text);
  }
  const std::string text = render_saved(saved);
  const std::string tmp =
      fmt::format(".{}.{}.{}.tmp", id, core::process_id(), write_counter.fetch_add(1));
  return core::store_file_at(*dir, tmp, fmt::format("{}.json", id), text);
}

std::optional<Saved> contents_read(const std::filesystem::path& folder, std::string_view id) {
  const auto path = valid_content_id(folder, id);
  if (!path) return std::nullopt;
  const auto text = core::read_plain_file(*path, kMaxContentsFileBytes);
  if (!text) return std::nullopt;
  return parse_saved(*text);
}

}  // namespace ot::session
