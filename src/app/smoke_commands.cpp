// A self-test run ends through smoke_report: the line is out on standard output before the exit
// is requested, so whoever reads it never sees half a report.
#include "app/smoke_commands.hpp"

#include <cmath>
#include <cstdio>

#include "core/smoke.hpp"
#include "session/session_link.hpp"

namespace ot::app {

namespace {

nlohmann::json coordinate(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nullptr;
}

}  // namespace

std::optional<std::pair<std::string, nlohmann::json>> smoke_drop_event(
    const std::string& event, double x, double y, const std::vector<std::string>& paths) {
  const nlohmann::json position = {{"x", coordinate(x)}, {"y", coordinate(y)}};
  if (event == "enter") {
    return std::pair{std::string(shell::kDragEnter),
                     nlohmann::json{{"paths", paths}, {"position", position}}};
  }
  if (event == "drop") {
    return std::pair{std::string(shell::kDragDrop),
                     nlohmann::json{{"paths", paths}, {"position", position}}};
  }
  if (event == "over") {
    return std::pair{std::string(shell::kDragOver), nlohmann::json{{"position", position}}};
  }
  if (event == "leave") return std::pair{std::string(shell::kDragLeave), nlohmann::json(nullptr)};
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> smoke_report(const ipc::Call& call) {
  auto report = call.args.text("report");
  if (!report) return std::unexpected(report.error());
  if (!core::is_smoke()) return nullptr;
  std::string line = "SMOKE " + *report + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The run ends here: closing its windows must not drop their saved entries.
  session::session_link(call.app)->set_quitting();
  call.app.exit(0);
  return nullptr;
}

std::expected<nlohmann::json, std::string> smoke_drop(const ipc::Call& call) {
  auto event = call.args.text("event");
  if (!event) return std::unexpected(event.error());
  auto x = call.args.number("x");
  if (!x) return std::unexpected(x.error());
  auto y = call.args.number("y");
  if (!y) return std::unexpected(y.error());
  auto paths = call.args.texts("paths");
  if (!paths) return std::unexpected(paths.error());
  if (!core::is_smoke()) return nullptr;
  if (auto played = smoke_drop_event(*event, *x, *y, *paths)) {
    call.app.emit_to(call.request.window_label, played->first, played->second);
  }
  return nullptr;
}

}  // namespace ot::app
