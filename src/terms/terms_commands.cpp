/*
 * Answers the page's terms commands by taking the shared settings from the call and leaving the
 * work to the status and record functions; a failed lookup goes back before anything changes.
 * Accepting keeps a fixed order: record, start the services, read the status, broadcast it, then
 * reply with the same object. The smoke commands end in a refusal.
 */
#include "terms/terms_commands.hpp"

#include "core/clock.hpp"
#include "ipc/state.hpp"
#include "settings/settings.hpp"
#include "terms/terms_status.hpp"

namespace ot::terms {

std::expected<nlohmann::json, std::string> terms_status(const ipc::Call& call) {
  auto settings = ipc::state<settings::Settings>(call, "settings");
  if (!settings) return std::unexpected(settings.error());
  return terms_status_value(**settings);
}

std::expected<nlohmann::json, std::string> terms_accept(const ipc::Call& call,
                                                        const StartServices& start_services) {
  auto settings = ipc::state<settings::Settings>(call, "settings");
  if (!settings) return std::unexpected(settings.error());
  record_acceptance(**settings, core::now_ms() / 1000);
  // The calling window takes the first held window's layout; a window already gone takes none.
  if (start_services) start_services(call.app, call.app.window(call.request.window_label));
  // Read after record_acceptance, so that accepted already shows the opened gate to both the event
  // and the reply.
  nlohmann::json status = terms_status_value(**settings);
  call.app.emit_all("terms-accepted", status);
  return status;
}

std::expected<nlohmann::json, std::string> terms_quit(const ipc::Call& call) {
  // An argument error returns here, before the loop is asked to end.
  if (auto dry = call.args.optional_boolean("dry"); !dry) return std::unexpected(dry.error());
  call.app.exit(0);
  return nlohmann::json{{"dry", false}, {"would", "exit"}};
}

std::expected<nlohmann::json, std::string> terms_smoke_offer_update(const ipc::Call&) {
  return std::unexpected(std::string(kSmokeRunsOnly));
}

std::expected<nlohmann::json, std::string> terms_smoke_bump(const ipc::Call& call) {
  // A bad version argument gets its own error ahead of the general refusal.
  if (auto version = call.args.text("version"); !version) {
    return std::unexpected(version.error());
  }
  return std::unexpected(std::string(kSmokeRunsOnly));
}

std::expected<nlohmann::json, std::string> terms_smoke_probe(const ipc::Call&) {
  return std::unexpected(std::string(kSmokeRunsOnly));
}

}  // namespace ot::terms
