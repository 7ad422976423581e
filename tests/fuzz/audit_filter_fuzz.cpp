// Fuzz target for the audit panel's filter: any JSON the page could send either is refused as a
// whole or runs as the fixed statements of one kind, which never fail on a sound store, and the
// reply always serialises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audit/audit_query.hpp"
#include "audit/audit_store.hpp"

namespace {

ot::audit::Audit& store() {
  static const std::unique_ptr<ot::audit::Audit> audit = [] {
    auto opened = ot::audit::open_audit_db(":memory:", 0);
    if (!opened) std::abort();
    auto made = std::make_unique<ot::audit::Audit>(opened->path, std::move(opened->db), "");
    auto db = made->connection()->lock();
    const auto filled = db->exec(
        "INSERT INTO processes (id, pid, session, name, cmdline, first_seen) VALUES "
        "(1, 10, 'a%b', 'x_y', 'c\\d', 5);"
        "INSERT INTO connections (proc_id, pid, session, proto, direction, first_seen) VALUES "
        "(1, 10, 'a%b', 'tcp', 'out', 6);"
        "INSERT INTO files (ts, proc_id, kind, path) VALUES (7, 1, 'read', '/p');"
        "INSERT INTO security (ts, severity, category, detail) VALUES (8, 'high', 'Trust', "
        "'{\"a\":[1,{}]}');");
    if (!filled) std::abort();
    return made;
  }();
  return *audit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const auto filter = ot::audit::parse_audit_filter(value);
  if (!filter) return 0;
  const auto reply = ot::audit::run_audit_query(store(), *filter);
  if (!reply) std::abort();
  if ((*reply)["rows"].size() > 2000 || (*reply)["total"].get<std::int64_t>() > 1) std::abort();
  (void)reply->dump();
  return 0;
}
