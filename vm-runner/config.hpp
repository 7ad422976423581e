// The VM folder's config.json as the runner reads it once at start, and what the runner makes of
// it for its machine (counts clamped, machine-id, efi.vars and console.log in place). Main
// thread at start-up; the decoded record is then read-only for every thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/vm_machine.hpp"

namespace ot::vmrunner {

struct Share {
  std::string path;
  std::string tag;
  bool readOnly = false;
};

struct Config {
  std::int64_t cpus = 0;
  std::int64_t memoryGB = 0;
  std::string mac;
  std::string disk;
  std::optional<std::string> seed;
  std::vector<Share> shares;
  bool network = false;
  std::optional<std::string> control;
  std::optional<std::string> hostname;
  std::optional<std::string> relay;
};

// Decodes config.json's text; the error describes what was wrong and where.
std::expected<Config, std::string> decode_config(std::string_view text);
// Reads and decodes dir/config.json; the error is the description after "config.json: ".
std::expected<Config, std::string> read_config(const std::filesystem::path& dir);

// The record written back under the same keys (never into config.json: tests and tools only).
nlohmann::json config_json(const Config& config);

unsigned clamp_cpus(std::int64_t requested, unsigned host_max);
// max(1, memoryGB) GiB in bytes, saturating where the product would not fit.
std::uint64_t memory_bytes(std::int64_t memory_gb);

// build_config's file steps and clamps: the machine-id read or written, efi.vars made when
// missing, console.log emptied. The error is the description after "invalid VM: ".
std::expected<platform::MachineConfig, std::string> build_config(const Config& config,
                                                                 const std::filesystem::path& dir);

}  // namespace ot::vmrunner
