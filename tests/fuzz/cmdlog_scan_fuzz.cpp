// Fuzz target for the command-log scanner: arbitrary terminal output, cut into chunks at places
// the input chooses, scanned for one terminal on an in-memory commands.db. Checks that the scan
// never crashes, that the pending buffer stays within its cap, and that every row
// stored has a non-empty command within the length limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmdlog/cmdlog_db.hpp"
#include "cmdlog/command_text.hpp"
#include "cmdlog/record_cutter.hpp"
#include "cmdlog/scanner.hpp"

namespace {

constexpr std::uint32_t kId = 1;
// The token the fuzzer can find in its corpus; records with any other token make no row.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto opened = ot::cmdlog::open_cmdlog_db(":memory:", 0);
  check(opened.has_value());
  ot::cmdlog::CommandLog log(opened->path, std::move(opened->db));
  log.set_token(kId, std::string(kToken));

  // The first byte chooses the chunk size (1 to 256 bytes), so records are cut everywhere.
  if (size == 0) return 0;
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, chunk);
    ot::cmdlog::cmdlog_scan(log, kId, piece);
    rest.remove_prefix(piece.size());
    auto pending = log.pending();
    if (auto it = pending->find(kId); it != pending->end()) {
      check(it->second.size() <= ot::cmdlog::kMaxPending);
    }
  }

  // The rows are written by the log's own thread.
  check(log.settle(std::chrono::seconds(20)));
  auto db = log.database();
  auto rows = db->prepare("SELECT command FROM commands");
  check(rows.has_value());
  while (rows->step().value_or(false)) {
    const auto command = rows->column_text(0);
    // Redaction may lengthen a word, never past a few times the kept characters.
    check(command && !command->empty() && command->size() <= 8 * ot::cmdlog::kMaxCommandChars);
  }
  return 0;
}
