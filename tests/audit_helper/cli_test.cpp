// The helper's command line on the real program: exit status, output and what happens at the
// socket path; then the fixture replayed through the real program to a real client.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audit_helper/helper_process.hpp"
#include "platform/helper_socket.hpp"
#include "support/test_support.hpp"

namespace ot::test {
namespace {

using nlohmann::json;

// Drives the built helper as a child process and checks its exit status, both output streams and
// what it leaves at the socket path. Short runs go through helper(), which waits for the end and
// returns what was captured. The replay tests instead keep a Program in the background, connect a
// StreamClient to its socket and ask for the exit status last. In the long replay test the output
// of one run, the fixture, is saved and becomes the recording that a second run plays to the
// client.
const std::string kUsage =
    "usage: ombrel-audit-helper --console-user [--sock PATH]\n"
    "       ombrel-audit-helper --uid UID [--sock PATH] [--replay FILE|- [--linger SECS]]\n"
    "       ombrel-audit-helper --fixture --ppid PID --uid UID\n";

// Takes the arguments by value so the program's own path can be put in front as argv[0].
// run_program gives up after 30 s and kills the child, so a hung helper shows up as status 137
// (128 + SIGKILL).
ProgramResult helper(std::vector<std::string> args) {
  args.insert(args.begin(), kHelper);
  return run_program(args);
}

TEST(HelperCli, UsageVersionAndModeChecks) {
  // The rows pin how arguments are read: in order, so --version wins over a bad option after it
  // but not over one before it. A uid must be above 0 and fit 32 bits (4294967296 is one too
  // many), yet "+5" passes and --uid may be repeated. A ppid of 0 is accepted where a uid of 0 is
  // not.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    bool usage;
  } cases[] = {
      {{}, 2, "", true},
      {{"--version"}, 0, "ombrel-audit-helper 7\n", false},
      {{"--version", "--bogus"}, 0, "ombrel-audit-helper 7\n", false},
      {{"--bogus", "--version"}, 2, "", true},
      {{"--uid=5"}, 2, "", true},
      {{"--uid"}, 2, "", true},
      {{"--uid", "0"}, 2, "", true},
      {{"--uid", "-5"}, 2, "", true},
      {{"--uid", "4294967296"}, 2, "", true},
      {{"--uid", ""}, 2, "", true},
      {{"--console-user", "--uid", "5"}, 2, "", true},
      {{"--console-user", "--fixture"}, 2, "", true},
      {{"--console-user", "--replay", "x"}, 2, "", true},
      {{"--fixture", "--uid", "5"}, 2, "", true},
      {{"--fixture", "--uid", "5", "--ppid", "x"}, 2, "", true},
      {{"--fixture", "--ppid", "7", "--uid", "0"}, 2, "", true},
      {{"--fixture", "--ppid", "0", "--uid", "+5"}, 0, "{\"action\"", false},
      {{"--uid", "9", "--fixture", "--ppid", "1", "--uid", "5"}, 0, "{\"action\"", false},
  };
  for (const auto& c : cases) {
    // The joined arguments label each failure, since many rows share the same expected status.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const auto r = helper(c.args);
    EXPECT_EQ(r.status, c.status) << shown;
    // Compares only as many characters as the prefix has, so an empty prefix matches any output;
    // the usage rows therefore check below that stdout is really empty.
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << shown;
    if (c.usage) {
      EXPECT_EQ(r.err, kUsage) << shown;
      EXPECT_EQ(r.out, "") << shown;
    }
  }
}

TEST(HelperCli, FixtureLinesReadBackByTheParser) {
  const auto r = helper({"--fixture", "--ppid", "4242", "--uid", "501"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> lines;
  std::istringstream in(r.out);
  // json::parse throws on a malformed or empty line, which fails the test at that point.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // Has to stop the test on a mismatch, because the checks below index up to lines[33].
  ASSERT_EQ(lines.size(), 34u);
  const auto pid = lines[0]["event"]["fork"]["child"]["audit_token"]["pid"].get<unsigned>();
  EXPECT_GE(pid, 90000u);
  EXPECT_LT(pid, 98001u);
  EXPECT_EQ(lines[0]["process"]["audit_token"]["pid"], 4242);
  EXPECT_EQ(lines[2]["pkt"].get<std::string>().size() % 2, 0u);
  // Compares the whole object, so the closing flush line may carry no other member.
  EXPECT_EQ(lines[33], json({{"flush", true}}));
  EXPECT_EQ(lines[21]["event"]["sudo"]["command"], "/bin/echo OMBREL_SMOKE_SUDO");
}

TEST(HelperCli, SocketPathRules) {
  TempDir dir;
  const auto file = dir / "plain";
  write_file(file, "keep");
  // Standard input is /dev/null here, so "--replay -" would meet the end of its input at once
  // instead of hanging if the listen wrongly succeeded.
  auto r = helper({"--uid", "5", "--sock", file.string(), "--replay", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ombrel-audit-helper: can't listen on " + file.string() + ": " + file.string() +
                       " exists and is not a socket\n");
  // A refused path must be left as it was, neither unlinked nor truncated.
  EXPECT_EQ(read_file(file), "keep");

  std::string long_path = (dir.path() / "").string();
  // Pads to exactly 104 bytes, one more than the 103 the replay test below uses with success: a
  // directory prefix of 20 bytes gets 84 letters. The prefix must be shorter than 104, as the
  // subtraction is unsigned.
  long_path += std::string(104 - long_path.size(), 's');
  r = helper({"--uid", "5", "--sock", long_path, "--replay", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ombrel-audit-helper: can't listen on " + long_path +
                       ": path must be shorter than SUN_LEN\n");

  r = helper({"--uid", "5", "--sock", (dir / "no/such/dir/s").string(), "--replay", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(os error 2)"), std::string::npos) << r.err;
}

// The type is tested first for a reason: v is const, and the const operator[] of nlohmann::json
// needs the key to exist, so rport and why are read only on flow_close lines.
bool dns_idle_close(const json& v) {
  return v["t"] == "flow_close" && v["rport"] == 53 && v["why"] == "idle";
}

// Replays the fixture through the real program at a 103-byte socket path and reads it back.
TEST(HelperCli, FixtureReplayedToAClient) {
  TempDir dir;
  // The shell's parent is a program called ombrel-terminal, so the fixture's tree runs under it.
  const auto app = dir / "ombrel-terminal";
  std::filesystem::copy_file("/bin/bash", app);
  // Putting sleep in the background and waiting keeps bash alive as the parent; given a single
  // plain command, bash may exec it in its own place and there would be no child.
  Program terminal({app.string(), "-c", "sleep 60 & wait"});
  std::optional<pid_t> shell;
  // Up to 250 tries 20 ms apart, about 5 s. The children file is empty until bash has forked, and
  // then the read fails and the loop goes round.
  for (int i = 0; i < 250 && !shell; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream children("/proc/" + std::to_string(terminal.pid()) + "/task/" +
                           std::to_string(terminal.pid()) + "/children");
    pid_t child = 0;
    if (children >> child) shell = child;
  }
  ASSERT_TRUE(shell);
  const unsigned uid = 4321;
  const auto fixture =
      helper({"--fixture", "--ppid", std::to_string(*shell), "--uid", std::to_string(uid)});
  ASSERT_EQ(fixture.status, 0);
  const auto recording = dir / "rec.jsonl";
  write_file(recording, fixture.out);

  std::string sock = (dir.path() / "").string();
  sock += std::string(103 - sock.size(), 'k');
  Program replay({kHelper, "--uid", std::to_string(uid), "--sock", sock, "--replay",
                  recording.string(), "--linger", "2"});
  // The socket appears some time after the fork, so connect keeps retrying for up to 10 s.
  auto client = StreamClient::connect(sock, std::chrono::seconds(10));
  ASSERT_TRUE(client);
  // Reads until the helper closes the stream, so the exit status is due soon after.
  const auto lines = client->all_lines();
  ASSERT_EQ(replay.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_FALSE(std::filesystem::exists(sock));
  ASSERT_FALSE(lines.empty());
  const json status = json::parse(lines[0]);
  EXPECT_EQ(status["t"], "status");
  EXPECT_EQ(status["eslogger"], "replay");
  EXPECT_EQ(status["pktap"], "replay");
  EXPECT_EQ(status["uid"], uid);
  EXPECT_EQ(status["v"], 7);

  std::string all;
  std::map<std::string, int> kinds;
  for (const auto& l : lines) {
    all += l + "\n";
    const json v = json::parse(l);
    // The lookup's flow closes once idle for 5 s after the recording's time, which a loaded
    // machine can reach between making the recording and replaying it.
    if (dns_idle_close(v)) continue;
    // Keys look like "file:read" when the line has a kind and "fork" when it has none. A key that
    // was never counted reads as 0 below, so a missing event fails its comparison.
    ++kinds[v["t"].get<std::string>() +
            (v.contains("kind") ? ":" + v["kind"].get<std::string>() : "")];
  }
  // These searches cover the skipped idle closes too, since each line joins the text before the
  // skip.
  EXPECT_EQ(all.find("OUTSIDE_OMBREL"), std::string::npos);
  EXPECT_EQ(all.find("ROOT_ONLY_MARKER"), std::string::npos);
  EXPECT_NE(all.find("OMBREL_SMOKE_SUDO"), std::string::npos);
  EXPECT_EQ(kinds["file:read"], 2);  // the key once after deduplication, and the README
  EXPECT_EQ(kinds["file:write"], 1);
  EXPECT_EQ(kinds["file:create"], 1);
  EXPECT_EQ(kinds["file:rename"], 1);
  EXPECT_EQ(kinds["file:delete"], 1);
  EXPECT_EQ(kinds["fork"], 2);
  EXPECT_EQ(kinds["exec"], 1);
  EXPECT_EQ(kinds["exit"], 2);
  EXPECT_EQ(kinds["sec"], 3);
  EXPECT_NE(all.find("\"under_ombrel\":false"), std::string::npos);
  EXPECT_NE(all.find("\"target_under_ombrel\":false"), std::string::npos);

  // The packets: the lookup's flow, the plain and the TLS connection, named from the wire.
  EXPECT_EQ(kinds["flow_open"], 3);
  EXPECT_EQ(kinds["dns"], 1);
  EXPECT_EQ(kinds["sni"], 1);
  // One close for port 80 and one for port 443; the lookup's own close was left out of the count.
  EXPECT_EQ(kinds["flow_close"], 2);
  EXPECT_EQ(all.find("50999"), std::string::npos);  // the root process's connection
  for (const auto& l : lines) {
    const json v = json::parse(l);
    if (v["t"] == "dns") {
      EXPECT_EQ(v["name"], "plain.ombrel-smoke.test");
      EXPECT_EQ(v["addrs"], json::array({"203.0.113.7"}));
    } else if (v["t"] == "sni") {
      EXPECT_EQ(v["name"], "secure.ombrel-smoke.test");
      EXPECT_EQ(v["rport"], 443);
    } else if (v["t"] == "flow_open" && v["rport"] == 80) {
      EXPECT_EQ(v["host"], "plain.ombrel-smoke.test");
      EXPECT_EQ(v["host_src"], "dns");
      EXPECT_EQ(v["dir"], "out");
      EXPECT_EQ(v["comm"], "curl");
    } else if (v["t"] == "flow_close" && v["rport"] == 80) {
      EXPECT_EQ(v["why"], "fin");
      EXPECT_EQ(v["in"], 1234);
      EXPECT_EQ(v["out"], 77);
    } else if (v["t"] == "flow_close" && !dns_idle_close(v)) {
      EXPECT_EQ(v["why"], "rst");
      EXPECT_EQ(v["rport"], 443);
    }
  }
}

TEST(HelperCli, StaleSocketIsReplaced) {
  TempDir dir;
  const auto sock = dir / "stale";
  ASSERT_TRUE(platform::listen_helper_socket(sock, std::nullopt));  // closed at once, file kept
  ASSERT_TRUE(std::filesystem::is_socket(sock));
  Program replay(
      {kHelper, "--uid", "5", "--sock", sock.string(), "--replay", "-", "--linger", "1"});
  // Until the helper has replaced the stale file, connecting to it is refused, and the retries
  // bridge that time.
  auto client = StreamClient::connect(sock, std::chrono::seconds(10));
  ASSERT_TRUE(client);
  const auto first = client->next_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(*first)["t"], "status");
  EXPECT_EQ(replay.wait_exit(std::chrono::seconds(10)), 0);
}

TEST(HelperCli, ReplayFileThatCantBeOpened) {
  TempDir dir;
  const auto sock = dir / "s";
  Program replay(
      {kHelper, "--uid", "5", "--sock", sock.string(), "--replay", (dir / "missing").string()});
  auto client = StreamClient::connect(sock, std::chrono::seconds(10));
  // The client has to get through, so the program must be listening before the missing recording
  // ends it with status 1.
  ASSERT_TRUE(client);
  const auto r = replay.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "replay: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace ot::test
