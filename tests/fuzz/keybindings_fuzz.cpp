// Fuzz target for the key-binding grammar and keybindings.json: the input is read as one binding
// text and as a whole file. Checks that a canonical form canonicalises to itself, that an
// accelerator is the canonical form, and that every entry a lenient read keeps is canonical and
// within the limits, with a strict read failing exactly when something was left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_file.hpp"
#include "keys/binding.hpp"
#include "keys/overrides.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto canonical = ot::keys::canonical_binding(text);
  check(canonical.has_value() == ot::keys::parse_binding(text).has_value());
  if (canonical) {
    check(ot::keys::canonical_binding(*canonical) == canonical);
    check(canonical->size() <= ot::keys::kMaxBindingBytes);
  }
  if (const auto accelerator = ot::keys::binding_accelerator(text)) check(accelerator == canonical);

  auto value = ot::core::parse_json_text(text);
  if (!value) return 0;
  auto lenient = ot::keys::parse_overrides(*value, false);
  auto strict = ot::keys::parse_overrides(*value, true);
  if (!lenient) {
    check(!strict && strict.error() == lenient.error());
    return 0;
  }
  check(strict.has_value() == lenient->problems.empty());
  for (const auto* map : {&lenient->bindings, &lenient->global}) {
    for (const auto& [id, list] : *map) {
      check(list.size() <= ot::keys::kMaxBindingsPerCommand);
      for (const auto& binding : list) check(ot::keys::canonical_binding(binding) == binding);
    }
  }
  for (const auto& [id, list] : lenient->global) check(!list.empty());
  return 0;
}
