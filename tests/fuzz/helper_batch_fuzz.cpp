// Fuzz target for the precise collector's batch path: any text, cut into lines, goes through
// apply_helper_batch on an in-memory store in batches of a few lines; the working tables must
// only ever point at stored rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_store.hpp"
#include "audit/helper_stream.hpp"

namespace {

bool row_exists(ot::core::SqliteDb& db, const char* sql, std::int64_t id) {
  auto s = db.prepare(sql);
  if (!s) return false;
  s->bind_int64(1, id);
  return s->step().value_or(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ot::audit;
  auto opened = open_audit_db(std::string(kInMemoryPath), 0);
  if (!opened) std::abort();
  const auto audit = std::make_shared<Audit>(std::string(kInMemoryPath), std::move(opened->db), "");
  AuditFeeds feeds;
  AuditCollector collector(*audit, feeds);
  HelperBatchInputs inputs;
  inputs.terminals = {{7, "main", 100}, {8, "side", 200}};
  inputs.home = "/home/me";
  inputs.data = "/home/me/.local/share/ombrel";
  inputs.now_ms = 1000;

  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<nlohmann::json> batch;
  std::uint64_t taken = 0;
  const auto flush = [&] {
    apply_helper_batch(collector, *audit, batch, inputs);
    taken += batch.size();
    batch.clear();
    inputs.now_ms += 700;  // lets deferred lines age and closed flows expire
  };
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) continue;
    batch.push_back(std::move(parsed));
    if (batch.size() == 3) flush();
  }
  flush();

  if (audit->helper_status()->lock()->events != taken) std::abort();
  if (collector.pending_helper_events.size() > 4096) std::abort();
  auto db = audit->connection()->lock();
  for (const auto& [pid, p] : collector.live_processes) {
    if (p.pid != pid || !row_exists(*db, "SELECT 1 FROM processes WHERE id = ?1", p.row_id)) {
      std::abort();
    }
  }
  for (const auto& [key, flow] : collector.precise_flows) {
    if (!row_exists(*db, "SELECT 1 FROM connections WHERE id = ?1", flow.row_id)) std::abort();
  }
  return 0;
}
