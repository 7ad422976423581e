// The terms gate: one process-wide flag saying whether the current terms are accepted, and the
// refusal sentence of everything it holds back. Any thread; the flag is a sequentially
// consistent atomic with no lock. Set by the set-up (from the stored record) and on acceptance.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::terms {

// What shells, the audit helper switch and the control API answer while the gate is closed.
inline constexpr std::string_view kNotSetUp =
    "Ombrel Terminal hasn't been set up yet. Open it and agree to the terms first.";

// The terms version built into this program, a terms date.
std::string_view current_terms_version();

// TERMS_ACCEPTED: false when the process starts.
bool terms_accepted();
void set_terms_accepted(bool accepted);

// Computes the gate from a stored `terms_accepted` value (none when absent): open only for a
// valid record whose version is the current one or later. Stores the result (false included) in
// the flag and returns it.
bool refresh_terms_accepted(const std::optional<nlohmann::json>& record);

}  // namespace ot::terms
