// A Linux VM session's specification as the page hands it in, its reading from JSON, and the
// rule for VM ids. Plain values; any thread. Callers: the argument decoding of pty_spawn and
// the VM bookkeeping.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::vm {

struct VmShare {
  std::string path;
  bool rw = false;
};

struct VmSpec {
  std::string id;
  std::uint32_t cpus = 4;
  std::uint32_t memory_gb = 4;
  std::vector<VmShare> shares;
  bool network = true;
};

// Reads an object by key (other keys ignored). The error is the reason a person reads in the
// argument error.
std::expected<VmSpec, std::string> read_vm_spec_value(const nlohmann::json& value);

// spec.json's text: the reading rules of the argument, and a repeated key of the spec or of a
// share fails. The error is the JSON reader's (with line and column where it has them).
std::expected<VmSpec, std::string> read_vm_spec(std::string_view text);

// spec.json's text: two-space indent, keys in a fixed order, no line end after the last brace.
std::string write_vm_spec(const VmSpec& spec);

// A copy of the id when it is 8 to 40 characters, each an ASCII letter, digit or "-".
std::optional<std::string> valid_vm_id(std::string_view id);

}  // namespace ot::vm
