#include "cmdlog/record_cutter.hpp"

#include <algorithm>

namespace ot::cmdlog {
namespace {

// Where a marker may begin among the last bytes of text (after from): the first position whose
// remaining bytes are a proper prefix of the marker. npos when none.
std::size_t marker_prefix_at(std::string_view text, std::size_t from) {
  const std::size_t tail = kRecordMarker.size() - 1;
  std::size_t at = std::max(from, text.size() > tail ? text.size() - tail : 0);
  for (; at < text.size(); ++at) {
    const std::string_view rest = text.substr(at);
    if (kRecordMarker.substr(0, rest.size()) == rest) return at;
  }
  return std::string_view::npos;
}

}  // namespace

void cut_records(std::string& pending, std::string_view chunk,
                 const std::function<void(std::string_view body)>& on_body) {
  // The common case: ordinary output with nothing pending costs one search and no copy.
  if (pending.empty() && chunk.find('\x1b') == std::string_view::npos) return;
  pending.append(chunk);

  const std::string_view buffer = pending;
  std::size_t pos = 0;
  std::size_t keep_from = buffer.size();
  for (;;) {
    std::size_t start = buffer.find(kRecordMarker, pos);
    if (start == std::string_view::npos) {
      keep_from = marker_prefix_at(buffer, pos);
      break;
    }
    std::size_t bel = buffer.find(kBel, start + kRecordMarker.size());
    // A later marker before the BEL starts the record that BEL really ends.
    for (std::size_t next = buffer.find(kRecordMarker, start + kRecordMarker.size());
         next != std::string_view::npos && (bel == std::string_view::npos || next < bel);
         next = buffer.find(kRecordMarker, start + kRecordMarker.size())) {
      start = next;
    }
    if (bel == std::string_view::npos) {
      keep_from = start;
      break;
    }
    const std::size_t body = start + kRecordMarker.size();
    on_body(buffer.substr(body, bel - body));
    pos = bel + 1;
  }

  if (keep_from == std::string_view::npos || keep_from >= pending.size()) {
    pending.clear();
  } else {
    pending.erase(0, keep_from);
  }
  if (pending.size() > kMaxPending) pending.clear();
}

}  // namespace ot::cmdlog
