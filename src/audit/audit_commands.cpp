#include "audit/audit_commands.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "audit/audit_query.hpp"
#include "audit/collector_choice.hpp"
#include "core/clock.hpp"
#include "core/smoke.hpp"
#include "ipc/state.hpp"
#include "settings/settings.hpp"

namespace ot::audit {
namespace {

std::mutex source_mutex;
CollectorStatusSource source_hook;

CollectorStatusSource current_source() {
  std::lock_guard lock(source_mutex);
  return source_hook;
}

}  // namespace

void set_collector_status_source(CollectorStatusSource source) {
  std::lock_guard lock(source_mutex);
  source_hook = std::move(source);
}

nlohmann::json minimal_collector_status(shell::App& app) {
  const auto settings = app.state().get<settings::Settings>();
  return {{"choice", settings ? audit_collector_setting(*settings) : std::string("default")},
          {"state", "off"}};
}

std::expected<nlohmann::json, std::string> audit_query(const ipc::Call& call) {
  auto raw = call.args.value("filter");
  if (!raw) return std::unexpected(raw.error());
  auto filter = parse_audit_filter(*raw);
  if (!filter) return std::unexpected(call.args.invalid("filter", filter.error()));
  auto audit = ipc::state<Audit>(call, "audit");
  if (!audit) return std::unexpected(audit.error());
  return run_audit_query(**audit, *filter);
}

std::expected<nlohmann::json, std::string> audit_rev(const ipc::Call& call) {
  auto audit = ipc::state<Audit>(call, "audit");
  if (!audit) return std::unexpected(audit.error());
  return (*audit)->revision()->load();
}

std::expected<nlohmann::json, std::string> audit_info(const ipc::Call& call) {
  auto audit = ipc::state<Audit>(call, "audit");
  if (!audit) return std::unexpected(audit.error());
  const CollectorStatusSource source = current_source();
  return audit_info_reply(**audit, static_cast<std::int64_t>(core::now_ms()), [&] {
    return source ? source(call.app, **audit) : minimal_collector_status(call.app);
  });
}

std::expected<nlohmann::json, std::string> audit_smoke_report(const ipc::Call& call) {
  auto report = call.args.text("report");
  if (!report) return std::unexpected(report.error());
  if (!core::is_smoke()) return nullptr;
  const std::string line = "AUDIT_SMOKE " + *report + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return nullptr;
}

}  // namespace ot::audit
