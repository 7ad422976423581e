/*
 * Turns a JSON value into a sandbox specification, given either as an object with named fields or
 * as an array in fixed order. Both forms store their values through the same field reader, so type
 * checks and messages are alike. Fields left out keep the defaults of the specification, and the
 * first wrong value ends the reading with its message.
 */
#include "sandbox/sandbox_spec.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "ipc/args.hpp"

namespace ot::sandbox {
namespace {

using nlohmann::json;

// The order is part of the array form: element i is stored as kFields[i], so value[2] is home. It
// also decides which of several errors in an object is reported.
constexpr std::array<std::string_view, 9> kFields = {
    "kind",   "id",      "home",           "wholeHome", "hideRest",
    "shares", "network", "protectSecrets", "keychain"};

std::string wrong_type(const json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", ipc::describe_json(found), wanted);
}

std::expected<SandboxShare, std::string> read_share(const json& value) {
  SandboxShare share;
  // Null pointers mean "not given". A path present as JSON null is therefore a wrong type, not a
  // missing field.
  const json* path = nullptr;
  const json* rw = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("path"); it != value.end()) path = &*it;
    if (auto it = value.find("rw"); it != value.end()) rw = &*it;
  } else if (value.is_array()) {
    // The second element may be left out: ["/a"] is a share with the default rw.
    if (value.empty() || value.size() > 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct Share with 2 elements", value.size()));
    }
    path = &value[0];
    if (value.size() > 1) rw = &value[1];
  } else {
    return std::unexpected(wrong_type(value, "struct Share"));
  }
  if (!path) return std::unexpected(std::string("missing field `path`"));
  if (!path->is_string()) return std::unexpected(wrong_type(*path, "a string"));
  share.path = path->get<std::string>();
  if (rw) {
    if (!rw->is_boolean()) return std::unexpected(wrong_type(*rw, "a boolean"));
    share.rw = rw->get<bool>();
  }
  return share;
}

// Stores one field's value; `value` is never absent here.
std::expected<void, std::string> read_field(SandboxSpec& spec, std::string_view field,
                                            const json& value) {
  auto text = [&](std::string& into) -> std::expected<void, std::string> {
    if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
    into = value.get<std::string>();
    return {};
  };
  auto flag = [&](bool& into) -> std::expected<void, std::string> {
    if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean"));
    into = value.get<bool>();
    return {};
  };
  if (field == "kind") return text(spec.kind);
  if (field == "id") return text(spec.id);
  if (field == "home") {
    // For home and wholeHome null means the same as absent, leaving the optional empty so that
    // home_mode looks further. The other fields refuse null.
    if (value.is_null()) return {};
    std::string home;
    if (auto ok = text(home); !ok) return ok;
    spec.home = home;
    return {};
  }
  if (field == "wholeHome") {
    if (value.is_null()) return {};
    bool whole = false;
    if (auto ok = flag(whole); !ok) return ok;
    spec.whole_home = whole;
    return {};
  }
  if (field == "hideRest") return flag(spec.hide_rest);
  if (field == "network") return flag(spec.network);
  if (field == "protectSecrets") return flag(spec.protect_secrets);
  if (field == "keychain") return flag(spec.keychain);
  // shares
  if (!value.is_array()) return std::unexpected(wrong_type(value, "a sequence"));
  // The names come from kFields, so only shares is left at this point. Items are added in their
  // order.
  for (const json& item : value) {
    auto share = read_share(item);
    if (!share) return std::unexpected(share.error());
    spec.shares.push_back(std::move(*share));
  }
  return {};
}

}  // namespace

std::expected<SandboxSpec, std::string> read_sandbox_spec(const json& value) {
  SandboxSpec spec;
  if (value.is_object()) {
    // The parser keeps one value per key, so a repeated key can't be told apart here.
    if (!value.contains("kind")) return std::unexpected(std::string("missing field `kind`"));
    // Goes through the known names and not the object's keys, so unknown keys are ignored.
    for (std::string_view field : kFields) {
      auto it = value.find(field);
      if (it == value.end()) continue;
      if (auto ok = read_field(spec, field, *it); !ok) return std::unexpected(ok.error());
    }
    return spec;
  }
  if (value.is_array()) {
    // A shorter array is accepted and its missing tail keeps the defaults: two elements set only
    // kind and id. An empty one is refused, as kind is required.
    if (value.empty() || value.size() > kFields.size()) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct SandboxSpec with 9 elements", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = read_field(spec, kFields[i], value[i]); !ok) return std::unexpected(ok.error());
    }
    return spec;
  }
  return std::unexpected(wrong_type(value, "struct SandboxSpec"));
}

}  // namespace ot::sandbox
