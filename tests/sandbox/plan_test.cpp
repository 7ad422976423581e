// Reading a profile back (only the forms the builder writes; anything else refused) and the
// mounts planned from it on a made-up host.
#include <gtest/gtest.h>

#include <map>

#include "sandbox/mount_plan.hpp"
#include "sandbox/profile.hpp"
#include "sandbox/profile_reader.hpp"

namespace {

using namespace ot::sandbox;

}  // namespace

namespace ot::sandbox {
// GoogleTest finds these printers by argument-dependent lookup, so they have to live in
// ot::sandbox beside the types; in the unnamed namespace a failed comparison would not use them.
// The mode is printed in octal, and std::dec then puts the stream back so that later numbers don't
// come out in octal too.
void PrintTo(const MountOp& op, std::ostream* out) {
  *out << "{" << static_cast<int>(op.kind) << " " << op.path << (op.read_only ? " ro" : "") << " "
       << std::oct << op.mode << std::dec << "}";
}
void PrintTo(const RuleFilter& filter, std::ostream* out) {
  *out << "{" << static_cast<int>(filter.kind) << " " << filter.value << "}";
}
}  // namespace ot::sandbox

namespace {

// A head the reader accepts; tests append their rules to it. As a plain pointer it can be joined
// with a std::string but not with a literal, hence the std::string(...) wrapped around one operand
// where the other would be a literal.
constexpr const char* kHead = "(version 1)\n(allow default)\n(deny file-write*)\n";

// An in-memory host for plan_mounts. The callbacks in facts capture this, so a copied FakeHost
// would still ask the original: keep one object, and keep it alive while its facts are in use.
struct FakeHost {
  std::map<std::string, PathKind> kinds;
  std::map<std::string, std::string> links;  // path → real path
  HostFacts facts;

  FakeHost() {
    // Looks the path up after following links. A folder exists only if it was listed itself: with
    // just "/h/w/app" listed, "/h/w" is Missing.
    facts.kind = [this](const std::string& p) {
      auto it = kinds.find(real(p));
      return it == kinds.end() ? PathKind::Missing : it->second;
    };
    // Lists direct children only. For "/run/u" the key "/run/u/bus" gives "bus", while a key such
    // as "/run/u/a/b" has a further slash and is skipped. The names come out sorted, since the map
    // is ordered by path.
    facts.entries = [this](const std::string& folder) {
      std::vector<std::string> names;
      for (const auto& [path, kind] : kinds) {
        if (path.starts_with(folder + "/") &&
            path.find('/', folder.size() + 1) == std::string::npos) {
          names.push_back(path.substr(folder.size() + 1));
        }
      }
      return names;
    };
    // Gives nothing for a missing path, so a caller can tell "not there" from "there under its own
    // name".
    facts.real_path = [this](const std::string& p) -> std::optional<std::string> {
      if (facts.kind(p) == PathKind::Missing) return std::nullopt;
      return real(p);
    };
  }
  // Swaps a linked folder for its target once, without resolving the result again. With "/bin"
  // linked to "/usr/bin", "/bin/gio" becomes "/usr/bin" + "/gio". The added slash keeps "/binary"
  // from matching "/bin"; the link's own path comes back unchanged.
  std::string real(const std::string& p) const {
    for (const auto& [link, target] : links) {
      if (p.starts_with(link + "/")) return target + p.substr(link.size());
    }
    return p;
  }
  FakeHost& folders(std::initializer_list<const char*> paths) {
    for (const char* p : paths) kinds[p] = PathKind::Folder;
    return *this;
  }
  FakeHost& files(std::initializer_list<const char*> paths) {
    for (const char* p : paths) kinds[p] = PathKind::File;
    return *this;
  }
  // Sockets are neither folder nor file to the planner, so they are stored as Other.
  FakeHost& sockets(std::initializer_list<const char*> paths) {
    for (const char* p : paths) kinds[p] = PathKind::Other;
    return *this;
  }
};

// Reads and plans in one step. ASSERT_TRUE can't be used in a function that returns a value, so a
// failure is recorded and an empty plan returned, which lets the calling test go on. The error()
// calls run only when the check before them fails, so they never touch a result that holds a
// value.
MountPlan plan(const std::string& profile, const FakeHost& host) {
  auto rules = read_profile(profile);
  EXPECT_TRUE(rules) << rules.error();
  if (!rules) return {};
  auto planned = plan_mounts(*rules, host.facts);
  EXPECT_TRUE(planned) << planned.error();
  return planned.value_or(MountPlan{});
}

MountOp root_ro() {
  return {MountKind::Root, "/", true, 0};
}
MountOp bind(const char* path, bool read_only) {
  return {MountKind::Bind, path, read_only, 0};
}
MountOp hide(const char* path, unsigned mode) {
  return {MountKind::HideFolder, path, false, mode};
}
// For operations that are told apart by kind and path alone; the read-only flag stays false even
// for RemountReadOnly.
MountOp op(MountKind kind, const char* path) {
  return {kind, path, false, 0};
}

TEST(ProfileReader, ReadsEverythingTheBuilderWrites) {
  ProfileInputs in;
  // The dot matters: it has to be escaped in the builder's regex filters and come back as a plain
  // dot, which the last check of this test looks at.
  in.home = "/Users/a.b";
  in.scratch = "/D/sandboxes/s";
  in.data = "/D";
  in.api = "/A";
  in.shares = {{"/Users/a.b/w/app", true}, {"/V", false}};
  in.sockets = {"/private/var/run/x.sock"};
  in.tty = "/dev/ttys001";
  // Three modes times two flag values gives six profiles. The four switches move together, so
  // mixed settings are not covered here.
  for (const HomeMode mode : {HomeMode::Read, HomeMode::Pick, HomeMode::Write}) {
    for (const bool flag : {false, true}) {
      in.mode = mode;
      in.hide_rest = in.network = in.keychain = in.protect_secrets = flag;
      auto rules = read_profile(build_profile(in));
      ASSERT_TRUE(rules) << rules.error();
      // The version line yields no rule of its own: the first entry is already the allow-default
      // rule.
      EXPECT_EQ(rules->front(), (ProfileRule{RuleAction::Allow, RuleOperation::Default, {}}));
    }
  }
  // The home is now /Users/q"x\y, with both characters that need escaping inside a quoted string.
  // The inputs keep the loop's last state: Write mode with the switches on.
  in.home = "/Users/q\"x\\y";
  auto quoted = read_profile(build_profile(in));
  ASSERT_TRUE(quoted) << quoted.error();
  // The startup rule is picked by position, the fifth rule for these inputs. A rule added before
  // it in the builder shifts this index and the one used for the dotted home.
  const ProfileRule startup = (*quoted)[4];
  EXPECT_EQ(startup.filters.front(), (RuleFilter{FilterKind::Subpath, "/Users/q\"x\\y/.zshenv"}));
  // With a quote and a backslash in the home this filter is a Subpath, while the dotted home below
  // gets a Prefix for the same name. A Prefix also covers names that go on after .zcompdump.
  EXPECT_EQ(startup.filters.back(), (RuleFilter{FilterKind::Subpath, "/Users/q\"x\\y/.zcompdump"}));
  in.home = "/Users/a.b";
  auto dotted = read_profile(build_profile(in));
  ASSERT_TRUE(dotted);
  EXPECT_EQ((*dotted)[4].filters.back(), (RuleFilter{FilterKind::Prefix, "/Users/a.b/.zcompdump"}));
}

TEST(ProfileReader, AnyOtherFormIsRefused) {
  const std::string head = kHead;
  // The first four entries break the head itself: nothing, no version, another version, a rule
  // ahead of allow default. The others put one bad form after a good head. Many are near misses:
  // the regex ^/a.b is refused for its unescaped dot, and the escaped ^/a\.b is refused here only
  // because it stands under allow; under deny the planner tests below use that form.
  const std::string refused[] = {
      "",
      "(allow default)\n",
      "(version 2)\n(allow default)\n",
      "(version 1)\n(deny file-write*)\n(allow default)\n",
      head + "(deny)\n",
      head + "(deny network-inbound)\n",
      head + "(deny file-write* (vnode-type REGULAR-FILE))\n",
      head + "(deny file-write* (subpath \"relative\"))\n",
      head + "(deny file-write* (subpath \"/a\\n\"))\n",
      head + "(deny file-write* (subpath \"/a\")\n",
      head + "(deny file-write* (subpath \"/a\") junk)\n",
      head + "(deny file-write* (subpath \"/a\" \"/b\"))\n",
      head + "(deny file-write* (regex #\"^/a.b\"))\n",
      head + "(deny file-write* (regex #\"/a\"))\n",
      head + "(allow file-write* (regex #\"^/a\\.b\"))\n",
      head + "(deny file-read* (literal \"/x\"))\n",
      head + "(deny file-read*)\n",
      head + "(allow file-write*)\n",
      head + "(allow network-outbound (remote ip \"example.com:*\"))\n",
      head + "(allow network-outbound (remote unix-socket (path-literal \"/s\")))\n",
      head + "(deny process-exec (subpath \"/usr\"))\n",
      head + "(allow mach-lookup (global-name \"x\"))\n",
      head + "(deny appleevent-send (literal \"/x\"))\n",
      head + "(allow default (subpath \"/x\"))\n",
      head +
          "(deny file-read* file-write* (require-all (regex #\"^/dev/ttys[0-9]+$\") (extension "
          "\"other\")))\n",
      head + "(deny file-write* (subpath \"/a\")) x",
      head + "(((((((deny)))))))\n",
      head + "(deny file-write* (subpath \"/a\"))\t\n",
      head + "(deny file-write* #(subpath \"/a\"))\n",
  };
  // The text is streamed into the message because the check alone would not say which entry was
  // accepted.
  for (const std::string& text : refused) {
    EXPECT_FALSE(read_profile(text)) << text;
  }
}

// The macOS temporary folders in the profile stand for the host's own: /private/tmp gives /tmp,
// and the folder in tmpdir is bound writable as well. The /dev filters are expected to add no
// mount.
TEST(MountPlan, WritePlacesAndTheSystemsTemporaryFolders) {
  FakeHost host;
  host.folders({"/tmp", "/d/s", "/var/tmp/t"});
  const std::string profile = std::string(kHead) +
                              "(allow file-write*\n  (subpath \"/private/tmp\")\n  (subpath "
                              "\"/private/var/folders\")\n  (subpath \"/dev/null\")\n  (regex "
                              "#\"^/dev/ttys[0-9]+$\") (literal \"/dev/tty\")\n  (subpath "
                              "\"/d/s\")\n)\n";
  // The trailing slash has to go: the expected bind is "/var/tmp/t".
  host.facts.tmpdir = "/var/tmp/t/";
  // Operations are expected with fewer path parts first and by name within one depth, so a parent
  // is mounted before what lies in it. Here that gives /tmp, /d/s, /var/tmp/t.
  EXPECT_EQ(plan(profile, host).ops,
            (std::vector<MountOp>{root_ro(), bind("/tmp", false), bind("/d/s", false),
                                  bind("/var/tmp/t", false)}));
  // Three values that must add nothing: a folder that is bound already, the root, which would make
  // the whole disk writable, and a path that isn't absolute.
  for (const char* same_or_none : {"/tmp", "/", "relative"}) {
    host.facts.tmpdir = same_or_none;
    EXPECT_EQ(plan(profile, host).ops,
              (std::vector<MountOp>{root_ro(), bind("/tmp", false), bind("/d/s", false)}))
        << same_or_none;
  }
}

TEST(MountPlan, ALaterRuleWins) {
  FakeHost host;
  host.folders({"/h", "/h/ro", "/h/.config/fish"}).files({"/h/.zshrc"});
  const std::string write_home = "(allow file-write* (subpath \"/h\"))\n";
  const std::string ro_share = "(deny file-write* (subpath \"/h/ro\"))\n";
  // The share needs a read-only mount of its own because the writable bind of /h would otherwise
  // cover it.
  EXPECT_EQ(plan(kHead + write_home + ro_share, host).ops,
            (std::vector<MountOp>{root_ro(), bind("/h", false), bind("/h/ro", true)}));
  // The other way round the home's write rule covers the share.
  EXPECT_EQ(plan(kHead + ro_share + write_home, host).ops,
            (std::vector<MountOp>{root_ro(), bind("/h", false)}));
  // A writable share that is a startup place stays read-only: the startup rule comes later.
  const std::string startup =
      "(deny file-write* (subpath \"/h/.zshrc\") (subpath \"/h/.config/fish\") (subpath "
      "\"/h/.bashrc\"))\n";
  // Only the root is left: with no writable parent, the read-only root already protects these
  // places and no further mount is needed.
  EXPECT_EQ(
      plan(kHead + std::string("(allow file-write* (subpath \"/h/.config/fish\"))\n") + startup,
           host)
          .ops,
      (std::vector<MountOp>{root_ro()}));
  // Under a writable home the same places do need read-only binds. /h/.bashrc is not on this host,
  // so it gets none.
  EXPECT_EQ(plan(kHead + write_home + startup, host).ops,
            (std::vector<MountOp>{root_ro(), bind("/h", false), bind("/h/.zshrc", true),
                                  bind("/h/.config/fish", true)}));
}

TEST(MountPlan, HiddenPlacesAndWhatShowsThroughThem) {
  FakeHost host;
  host.folders({"/h", "/h/.ssh", "/h/w/app", "/h/docs", "/d", "/d/sandboxes/s", "/a"})
      .files({"/h/.netrc"})
      .sockets({"/d/api.sock", "/a/api.sock", "/run/helper.sock"});
  const std::string secrets =
      "(deny file-read* file-write*\n  (subpath \"/h/.ssh\")\n  (subpath \"/h/.netrc\")\n  "
      "(subpath \"/h/.aws\")\n)\n";
  // A file is covered by one operation, a folder by two: an empty one with mode 0000, then a
  // remount that seals it. /h/.aws doesn't exist here and is left out.
  EXPECT_EQ(
      plan(kHead + secrets, host).ops,
      (std::vector<MountOp>{root_ro(), op(MountKind::HideFile, "/h/.netrc"), hide("/h/.ssh", 0000),
                            op(MountKind::RemountReadOnly, "/h/.ssh")}));

  // Two of the sockets lie inside folders that are hidden anyway and one doesn't exist, so only
  // /run/helper.sock needs a mount of its own.
  const std::string data =
      "(deny file-read* file-write* (subpath \"/a\"))\n"
      "(deny network-outbound (remote unix-socket (path-literal \"/a/api.sock\")))\n"
      "(deny file-read* file-write* (subpath \"/d\"))\n"
      "(allow file-read* file-write* (subpath \"/d/sandboxes/s\"))\n"
      "(deny network-outbound (remote unix-socket (path-literal \"/d/api.sock\")))\n"
      "(deny network-outbound (remote unix-socket (path-literal \"/run/helper.sock\")))\n"
      "(deny network-outbound (remote unix-socket (path-literal \"/run/missing.sock\")))\n";
  // /d gets 0111 instead of 0000 because the scratch folder shows through it: the execute bits let
  // a path pass through while the folder can't be listed. Sealing comes last, after the bind
  // inside /d is in place.
  EXPECT_EQ(plan(kHead + data, host).ops,
            (std::vector<MountOp>{
                root_ro(), hide("/a", 0000), hide("/d", 0111),
                op(MountKind::NullOver, "/run/helper.sock"), bind("/d/sandboxes/s", false),
                op(MountKind::RemountReadOnly, "/a"), op(MountKind::RemountReadOnly, "/d")}));

  // The read rules hide /h and then let parts show again, while write access is still decided by
  // the write rules: /h/w/app comes back writable, /h/docs read-only.
  const std::string hidden_home =
      "(allow file-write* (subpath \"/d/sandboxes/s\") (subpath \"/h/w/app\"))\n"
      "(deny file-write* (subpath \"/h/docs\"))\n"
      "(deny file-read* (subpath \"/h\"))\n"
      "(allow file-read*\n  (literal \"/h\")\n  (subpath \"/d/sandboxes/s\")\n  (subpath "
      "\"/h/w/app\")\n  (literal \"/h/w\")\n  (subpath \"/h/docs\")\n)\n";
  // /h is expected with 0755, as its literal rule makes the home itself readable. The secrets
  // inside it need no operations: they already vanish with the hidden home. The literal for /h/w
  // adds no mount either.
  EXPECT_EQ(plan(kHead + hidden_home + secrets, host).ops,
            (std::vector<MountOp>{root_ro(), hide("/h", 0755), bind("/h/docs", true),
                                  bind("/d/sandboxes/s", false), bind("/h/w/app", false),
                                  op(MountKind::RemountReadOnly, "/h")}));
}

TEST(MountPlan, FilesThatMatchAPrefixAtTheStart) {
  FakeHost host;
  host.folders({"/h"}).files({"/h/.zcompdump", "/h/.zcompdump-box-5.9", "/h/.zshrc"});
  // The regex has no end anchor, so it stands for whatever names begin that way. A mount needs a
  // real path, so the matches must come from the folder's entries: here .zcompdump and
  // .zcompdump-box-5.9. /h/.zshrc gets its bind from the subpath filter.
  const std::string profile = std::string(kHead) +
                              "(allow file-write* (subpath \"/h\"))\n(deny file-write* (subpath "
                              "\"/h/.zshrc\") (regex #\"^/h/\\.zcompdump\"))\n";
  EXPECT_EQ(plan(profile, host).ops,
            (std::vector<MountOp>{root_ro(), bind("/h", false), bind("/h/.zcompdump", true),
                                  bind("/h/.zcompdump-box-5.9", true), bind("/h/.zshrc", true)}));
}

TEST(MountPlan, WhatTheSystemOnlyRulesStandFor) {
  // These rules name macOS services and programs. On the planned host they turn into covered
  // display sockets, unset display variables and stubbed launchers. Both plans below include them,
  // so the differences between the plans come from the other three strings.
  const std::string tail =
      "(deny appleevent-send)\n"
      "(deny mach-lookup (global-name-regex #\"^com\\.apple\\.coreservices\\.\") (global-name "
      "\"com.apple.launchservicesd\"))\n"
      "(deny process-exec (literal \"/usr/bin/open\") (literal \"/usr/bin/sandbox-exec\"))\n";
  const std::string keychain = "(deny mach-lookup (global-name \"com.apple.SecurityServer\"))\n";
  const std::string offline =
      "(deny network-outbound (remote ip \"*:*\"))\n(allow network-outbound (remote ip "
      "\"localhost:*\"))\n(deny network-outbound (remote unix-socket (path-literal "
      "\"/private/var/run/mDNSResponder\")))\n";
  const std::string secrets = "(deny file-read* file-write* (subpath \"/h/.ssh\"))\n";
  FakeHost host;
  host.folders({"/tmp/.X11-unix", "/run/u", "/run/u/systemd", "/run/u/gnupg", "/usr/bin", "/h"})
      .sockets({"/run/u/bus", "/run/u/wayland-0", "/run/u/keyring", "/run/agent.sock",
                "/run/nscd/socket"})
      .files({"/usr/bin/xdg-open", "/usr/bin/bwrap", "/usr/bin/open", "/usr/local/bin/gio"});
  // Programs under /usr/bin can now be found by two paths, yet a stub is expected once for each
  // file.
  host.links["/bin"] = "/usr/bin";
  host.facts.runtime_dir = "/run/u";
  host.facts.session_bus = "/run/u/bus";
  // The agent's socket lies outside the runtime folder, so listing /run/u would not turn it up.
  host.facts.ssh_agent = "/run/agent.sock";

  const MountPlan closed = plan(kHead + secrets + keychain + offline + tail, host);
  EXPECT_TRUE(closed.own_network);
  EXPECT_FALSE(closed.filtered_bus);
  // Compared as a vector, so the order of the names counts too.
  EXPECT_EQ(closed.unset_env,
            (std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                      "SSH_AUTH_SOCK", "GPG_AGENT_INFO"}));
  // Down the tree, then the hidden folders sealed, then the stubs (/bin/xdg-open is the same file
  // as /usr/bin/xdg-open). Offline, the name resolver's sockets go with the network.
  EXPECT_EQ(closed.ops,
            (std::vector<MountOp>{
                root_ro(), op(MountKind::NullOver, "/run/agent.sock"), hide("/tmp/.X11-unix", 0000),
                op(MountKind::NullOver, "/run/nscd/socket"), op(MountKind::NullOver, "/run/u/bus"),
                hide("/run/u/gnupg", 0000), op(MountKind::NullOver, "/run/u/keyring"),
                hide("/run/u/systemd", 0000), op(MountKind::NullOver, "/run/u/wayland-0"),
                op(MountKind::RemountReadOnly, "/tmp/.X11-unix"),
                op(MountKind::RemountReadOnly, "/run/u/gnupg"),
                op(MountKind::RemountReadOnly, "/run/u/systemd"),
                op(MountKind::Stub, "/usr/bin/open"), op(MountKind::Stub, "/usr/bin/xdg-open"),
                op(MountKind::Stub, "/usr/bin/bwrap"), op(MountKind::Stub, "/usr/local/bin/gio")}));

  // Keychain allowed: the bus comes back filtered; without the secrets rule the agents stay.
  const MountPlan open = plan(kHead + tail, host);
  EXPECT_FALSE(open.own_network);
  EXPECT_TRUE(open.filtered_bus);
  EXPECT_EQ(open.unset_env, (std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"}));
  // Only single operations are counted here, not the whole list: the bus must be mounted once as
  // filtered and not also be covered, as one mount would hide the other.
  EXPECT_EQ(std::count(open.ops.begin(), open.ops.end(), op(MountKind::FilteredBus, "/run/u/bus")),
            1);
  EXPECT_EQ(std::count(open.ops.begin(), open.ops.end(), op(MountKind::NullOver, "/run/u/bus")), 0);
  EXPECT_EQ(std::count(open.ops.begin(), open.ops.end(), op(MountKind::NullOver, "/run/u/keyring")),
            0);
  EXPECT_EQ(
      std::count(open.ops.begin(), open.ops.end(), op(MountKind::NullOver, "/run/agent.sock")), 0);
}

TEST(MountPlan, ARootThatCantBeReadIsRefused) {
  // The profile itself reads without error, so the refusal comes from the planner.
  auto rules = read_profile(std::string(kHead) + "(deny file-read* (subpath \"/\"))\n");
  ASSERT_TRUE(rules);
  // The temporary host lives until the end of the full expression, so the callbacks that point
  // into it stay valid during the call.
  EXPECT_FALSE(plan_mounts(*rules, FakeHost().facts));
}

}  // namespace
