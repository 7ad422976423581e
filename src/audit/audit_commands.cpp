#include "audit/audit_commands.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "audit/audit_helper.hpp"
#include "audit/audit_query.hpp"
#include "audit/collector_choice.hpp"
#include "core/clock.hpp"
#include "core/smoke.hpp"
#include "ipc/state.hpp"
#include "settings/settings.hpp"

namespace ot::audit {
namespace {

// Each window's newest audit query. A panel asks again as its search is typed and paints only
// the answer to its newest question, so an older query of the same window still waiting for the
// store, or running, gives up rather than hold the store while the newer one waits.
class QueryTurns {
 public:
  std::uint64_t take(const std::string& window) {
    std::lock_guard lock(mutex_);
    return ++latest_[window];
  }
  bool passed(const std::string& window, std::uint64_t turn) {
    std::lock_guard lock(mutex_);
    return latest_[window] != turn;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> latest_;
};

QueryTurns& query_turns() {
  static QueryTurns turns;
  return turns;
}

// The auditor's status when the app made one; the stand-in otherwise (tools and tests that run
// the store without the registration side).
nlohmann::json collector_status_of(shell::App& app, const Audit& audit) {
  const auto auditor = app.state().get<Auditor>();
  const auto settings = app.state().get<settings::Settings>();
  if (auditor && settings) return collector_status(*auditor, audit, *settings);
  return minimal_collector_status(app);
}

}  // namespace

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
  const std::string& window = call.request.window_label;
  const std::uint64_t turn = query_turns().take(window);
  return run_audit_query(**audit, *filter,
                         [&window, turn] { return query_turns().passed(window, turn); });
}

std::expected<nlohmann::json, std::string> audit_rev(const ipc::Call& call) {
  auto audit = ipc::state<Audit>(call, "audit");
  if (!audit) return std::unexpected(audit.error());
  return (*audit)->revision()->load();
}

std::expected<nlohmann::json, std::string> audit_info(const ipc::Call& call) {
  auto audit = ipc::state<Audit>(call, "audit");
  if (!audit) return std::unexpected(audit.error());
  return audit_info_reply(**audit, static_cast<std::int64_t>(core::now_ms()),
                          [&] { return collector_status_of(call.app, **audit); });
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
