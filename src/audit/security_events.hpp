// Turns the audit helper's security event lines into a category, a severity and a one-line
// summary in plain words, for the rows of the `security` table. Pure functions of the line;
// any thread. Called by the precise collector while it applies a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::audit {

struct SecurityClass {
  std::string category;  // "Privilege", "Tampering", ..., "Other"
  std::string severity;  // "high", "medium" or "info"
  std::string summary;
  bool operator==(const SecurityClass&) const = default;
};

// A string member of detail, else the empty text (also when detail is not an object).
std::string detail_str(const nlohmann::json& detail, std::string_view key);
// An integer member read as signed 64-bit; none for fractions, other types and values past it.
std::optional<std::int64_t> detail_i64(const nlohmann::json& detail, std::string_view key);
// The part after the last "/", the whole text when there is none.
std::string_view file_name_of(std::string_view path);
// "name (pid N)" of an event's target process.
std::string target_text(const nlohmann::json& target);
// A sudo command line as one text, split at white space, each word redacted, rejoined by single
// spaces: sudo reports it whole, passwords included.
std::string redact_sudo_command(std::string_view command);
// The name this system gives a signal number as the helper reports it (the watched system's
// numbering, not this platform's), or "signal N".
std::string security_signal_name(std::int64_t sig);

// own_uid is this program's real user id: taking control of another user's process is more
// serious than of one's own.
SecurityClass classify_security_event(std::string_view ev, const nlohmann::json& detail,
                                      std::string_view exe, const nlohmann::json& target,
                                      std::uint32_t own_uid);

}  // namespace ot::audit
