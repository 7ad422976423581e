#include "core/random.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/report.hpp"
#include "platform/random.hpp"

namespace ot::core {

std::string random_hex(std::size_t nbytes) {
  std::vector<std::byte> bytes(nbytes);
  if (auto filled = platform::random_bytes(bytes); !filled) {
    report_line(fmt::format("Ombrel Terminal: no randomness ({})", filled.error()));
    std::exit(1);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(nbytes * 2);
  for (std::byte b : bytes) {
    const auto value = std::to_integer<unsigned>(b);
    hex.push_back(kDigits[value >> 4]);
    hex.push_back(kDigits[value & 0xF]);
  }
  return hex;
}

std::string random_token() {
  return random_hex(16);
}

}  // namespace ot::core
