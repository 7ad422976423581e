// The self-test's private folder is made fresh (random name, 0700) and the replay file written
// into it without following links, so another local user can't plant either first; the private
// daemon is reaped by a thread of its own when it ends, as nothing else here waits for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <thread>

#include "audit/audit_helper.hpp"
#include "audit/audit_helper_commands.hpp"
#include "core/file_io.hpp"
#include "core/smoke.hpp"
#include "core/utf8.hpp"
#include "ipc/state.hpp"
#include "platform/child_process.hpp"
#include "platform/unix_socket.hpp"
#include "settings/settings.hpp"
#include "terminals/ptys.hpp"

namespace ot::audit {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kFixtureLimit = 30s;

// The fork's child in the fixture's first event, when the line says so.
json fork_pid(std::string_view output) {
  const std::string first = core::to_utf8_lossy(output.substr(0, output.find('\n')));
  const json line = json::parse(first, nullptr, false);
  if (line.is_discarded()) return nullptr;
  const json* at = &line;
  for (const char* key : {"event", "fork", "child", "audit_token", "pid"}) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  if (at->is_number_unsigned()) return *at;
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return *at;
  return nullptr;
}

}  // namespace

std::expected<json, std::string> audit_smoke_precise(const ipc::Call& call) {
  auto pty_id = call.args.unsigned_int("ptyId", std::numeric_limits<std::uint32_t>::max());
  if (!pty_id) return std::unexpected(pty_id.error());
  if (!core::is_smoke()) return std::unexpected(std::string("smoke only"));

  std::optional<std::uint32_t> shell;
  if (auto ptys = call.app.state().get<terminals::Ptys>()) {
    for (const auto& child : terminals::ptys_children(*ptys)) {
      if (child.id == *pty_id) shell = child.pid;
    }
  }
  if (!shell) return std::unexpected(std::string("no such pane"));

  auto auditor = ipc::state<Auditor>(call, "auditor");
  if (!auditor) return std::unexpected(auditor.error());
  const auto helper = (*auditor)->places().binary;
  if (!helper) return std::unexpected(std::string("helper binary not built"));
  auto audit = ipc::state<Audit>(call, "audit");
  if (!audit) return std::unexpected(audit.error());
  auto settings = ipc::state<settings::Settings>(call, "settings");
  if (!settings) return std::unexpected(settings.error());

  auto folder = core::make_private_temp_folder("ot-smoke-helper-");
  if (!folder) return std::unexpected(folder.error());
  const std::string uid = std::to_string(platform::current_uid());
  auto fixture = platform::run_capturing_checked(
      helper->string(), {"--fixture", "--ppid", std::to_string(*shell), "--uid", uid},
      kFixtureLimit);
  if (!fixture) return std::unexpected(fixture.error());
  if (fixture->timed_out) {
    return std::unexpected(std::string("the helper's fixture didn't finish in time"));
  }
  const auto replay = *folder / "replay.jsonl";
  if (auto written = core::write_new_private_file(*folder, "replay.jsonl", fixture->output);
      !written) {
    return std::unexpected(written.error());
  }
  const json pid = fork_pid(fixture->output);

  const auto socket = *folder / "h.sock";
  auto daemon = platform::start_reaped(
      helper->string(),
      {"--uid", uid, "--linger", "8", "--replay", replay.string(), "--sock", socket.string()});
  if (!daemon) return std::unexpected(daemon.error());
  // The collector is pointed at the socket only once the daemon listens there; a loaded machine
  // can take seconds to get that far.
  const auto bound_by = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(socket)) {
    if (std::chrono::steady_clock::now() >= bound_by) {
      return std::unexpected(std::string("the helper's daemon didn't open its socket in time"));
    }
    std::this_thread::sleep_for(20ms);
  }

  *(*audit)->helper_socket()->lock() = socket.string();
  if (auto stored = settings::settings_set(**settings, "audit_collector", "helper"); !stored) {
    return std::unexpected(stored.error());
  }
  return json{{"pid", pid},
              {"shell", *shell},
              {"dry_run", is_test_run()},
              {"sm_calls", (*auditor)->sm_calls()}};
}

}  // namespace ot::audit
