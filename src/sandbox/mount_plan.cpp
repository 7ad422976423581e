/*
 * Works out which mounts give each path the access that a profile's rules grant it. read_rules
 * flattens the profile into file rules, sockets and flags, add_stand_ins turns the flags into
 * further file rules, and plan compares each existing path with the nearest planned path above it,
 * adding a mount where the two differ. The order of files_ is the order of precedence, since
 * access lets the last match win, so whatever must beat the profile has to be appended after it.
 * The order of the resulting mounts matters just as much, because a later one covers an earlier
 * one.
 */
#include "sandbox/mount_plan.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

namespace ot::sandbox {
namespace {

namespace fs = std::filesystem;

// What holds where no rule matches: both are allowed.
struct Access {
  bool read = true;
  bool write = true;
};

// One filter of a profile rule. `allow` speaks only for the sides marked in `read` and `write`:
// {false, false, true, ...} denies writing and leaves reading to the earlier rules.
struct FileRule {
  bool allow;
  bool read;   // the rule speaks of reading
  bool write;  // of writing
  // True covers the path and everything below it; false, the path alone.
  bool subpath;
  std::string path;
};

constexpr std::string_view kSystemResolver = "/private/var/run/mDNSResponder";
constexpr const char* kResolverSockets[] = {"/run/systemd/resolve/io.systemd.Resolve",
                                            "/run/systemd/resolve/io.systemd.Resolve.Monitor",
                                            "/run/nscd/socket"};

// Whole components, the folder itself included.
bool within(const std::string& path, const std::string& folder) {
  // The root needs its own case: the test below would look for a '/' at index 1, and "/usr" has
  // 'u' there.
  if (folder == "/") return true;
  // "/home/ab" starts with "/home/a" but has 'b' at index 7, so it lies outside. The index stays
  // in range because equal paths are settled first. `folder` must not end in '/'.
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// "/" is 0, "/tmp" 1 and "/tmp/a" 2; counting slashes alone would put the root level with "/tmp".
std::size_t depth(const std::string& path) {
  return path == "/" ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The system's own places under their names here; none when there is no such place.
std::optional<std::string> host_path(const std::string& path, const HostFacts& facts) {
  // Swaps the leading folder and keeps the rest: "/private/tmp/x" gives "/tmp" plus "/x".
  auto under = [&](std::string_view mac, const std::string& here) -> std::optional<std::string> {
    if (!within(path, std::string(mac))) return std::nullopt;
    return here + path.substr(mac.size());
  };
  if (within(path, "/dev")) return std::nullopt;  // a fresh /dev of its own
  if (auto p = under("/private/tmp", "/tmp")) return p;
  if (within(path, "/private/var/folders")) {
    const auto& t = facts.tmpdir;
    // The per-user temporary folder maps to TMPDIR only when that is a folder of its own. With "/"
    // or "/tmp", a rule meant for it would reach the whole disk or the shared folder.
    if (!t || t->empty() || t->front() != '/' || *t == "/" || *t == "/tmp") return std::nullopt;
    std::string tmp = fs::path(*t).lexically_normal().string();
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    // Asked again after tidying, because "/tmp/." passes the first test, becomes "/tmp/" and then
    // "/tmp".
    if (tmp == "/" || tmp == "/tmp") return std::nullopt;
    return under("/private/var/folders", tmp);
  }
  return fs::path(path).lexically_normal().string();
}

// Good for one call of plan, which appends to the members. It holds references to the rules and
// facts, so both must outlive it.
class Planner {
 public:
  Planner(const std::vector<ProfileRule>& rules, const HostFacts& facts)
      : rules_(rules), facts_(facts) {}

  std::expected<MountPlan, std::string> plan() {
    read_rules();
    // Needs the flags that read_rules sets, and its hiding rules must come after the profile's to
    // win over them.
    add_stand_ins();
    // Asks about what lies below the root, so a literal rule on "/" itself has no say.
    const Access root = access("/", true);
    if (!root.read) return std::unexpected(std::string("sandbox profile: nothing could be read"));
    plan_.ops.push_back({MountKind::Root, "/", !root.write, 0});

    std::vector<std::string> paths;
    for (const auto& rule : files_) {
      // A path that doesn't exist has nothing to cover, and "/" already has its mount.
      if (rule.path != "/" && facts_.kind(rule.path) != PathKind::Missing) {
        paths.push_back(rule.path);
      }
    }
    for (const auto& socket : sockets_) {
      if (facts_.kind(socket) != PathKind::Missing) paths.push_back(socket);
    }
    // Shallow paths come first, so that a folder's mount can't bury one made inside it: "/z"
    // (depth 1) goes before "/a/b" (depth 2). Equal paths end up side by side, as unique needs.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return std::pair(depth(a), a) < std::pair(depth(b), b);
    });
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

    std::vector<std::string> hidden_folders;
    for (const std::string& path : paths) {
      const Access own = access(path, true);
      const Access above = access(nearest_above(paths, path), true);
      const bool socket = std::find(sockets_.begin(), sockets_.end(), path) != sockets_.end();
      const PathKind kind = facts_.kind(path);
      // A socket that can't be read falls through instead, to be hidden like other paths or left
      // inside a hidden folder.
      if (socket && own.read) {
        plan_.ops.push_back({MountKind::NullOver, path, false, 0});
        continue;
      }
      // The hidden folder above already covers it.
      if (!own.read && !above.read) continue;
      // The mount above already gives the same access. A writable share in a hidden home differs
      // from what is above it and gets a Bind; so does a read-only folder in a writable one.
      if (own.read && above.read && own.write == above.write) continue;
      if (own.read) {
        plan_.ops.push_back({MountKind::Bind, path, !own.write, 0});
      } else if (kind == PathKind::Folder) {
        plan_.ops.push_back({MountKind::HideFolder, path, false, hidden_mode(paths, path)});
        hidden_folders.push_back(path);
      } else if (kind == PathKind::File) {
        plan_.ops.push_back({MountKind::HideFile, path, false, 0});
      } else {
        plan_.ops.push_back({MountKind::NullOver, path, false, 0});
      }
    }
    // filtered_bus is set only when there is a session bus, so the dereference holds. Coming after
    // the loop, this mount lies over any bind of the folder around it.
    if (plan_.filtered_bus && access(*facts_.session_bus, true).read &&
        facts_.kind(*facts_.session_bus) != PathKind::Missing) {
      plan_.ops.push_back({MountKind::FilteredBus, *facts_.session_bus, false, 0});
    }
    // Until now bwrap could make the way down to what shows through; from here nothing in them
    // can change, not even their modes.
    for (const auto& folder : hidden_folders) {
      plan_.ops.push_back({MountKind::RemountReadOnly, folder, false, 0});
    }
    // Last, so that no bind of a program folder covers the stubs again.
    add_stubs();
    return plan_;
  }

 private:
  void file_rule(const ProfileRule& rule, bool read, bool write) {
    for (const auto& filter : rule.filters) {
      const bool allow = rule.action == RuleAction::Allow;
      if (filter.kind == FilterKind::Prefix) {
        prefix_rule(allow, read, write, filter.value);
        continue;
      }
      if (filter.kind != FilterKind::Subpath && filter.kind != FilterKind::Literal) continue;
      // A filter whose place has no counterpart here adds no rule.
      if (auto path = host_path(filter.value, facts_)) {
        files_.push_back({allow, read, write, filter.kind == FilterKind::Subpath, *path});
        // A profile that denies .ssh outright is taken to protect secrets in general, so
        // add_stand_ins closes the key agents as well.
        if (!allow && read && write && fs::path(*path).filename() == ".ssh") secrets_ = true;
      }
    }
  }

  // Only what matches at the start can be covered: each such file on its own.
  void prefix_rule(bool allow, bool read, bool write, const std::string& prefix) {
    const auto mapped = host_path(prefix, facts_);
    if (!mapped) return;
    const fs::path p(*mapped);
    const std::string folder = p.parent_path().string();
    const std::string start = p.filename().string();
    if (facts_.kind(folder) != PathKind::Folder) return;
    // For "/home/a/.zsh" the folder is "/home/a" and the start ".zsh", so an existing .zshrc and
    // .zshenv each get a rule. The names are read once, now: a file made later isn't among them.
    for (const auto& name : facts_.entries(folder)) {
      if (name.starts_with(start)) {
        files_.push_back({allow, read, write, true, (p.parent_path() / name).string()});
      }
    }
  }

  void read_rules() {
    for (const auto& rule : rules_) {
      const bool deny = rule.action == RuleAction::Deny;
      switch (rule.operation) {
        case RuleOperation::Default:
          files_.push_back({true, true, true, true, "/"});
          break;
        case RuleOperation::FileWrite:
          if (rule.filters.empty()) files_.push_back({false, false, true, true, "/"});
          file_rule(rule, false, true);
          break;
        case RuleOperation::FileRead:
          file_rule(rule, true, false);
          break;
        case RuleOperation::FileReadWrite:
          file_rule(rule, true, true);
          break;
        case RuleOperation::NetworkOutbound:
          for (const auto& f : rule.filters) {
            if (f.kind == FilterKind::RemoteIp && f.value == "*:*" && deny)
              plan_.own_network = true;
            if (f.kind == FilterKind::UnixSocket && f.value == kSystemResolver) {
              // The name resolver's sockets here: it would look names up outside for us.
              for (const char* socket : kResolverSockets) sockets_.push_back(socket);
            } else if (f.kind == FilterKind::UnixSocket) {
              if (auto path = host_path(f.value, facts_)) sockets_.push_back(*path);
            }
          }
          break;
        case RuleOperation::MachLookup:
          for (const auto& f : rule.filters) {
            if (f.value == "com.apple.SecurityServer") keychain_denied_ = true;
            if (f.value == "com.apple.launchservicesd") launching_denied_ = true;
          }
          break;
        case RuleOperation::AppleEventSend:
          display_denied_ = true;
          break;
        case RuleOperation::ProcessExec:
          launching_denied_ = true;
          // Taken as written, without host_path's mapping; add_stubs drops those that aren't files
          // here.
          for (const auto& f : rule.filters) exec_denied_.push_back(f.value);
          break;
      }
    }
  }

  // Denies both reading and writing, for the path and all below it.
  void hide(const std::string& path) { files_.push_back({false, true, true, true, path}); }

  void add_stand_ins() {
    const std::string run = facts_.runtime_dir.value_or("");
    const bool have_run = !run.empty() && run.front() == '/';
    if (display_denied_) {
      plan_.unset_env.insert(plan_.unset_env.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
      hide("/tmp/.X11-unix");
      if (have_run && facts_.kind(run) == PathKind::Folder) {
        for (const auto& name : facts_.entries(run)) {
          if (name.starts_with("wayland-")) hide(run + "/" + name);
        }
      }
    }
    // With the Keychain open the bus comes back, filtered, where the clients look for it.
    plan_.filtered_bus = !keychain_denied_ && facts_.session_bus.has_value();
    if (launching_denied_) {
      if (!plan_.filtered_bus) plan_.unset_env.push_back("DBUS_SESSION_BUS_ADDRESS");
      if (have_run) {
        // A filtered bus at this path must stay readable, or plan wouldn't mount the proxy there.
        // If the session bus lives elsewhere, this socket is hidden all the same.
        if (!plan_.filtered_bus || *facts_.session_bus != run + "/bus") hide(run + "/bus");
        // The user's systemd listens here and can start programs outside the walls.
        hide(run + "/systemd");
      }
      if (facts_.session_bus && !plan_.filtered_bus) hide(*facts_.session_bus);
    }
    if (keychain_denied_ && have_run) hide(run + "/keyring");
    if (secrets_) {
      plan_.unset_env.insert(plan_.unset_env.end(), {"SSH_AUTH_SOCK", "GPG_AGENT_INFO"});
      if (have_run) hide(run + "/gnupg");
      if (facts_.ssh_agent && !facts_.ssh_agent->empty() && facts_.ssh_agent->front() == '/') {
        hide(*facts_.ssh_agent);
      }
    }
  }

  void add_stubs() {
    std::vector<std::string> targets = exec_denied_;
    if (launching_denied_) {
      for (const char* folder : kProgramFolders) {
        for (const char* name : kLauncherNames) targets.push_back(std::string(folder) + "/" + name);
      }
    }
    std::set<std::string> done;
    for (const auto& target : targets) {
      if (facts_.kind(target) != PathKind::File) continue;
      const auto real = facts_.real_path(target);
      // Where /bin is a link to /usr/bin, "/bin/gio" and "/usr/bin/gio" are one file: the resolved
      // path gets a single stub, and the mount lands on the file, not on a link.
      if (!real || !done.insert(*real).second) continue;
      plan_.ops.push_back({MountKind::Stub, *real, false, 0});
    }
  }

  // The last matching rule's word on reading and on writing. A literal speaks only of the path
  // itself, never of what lies below it.
  Access access(const std::string& path, bool below) const {
    Access a;
    // Reading and writing are settled separately over the whole list. With "/" allowed, then
    // writing denied on "/", then writing allowed on "/tmp", "/tmp/x" goes from writable to not
    // and back, and stays readable throughout.
    for (const auto& rule : files_) {
      const bool match = rule.subpath ? within(path, rule.path) : (!below && path == rule.path);
      if (!match) continue;
      if (rule.read) a.read = rule.allow;
      if (rule.write) a.write = rule.allow;
    }
    return a;
  }

  // The longest of the other paths that hold this one, or "/". All of them lead to the same path,
  // so the longest is also the deepest.
  static std::string nearest_above(const std::vector<std::string>& paths, const std::string& path) {
    std::string best = "/";
    for (const auto& other : paths) {
      if (other != path && within(path, other) && other.size() > best.size()) best = other;
    }
    return best;
  }

  unsigned hidden_mode(const std::vector<std::string>& paths, const std::string& folder) const {
    if (access(folder, false).read) return 0755;  // listed itself: shows the way down, empty
    // 0111 lets programs pass through to something readable further down without listing the
    // folder. When nothing below shows, 0000 shuts it fully.
    for (const auto& other : paths) {
      if (other != folder && within(other, folder) && access(other, true).read) return 0111;
    }
    return 0000;
  }

  const std::vector<ProfileRule>& rules_;
  const HostFacts& facts_;
  MountPlan plan_;
  std::vector<FileRule> files_;
  std::vector<std::string> sockets_;
  std::vector<std::string> exec_denied_;
  bool keychain_denied_ = false;
  bool launching_denied_ = false;
  bool display_denied_ = false;
  bool secrets_ = false;
};

}  // namespace

std::expected<MountPlan, std::string> plan_mounts(const std::vector<ProfileRule>& rules,
                                                  const HostFacts& facts) {
  return Planner(rules, facts).plan();
}

}  // namespace ot::sandbox
