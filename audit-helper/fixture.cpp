// The fixture's recording. Members that the parser doesn't read are fixed values in eslogger's
// layout so the lines look like the real tool's.
#include "audit-helper/fixture.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audit-helper/es_writer.hpp"
#include "audit-helper/packet_build.hpp"

namespace ot::audit_helper {
namespace {

using nlohmann::json;
namespace pb = packet_build;

// The two server addresses come from a range reserved for documentation, so the recording points
// at no real host. kLocal is the near end of every packet.
constexpr pb::Ipv4 kLocal = {192, 168, 1, 20};
constexpr pb::Ipv4 kResolver = {192, 168, 1, 1};
constexpr pb::Ipv4 kServer1 = {203, 0, 113, 7};
constexpr pb::Ipv4 kServer2 = {203, 0, 113, 8};

using Proc = EsProcess;

// Taking a Proc lets a caller pass a braced list of its fields, as the get_task and btm events do.
json process(const Proc& p) {
  return es_process_object(p);
}

}  // namespace

// Tries pairs c and c + 1, starting at a place mixed from the caller's pid and the clock. Both
// must be free because run_fixture gives P to the main process and P + 1 to the root one.
std::uint32_t pick_fake_pid(std::uint32_t own_pid, std::int64_t now_ms,
                            const std::function<bool(std::uint32_t)>& exists) {
  // Unsigned arithmetic wraps instead of overflowing, and the remainder keeps s in 0 to 7999. With
  // own_pid 1 and now_ms 0, s is 7919 and the first candidate is 97919.
  const std::uint32_t s =
      ((own_pid * 7919u) ^ static_cast<std::uint32_t>(static_cast<std::uint64_t>(now_ms))) % 8000u;
  for (std::uint32_t k = 0; k < 8000; ++k) {
    // Steps of 2 keep the parity of s, so two different pairs share no pid. After 97999 the next
    // candidate wraps round to 90001.
    const std::uint32_t c = 90000 + (s + 2 * k) % 8000;
    if (!exists(c) && !exists(c + 1)) return c;
  }
  return 98000;
}

// Order matters here: a fork precedes the exec of its child, a DNS answer the connection it names,
// and a handshake its data. Every time passed on is T or a small offset from it.
std::vector<std::string> run_fixture(std::uint32_t ppid, std::uint32_t uid, std::uint32_t P,
                                     std::int64_t T, const std::string& home) {
  const std::string D = fmt::format("/tmp/ombrel-smoke-{}", P);
  const Proc shell{ppid, 1, uid, uid, "/bin/zsh", T - 60000};
  const Proc child_fork{P, ppid, uid, uid, "/bin/zsh", T};
  const Proc curl{P, ppid, uid, uid, "/usr/bin/curl", T};
  const Proc file_actor{P, 1, uid, uid, "/usr/bin/curl", T - 1000};
  std::vector<std::string> lines;
  std::uint64_t global_seq = 0;

  // The seq argument goes with the kind of event (1 for fork, 2 for exec, 3 for exit, 4 for file
  // events) and so repeats, while global_seq rises by one for each event line. Packet lines take
  // no number.
  auto event = [&](std::int64_t at, int type, int seq, const char* name, json body,
                   const Proc& actor) {
    const json e = es_event_object(at, type, static_cast<std::uint64_t>(seq), ++global_seq, name,
                                   std::move(body), actor);
    // With its default error handler dump throws on invalid UTF-8, so home must be valid UTF-8.
    lines.push_back(e.dump());
  };
  auto packet = [&](bool out, std::uint32_t pid, const char* comm, const pb::Bytes& ip) {
    lines.push_back(json{
        {"pkt", pb::to_hex(pb::pktap(out, static_cast<std::int32_t>(pid),
                                     std::string_view(comm).substr(0, 4), ip))},
        {"ts", T}}.dump());
  };
  auto file = [](const std::string& path) { return es_file_object(path); };

  // 1-2: the shell forks the fixture's process, which becomes curl.
  event(T, 11, 1, "fork", {{"child", process(child_fork)}}, shell);
  // The actor is P while it still ran /bin/zsh and the target is the same pid as curl. ExecEvent
  // has members for args and cwd but none for env or dyld_exec_path.
  event(T, 9, 2, "exec",
        {{"target", process(curl)},
         {"args",
          {"curl", "-s", fmt::format("http://{}/", kFixtureHostHttp),
           fmt::format("https://{}/", kFixtureHostTls)}},
         {"cwd", file("/tmp")},
         {"env", {"HOME=/Users/someone", "SECRET_TOKEN=dummy-smoke-value"}},
         {"dyld_exec_path", "/usr/bin/curl"}},
        child_fork);
  // 3-4: DNS for the first host.
  packet(
      true, P, "curl",
      pb::ipv4(kLocal, kResolver, 17, pb::udp(53001, 53, pb::dns_query(0x1234, kFixtureHostHttp))));
  // Id 0x1234 and port 53001 repeat the query's, which FlowTracker needs to pair the two. The
  // pairing caches kServer1 under the first host's name before the HTTP connection opens.
  packet(false, P, "curl",
         pb::ipv4(kResolver, kLocal, 17,
                  pb::udp(53, 53001, pb::dns_answer_a(0x1234, kFixtureHostHttp, kServer1, 60))));
  // 5-10: one HTTP connection, 77 bytes out and 1234 in, closed from both sides.
  const pb::Bytes get(77, 'G'), body(1234, 'x');
  // Swaps addresses and ports with the direction, so that both sides' packets belong to one flow.
  auto tcp1 = [&](bool out, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                  const pb::Bytes& payload) {
    const auto& src = out ? kLocal : kServer1;
    const auto& dst = out ? kServer1 : kLocal;
    const std::uint16_t sport = out ? 50123 : 80, dport = out ? 80 : 50123;
    packet(out, P, "curl",
           pb::ipv4(src, dst, 6, pb::tcp(src, dst, sport, dport, flags, seq, ack, payload)));
  };
  // SYN and FIN each use up one sequence number: data starts at 1001 and 5001, 1001 + 77 gives
  // 1078, 5001 + 1234 gives 6235, and the last acknowledgement is 1079.
  tcp1(true, pb::kSyn, 1000, 0, {});
  tcp1(false, pb::kSyn | pb::kAck, 5000, 1001, {});
  tcp1(true, pb::kAck | pb::kPsh, 1001, 5001, get);
  tcp1(false, pb::kAck | pb::kPsh, 5001, 1078, body);
  tcp1(true, pb::kFin | pb::kAck, 1078, 6235, {});
  tcp1(false, pb::kFin | pb::kAck, 6235, 1079, {});
  // 11-13: a TLS connection that names the second host, then resets.
  auto tcp2 = [&](std::uint8_t flags, std::uint32_t seq, const pb::Bytes& payload) {
    packet(true, P, "curl",
           pb::ipv4(kLocal, kServer2, 6,
                    pb::tcp(kLocal, kServer2, 50124, 443, flags, seq, 0, payload)));
  };
  tcp2(pb::kSyn, 2000, {});
  // No DNS answer names kServer2, so this hello is the flow's only source of a host name. It has
  // to come before the reset, since a closed flow ignores later packets.
  tcp2(pb::kAck | pb::kPsh, 2001, pb::tls_client_hello(kFixtureHostTls));
  tcp2(pb::kRst, 2001 + 0, {});
  // 14-21: file activity.
  const std::string key = home + "/.ssh/id_ombrel_smoke";
  event(T, 10, 4, "open", {{"file", file(key)}, {"fflag", 1}}, file_actor);
  // Repeats the open above one millisecond later, with the same actor and path.
  event(T + 1, 10, 4, "open", {{"file", file(key)}, {"fflag", 1}}, file_actor);
  event(T, 10, 4, "open", {{"file", file(D + "/README-smoke.txt")}, {"fflag", 1}}, file_actor);
  event(T, 10, 4, "open", {{"file", file(D + "/out.txt")}, {"fflag", 3}}, file_actor);
  event(T, 12, 4, "close", {{"modified", true}, {"target", file(D + "/out.txt")}}, file_actor);
  // The destination is given as a directory and a name apart, the form that create and rename
  // share.
  auto new_path = [&](const char* name) {
    return json{{"new_path", {{"dir", file(D)}, {"filename", name}, {"mode", 420}}}};
  };
  event(T, 13, 4, "create", {{"destination_type", 1}, {"destination", new_path("new-smoke.txt")}},
        file_actor);
  // Create, rename and unlink follow one file: the source here is the path just created, and the
  // unlink's target is this rename's result.
  event(T, 25, 4, "rename",
        {{"source", file(D + "/new-smoke.txt")},
         {"destination_type", 1},
         {"destination", new_path("renamed-smoke.txt")}},
        file_actor);
  event(T, 32, 4, "unlink", {{"target", file(D + "/renamed-smoke.txt")}, {"parent_dir", file(D)}},
        file_actor);
  // 22-24: privilege and persistence events.
  const Proc sudo{P, ppid, uid, 0, "/usr/bin/sudo", T - 10};
  // The real uid is still the user's while the effective uid is 0, so the two ids of the actor
  // differ.
  event(T, 118, 5, "sudo",
        {{"success", true},
         {"reject_info", nullptr},
         {"from_uid", uid},
         {"from_username", nullptr},
         {"has_to_uid", true},
         {"to_uid", 0},
         {"to_username", "root"},
         {"command", "/bin/echo OMBREL_SMOKE_SUDO"}},
        sudo);
  const Proc lldb{P, ppid, uid, uid, "/usr/bin/lldb", T - 10};
  event(T, 36, 6, "get_task",
        {{"target", process({1, 0, 0, 0, "/sbin/launchd", T - 60000})}, {"type", 0}}, lldb);
  const Proc btm{200, 1, 0, 0, "/usr/libexec/backgroundtaskmanagementd", T - 99000};
  // The actor is a root daemon, so the link to the user lies in the instigator and in the item's
  // uid.
  event(T, 110, 7, "btm_launch_item_add",
        {{"instigator", process({P + 3, 1, uid, uid, "/bin/launchctl", T - 10})},
         {"app", nullptr},
         {"item",
          {{"item_type", 3},
           {"legacy", false},
           {"managed", false},
           {"uid", uid},
           {"item_url", "file://" + home + "/Library/LaunchAgents/ombrel.smoke.plist"},
           {"app_url", nullptr}}},
         {"executable_path", "/tmp/ombrel-smoke-agent"}},
        btm);
  // 25-28: a process outside the application's tree.
  const Proc init_shell{1, 0, uid, uid, "/bin/zsh", T - 60000};
  // Has the user's own uid but parent 1, so only its ancestry sets it apart from the processes
  // under ppid.
  const Proc outside{P + 2, 1, uid, uid, "/usr/bin/curl", T};
  event(T, 11, 1, "fork", {{"child", process(outside)}}, init_shell);
  event(T, 10, 4, "open", {{"file", file(home + "/.ssh/OUTSIDE_OMBREL_MARKER")}, {"fflag", 1}},
        outside);
  const Proc outside_sudo{P + 2, 1, uid, 0, "/usr/bin/sudo", T - 10};
  event(T, 118, 5, "sudo",
        {{"success", true},
         {"reject_info", nullptr},
         {"from_uid", uid},
         {"from_username", nullptr},
         {"has_to_uid", true},
         {"to_uid", 0},
         {"to_username", "root"},
         {"command", "/bin/echo OUTSIDE_OMBREL_SUDO"}},
        outside_sudo);
  event(T + 1, 14, 3, "exit", {{"stat", 0}}, outside);
  // 29-32: a root process inside the tree.
  const Proc root_shell{ppid, 1, 0, 0, "/bin/zsh", T - 60000};
  // A child of ppid like P, but with real and effective uid both 0, unlike the sudo record above.
  const Proc root_fork{P + 1, ppid, 0, 0, "/usr/bin/sudo", T};
  event(T, 11, 1, "fork", {{"child", process(root_fork)}}, root_shell);
  const Proc root_zsh{P + 1, ppid, 0, 0, "/bin/zsh", T};
  event(
      T, 9, 2, "exec",
      {{"target", process(root_fork)}, {"args", {"sudo", "ROOT_ONLY_MARKER"}}, {"cwd", file("/")}},
      root_zsh);
  // A lone SYN to kServer1. The DNS cache is keyed by pid, so the name learned for P does not
  // carry over to P + 1.
  packet(
      true, P + 1, "sudo",
      pb::ipv4(kLocal, kServer1, 6, pb::tcp(kLocal, kServer1, 50999, 80, pb::kSyn, 3000, 0, {})));
  event(T + 1, 14, 3, "exit", {{"stat", 0}}, root_fork);
  // 33-34: the main process ends; the flush makes the hub write out what it holds.
  event(T + 1, 14, 3, "exit", {{"stat", 0}}, curl);
  lines.push_back(R"({"flush":true})");
  return lines;
}

}  // namespace ot::audit_helper
