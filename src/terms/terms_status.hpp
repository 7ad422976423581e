// What the page learns about the terms gate: the status object of terms_status, terms_accept and
// the terms-accepted event, and the recording of an acceptance in the options store. Any
// thread (the store and the flag guard themselves); the commands call it on the main thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/settings.hpp"

namespace ot::terms {

// Where the terms and the privacy notice are published.
inline constexpr std::string_view kTermsUrl = "https://ombrelterminal.vantrel.com/terms.html";
inline constexpr std::string_view kPrivacyUrl = "https://ombrelterminal.vantrel.com/privacy.html";

// {accepted (the flag, never the stored record), version, accepted_version, at, terms_url,
// privacy_url}; accepted_version and at are null unless the store holds a valid record.
nlohmann::json terms_status_value(const settings::Settings& settings);

// Stores {version: current, at: now_seconds} under terms_accepted and opens the gate for this
// run, also when the store refuses (that failure goes to standard error as one line, and the
// next start asks again).
void record_acceptance(settings::Settings& settings, std::uint64_t now_seconds);

}  // namespace ot::terms
