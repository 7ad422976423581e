// The precise collector's reader against the real helper in replay mode on a private socket:
// a user serving itself gets the recording's rows; a helper run by another user is refused; the
// helper's own fixture replayed under a shell of a program named like the app lands in audit.db.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "audit-helper/es_writer.hpp"
#include "audit/audit_store.hpp"
#include "audit/helper_stream.hpp"
#include "audit_helper/as_user.hpp"
#include "audit_helper/helper_process.hpp"
#include "core/clock.hpp"
#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace ot::audit {
namespace {

using namespace std::chrono_literals;
using audit_helper::EsProcess;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr unsigned kOtherUid = 4321;

// A fork of the terminal's shell (pid 599) into pid 600, as the event tool reports it.
std::string recording(unsigned uid) {
  const EsProcess child{600, 599, uid, uid, "/bin/sh", kNow};
  return audit_helper::es_event_object(kNow, 11, 1, 1, "fork",
                                       {{"child", audit_helper::es_process_object(child)}},
                                       {599, 1, uid, uid, "/bin/sh", kNow - 1000})
             .dump() +
         "\n";
}

struct Store {
  std::shared_ptr<Audit> audit;
  AuditFeeds feeds;
  std::unique_ptr<AuditCollector> collector;
  explicit Store(const std::filesystem::path& db) {
    auto opened = open_audit_db(db.string(), 1000);
    if (opened) audit = std::make_shared<Audit>(db.string(), std::move(opened->db), "");
    if (audit) collector = std::make_unique<AuditCollector>(*audit, feeds);
  }
  HelperBatchInputs inputs() const {
    HelperBatchInputs in;
    in.terminals = {{7, "main", 599}};
    in.now_ms = kNow;
    return in;
  }
  std::int64_t count(const char* sql) {
    auto db = audit->connection()->lock();
    auto s = db->prepare(sql);
    if (!s || !s->step().value_or(false)) return -1;
    return s->column_int64(0);
  }
};

// Runs the helper (prefix: how to start it), feeds it the recording and reads its stream to the
// end. Answers 0, or the number of the step that failed.
int replay_through_reader(const std::filesystem::path& dir, const std::vector<std::string>& prefix,
                          unsigned served_uid, bool expect_accepted) {
  const auto sock = dir / "helper.sock";
  std::vector<std::string> argv = prefix;
  for (const std::string& arg :
       {std::string(OT_HELPER_BIN), std::string("--uid"), std::to_string(served_uid),
        std::string("--sock"), sock.string(), std::string("--replay"), std::string("-"),
        std::string("--linger"), std::string("1")}) {
    argv.push_back(arg);
  }
  test::Program helper(argv, /*pipe_stdin=*/true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  Store store(dir / "audit.db");
  if (!store.collector) return 1;
  auto socket = platform::connect_unix_socket(sock, 5000ms);
  if (!socket) return 2;
  const auto peer = platform::socket_peer(*socket);
  const bool accepted =
      helper_peer_accepted(peer ? std::optional<std::uint32_t>(peer->uid) : std::nullopt,
                           platform::current_uid(), sock.string());
  if (accepted != expect_accepted) return 3;
  helper.write_stdin(recording(served_uid));
  helper.close_stdin();
  // The helper lingers a second after its recording, then ends the stream.
  read_helper_connection(std::move(*socket), accepted, *store.collector, *store.audit,
                         [&] { return store.inputs(); });
  // A refused helper is not waited for: it is stopped with the test.
  if (expect_accepted && !helper.wait_exit(10s)) return 4;
  const auto status = *store.audit->helper_status()->lock();
  if (status.connected) return 5;
  if (expect_accepted) {
    if (!status.status || (*status.status)["eslogger"] != "replay") return 6;
    if (store.count("SELECT count(*) FROM processes WHERE pid = 600 AND pty_id = 7 AND "
                    "ppid = 599 AND precise = 1") != 1) {
      return 7;
    }
  } else {
    if (status.status || status.events != 0) return 8;
    if (store.count("SELECT count(*) FROM processes") != 0) return 9;
  }
  return 0;
}

TEST(PreciseReader, UserServingItselfOnAPrivateSocket) {
  test::TempDir dir;
  if (::geteuid() != 0) {
    EXPECT_EQ(replay_through_reader(dir.path(), {}, ::getuid(), true), 0);
    return;
  }
  // As root, both ends run as an unprivileged user.
  ASSERT_EQ(::chown(dir.path().c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(test::as_user(kOtherUid,
                          [&] { return replay_through_reader(dir.path(), {}, kOtherUid, true); }),
            0);
}

TEST(PreciseReader, HelperOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(replay_through_reader(dir.path(),
                                  {"/usr/bin/setpriv", "--reuid", std::to_string(kOtherUid),
                                   "--regid", std::to_string(kOtherUid), "--clear-groups"},
                                  kOtherUid, false),
            0);
}

// The shell's pid: the first child of the app-named program, once it has started one.
std::uint32_t first_child(pid_t parent) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
    std::uint32_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// As the served user with HOME set: a copy of bash named like the app runs the terminal's shell;
// the helper's fixture for that shell is replayed through a private socket into a real audit.db.
// Answers 0, or the number of the step that failed.
int fixture_end_to_end(const std::filesystem::path& dir) {
  const auto home = dir / "home";
  std::filesystem::create_directories(home / ".ssh");
  ::setenv("HOME", home.c_str(), 1);
  const auto app = dir / "ombrel-terminal";
  std::error_code ec;
  std::filesystem::copy_file("/bin/bash", app, ec);
  if (ec) return 10;
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  test::Program terminal({app.string(), "-c", "/bin/sh -c 'sleep 60; :'; :"});
  const std::uint32_t shell = first_child(terminal.pid());
  if (shell == 0) return 11;
  // Ending the shell's sleep lets the shell and the app-named program end with it.
  struct EndSleep {
    std::uint32_t shell;
    ~EndSleep() {
      if (const auto sleeper = first_child(static_cast<pid_t>(shell))) ::kill(sleeper, SIGKILL);
    }
  } end_sleep{shell};

  const auto fixture =
      test::run_program({OT_HELPER_BIN, "--fixture", "--ppid", std::to_string(shell), "--uid",
                         std::to_string(::getuid())},
                        10s);
  if (fixture.status != 0) return 12;
  const auto first =
      nlohmann::json::parse(fixture.out.substr(0, fixture.out.find('\n')), nullptr, false);
  const auto fake =
      first.is_discarded()
          ? nlohmann::json()
          : first.value("/event/fork/child/audit_token/pid"_json_pointer, nlohmann::json());
  if (!fake.is_number_unsigned()) return 13;
  const auto P = fake.get<std::uint32_t>();
  const auto replay = dir / "replay.jsonl";
  std::ofstream(replay) << fixture.out;

  const auto sock = dir / "h.sock";
  test::Program helper({OT_HELPER_BIN, "--uid", std::to_string(::getuid()), "--linger", "1",
                        "--replay", replay.string(), "--sock", sock.string()});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  Store store(dir / "audit.db");
  if (!store.collector) return 14;
  auto socket = platform::connect_unix_socket(sock, 5000ms);
  if (!socket) return 15;
  const auto peer = platform::socket_peer(*socket);
  if (!peer || !helper_peer_accepted(peer->uid, platform::current_uid(), sock.string())) return 16;
  read_helper_connection(std::move(*socket), true, *store.collector, *store.audit, [&] {
    HelperBatchInputs in;
    in.terminals = {{7, "main", shell}};
    in.now_ms = static_cast<std::int64_t>(core::now_ms());
    in.own_uid = ::getuid();
    in.home = home.string();
    in.data = (dir / "data").string();
    return in;
  });
  if (!helper.wait_exit(10s)) return 17;

  const auto n = [&](const std::string& sql) { return store.count(sql.c_str()); };
  const std::string p = std::to_string(P), p1 = std::to_string(P + 1), p2 = std::to_string(P + 2);
  // The fixture's process, ended, with its command line and its terminal.
  if (n("SELECT count(*) FROM processes WHERE pid = " + p +
        " AND pty_id = 7 AND ppid = " + std::to_string(shell) +
        " AND exe = '/usr/bin/curl' AND cmdline LIKE 'curl -s http://plain.ombrel-smoke.test/%' "
        "AND exited IS NOT NULL") != 1) {
    return 20;
  }
  // Its two connections, with the host names learned from DNS and from the server name.
  if (n("SELECT count(*) FROM connections WHERE pid = " + p +
        " AND pty_id = 7 AND remote_ip = '203.0.113.7' AND remote_port = 80 AND local_port = 50123 "
        "AND host = 'plain.ombrel-smoke.test' AND host_source = 'dns' AND bytes_out = 77 AND "
        "bytes_in = 1234 AND state = 'CLOSED' AND closed IS NOT NULL") != 1) {
    return 21;
  }
  if (n("SELECT count(*) FROM connections WHERE pid = " + p +
        " AND remote_ip = '203.0.113.8' AND remote_port = 443 AND host = "
        "'secure.ombrel-smoke.test' AND host_source = 'sni' AND state = 'RESET'") != 1) {
    return 22;
  }
  // The secret key read twice is recorded once; the changes in the fixture's folder all land.
  if (n("SELECT count(*) FROM files WHERE pid = " + p + " AND path = '" + home.string() +
        "/.ssh/id_ombrel_smoke' AND sensitive IS NOT NULL") != 1) {
    return 23;
  }
  for (const char* kind : {"write", "create", "rename", "delete"}) {
    if (n(std::string("SELECT count(*) FROM files WHERE pid = ") + p + " AND kind = '" + kind +
          "' AND path LIKE '/tmp/ombrel-smoke-" + p + "/%'") < 1) {
      return 24;
    }
  }
  // Privilege, tampering and persistence, all from the fixture's process or its tree.
  if (n("SELECT count(*) FROM security WHERE summary LIKE '%OMBREL_SMOKE_SUDO%'") != 1) return 25;
  if (n("SELECT count(*) FROM security WHERE event = 'get_task'") != 1) return 26;
  if (n("SELECT count(*) FROM security WHERE event = 'btm_launch_item_add'") != 1) return 27;
  // Nothing of the process outside the app's tree, nor of the root process inside it.
  if (n("SELECT count(*) FROM processes WHERE pid IN (" + p1 + ", " + p2 + ")") != 0) return 30;
  if (n("SELECT count(*) FROM connections WHERE pid IN (" + p1 + ", " + p2 +
        ") OR local_port = 50999") != 0) {
    return 31;
  }
  if (n("SELECT count(*) FROM files WHERE pid IN (" + p1 + ", " + p2 +
        ") OR path LIKE '%OUTSIDE_OMBREL_MARKER%'") != 0) {
    return 32;
  }
  if (n("SELECT count(*) FROM security WHERE summary LIKE '%OUTSIDE_OMBREL%' OR detail LIKE "
        "'%OUTSIDE_OMBREL%' OR pid IN (" +
        p1 + ", " + p2 + ")") != 0) {
    return 33;
  }
  if (n("SELECT count(*) FROM processes WHERE cmdline LIKE '%ROOT_ONLY_MARKER%'") != 0) return 34;
  // The environment's secret never reaches the log.
  if (n("SELECT count(*) FROM processes WHERE cmdline LIKE '%dummy-smoke-value%'") != 0) return 35;
  return 0;
}

TEST(PreciseReader, FixtureReplayedUnderTheAppGivesItsRowsOnly) {
  test::TempDir dir;
  if (::geteuid() != 0) {
    EXPECT_EQ(fixture_end_to_end(dir.path()), 0);
    return;
  }
  ASSERT_EQ(::chown(dir.path().c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(test::as_user(kOtherUid, [&] { return fixture_end_to_end(dir.path()); }), 0);
}

}  // namespace
}  // namespace ot::audit
