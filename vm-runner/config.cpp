// Keys are read with their exact JSON types: a number with a fraction is no integer, and a
// required key that is null counts as missing, so the main program's mistakes surface at start.
#include "config.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace ot::vmrunner {

namespace {

using nlohmann::json;

// The library's type_name() says "number" for integers and fractions alike, so the two are told
// apart here; otherwise a message could read "expected an integer, found number" for either.
std::string type_of(const json& value) {
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "number";
  return value.type_name();
}

// Returns a pointer into object, valid only while object lives unchanged. A null value is treated
// like an absent key, and error is written only when the key is required, so an optional key gives
// nullptr with error untouched.
const json* member(const json& object, const char* key, bool required, std::string& error) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) error = fmt::format("key \"{}\" is missing", key);
    return nullptr;
  }
  return &*it;
}

std::expected<std::int64_t, std::string> integer_at(const json& object, const char* key) {
  std::string error;
  const json* value = member(object, key, true, error);
  if (!value) return std::unexpected(error);
  // The library keeps a non-negative number as unsigned, and get<std::int64_t>() would wrap one
  // above the signed maximum to a negative count. This test therefore comes first:
  // 9223372036854775807 passes, 9223372036854775808 is refused.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        fmt::format("key \"{}\": {} does not fit a signed 64-bit integer", key, value->dump()));
  }
  // True for signed and unsigned values but not for 2.0, which the parser stores as a
  // floating-point number although it has no fractional part.
  if (!value->is_number_integer()) {
    return std::unexpected(
        fmt::format("key \"{}\": expected an integer, found {}", key, type_of(*value)));
  }
  return value->get<std::int64_t>();
}

// There are three outcomes: an error, an empty optional for an absent or null optional key, or the
// text. With required set the empty optional can't come back, which is why callers may dereference
// twice after checking for the error. where is put before each message to name the enclosing
// object.
std::expected<std::optional<std::string>, std::string> string_at(const json& object,
                                                                 const char* key, bool required,
                                                                 const std::string& where) {
  std::string error;
  const json* value = member(object, key, required, error);
  if (!value) {
    if (required) return std::unexpected(where + error);
    return std::optional<std::string>();
  }
  if (!value->is_string()) {
    return std::unexpected(
        fmt::format("{}key \"{}\": expected a string, found {}", where, key, type_of(*value)));
  }
  return std::optional<std::string>(value->get<std::string>());
}

std::expected<bool, std::string> bool_at(const json& object, const char* key,
                                         const std::string& where) {
  std::string error;
  const json* value = member(object, key, true, error);
  if (!value) return std::unexpected(where + error);
  if (!value->is_boolean()) {
    return std::unexpected(
        fmt::format("{}key \"{}\": expected a boolean, found {}", where, key, type_of(*value)));
  }
  return value->get<bool>();
}

// index goes into each message, counted from 0, so a missing tag in the second share reads:
// shares[1]: key "tag" is missing.
std::expected<Share, std::string> decode_share(const json& value, std::size_t index) {
  std::string where = fmt::format("shares[{}]: ", index);
  if (!value.is_object()) {
    return std::unexpected(fmt::format("{}expected an object, found {}", where, type_of(value)));
  }
  Share share;
  auto path = string_at(value, "path", true, where);
  if (!path) return std::unexpected(path.error());
  auto tag = string_at(value, "tag", true, where);
  if (!tag) return std::unexpected(tag.error());
  auto read_only = bool_at(value, "readOnly", where);
  if (!read_only) return std::unexpected(read_only.error());
  share.path = **path;
  share.tag = **tag;
  share.readOnly = *read_only;
  return share;
}

}  // namespace

// Stops at the first problem, in the order the keys are read here, so one error is reported even
// when several keys are wrong. Keys that aren't read are ignored.
std::expected<Config, std::string> decode_config(std::string_view text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!root.is_object()) {
    return std::unexpected(fmt::format("expected an object, found {}", type_of(root)));
  }
  Config config;
  auto cpus = integer_at(root, "cpus");
  if (!cpus) return std::unexpected(cpus.error());
  config.cpus = *cpus;
  auto memory = integer_at(root, "memoryGB");
  if (!memory) return std::unexpected(memory.error());
  config.memoryGB = *memory;
  auto mac = string_at(root, "mac", true, "");
  if (!mac) return std::unexpected(mac.error());
  config.mac = **mac;
  auto disk = string_at(root, "disk", true, "");
  if (!disk) return std::unexpected(disk.error());
  config.disk = **disk;
  auto seed = string_at(root, "seed", false, "");
  if (!seed) return std::unexpected(seed.error());
  config.seed = *seed;

  std::string error;
  const json* shares = member(root, "shares", true, error);
  if (!shares) return std::unexpected(error);
  if (!shares->is_array()) {
    return std::unexpected(
        fmt::format("key \"shares\": expected an array, found {}", type_of(*shares)));
  }
  // One bad share fails the whole configuration instead of being skipped, so the machine never
  // starts with fewer shares than were asked for. An empty array is accepted.
  for (std::size_t i = 0; i < shares->size(); ++i) {
    auto share = decode_share((*shares)[i], i);
    if (!share) return std::unexpected(share.error());
    config.shares.push_back(std::move(*share));
  }

  auto network = bool_at(root, "network", "");
  if (!network) return std::unexpected(network.error());
  config.network = *network;
  // Each pair ties a key to the field it fills; the pointers let one body serve all three. An
  // absent key leaves its field empty.
  for (auto [key, field] :
       {std::pair{"control", &config.control}, std::pair{"hostname", &config.hostname},
        std::pair{"relay", &config.relay}}) {
    auto value = string_at(root, key, false, "");
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  return config;
}

std::expected<Config, std::string> read_config(const std::filesystem::path& dir) {
  auto path = dir / "config.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Asked only after opening has failed, to choose the wording of the message; it plays no part
    // in whether the file is read.
    bool exists = std::filesystem::exists(path, ec);
    return std::unexpected(
        fmt::format("couldn't read {}: {}", path.string(),
                    exists ? "permission denied or not a file" : "no such file"));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("couldn't read {}", path.string()));
  return decode_config(text.str());
}

nlohmann::json config_json(const Config& config) {
  // Starts as an array so that a configuration without shares is written as []. A default json
  // value would be null, which decode_config counts as a missing key.
  json shares = json::array();
  for (const auto& share : config.shares) {
    shares.push_back({{"path", share.path}, {"tag", share.tag}, {"readOnly", share.readOnly}});
  }
  json out = {{"cpus", config.cpus}, {"memoryGB", config.memoryGB},
              {"mac", config.mac},   {"disk", config.disk},
              {"shares", shares},    {"network", config.network}};
  // Optional fields are left out when empty, not written as null; decode_config reads both the
  // same way.
  if (config.seed) out["seed"] = *config.seed;
  if (config.control) out["control"] = *config.control;
  if (config.hostname) out["hostname"] = *config.hostname;
  if (config.relay) out["relay"] = *config.relay;
  return out;
}

// The result lies between 1 and host_max, with a host_max of 0 taken as 1. For a host_max of 8, -3
// gives 1 and 12 gives 8. The comparison is made in 64 bits, before the cast could cut a large
// request down.
unsigned clamp_cpus(std::int64_t requested, unsigned host_max) {
  if (host_max < 1) host_max = 1;
  if (requested < 1) return 1;
  if (requested > static_cast<std::int64_t>(host_max)) return host_max;
  return static_cast<unsigned>(requested);
}

std::uint64_t memory_bytes(std::int64_t memory_gb) {
  std::uint64_t gib = memory_gb < 1 ? 1 : static_cast<std::uint64_t>(memory_gb);
  // The largest count that can be shifted left by 30 without losing high bits, 17179869183. A
  // request of 4 gives 4294967296 bytes, and 0 or less counts as 1.
  constexpr std::uint64_t kMaxGib = std::numeric_limits<std::uint64_t>::max() >> 30;
  if (gib > kMaxGib) gib = kMaxGib;
  return gib << 30;
}

// Changes files in dir, so it must run under the runner's lock, which run_runner takes first. An
// early return leaves the files already made in place, and the next start picks them up.
std::expected<platform::MachineConfig, std::string> build_config(const Config& config,
                                                                 const std::filesystem::path& dir) {
  platform::MachineConfig out;
  out.folder = dir;
  out.cpus = clamp_cpus(config.cpus, platform::max_machine_cpus());
  out.memory_bytes = memory_bytes(config.memoryGB);

  // The same identifier on every start; anything unreadable or foreign is replaced.
  auto id_path = dir / "machine-id";
  std::string stored;
  {
    std::ifstream in(id_path, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      stored = text.str();
    }
  }
  // The file's whole content is judged, with nothing trimmed. A file that couldn't be opened
  // leaves stored empty and goes through the same test.
  if (platform::valid_machine_id(stored)) {
    out.machine_id = stored;
  } else {
    out.machine_id = platform::new_machine_id();
    std::ofstream file(id_path, std::ios::binary | std::ios::trunc);
    file << out.machine_id;
    file.close();
    // A failed write stops the start: going on would give the machine an identifier that the next
    // start couldn't find again.
    if (!file) return std::unexpected("couldn't write " + id_path.string());
  }

  out.efi_vars = dir / "efi.vars";
  std::error_code ec;
  // An existing file is kept, so what the firmware stored there carries over to later starts.
  if (!std::filesystem::exists(out.efi_vars, ec)) {
    auto made = platform::create_efi_vars(out.efi_vars);
    if (!made) return std::unexpected(made.error());
  }

  // Joining with / means that a relative disk or seed is looked up in the VM folder, while an
  // absolute path replaces dir altogether.
  out.disk = dir / config.disk;
  if (config.seed) out.seed = dir / *config.seed;
  out.network = config.network;
  out.mac = config.mac;
  for (const auto& share : config.shares) {
    out.shares.push_back({share.path, share.tag, share.readOnly});
  }

  // Only this run's console output is kept.
  out.console_log = dir / "console.log";
  { std::ofstream truncate(out.console_log, std::ios::binary | std::ios::trunc); }
  return out;
}

}  // namespace ot::vmrunner
