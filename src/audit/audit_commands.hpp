// The Audit log panel's read commands: a page of records, the revision to poll, the footer's
// status and the self-test report. audit_query runs its store work on the blocking pool; the
// others answer at once on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "audit/audit_state.hpp"
#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"

namespace ot::audit {

// `collector` of audit_info when the app has no auditor: {"choice": the stored collector choice,
// "state": "off"}.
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
