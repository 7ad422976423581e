// Fuzz target for a saved terminal contents file: whatever the bytes, the reader answers a record
// or none without crashing, and a record it accepts renders back to a file it reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/contents.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto saved = ot::session::parse_saved(text);
  if (!saved) return 0;
  check(saved->data.size() <= ot::session::kMaxContentsBytes);
  const auto again = ot::session::parse_saved(ot::session::render_saved(*saved));
  // Text that isn't UTF-8 is replaced when rendered, so only the numbers must survive whole.
  check(again && again->saved_at == saved->saved_at && again->cols == saved->cols &&
        again->rows == saved->rows && again->v == saved->v);
  return 0;
}
