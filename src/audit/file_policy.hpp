// Which file events of the audit helper the audit log keeps, and why a path is sensitive: a
// secret, a startup file, this program's own data or system configuration. Pure functions of
// their inputs (home and data folder are passed in); any thread. Used while a batch of helper
// events is applied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ot::audit {

// The sensitive column's reason for path, or none. home may be empty (no home test runs).
std::optional<std::string> sensitive_reason(std::string_view path, std::string_view home,
                                            std::string_view data);

// True when path is home/entry or lies below it; trailing "/" of home are ignored.
bool path_under_home(std::string_view path, std::string_view home, std::string_view entry);

// Whether a file event of kind is kept under the file-read policy ("all", "none", anything else
// meaning "sensitive"); changes to files are always kept.
bool file_event_kept(std::string_view policy, std::string_view kind, bool sensitive);

}  // namespace ot::audit
