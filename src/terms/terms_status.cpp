#include "terms/terms_status.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/report.hpp"
#include "terms/terms_flag.hpp"
#include "terms/terms_record.hpp"

namespace ot::terms {

nlohmann::json terms_status_value(const settings::Settings& settings) {
  nlohmann::json accepted_version = nullptr;
  nlohmann::json at = nullptr;
  // The store keeps only valid records, but a record checked here never depends on that.
  if (auto record = settings::settings_get(settings, "terms_accepted");
      record && terms_record_valid(*record)) {
    accepted_version = (*record)["version"];
    at = (*record)["at"];
  }
  nlohmann::json status;
  status["accepted"] = terms_accepted();
  status["version"] = std::string(current_terms_version());
  status["accepted_version"] = std::move(accepted_version);
  status["at"] = std::move(at);
  status["terms_url"] = std::string(kTermsUrl);
  status["privacy_url"] = std::string(kPrivacyUrl);
  return status;
}

void record_acceptance(settings::Settings& settings, std::uint64_t now_seconds) {
  const nlohmann::json record = {{"version", std::string(current_terms_version())},
                                 {"at", now_seconds}};
  if (auto stored = settings::settings_set(settings, "terms_accepted", record); !stored) {
    core::report_line(fmt::format("terms: couldn't save the acceptance: {}", stored.error()));
  }
  // From the record just built, not from the store: the person agreed even if the file didn't
  // take it.
  refresh_terms_accepted(record);
}

}  // namespace ot::terms
