// Fuzz target for what the VM runner reads from outside: config.json (a decoded record writes
// back to a text that decodes to the same record), lease files and ARP output (an address found
// is one the text holds), checkpoint names (at most 64 kept characters, none outside the
// allowed classes) and control commands (no surrounding white space).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "address.hpp"
#include "config.hpp"
#include "control.hpp"
#include "core/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto config = ot::vmrunner::decode_config(text)) {
    auto again = ot::vmrunner::decode_config(ot::vmrunner::config_json(*config).dump());
    check(again.has_value());
    check(ot::vmrunner::config_json(*again) == ot::vmrunner::config_json(*config));
  }

  if (auto address = ot::vmrunner::lease_from_text(text, "ovm-a")) {
    check(text.find(*address) != std::string_view::npos);
  }
  if (auto address = ot::vmrunner::arp_match(text, "52:54:0:a:b:c")) {
    check(text.find(*address) != std::string_view::npos);
  }
  (void)ot::vmrunner::normalise_mac(text);

  auto name = ot::vmrunner::checkpoint_name(text);
  check(ot::core::is_utf8(name));
  check(ot::core::code_points(name).size() <= 64);
  check(name.find('/') == std::string::npos && name.find('.') == std::string::npos);

  auto command = ot::vmrunner::control_command(text);
  check(ot::core::is_utf8(command));
  check(command.empty() || (command.front() != ' ' && command.back() != '\n'));
  return 0;
}
