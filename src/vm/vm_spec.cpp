/*
 * Converts a VM spec between JSON text and VmSpec, and decides which ids are well formed. Text
 * passes through read_vm_spec, which watches the parse for repeated keys, then through
 * read_vm_spec_value, which checks types and fills the struct. A caller that starts from parsed
 * JSON skips the first step, and repeats can no longer be seen there. Unknown keys are ignored,
 * and reading checks neither the id's form nor whether the sizes suit a VM.
 */
#include "vm/vm_spec.hpp"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "ipc/args.hpp"

namespace ot::vm {
namespace {

using nlohmann::json;

std::string wrong_type(const json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", ipc::describe_json(found), wanted);
}

// A non-negative number may be stored as signed when the value was built in code, so both kinds
// are taken. 4294967295 passes; 4294967296 and -1 are invalid values; 2.0 and "2" are wrong types.
std::expected<std::uint32_t, std::string> read_u32(const json& value) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", value.dump()));
  }
  return std::unexpected(wrong_type(value, "u32"));
}

std::expected<bool, std::string> read_bool(const json& value) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace

std::expected<VmSpec, std::string> read_vm_spec_value(const json& value) {
  if (!value.is_object()) return std::unexpected(wrong_type(value, "struct VmSpec"));
  VmSpec spec;
  auto id = value.find("id");
  if (id == value.end()) return std::unexpected(std::string("missing field `id`"));
  if (!id->is_string()) return std::unexpected(wrong_type(*id, "a string"));
  spec.id = id->get<std::string>();
  // A key left out keeps the struct's default, but an explicit null is present and is refused by
  // read_u32.
  for (auto [key, into] : {std::pair{"cpus", &spec.cpus}, std::pair{"memoryGB", &spec.memory_gb}}) {
    if (auto it = value.find(key); it != value.end()) {
      auto n = read_u32(*it);
      if (!n) return std::unexpected(n.error());
      *into = *n;
    }
  }
  if (auto it = value.find("network"); it != value.end()) {
    auto on = read_bool(*it);
    if (!on) return std::unexpected(on.error());
    spec.network = *on;
  }
  if (auto it = value.find("shares"); it != value.end()) {
    if (!it->is_array()) return std::unexpected(wrong_type(*it, "a sequence"));
    // Order is kept: plan_vm_shares numbers its tags by position and mounts only the first ones.
    for (const json& item : *it) {
      if (!item.is_object()) return std::unexpected(wrong_type(item, "struct VmShare"));
      auto path = item.find("path");
      if (path == item.end()) return std::unexpected(std::string("missing field `path`"));
      if (!path->is_string()) return std::unexpected(wrong_type(*path, "a string"));
      // A share is read-only unless rw says true.
      VmShare share{path->get<std::string>(), false};
      if (auto rw = item.find("rw"); rw != item.end()) {
        auto on = read_bool(*rw);
        if (!on) return std::unexpected(on.error());
        share.rw = *on;
      }
      spec.shares.push_back(std::move(share));
    }
  }
  return spec;
}

std::expected<VmSpec, std::string> read_vm_spec(std::string_view text) {
  // nlohmann keeps the last of repeated keys; the parse callback sees every one, so a repeat of
  // a key the spec reads is caught there. Objects: the spec itself, its shares, anything else.
  enum class Holder { Spec, Share, Other };
  // Both stacks hold one entry per open object, so each share has its own set and two shares may
  // both have "path".
  std::vector<Holder> objects;
  std::vector<std::set<std::string>> seen;
  std::string last_spec_key;
  std::optional<std::string> repeated;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        Holder holder = Holder::Other;
        if (objects.empty() && depth == 0) holder = Holder::Spec;
        // In {"shares":[{"path":"/a"}]} the spec opens at depth 0, the array at 1 and the share at
        // 2. An object directly under "shares", or in a nested array, is at another depth and
        // stays Other.
        if (objects.size() == 1 && objects[0] == Holder::Spec && depth == 2 &&
            last_spec_key == "shares") {
          holder = Holder::Share;
        }
        objects.push_back(holder);
        seen.emplace_back();
        break;
      }
      case json::parse_event_t::object_end:
        if (!objects.empty()) objects.pop_back();
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key: {
        if (objects.empty() || objects.back() == Holder::Other) break;
        const std::string key = parsed.get<std::string>();
        // Only the spec's own keys change this, so it still says "shares" when the array's second
        // object opens.
        if (objects.back() == Holder::Spec) last_spec_key = key;
        static const std::set<std::string> spec_keys{"id", "cpus", "memoryGB", "shares", "network"};
        static const std::set<std::string> share_keys{"path", "rw"};
        const auto& known = objects.back() == Holder::Spec ? spec_keys : share_keys;
        // insert reports false for a key already in the set. Unknown keys may repeat, and the
        // first repeat found is the one reported.
        if (known.contains(key) && !seen.back().insert(key).second && !repeated) repeated = key;
        break;
      }
      default:
        break;
    }
    // Returning false would drop the value from the parsed result.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Comes before the type checks: {"id":1,"id":2} is reported as a duplicate field, not a wrong
  // type.
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  return read_vm_spec_value(value);
}

// ordered_json keeps the keys in the order given here, where plain json would sort them.
std::string write_vm_spec(const VmSpec& spec) {
  nlohmann::ordered_json shares = nlohmann::ordered_json::array();
  for (const auto& share : spec.shares) {
    shares.push_back(nlohmann::ordered_json{{"path", share.path}, {"rw", share.rw}});
  }
  const nlohmann::ordered_json out{{"id", spec.id},
                                   {"cpus", spec.cpus},
                                   {"memoryGB", spec.memory_gb},
                                   {"shares", std::move(shares)},
                                   {"network", spec.network}};
  // With replace, a path that isn't valid UTF-8 gets replacement characters instead of making dump
  // throw.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Gives back a copy of the id, or nothing. Without dots or slashes an id can't lead to another
// folder, nor equal the "<id>.new" name create_vm builds under.
std::optional<std::string> valid_vm_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 40) return std::nullopt;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

}  // namespace ot::vm
