// The Audit log panel's read commands: a page of records, the revision to poll, the footer's
// status and the self-test report. audit_query runs its store work on the blocking pool; the
// others answer at once on the main thread. The app's set-up may install the collector status.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "audit/audit_state.hpp"
#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"

namespace ot::audit {

// Builds the collector status object for `collector` of audit_info; called with the store's lock
// held, so it must not take that lock. Until one is installed, a minimal object stands in: the
// chosen collector and the state "off".
using CollectorStatusSource = std::function<nlohmann::json(shell::App& app, const Audit& audit)>;
void set_collector_status_source(CollectorStatusSource source);

// The stand-in: {"choice": the stored collector choice, "state": "off"}.
nlohmann::json minimal_collector_status(shell::App& app);

// {filter: AuditFilter} -> {rev, total, rows, sessions}, or the store's error.
std::expected<nlohmann::json, std::string> audit_query(const ipc::Call& call);
// The revision counter, read without a lock.
std::expected<nlohmann::json, std::string> audit_rev(const ipc::Call& call);
// The footer's status object.
std::expected<nlohmann::json, std::string> audit_info(const ipc::Call& call);
// {report: string}: in a self-test run "AUDIT_SMOKE <report>" on standard output; answers null.
std::expected<nlohmann::json, std::string> audit_smoke_report(const ipc::Call& call);

}  // namespace ot::audit
