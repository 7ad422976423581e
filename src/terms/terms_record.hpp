// The shape of a stored terms acceptance ({version, at}) and of a terms version date. Pure
// functions; any thread. Callers: the options store (which keeps only valid records) and the
// terms gate.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::terms {

// "YYYY-MM-DD": ten bytes, "-" at 4 and 7, ASCII digits elsewhere, month 01-12, day 01-31. The
// day is not checked against the month's length.
bool is_terms_date(std::string_view text);

// An object of exactly the members "version" (a terms date) and "at" (a JSON number held as a
// non-negative integer: no fraction, no exponent).
bool terms_record_valid(const nlohmann::json& value);

}  // namespace ot::terms
