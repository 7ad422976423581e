// Arguments are taken in the table's order, the registry first; the first that can't be had is
// the reply and nothing else runs.
#include "terminals/pty_commands.hpp"

#include <algorithm>
#include <limits>

#include "ipc/state.hpp"
#include "settings/settings.hpp"

namespace ot::terminals {
namespace {

using nlohmann::json;
// Handed to unsigned_int as the upper limit, so the later casts to 16 and 32 bits lose nothing.
constexpr auto kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
// A pane's name is the page's contents id; anything longer is cut, never refused.
constexpr std::size_t kMaxPaneName = 64;

// Takes columns first but fills PtySize rows first: 80 by 24 becomes {24, 80}. A page that is
// hidden or not laid out may report zero, so at least 1 row and 2 columns are kept; 0 by 0 becomes
// {1, 2}.
platform::PtySize pty_size(std::uint64_t cols, std::uint64_t rows) {
  return {std::max<std::uint16_t>(static_cast<std::uint16_t>(rows), 1),
          std::max<std::uint16_t>(static_cast<std::uint16_t>(cols), 2)};
}

// The body is an object here: the required arguments before these were found in it.
template <class Spec, class Reader>
std::expected<std::optional<Spec>, std::string> optional_spec(const ipc::Args& args,
                                                              const json& body,
                                                              std::string_view key, Reader read) {
  auto it = body.find(key);
  // A missing key and an explicit null mean the same: no spec, and no error. Only a value that is
  // present gets read, and a reader's complaint is wrapped with the key it belongs to.
  if (it == body.end() || it->is_null()) return std::optional<Spec>();
  auto spec = read(*it);
  if (!spec) return std::unexpected(args.invalid(key, spec.error()));
  return std::optional<Spec>(std::move(*spec));
}

}  // namespace

// The registry comes from the caller, which has already looked it up or replied with the error.
// The others are looked up at each call, and one that was never registered, such as
// IntegrationFiles when a script couldn't be written, is no reason to fail here.
TerminalServices terminal_services(shell::App& app, std::shared_ptr<Ptys> ptys) {
  TerminalServices services;
  services.ptys = std::move(ptys);
  services.settings = app.state().get<settings::Settings>();
  services.log = app.state().get<TerminalLog>();
  services.integration = app.state().get<IntegrationFiles>();
  services.sandboxes = app.state().get<SandboxHost>();
  services.vms = app.state().get<VmHost>();
  // Holds the application by reference, so the application has to outlive every copy of this
  // callback.
  services.vm_unreachable = [&app](const std::string& window, std::uint32_t id) {
    app.emit_to(window, "vm-unreachable", id);
  };
  return services;
}

// Everything is parsed into locals first and moved into the request only once the last argument
// has been found, so a bad argument is answered before any terminal is started.
std::expected<json, std::string> pty_spawn_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  const ipc::Args& args = call.args;
  SpawnRequest request;
  request.window = call.request.window_label;
  auto cols = args.unsigned_int("cols", kU16);
  if (!cols) return std::unexpected(cols.error());
  auto rows = args.unsigned_int("rows", kU16);
  if (!rows) return std::unexpected(rows.error());
  auto cwd = args.optional_text("cwd");
  if (!cwd) return std::unexpected(cwd.error());
  // The raw object is needed beside args because the two specs are nested objects, which
  // optional_spec finds and hands to their own readers.
  const json& body = call.request.args;
  auto sandbox =
      optional_spec<sandbox::SandboxSpec>(args, body, "sandbox", sandbox::read_sandbox_spec);
  if (!sandbox) return std::unexpected(sandbox.error());
  auto vm = optional_spec<vm::VmSpec>(args, body, "vm", vm::read_vm_spec_value);
  if (!vm) return std::unexpected(vm.error());
  auto vm_key = args.optional_text("vmKey");
  if (!vm_key) return std::unexpected(vm_key.error());
  auto pane = args.optional_text("pane");
  if (!pane) return std::unexpected(pane.error());
  auto on_data = args.channel("onData");
  if (!on_data) return std::unexpected(on_data.error());
  auto on_exit = args.channel("onExit");
  if (!on_exit) return std::unexpected(on_exit.error());

  // A missing pane becomes an empty name. The cut counts bytes, and a name of 64 or fewer passes
  // unchanged.
  request.pane = pane->value_or("").substr(0, kMaxPaneName);
  // The size goes into the request as the page gave it; pty_size isn't applied here, unlike in
  // resize and attach.
  request.cols = static_cast<std::uint16_t>(*cols);
  request.rows = static_cast<std::uint16_t>(*rows);
  request.cwd = std::move(*cwd);
  request.sandbox = std::move(*sandbox);
  request.vm = std::move(*vm);
  request.vm_key = std::move(*vm_key);
  request.on_data = std::move(*on_data);
  request.on_exit = std::move(*on_exit);
  auto id = pty_spawn(request, terminal_services(call.app, std::move(*ptys)));
  if (!id) return std::unexpected(id.error());
  // This number is the id that the write, kill, resize, attach and info commands take.
  return *id;
}

// The window label goes along with the id, so the registry knows which window is asking and not
// just which terminal is meant.
std::expected<json, std::string> pty_write_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  auto id = call.args.unsigned_int("id", kU32);
  if (!id) return std::unexpected(id.error());
  auto data = call.args.text("data");
  if (!data) return std::unexpected(data.error());
  (*ptys)->write_from(call.request.window_label, static_cast<std::uint32_t>(*id), *data);
  // The reply is null whatever became of the bytes; the page learns nothing here about whether the
  // terminal took them.
  return nullptr;
}

std::expected<json, std::string> pty_kill_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  auto id = call.args.unsigned_int("id", kU32);
  if (!id) return std::unexpected(id.error());
  (*ptys)->kill_from(call.request.window_label, static_cast<std::uint32_t>(*id));
  return nullptr;
}

// Columns are read before rows, so when both are wrong the reply names the columns.
std::expected<json, std::string> pty_resize_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  auto id = call.args.unsigned_int("id", kU32);
  if (!id) return std::unexpected(id.error());
  auto cols = call.args.unsigned_int("cols", kU16);
  if (!cols) return std::unexpected(cols.error());
  auto rows = call.args.unsigned_int("rows", kU16);
  if (!rows) return std::unexpected(rows.error());
  (*ptys)->resize_from(call.request.window_label, static_cast<std::uint32_t>(*id),
                       pty_size(*cols, *rows));
  return nullptr;
}

// Lists what the calling window can attach to. The pane is the name given at spawn, which lets a
// page tell its terminals apart before it passes an id to pty_attach.
std::expected<json, std::string> pty_attachable_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  // Starts as an array so that no terminals gives [] and not null.
  json list = json::array();
  for (const PtyAttachable& found : (*ptys)->attachable(call.request.window_label)) {
    // Pairs that each begin with a string make a JSON object, so an entry reads {"id": 3, "pane":
    // "x"}.
    list.push_back({{"id", found.id}, {"pane", found.pane}});
  }
  return list;
}

// Takes fresh channels for output and exit, since those of the page that started the terminal
// don't carry over to a new one, and the new page's size with them.
std::expected<json, std::string> pty_attach_command(const ipc::Call& call) {
  auto ptys = ipc::state<Ptys>(call, "state");
  if (!ptys) return std::unexpected(ptys.error());
  const ipc::Args& args = call.args;
  auto id = args.unsigned_int("id", kU32);
  if (!id) return std::unexpected(id.error());
  auto cols = args.unsigned_int("cols", kU16);
  if (!cols) return std::unexpected(cols.error());
  auto rows = args.unsigned_int("rows", kU16);
  if (!rows) return std::unexpected(rows.error());
  auto on_data = args.channel("onData");
  if (!on_data) return std::unexpected(on_data.error());
  auto on_exit = args.channel("onExit");
  if (!on_exit) return std::unexpected(on_exit.error());
  // The terminal can end between the listing and this call, so a refusal is an ordinary outcome
  // and gets a sentence of its own.
  if (!(*ptys)->attach_from(call.request.window_label, static_cast<std::uint32_t>(*id),
                            {std::move(*on_data), std::move(*on_exit)}, pty_size(*cols, *rows))) {
    return std::unexpected(std::string("That terminal has ended."));
  }
  return nullptr;
}

}  // namespace ot::terminals
