/*
 * Works out which program is behind a control-socket connection from what the system reports about
 * its process. identify_peer brackets its reads between two snapshots of the process, so facts
 * about two processes that shared a pid are never mixed. When the peer is this program's own
 * executable, it climbs through the parents, past launcher wrappers, to the one that started it.
 * For an interpreter or build tool it then takes the script from the argument list. A step that
 * fails its check returns the default, unverified identity, and verified is set only at the very
 * end.
 */
#include "api/peer_identity.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/utf8.hpp"
#include "platform/proc_facts.hpp"

namespace ot::api {
namespace {

using namespace std::string_view_literals;

// Compared after interpreter_name has cut the version, so python3.12 is found as "python". An
// entry that ended in a digit or a dot could never match.
constexpr std::array kInterpreters = {"sh"sv,    "bun"sv,    "php"sv,     "zsh"sv,      "lua"sv,
                                      "env"sv,   "node"sv,   "deno"sv,    "ruby"sv,     "perl"sv,
                                      "bash"sv,  "dash"sv,   "fish"sv,    "java"sv,     "tclsh"sv,
                                      "swift"sv, "python"sv, "pythonw"sv, "osascript"sv};
// Compared with the whole last path component, with no version cut off, unlike the interpreters.
constexpr std::array kBuildTools = {"go"sv,
                                    "uv"sv,
                                    "npx"sv,
                                    "uvx"sv,
                                    "mvn"sv,
                                    "make"sv,
                                    "pipx"sv,
                                    "cargo"sv,
                                    "gmake"sv,
                                    "ninja"sv,
                                    "cmake"sv,
                                    "xctest"sv,
                                    "pytest"sv,
                                    "gradle"sv,
                                    "swift-run"sv,
                                    "xcodebuild"sv,
                                    "swift-test"sv,
                                    "swift-build"sv,
                                    "swiftpm-testing-helper"sv};
// The name alone isn't enough: the file must also lie in one of kWrapperFolders or a Cellar bin
// folder. A program of the same name elsewhere ends the climb and is itself taken as the agent.
constexpr std::array kWrappers = {"env"sv,        "nice"sv,      "time"sv,     "arch"sv,
                                  "nohup"sv,      "stdbuf"sv,    "script"sv,   "timeout"sv,
                                  "gstdbuf"sv,    "chronic"sv,   "gtimeout"sv, "unbuffer"sv,
                                  "caffeinate"sv, "taskpolicy"sv};
constexpr std::array kWrapperFolders = {"/bin"sv,      "/sbin"sv,          "/usr/bin"sv,
                                        "/usr/sbin"sv, "/usr/local/bin"sv, "/opt/homebrew/bin"sv};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "<prefix>a/bin" or "<prefix>a/b/bin", each component non-empty and neither "." nor "..".
bool is_cellar_bin(std::string_view folder) {
  for (std::string_view prefix : {"/opt/homebrew/Cellar/"sv, "/usr/local/Cellar/"sv}) {
    if (!folder.starts_with(prefix)) continue;
    std::string_view rest = folder.substr(prefix.size());
    if (!rest.ends_with("/bin")) return false;
    rest.remove_suffix(4);
    // Counts the components between the prefix and "/bin": /opt/homebrew/Cellar/coreutils/9.4/bin
    // leaves "coreutils/9.4", two parts, and is accepted. A third part would be refused.
    int parts = 0;
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (part.empty() || part == "." || part == "..") return false;
      ++parts;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return parts == 1 || parts == 2;
  }
  return false;
}

// Options that matter when looking for the script. One in stop ends the search with no script,
// because the code comes from elsewhere or other code is loaded too; one in value takes the next
// argument, which mustn't be mistaken for the script. The views point at string literals, so they
// stay valid.
struct Flags {
  std::vector<std::string_view> stop;
  std::vector<std::string_view> value;
};

// Expects the name with its version already cut off. Shells, build tools and other names without a
// row of their own get the last one.
Flags flags_for(std::string_view interpreter) {
  if (interpreter == "node" || interpreter == "deno" || interpreter == "bun") {
    return {{"-e", "-p", "--eval", "--print", "-", "-r", "--require", "--import", "--loader",
             "--experimental-loader"},
            {"--input-type"}};
  }
  if (interpreter == "python" || interpreter == "pythonw") {
    return {{"-c", "-m", "-"}, {"-W", "-X", "--check-hash-based-pycs"}};
  }
  if (interpreter == "ruby") return {{"-e", "-", "-r"}, {"-I", "-C", "-E", "-x"}};
  if (interpreter == "perl") return {{"-e", "-E", "-", "-M", "-m"}, {"-I"}};
  if (interpreter == "php") return {{"-r", "-", "-d", "-c"}, {}};
  if (interpreter == "osascript") return {{"-e", "-"}, {"-l", "-s"}};
  return {{"-c", "-e", "-"}, {}};
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Links are resolved, so a script reached through a symbolic link is reported by its target. A
// missing file or a folder gives none.
std::optional<std::string> canonical_regular_file(const std::filesystem::path& candidate) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(candidate, ec);
  if (ec || !std::filesystem::is_regular_file(canonical, ec) || ec) return std::nullopt;
  return canonical.string();
}

// Resolved through links because identify_peer compares it as a whole string with the peer's
// executable.
std::optional<std::string> own_program() {
  auto exe = platform::own_executable();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*exe, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

// The process that started `child`, read between two agreeing snapshots, with its program.
struct Parent {
  // The next step of a climb starts from this: its ppid leads further up and its start_time checks
  // that parent in turn.
  platform::ProcessIdentity snapshot;
  std::string program;
};

std::optional<Parent> parent_of(const platform::ProcessIdentity& child,
                                const SnapshotHook& between) {
  // Pid 1 adopts orphans: a bridge whose starter has gone would be credited to it.
  if (child.ppid <= 1) return std::nullopt;
  auto first = platform::process_identity(child.ppid);
  if (!first) return std::nullopt;
  auto program = platform::process_executable(child.ppid);
  if (between) between(child.ppid);
  auto second = platform::process_identity(child.ppid);
  // The program counts only if the same process held the pid before and after it was read.
  if (!program || !second || *second != *first) return std::nullopt;
  // A process that started after the child can't have started it: its pid was reused.
  if (first->start_time > child.start_time) return std::nullopt;
  return Parent{*first, core::to_utf8_lossy(*program)};
}

}  // namespace

std::string interpreter_name(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || (name.back() >= '0' && name.back() <= '9'))) {
    name.remove_suffix(1);
  }
  return std::string(name);
}

// Takes a bare name: a full path would match no entry, so callers cut it down with last_component
// first.
bool is_interpreter(std::string_view name) {
  return listed(kInterpreters, interpreter_name(name));
}

bool is_build_tool(std::string_view path) {
  return listed(kBuildTools, last_component(path));
}

bool is_launcher_wrapper(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  if (!listed(kWrappers, path.substr(slash + 1))) return false;
  const std::string_view folder = path.substr(0, slash);
  return listed(kWrapperFolders, folder) || is_cellar_bin(folder);
}

// The first argument that is neither an option nor an option's value is the script. For python3 -W
// ignore -u tool.py in /work, -W takes "ignore" with it, -u is passed over, and the answer is
// /work/tool.py if that is a regular file. Without such an argument there is none.
std::optional<std::string> find_script(const std::vector<std::string>& args,
                                       const std::optional<std::string>& working_folder) {
  const Flags flags =
      flags_for(args.empty() ? std::string() : interpreter_name(last_component(args[0])));
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (contains(flags.stop, arg)) return std::nullopt;
    if (contains(flags.value, arg)) {
      ++i;
      continue;
    }
    if (arg.size() > 1 && arg.starts_with("--")) {
      // Cut at "=" so that --eval=1 stops the search just as --eval does. A value joined this way
      // is part of the same argument, so nothing after it is skipped.
      const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
      if (contains(flags.stop, name)) return std::nullopt;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      // Short options may be joined: for python, -Bc stops at its c. An option that takes a value
      // uses up the rest of the argument, as in -Wignore, and reaches for the next argument only
      // when it is the last letter, as in -uW.
      for (std::size_t c = 1; c < arg.size(); ++c) {
        const std::string flag = {'-', arg[c]};
        if (contains(flags.stop, flag)) return std::nullopt;
        if (contains(flags.value, flag)) {
          if (c == arg.size() - 1 && i + 1 < args.size()) ++i;
          break;
        }
      }
      continue;
    }
    if (arg.starts_with("/")) return canonical_regular_file(arg);
    if (!working_folder) return std::nullopt;
    return canonical_regular_file(std::filesystem::path(*working_folder) / arg);
  }
  return std::nullopt;
}

std::string program_text(const ConnectionIdentity& identity) {
  if (!identity.script) return identity.program;
  return identity.program + " " + *identity.script;
}

ConnectionIdentity identify_peer(const platform::SocketFd& connection,
                                 const SnapshotHook& between_snapshots) {
  // Returned whole at every failure, so a caller never sees a half-filled identity.
  const ConnectionIdentity unverified;
  auto peer = platform::socket_peer(connection);
  if (!peer || peer->pid <= 0) return unverified;
  // Another account may reach the socket only as root past its mode; the token alone must not
  // let it act as the person.
  if (peer->uid != platform::current_uid()) return unverified;
  // Held until the reads are done: if the peer is still alive then, its pid was never reused.
  auto handle = platform::ProcessHandle::of_socket_peer(connection, peer->pid);
  if (!handle) return unverified;

  auto s1 = platform::process_identity(peer->pid);
  if (!s1) return unverified;
  auto exe = platform::process_executable(peer->pid);
  if (between_snapshots) between_snapshots(peer->pid);
  auto s2 = platform::process_identity(peer->pid);
  if (!exe || !s2 || *s2 != *s1) return unverified;

  // The agent starts out as the peer and moves up only for the bridge; peer_pid and peer_snapshot
  // below keep describing the connecting process.
  platform::ProcessIdentity agent = *s1;
  std::string program = core::to_utf8_lossy(*exe);

  // The program's own bridge speaks for the process that started it, passing over wrappers.
  if (auto own = own_program(); own && *own == *exe) {
    auto parent = parent_of(agent, between_snapshots);
    if (!parent) return unverified;
    // A bridge started by env, started by nice, started by an agent passes two wrappers and ends
    // at the agent. A fifth wrapper in a row gives the identity up.
    int wrappers = 0;
    while (is_launcher_wrapper(parent->program)) {
      if (++wrappers > kMaxWrapperSteps) return unverified;
      parent = parent_of(parent->snapshot, between_snapshots);
      if (!parent) return unverified;
    }
    agent = parent->snapshot;
    program = parent->program;
  }

  ConnectionIdentity identity;
  identity.peer_pid = peer->pid;
  identity.peer_snapshot = *s1;
  identity.program = program;
  const bool build_tool = is_build_tool(program);
  if (is_interpreter(last_component(program)) || build_tool) {
    auto a1 = platform::process_identity(agent.pid);
    // Ties the arguments to the program found above: the pid must still belong to the process
    // whose executable was read, here and again after the arguments and working folder are read.
    if (!a1 || *a1 != agent) return unverified;
    auto args = platform::process_arguments(agent.pid);
    if (args) {
      // Bounds the work on a very long list; a script named beyond the first 256 arguments isn't
      // found.
      if (args->size() > 256) args->resize(256);
      for (auto& arg : *args) arg = core::to_utf8_lossy(arg);
      identity.script = find_script(*args, platform::process_cwd(agent.pid));
    }
    if (between_snapshots) between_snapshots(agent.pid);
    auto a2 = platform::process_identity(agent.pid);
    if (!a2 || *a2 != *a1) return unverified;
    identity.interpreter = true;
    identity.build_tool = build_tool;
  }
  // Must stay after the last read, since it vouches only for what was read before it.
  if (!handle->alive()) return unverified;
  identity.verified = true;
  return identity;
}

}  // namespace ot::api
