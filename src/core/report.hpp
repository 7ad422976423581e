// One-line reports on standard error: how background failures and start-up trouble are shown.
// Any thread; each line goes out in a single write, so lines from different threads never mix.
// Callers: every module that reports a failure and carries on.
#pragma once

#include <string_view>

namespace ot::core {

// Writes line and a line break to standard error in one write.
void report_line(std::string_view line);

// Writes "<area>: <message>" and a line break.
void report(std::string_view area, std::string_view message);

}  // namespace ot::core
