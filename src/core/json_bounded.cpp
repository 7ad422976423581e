#include "core/json_bounded.hpp"

#include <fmt/format.h>

namespace ot::core {
namespace {

struct TooDeep {};

}  // namespace

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text,
                                                              int max_depth) {
  using Event = nlohmann::json::parse_event_t;
  // The callback sees a container's start with the count of containers around it; stopping
  // there refuses the line before the deep part is ever built.
  const auto limit_depth = [max_depth](int depth, Event event, nlohmann::json&) {
    if (depth >= max_depth && (event == Event::object_start || event == Event::array_start)) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit_depth);
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", max_depth));
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads as a sentence.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::unexpected(std::string(what));
  }
}

std::optional<nlohmann::json> parse_bounded_json_value(std::string_view text, int max_depth) {
  auto parsed = parse_bounded_json(text, max_depth);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_plain_json_id(const nlohmann::json& id) {
  return id.is_string() || id.is_number() || id.is_null();
}

}  // namespace ot::core
