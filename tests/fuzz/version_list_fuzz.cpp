// Fuzz target for what an update host sends: the version list keeps at most 1000 records, each
// of a version that parses to its own canonical text, newest first without repeats, with a day
// or nothing as its date and notes of at most 4000 characters; a version read back from its
// canonical text is the same version; and a signature check never accepts junk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "updates/minisign.hpp"
#include "updates/release_log.hpp"
#include "updates/version.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto version = ot::updates::parse_version(text)) {
    const auto again = ot::updates::parse_version(ot::updates::version_text(*version));
    check(again && *again == *version);
  }
  if (auto list = ot::updates::parse_version_list(text)) {
    check(list->size() <= ot::updates::kMaxReleases);
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& r = (*list)[i];
      const auto v = ot::updates::parse_version(r.version);
      check(v && ot::updates::version_text(*v) == r.version);
      check(r.date.empty() || r.date.size() == 10);
      check(ot::core::code_points(r.notes).size() <= ot::updates::kMaxNotesChars);
      if (i > 0) check(*ot::updates::parse_version((*list)[i - 1].version) > *v);
    }
  }
  // Anything as a signature for a fixed key never verifies.
  static const std::string key =
      "untrusted comment: minisign public key 7B019CB446F27872\n"
      "RWRyePJGtJwBe9//3dcdkXzpR/VRUegupEFPPbyjoVG+Cxw5XQyaLf72\n";
  check(!ot::updates::verify_minisign("package", text, key, "0.1.6"));
  return 0;
}
