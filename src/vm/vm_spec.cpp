#include "vm/vm_spec.hpp"

#include <limits>

#include <fmt/format.h>

#include "ipc/args.hpp"

namespace ot::vm {
namespace {

using nlohmann::json;

std::string wrong_type(const json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", ipc::describe_json(found), wanted);
}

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
    for (const json& item : *it) {
      if (!item.is_object()) return std::unexpected(wrong_type(item, "struct VmShare"));
      auto path = item.find("path");
      if (path == item.end()) return std::unexpected(std::string("missing field `path`"));
      if (!path->is_string()) return std::unexpected(wrong_type(*path, "a string"));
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
