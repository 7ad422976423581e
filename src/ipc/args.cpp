// Argument decoding rules shared by every command: exact keys, required versus optional, and a
// reason that names what was found and what was expected.
#include "ipc/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace ot::ipc {

// Scalars are shown with their value and containers by kind only, which keeps replies short
// however large the argument is: 5 gives "integer `5`", and an array of any length gives
// "sequence".
std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // dump() adds the quotes and escapes, so a line break within the string can't break up the
      // message.
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Gives nullptr for a bytes body, for arguments that aren't an object and for a missing key alike.
// A key holding JSON null gives a real pointer. It points into the request, so it must not outlive
// it.
const nlohmann::json* Args::find(std::string_view key) const {
  if (request_.raw_bytes || !request_.args.is_object()) return nullptr;
  auto it = request_.args.find(key);
  return it == request_.args.end() ? nullptr : &*it;
}

// Checks presence only. An explicit null passes here and is then turned down by the caller's kind
// check, as in "invalid type: null, expected a string".
std::expected<const nlohmann::json*, std::string> Args::required(std::string_view key) const {
  // Asked before find, which also returns nullptr for a bytes body; otherwise the reply would
  // wrongly speak of a missing key.
  if (request_.raw_bytes) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key)));
  }
  const nlohmann::json* v = find(key);
  if (!v) {
    return std::unexpected(
        invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return v;
}

std::string Args::mismatch(std::string_view key, const nlohmann::json& got,
                           std::string_view expected) const {
  return invalid(key, fmt::format("invalid type: {}, expected {}", describe_json(got), expected));
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(mismatch(key, **v, "a string"));
  return (*v)->get<std::string>();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(mismatch(key, **v, "a boolean"));
  return (*v)->get<bool>();
}

std::expected<double, std::string> Args::number(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  // Integers pass too, so 5 arrives as 5.0; a number inside a string doesn't.
  if (!(*v)->is_number()) return std::unexpected(mismatch(key, **v, "f64"));
  return (*v)->get<double>();
}

// max is both the upper limit and the source of the type name in replies. A limit other than the
// u16 or u32 maximum is reported as "u64".
std::expected<std::uint64_t, std::string> Args::unsigned_int(std::string_view key,
                                                             std::uint64_t max) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const std::string expected = max == std::numeric_limits<std::uint16_t>::max()   ? "u16"
                               : max == std::numeric_limits<std::uint32_t>::max() ? "u32"
                                                                                  : "u64";
  // Parsed JSON keeps non-negative integers unsigned, but values built in code may be signed.
  const bool non_negative =
      (*v)->is_number_unsigned() || ((*v)->is_number_integer() && (*v)->get<std::int64_t>() >= 0);
  // The sign has to be settled first: -1 read as unsigned would wrap to 18446744073709551615 and
  // pass a u64 limit.
  if (non_negative && (*v)->get<std::uint64_t>() <= max) return (*v)->get<std::uint64_t>();
  // Integers out of range are a wrong value, not a wrong type: 70000 against a u16 limit gives
  // "invalid value: integer `70000`, expected u16". Strings and fractions such as 1.5 fall through
  // to the mismatch.
  if ((*v)->is_number_integer()) {
    return std::unexpected(invalid(
        key, fmt::format("invalid value: integer `{}`, expected {}", (*v)->dump(), expected)));
  }
  return std::unexpected(mismatch(key, **v, expected));
}

std::expected<std::vector<std::string>, std::string> Args::texts(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(mismatch(key, **v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    // The first item of another kind fails the whole list, and the reply describes that item, not
    // the array. An empty array gives an empty list.
    if (!item.is_string()) return std::unexpected(mismatch(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Returns a copy of whatever is there, null included, so checking its kind is left to the caller.
std::expected<nlohmann::json, std::string> Args::value(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  return **v;
}

std::expected<std::shared_ptr<shell::Channel>, std::string> Args::channel(
    std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  // A request without a channel resolver and a value the resolver gives nothing for end in the
  // same reply.
  std::shared_ptr<shell::Channel> ch = request_.channel ? request_.channel(**v) : nullptr;
  if (!ch) return std::unexpected(mismatch(key, **v, "a channel"));
  return ch;
}

std::expected<std::optional<std::string>, std::string> Args::optional_text(
    std::string_view key) const {
  // find would make a bytes body look like an absent option, so it is turned down first. required
  // always fails for such a body, which makes taking its error() valid.
  if (request_.raw_bytes) return std::unexpected(required(key).error());
  const nlohmann::json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(mismatch(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<bool>, std::string> Args::optional_boolean(std::string_view key) const {
  // Same order as in optional_text: the bytes body is ruled out before a missing key may count as
  // none.
  if (request_.raw_bytes) return std::unexpected(required(key).error());
  const nlohmann::json* v = find(key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(mismatch(key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

}  // namespace ot::ipc
