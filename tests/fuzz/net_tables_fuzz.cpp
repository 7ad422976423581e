// Fuzz target for the kernel's route and neighbour table texts (and the self-test fixture files
// in their formats): the input's part before the first "\f" is the route table, the rest the
// neighbour table. Any text gives at most a route and some entries, and the candidates drawn
// from them are never special addresses, repeats or more than the fallback's four.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "permissions/permission_rows.hpp"
#include "platform/net_facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\f');
  ot::platform::NetFacts facts;
  facts.route = ot::platform::read_default_route(text.substr(0, split));
  if (split != std::string_view::npos) {
    facts.neighbours = ot::platform::read_neighbours(text.substr(split + 1));
  }
  const auto candidates = ot::permissions::lan_candidates(facts);
  if (!facts.route && !candidates.addresses.empty()) std::abort();
  for (std::size_t i = 0; i < candidates.addresses.size(); ++i) {
    const auto& a = candidates.addresses[i];
    if (a[0] == 127 || (a[0] >= 224 && a[0] <= 239) || (a[0] == 169 && a[1] == 254)) std::abort();
    if (std::count(candidates.addresses.begin(), candidates.addresses.end(), a) != 1) std::abort();
    if (facts.route->gateway && a == *facts.route->gateway && !candidates.fallback) std::abort();
  }
  if (candidates.fallback && candidates.addresses.size() > 4) std::abort();
  return 0;
}
