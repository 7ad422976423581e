// What needs root: the socket's owner and mode, who may connect, the client limit, a slow
// client's losses, and the live stand-in for the event tool on a real process tree.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audit-helper/es_writer.hpp"
#include "audit-helper/eslog.hpp"
#include "audit-helper/readers.hpp"
#include "audit_helper/as_user.hpp"
#include "audit_helper/helper_process.hpp"
#include "support/test_support.hpp"

namespace ot::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kStandIn = OT_STANDIN_BIN;
constexpr unsigned kServed = 4711;
constexpr unsigned kStranger = 4712;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: switches uids and owns sockets for others"

std::string fork_line(unsigned pid) {
  return audit_helper::es_event_object(
             1000, 11, 1, 1, "fork",
             {{"child", audit_helper::es_process_object({pid, 1, kServed, kServed, "/bin/sh", 0})}},
             {1, 0, kServed, kServed, "/bin/sh", 0})
             .dump() +
         "\n";
}

// Whether a client of the given uid is served: it reads a first line within the limit.
int client_gets_a_line(const std::filesystem::path& sock) {
  auto client = StreamClient::connect(sock, 2s);
  if (!client) return 2;
  return client->next_line(3s) ? 0 : 1;
}

TEST(HelperAsRoot, SocketOwnerModeAndWhoIsServed) {
  REQUIRE_ROOT();
  TempDir dir;
  const auto sock = dir / "s";
  Program helper({kHelper, "--uid", std::to_string(kServed), "--sock", sock.string(), "--replay",
                  "-", "--linger", "0"},
                 true);
  auto root_client = StreamClient::connect(sock, 10s);
  ASSERT_TRUE(root_client);
  ASSERT_TRUE(root_client->next_line(5s));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kServed);
  EXPECT_EQ(st.st_gid, 0u);
  // The folder must let the others reach the socket; its mode is what guards it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  ::chmod(sock.c_str(), 0666);
  EXPECT_EQ(as_user(kServed, [&] { return client_gets_a_line(sock); }), 0);
  EXPECT_EQ(as_user(kStranger, [&] { return client_gets_a_line(sock); }), 1);
  helper.close_stdin();
  EXPECT_EQ(helper.wait_exit(10s), 0);
}

TEST(HelperAsRoot, NinthClientTurnedAwayUntilOneLeaves) {
  REQUIRE_ROOT();
  TempDir dir;
  const auto sock = dir / "s";
  Program helper({kHelper, "--uid", std::to_string(kServed), "--sock", sock.string(), "--replay",
                  "-", "--linger", "0"},
                 true);
  std::vector<StreamClient> clients;
  for (int i = 0; i < 8; ++i) {
    auto c = StreamClient::connect(sock, 10s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->next_line(5s)) << i;
    clients.push_back(std::move(*c));
  }
  auto ninth = StreamClient::connect(sock, 2s);
  ASSERT_TRUE(ninth);
  EXPECT_FALSE(ninth->next_line(3s));
  clients.pop_back();
  // The writer of the client that left learns it at its next writes.
  for (unsigned pid = 100; pid < 110; ++pid) helper.write_stdin(fork_line(pid));
  for (auto& c : clients) ASSERT_TRUE(c.next_line(5s));
  std::optional<std::string> first;
  for (int attempt = 0; attempt < 50 && !first; ++attempt) {
    auto again = StreamClient::connect(sock, 2s);
    ASSERT_TRUE(again);
    first = again->next_line(200ms);
    if (!first) helper.write_stdin(fork_line(200 + attempt));
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["t"], "status");
  helper.close_stdin();
}

TEST(HelperAsRoot, SlowClientGetsADroppedNoticeBeforeItsBacklog) {
  REQUIRE_ROOT();
  TempDir dir;
  const auto sock = dir / "s";
  Program helper({kHelper, "--uid", std::to_string(kServed), "--sock", sock.string(), "--replay",
                  "-", "--linger", "10"},
                 true);
  auto client = StreamClient::connect(sock, 10s);
  ASSERT_TRUE(client);
  constexpr unsigned kLines = 20000;
  std::string batch;
  for (unsigned i = 0; i < kLines; ++i) batch += fork_line(1000 + i);
  helper.write_stdin(batch);
  helper.close_stdin();
  std::this_thread::sleep_for(3s);  // the client reads nothing meanwhile
  std::uint64_t events = 0, dropped = 0, dropped_lines = 0;
  unsigned last_pid = 0;
  bool order_kept = true;
  while (auto line = client->next_line(3s)) {
    const json v = json::parse(*line);
    if (v["t"] == "dropped") {
      ++dropped_lines;
      dropped += v["n"].get<std::uint64_t>();
      EXPECT_EQ(*line,
                "{\"t\":\"dropped\",\"n\":" + std::to_string(v["n"].get<std::uint64_t>()) + "}");
    } else if (v["t"] == "fork") {
      ++events;
      order_kept = order_kept && v["pid"].get<unsigned>() > last_pid;
      last_pid = v["pid"].get<unsigned>();
    }
  }
  EXPECT_EQ(dropped_lines, 1u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(events + dropped, kLines);
  EXPECT_LE(events, 16384u + 4000u);  // the queue, plus what the writer and socket held
  helper.finish(20s);
  EXPECT_TRUE(order_kept);
}

TEST(HelperAsRoot, StandInRefusesWithoutRoot) {
  REQUIRE_ROOT();
  const int status = as_user(kStranger, [] {
    ::execl(kStandIn.c_str(), kStandIn.c_str(), "exec", static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(status, 1);
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto err = dir / "err";
  as_user(kStranger, [&] {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(fd, 2);
    ::execl(kStandIn.c_str(), kStandIn.c_str(), "exec", static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_EQ(audit_helper::classify_eslogger_stderr(read_file(err)), "not_root");
}

// A shell named ombrel-terminal, run as another user, starts programs; the stand-in's lines,
// read back by the helper's parser, show the tree; the live helper serves it attributed.
TEST(HelperAsRoot, LiveStandInSeesAProcessTreeOfAnotherUser) {
  REQUIRE_ROOT();
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto app = dir / "ombrel-terminal";
  std::filesystem::copy_file("/bin/bash", app);
  std::filesystem::permissions(
      app, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
               std::filesystem::perms::others_exec | std::filesystem::perms::others_read);
  const auto work = dir / "work";
  std::filesystem::create_directory(work);
  ::chown(work.c_str(), kServed, kServed);
  const auto sock = dir / "s";

  // To a file: the machine's other activity would fill a pipe nobody reads yet.
  const auto standin_out = dir / "standin.jsonl";
  Program standin({kStandIn, "exec", "fork", "exit"}, false, standin_out.string());
  Program helper({kHelper, "--uid", std::to_string(kServed), "--sock", sock.string()});
  auto client = StreamClient::connect(sock, 10s);
  ASSERT_TRUE(client);
  // Both are listening once a program of the user reaches the stand-in's file and the client
  // (loading the kernel programs takes a while on a busy machine).
  bool listening = false;
  for (int k = 0; k < 60 && !listening; ++k) {
    const std::string probe = "listening-" + std::to_string(k);
    as_user(kServed, [&] {
      ::execl("/bin/true", "/bin/true", probe.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    bool in_file = false, served = false;
    while (!(in_file && served) && std::chrono::steady_clock::now() < deadline) {
      in_file = in_file || read_file(standin_out).find(probe) != std::string::npos;
      if (auto line = client->next_line(50ms); line && line->find(probe) != std::string::npos) {
        served = true;
      }
    }
    listening = in_file && served;
  }
  ASSERT_TRUE(listening);

  // The writer writes a dozen times over 3 s and lives on after: on a loaded machine the kernel's
  // file event queue overflows now and then and the stand-in names a file event's process by
  // looking it up when the event is read, so one write alone can go unreported (limits of the
  // stand-in, not what is tested). One of them reaching the client is enough.
  const std::string script = "/bin/sh -c 'for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo made > " +
                             (work / "f").string() +
                             "; /bin/sleep 0.25; done; /bin/sleep 1; exit 3'; /bin/sleep 2.25";
  pid_t app_pid = 0;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int status = as_user(kServed, [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(app.c_str(), "ombrel-terminal", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::write(pipe_fds[1], &child, sizeof child);
    int s = 0;
    ::waitpid(child, &s, 0);
    return WIFEXITED(s) ? WEXITSTATUS(s) : 99;
  });
  ASSERT_EQ(status, 0);
  ASSERT_EQ(::read(pipe_fds[0], &app_pid, sizeof app_pid), static_cast<ssize_t>(sizeof app_pid));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  std::this_thread::sleep_for(1500ms);

  // The stand-in's own lines, through the parser.
  ::kill(standin.pid(), SIGTERM);
  standin.finish(5s);
  bool saw_fork = false, saw_exec_true = false, saw_exit_3 = false;
  std::istringstream in(read_file(standin_out));
  for (std::string line; std::getline(in, line);) {
    auto e = audit_helper::parse_event_line(line);
    ASSERT_TRUE(e) << line.substr(0, 200);
    const auto& p = e->process();
    if (p.ruid != kServed) continue;
    if (std::holds_alternative<audit_helper::ForkEvent>(e->body) &&
        p.ppid == static_cast<unsigned>(app_pid))
      saw_fork = true;
    if (const auto* x = std::get_if<audit_helper::ExecEvent>(&e->body)) {
      // bash runs its last command in its own process, so sleep may be the app's pid. It lives
      // a moment so the stand-in still finds it in /proc when it reads the exec on a busy machine.
      if (p.exe.ends_with("/sleep") && x->argv.size() == 2 && x->argv[1] == "2.25" &&
          p.pid == static_cast<unsigned>(app_pid)) {
        saw_exec_true = true;
      }
    }
    if (const auto* x = std::get_if<audit_helper::ExitEvent>(&e->body)) {
      if (x->status == 3 << 8 && p.ppid == static_cast<unsigned>(app_pid)) saw_exit_3 = true;
    }
  }
  EXPECT_TRUE(saw_fork);
  EXPECT_TRUE(saw_exec_true);
  EXPECT_TRUE(saw_exit_3);

  // The live helper's client saw the same tree, served to that uid.
  bool served_exec = false, file_line = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !(served_exec && file_line)) {
    auto line = client->next_line(1s);
    if (!line) continue;
    const json v = json::parse(*line);
    if (v["t"] == "exec" && v["ruid"] == kServed && v["argv"].size() == 2 &&
        v["argv"][1] == "2.25") {
      served_exec = true;
    }
    if (v["t"] == "file" && v["path"] == (work / "f").string()) file_line = true;
  }
  EXPECT_TRUE(served_exec);
  EXPECT_TRUE(file_line);
}

}  // namespace
}  // namespace ot::test

namespace ot::test {
namespace {

// Daemon mode in a private mount namespace: a file of the test's stands in for /dev/console and
// the seat folder is hidden, so the test decides who is at the console.
class DaemonRun {
 public:
  DaemonRun(const TempDir& dir)
      : console_(dir / "console"), program_(dir / "helper"), sock_(dir / "d.sock") {
    write_file(console_, "");
    std::filesystem::copy_file(kHelper, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    std::string script = "mount --bind '" + console_.string() + "' /dev/console || exit 90\n";
    if (std::filesystem::exists("/run/systemd/seats")) {
      script += "mount -t tmpfs tmpfs /run/systemd/seats || exit 91\n";
    }
    script += "exec '" + program_.string() + "' --console-user --sock '" + sock_.string() + "'\n";
    process_.emplace(std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private",
                                              "/bin/sh", "-c", script});
  }
  void console_owner(unsigned uid) { ::chown(console_.c_str(), uid, 0); }
  bool socket_appears(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(sock_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  Program& process() { return *process_; }
  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& sock() const { return sock_; }

 private:
  std::filesystem::path console_, program_, sock_;
  std::optional<Program> process_;
};

TEST(HelperDaemon, WaitsForAConsoleUserAndRestartsOnANewProgramFile) {
  REQUIRE_ROOT();
  TempDir dir;
  DaemonRun run(dir);
  EXPECT_FALSE(run.socket_appears(2500ms)) << "root owns the console: nobody to serve";
  run.console_owner(kServed);
  ASSERT_TRUE(run.socket_appears(5s));
  struct stat st {};
  ASSERT_EQ(::lstat(run.sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kServed);
  auto client = StreamClient::connect(run.sock(), 5s);
  ASSERT_TRUE(client);
  const auto status = client->next_line(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(*status)["uid"], kServed);

  // A new file renamed over the program: a new inode at its path.
  const auto fresh = dir / "helper.new";
  std::filesystem::copy_file(kHelper, fresh);
  std::filesystem::rename(fresh, run.program());
  const auto r = run.process().finish(8s);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("ombrel-audit-helper: updated on disk; restarting on the new version\n"),
            std::string::npos)
      << r.err;
}

TEST(HelperDaemon, RewriteInPlaceIsNoUpdateButAnotherConsoleUserIs) {
  REQUIRE_ROOT();
  TempDir dir;
  DaemonRun run(dir);
  run.console_owner(kServed);
  ASSERT_TRUE(run.socket_appears(5s));
  // Touched in place (a running program can't be rewritten here): the same inode, a new time.
  std::filesystem::last_write_time(run.program(), std::filesystem::file_time_type::clock::now());
  EXPECT_FALSE(run.process().wait_exit(4s));
  run.console_owner(kStranger);
  const auto r = run.process().finish(8s);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(
      r.err.find("ombrel-audit-helper: uid 4712 is at the console now; restarting for them\n"),
      std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace ot::test
