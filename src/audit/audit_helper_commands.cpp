// Enable checks the terms itself, before anything is stored: turning detailed logging on starts
// work for the person, while turning it off, the status and the two system pages never do.
#include "audit/audit_helper_commands.hpp"

#include <memory>

#include "audit/audit_helper.hpp"
#include "ipc/state.hpp"
#include "settings/settings.hpp"
#include "terms/terms_flag.hpp"

namespace ot::audit {

namespace {

using json = nlohmann::json;

// Connects the page's calls to the auditor functions by looking up the shared objects each command
// needs. The status, enable and disable commands fetch all three through `parts` and pass them on,
// while the two system-page commands need only the auditor. A failed lookup ends the command with
// its own error before anything is changed. The shared pointers keep the objects alive for the
// whole call, even while the registrar blocks.
struct Parts {
  std::shared_ptr<Auditor> auditor;
  std::shared_ptr<Audit> audit;
  std::shared_ptr<settings::Settings> settings;
};

// Looks up in a fixed order and stops at the first failure, so the page gets one error even when
// several objects are absent.
std::expected<Parts, std::string> parts(const ipc::Call& call) {
  auto auditor = ipc::state<Auditor>(call, "auditor");
  if (!auditor) return std::unexpected(auditor.error());
  auto audit = ipc::state<Audit>(call, "audit");
  if (!audit) return std::unexpected(audit.error());
  auto settings = ipc::state<settings::Settings>(call, "settings");
  if (!settings) return std::unexpected(settings.error());
  return Parts{*auditor, *audit, *settings};
}

}  // namespace

std::expected<json, std::string> audit_collector(const ipc::Call& call) {
  auto p = parts(call);
  if (!p) return std::unexpected(p.error());
  return collector_status(*p->auditor, *p->audit, *p->settings);
}

std::expected<json, std::string> audit_helper_enable(const ipc::Call& call) {
  if (!terms::terms_accepted()) return std::unexpected(std::string(terms::kNotSetUp));
  auto p = parts(call);
  if (!p) return std::unexpected(p.error());
  return enable_detailed_logging(*p->auditor, *p->audit, *p->settings);
}

std::expected<json, std::string> audit_helper_disable(const ipc::Call& call) {
  auto p = parts(call);
  if (!p) return std::unexpected(p.error());
  return disable_detailed_logging(*p->auditor, *p->audit, *p->settings);
}

std::expected<json, std::string> audit_helper_approve(const ipc::Call& call) {
  auto auditor = ipc::state<Auditor>(call, "auditor");
  if (!auditor) return std::unexpected(auditor.error());
  (*auditor)->open_login_items();
  // Becomes JSON null: the page was asked for, and whether the person then allowed anything shows
  // only in a later status.
  return nullptr;
}

std::expected<json, std::string> audit_helper_fda(const ipc::Call& call) {
  auto auditor = ipc::state<Auditor>(call, "auditor");
  if (!auditor) return std::unexpected(auditor.error());
  (*auditor)->open_full_disk_access();
  return nullptr;
}

}  // namespace ot::audit
