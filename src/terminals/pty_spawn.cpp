/*
 * Turns a request for a terminal into a running child on a PTY. The PTY is opened first, then one
 * of three builders describes what to run as a Launch, and start_terminal carries it out: id,
 * token file, child, registry entry, reader thread, in that order. The token is made before the
 * builder is chosen, because the VM builder may swap it for one kept on disk. The first error ends
 * the start and travels back as a sentence.
 */
#include "terminals/pty_spawn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/data_dir.hpp"
#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"
#include "core/report.hpp"
#include "core/utf8.hpp"
#include "platform/proc_facts.hpp"
#include "terminals/pty_reader.hpp"
#include "terminals/shell_choice.hpp"
#include "terminals/terminal_env.hpp"
#include "terminals/token_file.hpp"
#include "terms/terms_flag.hpp"

namespace ot::terminals {
namespace {

namespace fs = std::filesystem;

// Raised once a child has started: a start that fails before that isn't counted, one that fails
// later, at the PtyIo or the reader thread, is.
std::atomic<std::uint32_t> spawned_count{0};

// Stays on the blocked list even when the environment names another socket.
constexpr std::string_view kAuditHelperSocket = "/var/run/com.vantrel.ombrelterminal.audit.sock";

fs::path home_folder() {
  // An empty HOME would make the child's change of folder fail; the root is the sound default.
  const auto home = core::env_utf8("HOME");
  if (!home || home->empty()) return "/";
  return *home;
}

// The path with its parent folder resolved, as the sandbox compares socket paths; as given
// when it has no parent or name, or the parent can't be resolved.
fs::path with_canonical_parent(const fs::path& path) {
  // A bare name such as "audit.sock" has no parent and a path ending in "/" has no name; both come
  // back untouched.
  if (!path.has_parent_path() || !path.has_filename()) return path;
  std::error_code ec;
  // Resolving the parent alone lets the socket itself be absent. If /var links to /private/var,
  // /var/run/x.sock becomes /private/var/run/x.sock.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return path;
  return parent / path.filename();
}

bool has_control_character(std::string_view text) {
  for (const char32_t c : core::code_points(text)) {
    // 0x1F and 0x85 are refused, 0x20 and 0xA0 pass. Code points are tested, not bytes, since
    // bytes 0x80 to 0x9F also occur inside ordinary UTF-8 letters.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The default comes first, then the one from the environment if it is usable and different, so the
// result holds one or two paths.
std::vector<fs::path> blocked_sockets() {
  std::vector<fs::path> sockets{with_canonical_parent(fs::path(kAuditHelperSocket))};
  if (auto custom = core::env_utf8_nonempty("OT_AUDIT_HELPER_SOCK");
      custom && !has_control_character(*custom)) {
    fs::path resolved = with_canonical_parent(*custom);
    // Compared after both had their parents resolved, so two spellings of one folder don't list
    // the same socket twice.
    if (resolved != sockets.front()) sockets.push_back(std::move(resolved));
  }
  return sockets;
}

// The caller trims surrounding space first: a stray newline would make the size 33 and fail the
// test.
bool is_token(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Runs this program's own executable as the attach client. `token` goes both ways: it comes in
// fresh and may leave as the one stored for the pane, so the caller must start the terminal with
// what it holds afterwards. request.vm must be set.
std::expected<Launch, std::string> vm_launch(const SpawnRequest& request,
                                             const TerminalServices& services, const fs::path& home,
                                             const std::string& cwd, std::string& token) {
  // The id returned here, not the request's own, names the VM's folder and the token file below,
  // so it is checked before either is built.
  const auto id = vm::valid_vm_id(request.vm->id);
  if (!id) return std::unexpected(std::string("bad VM id"));
  if (!services.vms) return std::unexpected(std::string("VM support isn't available"));
  services.vms->ensure_vm_started(*request.vm);
  const fs::path root = services.vms->vm_root();
  const std::string key = vm_pane_key(request.vm_key);
  token = vm_pane_token(root, *id, key, token);
  auto exe = platform::own_executable();
  if (!exe) return std::unexpected(exe.error());
  Launch launch;
  launch.program = *exe;
  launch.args = {"--vm-attach", (root / "vms" / *id).string(), key, cwd};
  launch.cwd = home.string();  // the requested folder travels as the argument
  launch.kind_env = {{"OMBREL_SANDBOX", "vm"}};
  launch.program_label = "bash";
  launch.sandboxed = true;
  launch.vm_terminal = true;
  // token_folder stays empty, so start_terminal makes no token file for this kind.
  launch.token_in_environment = true;
  return launch;
}

// Wraps the person's shell in the launcher the sandbox host prepares. Needs request.sandbox set
// and the PTY already open, because its tty name is part of the preparation's inputs.
std::expected<Launch, std::string> sandbox_launch(const SpawnRequest& request,
                                                  const TerminalServices& services,
                                                  const platform::PtyMaster& master,
                                                  const std::string& shell, const fs::path& home,
                                                  std::string cwd) {
  const sandbox::SandboxSpec& spec = *request.sandbox;
  if (!services.sandboxes) {
    return std::unexpected(fmt::format("unsupported sandbox kind: {}", spec.kind));
  }
  const SandboxInputs inputs{core::data_dir(), home, master.tty_name(), blocked_sockets()};
  auto prepared = services.sandboxes->prepare_sandbox(spec, inputs);
  if (!prepared) return std::unexpected(prepared.error());
  // Without a predicate the requested folder stands. One that refuses it sends the shell to the
  // scratch folder instead of failing the start.
  if (prepared->allows_folder && !prepared->allows_folder(cwd)) cwd = prepared->scratch.string();
  std::optional<IntegrationPaths> paths;
  if (services.integration) {
    // Integration files, shell history and the token folder are all placed under the scratch
    // folder, apart from those a plain shell uses.
    paths = services.integration->integration_paths_in(prepared->scratch / "shell",
                                                       prepared->scratch / "zdot");
  }
  const ShellLaunch shell_launch =
      integration_launch(shell, paths, prepared->scratch / "bash_history");
  Launch launch;
  launch.program = prepared->launcher;
  // The command line reads launcher arguments, shell, shell arguments. A launcher option added
  // after the shell's name would land among the shell's own.
  launch.args = prepared->launcher_args;
  launch.args.push_back(shell);
  launch.args.insert(launch.args.end(), shell_launch.args.begin(), shell_launch.args.end());
  launch.cwd = cwd;
  launch.kind_env = shell_launch.env;
  launch.kind_env.emplace_back("OMBREL_SANDBOX", spec.kind);
  launch.program_label = shell;
  launch.sandboxed = true;
  launch.integrated = shell_launch.integrated;
  if (launch.integrated) launch.token_folder = token_folder(prepared->scratch);
  return launch;
}

// Nothing here reports an error, hence a bare Launch. sandboxed and vm_terminal keep their false
// defaults.
Launch plain_launch(const TerminalServices& services, const std::string& shell,
                    const std::string& cwd) {
  std::optional<IntegrationPaths> paths;
  if (services.integration) paths = services.integration->integration_paths();
  const ShellLaunch shell_launch = integration_launch(shell, paths, std::nullopt);
  Launch launch;
  launch.program = shell;
  launch.args = shell_launch.args;
  launch.cwd = cwd;
  launch.kind_env = shell_launch.env;
  launch.program_label = shell;
  launch.integrated = shell_launch.integrated;
  if (launch.integrated) launch.token_folder = token_folder(core::data_dir());
  return launch;
}

}  // namespace

std::uint32_t ptys_spawned() {
  return spawned_count.load(std::memory_order_acquire);
}

// "main" stands for a missing key; a key given with no usable character yields an empty string
// instead.
std::string vm_pane_key(const std::optional<std::string>& key) {
  if (!key) return "main";
  std::string kept;
  for (const char c : *key) {
    // Counts the characters kept, so dropped ones use up none of the 64.
    if (kept.size() == 64) break;
    // Neither "/" nor "." gets through, so the key can't lead out of the token folder when it
    // becomes part of a file name.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (ok) kept += c;
  }
  return kept;
}

std::string vm_pane_token(const fs::path& vm_root, const std::string& vm_id, const std::string& key,
                          const std::string& fresh) {
  // A token is 32 digits; anything much longer is not one and is not worth reading.
  constexpr std::size_t kMaxTokenFileBytes = 4096;
  const fs::path folder = vm_root / "vm-tokens";
  (void)core::prepare_private_folder(folder);
  // For the id "a1" and the key "main" this is vm-tokens/a1-main.token.
  const fs::path file = folder / (vm_id + "-" + key + ".token");
  // The outer layer tells whether the read worked, the inner one whether it gave a text.
  if (auto text = core::read_text_file(file, kMaxTokenFileBytes); text && *text) {
    std::string_view content = **text;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto begin = content.find_first_not_of(kSpace);
    if (begin != std::string::npos) {
      // A non-space character was just found, so the search for the last one succeeds too. In "
      // ab\n" they stand at 1 and 2, and the length is 2 - 1 + 1 = 2.
      content = content.substr(begin, content.find_last_not_of(kSpace) - begin + 1);
      // Content that isn't a token falls through and is replaced by the fresh one.
      if (is_token(content)) return std::string(content);
    }
  }
  (void)core::write_text_file(file, fresh, 0600);
  return fresh;
}

std::expected<std::uint32_t, std::string> pty_spawn(const SpawnRequest& request,
                                                    const TerminalServices& services) {
  // Asked before anything is opened, so a refusal leaves nothing to undo.
  if (!terms::terms_accepted()) return std::unexpected(std::string(terms::kNotSetUp));

  // The request's sizes default to 0; 0 by 0 becomes 1 row by 2 columns.
  auto pair = platform::open_pty(
      {std::max<std::uint16_t>(request.rows, 1), std::max<std::uint16_t>(request.cols, 2)});
  if (!pair) return std::unexpected(pair.error());

  const std::string shell = configured_shell(services.settings.get());
  const fs::path home = home_folder();
  std::error_code ec;
  // A folder that is missing or can't be examined gives way to home without an error; passing `ec`
  // keeps the check from throwing.
  const std::string cwd =
      request.cwd && fs::is_directory(*request.cwd, ec) ? *request.cwd : home.string();
  // Every terminal carries a token, whether or not a command log is there to match it.
  std::string token = core::random_hex(16);

  // A request with both a VM and a sandbox gets the VM. vm_launch may rewrite `token`, so it is
  // moved onward only after this.
  std::expected<Launch, std::string> launch =
      request.vm        ? vm_launch(request, services, home, cwd, token)
      : request.sandbox ? sandbox_launch(request, services, pair->master, shell, home, cwd)
                        : plain_launch(services, shell, cwd);
  if (!launch) return std::unexpected(launch.error());
  // None of the three builders fills this in.
  launch->pane = request.pane;
  return start_terminal(std::move(*pair), *launch, request.window, std::move(token),
                        request.on_data, request.on_exit, services);
}

std::expected<std::uint32_t, std::string> start_terminal(
    platform::PtyPair pair, const Launch& launch, const std::string& window, std::string token,
    std::shared_ptr<shell::Channel> on_data, std::shared_ptr<shell::Channel> on_exit,
    const TerminalServices& services) {
  // Used up even when the start fails below.
  const std::uint32_t id = services.ptys->take_id();
  // Both token fields start empty: a VM launch fills the first, an integrated shell the second,
  // other shells neither.
  TerminalIdentity identity{id, window, std::nullopt, std::nullopt};
  std::optional<TokenFile> token_file;
  if (launch.token_in_environment) identity.token = token;
  if (launch.token_folder) {
    if (auto made = TokenFile::create(*launch.token_folder, token)) {
      identity.token_file = made->path().string();
      token_file.emplace(std::move(*made));
    } else {
      // The shell still starts; only its command lines go unrecorded.
      core::report("command log", made.error());
    }
  }
  // Built once the identity is complete, since a token set later would not reach the child's
  // environment.
  platform::SpawnSpec command{
      launch.program, launch.args, launch.cwd,
      terminal_environment(platform::base_environment(), launch.kind_env, identity)};

  // On any failure from here the token file goes with token_file; a shell that did start and
  // never read it leaves it for the reader thread to remove at the terminal's end.
  auto child = platform::spawn_on_pty(pair.slave, command);
  if (!child) return std::unexpected(child.error());
  spawned_count.fetch_add(1, std::memory_order_acq_rel);
  // Only the child may hold the slave, or the terminal's end would never reach its reader.
  pair.slave.close();

  // From here the PtyIo is shared: the registry writes, resizes and hangs up through it while the
  // reader thread reads.
  auto io = PtyIo::create(std::move(pair.master), std::move(*child));
  if (!io) return std::unexpected(io.error());
  auto tail = std::make_shared<OutputTail>();

  // Announced before the reader starts, so the log knows the terminal when its first output is
  // scanned.
  if (services.log) services.log->terminal_started(id, token, window, launch.sandboxed);
  auto link = std::make_shared<PtyLink>();
  // Entered before the reader starts, because the reader asks for the end under this id, even for
  // a child that exits at once. The reader gets the same link, which is how an offer made through
  // the registry reaches it.
  services.ptys->insert(id, Pty{window, launch.program_label, *io, tail, launch.sandboxed,
                                launch.vm_terminal, launch.integrated, launch.pane, link});

  // The values follow the field order of ReaderInputs; nullptr holds the place of vm_unreachable,
  // set below.
  ReaderInputs reader{id,
                      *io,
                      tail,
                      std::move(on_data),
                      std::move(on_exit),
                      services.ptys,
                      services.log,
                      launch.vm_terminal,
                      nullptr,
                      std::move(token_file),
                      std::move(link)};
  if (services.vm_unreachable) {
    // The reader passes just an id, so the window is bound here, by copy: the parameter is a
    // reference and the thread outlives this call.
    reader.vm_unreachable = [send = services.vm_unreachable, window](std::uint32_t which) {
      send(window, which);
    };
  }
  if (auto started = start_pty_reader(std::move(reader)); !started) {
    return std::unexpected(started.error());
  }
  // The reader already runs, so a very short program may have left the registry before the caller
  // sees this id.
  return id;
}

}  // namespace ot::terminals
