// The live helper's process events, as root: a shell of another user runs a table of a thousand
// short programs, and each must reach the client once, as itself (its own argument vector,
// working folder, parent and exit status), in order. The process connector's fallback runs the
// same table and reports what it loses; the status names the source either way.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audit_helper/as_user.hpp"
#include "audit_helper/helper_process.hpp"
#include "support/test_support.hpp"

namespace ot::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Uids of these tests' own, one a run, so no other test's programs are served to them.
constexpr unsigned kKernelRunUser = 4731;
constexpr unsigned kFallbackRunUser = 4732;
constexpr unsigned kNamespaceRunUser = 4733;
constexpr int kPrograms = 1000;
constexpr std::string_view kKernelSource = "kernel programs (eBPF)";

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the helper and switches uids"

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Case {
  std::vector<std::string> argv;
  std::string cwd;
  int code = 0;
  std::string exe_suffix;  // what the executable's path ends with
  int shell = 0;           // which of the shells runs it
};

// The table and the scripts of the shells that run it side by side (a loaded machine takes
// tens of milliseconds a program). Programs take turns: true with distinct arguments, mv (some
// of a file that is not there), cp, a shell script with its own exit code, and a sleep of a
// millisecond; every fiftieth moves to another folder, some of them on another mount.
struct Table {
  std::vector<Case> cases;
  std::vector<std::string> scripts;
};

constexpr int kShells = 4;

Table make_table(const std::filesystem::path& work, const std::filesystem::path& other,
                 const std::filesystem::path& pid_files) {
  Table t;
  for (int s = 0; s < kShells; ++s) {
    std::string script = "echo $$ > " + shell_quoted(pid_files.string() + std::to_string(s)) +
                         "\ncd " + shell_quoted(work.string()) + "\n";
    std::string cwd = work.string();
    for (int j = 0; j < kPrograms / kShells; ++j) {
      const int i = s * (kPrograms / kShells) + j;
      if (j % 50 == 25) {
        cwd = (j / 50) % 2 == 0 ? other.string() : work.string();
        script += "cd " + shell_quoted(cwd) + "\n";
      }
      const std::string n = std::to_string(i);
      Case c;
      c.cwd = cwd;
      c.shell = s;
      switch (i % 5) {
        case 0:
          c.argv = {"/bin/true", "t" + n, "two words " + n};
          c.exe_suffix = "/true";
          break;
        case 1:
          // Every other one moves a file that was never made, and fails.
          if (i % 10 == 1) script += ": > m" + n + "\n";
          c.argv = {"/bin/mv", "m" + n, "n" + n};
          c.code = i % 10 == 1 ? 0 : 1;
          c.exe_suffix = "/mv";
          break;
        case 2:
          c.argv = {"/bin/cp", "/etc/hostname", "c" + n};
          c.exe_suffix = "/cp";
          break;
        case 3:
          c.argv = {"/bin/sh", "./s.sh", n};
          c.code = i % 7;
          c.exe_suffix = "sh";
          break;
        case 4:
          c.argv = {"/bin/sleep", "0.001", "0.000" + n};
          c.exe_suffix = "/sleep";
          break;
      }
      std::string line = i % 5 == 3 ? std::string("./s.sh ") + n : std::string();
      if (line.empty()) {
        for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + shell_quoted(a);
      }
      script += line + " 2>/dev/null\n";
      t.cases.push_back(std::move(c));
    }
    // The end marker lives a moment, so even the fallback finds it in /proc.
    script += "/bin/sleep 0.2 " + std::to_string(s) + "\nexit 0\n";
    t.scripts.push_back(std::move(script));
  }
  return t;
}

// Reads every line the helper serves, on a thread of its own so the client never falls behind.
class Collector {
 public:
  explicit Collector(StreamClient client)
      : client_(std::move(client)), thread_([this] { run(); }) {}
  ~Collector() {
    stop_ = true;
    thread_.join();
  }
  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits for a line that pred accepts; its index, or none after the limit.
  std::optional<std::size_t> wait_for(const std::function<bool(const json&)>& pred,
                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t from = 0;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (; from < lines_.size(); ++from) {
          if (pred(lines_[from])) return from;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  void run() {
    while (!stop_) {
      auto line = client_.next_line(200ms);
      if (!line) continue;
      json v = json::parse(*line, nullptr, false);
      if (v.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(v));
    }
  }
  StreamClient client_;
  std::mutex mutex_;
  std::vector<json> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool is_exec_of(const json& v, const std::vector<std::string>& argv) {
  return v.value("t", "") == "exec" && v.contains("argv") && v["argv"] == json(argv);
}

struct RunResult {
  std::string detail;  // the status's eslogger_detail once it names the source
  int missing = 0, repeated = 0, misattributed = 0, wrong_cwd = 0, wrong_exe = 0, exit_missing = 0,
      wrong_exit = 0, out_of_order = 0;
  std::vector<std::string> examples;
  int faults() const {
    return missing + repeated + misattributed + wrong_cwd + wrong_exe + exit_missing + wrong_exit +
           out_of_order;
  }
};

// Runs the helper (with prefix before it, e.g. an environment), then the table as kUser, and
// judges each program's events.
RunResult run_table(unsigned user, const std::vector<std::string>& prefix) {
  RunResult r;
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto work = dir / "work";
  std::filesystem::create_directory(work);
  ::chown(work.c_str(), user, user);
  // /dev/shm is a mount of its own: the working folder's path crosses it.
  const auto other = std::filesystem::path("/dev/shm") / dir.path().filename();
  std::filesystem::create_directory(other);
  ::chown(other.c_str(), user, user);
  for (const auto& folder : {work, other}) {
    write_file(folder / "s.sh", "#!/bin/sh\nexit $(( $1 % 7 ))\n");
  }
  for (const auto& s : {work / "s.sh", other / "s.sh"}) ::chmod(s.c_str(), 0755);
  const auto pid_files = dir / "shell.pid.";
  const Table table = make_table(work, other, pid_files);
  for (int s = 0; s < kShells; ++s) {
    write_file(dir / ("table" + std::to_string(s) + ".sh"), table.scripts[s]);
  }

  std::vector<std::string> argv = prefix;
  for (const auto& a : {kHelper, std::string("--uid"), std::to_string(user), std::string("--sock"),
                        (dir / "s").string()}) {
    argv.push_back(a);
  }
  Program helper(argv);
  auto client = StreamClient::connect(dir / "s", 10s);
  if (!client) {
    r.detail = "no socket";
    std::filesystem::remove_all(other);
    return r;
  }
  Collector lines(std::move(*client));

  // Ready when a program of the user is served; the status has named the source by then.
  bool ready = false;
  for (int k = 0; k < 40 && !ready; ++k) {
    const std::string probe = "ready-" + std::to_string(k);
    as_user(user, [&] {
      ::execl("/bin/true", "/bin/true", probe.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    ready =
        lines.wait_for(
                 [&](const json& v) {
                   return is_exec_of(v, {"/bin/true", probe});
                 },
                 500ms)
            .has_value();
  }
  const auto source = lines.wait_for(
      [](const json& v) {
        return v.value("t", "") == "status" && !v.value("eslogger_detail", "").empty();
      },
      5s);
  if (source) r.detail = lines.lines()[*source]["eslogger_detail"];
  if (!ready) {
    r.missing = kPrograms;
    std::filesystem::remove_all(other);
    return r;
  }

  std::vector<std::thread> shells;
  std::vector<int> statuses(kShells, -1);
  for (int s = 0; s < kShells; ++s) {
    shells.emplace_back([&, s] {
      statuses[s] = as_user(user, [&] {
        const std::string script = (dir / ("table" + std::to_string(s) + ".sh")).string();
        ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
        return 127;
      });
    });
  }
  for (auto& t : shells) t.join();
  std::vector<unsigned> shell_pids;
  for (int s = 0; s < kShells; ++s) {
    EXPECT_EQ(statuses[s], 0);
    shell_pids.push_back(
        static_cast<unsigned>(std::stoul(read_file(pid_files.string() + std::to_string(s)))));
  }
  // In order, each shell's end marker exits after every program before it.
  for (int s = 0; s < kShells; ++s) {
    const auto end_exec = lines.wait_for(
        [&](const json& v) {
          return is_exec_of(v, {"/bin/sleep", "0.2", std::to_string(s)});
        },
        10s);
    if (!end_exec) continue;
    const auto end_pid = lines.lines()[*end_exec]["pid"];
    lines.wait_for([&](const json& v) { return v.value("t", "") == "exit" && v["pid"] == end_pid; },
                   5s);
  }
  const auto all = lines.lines();
  std::filesystem::remove_all(other);

  std::map<std::vector<std::string>, std::vector<std::size_t>> execs;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("t", "") == "exec") {
      execs[all[i]["argv"].get<std::vector<std::string>>()].push_back(i);
    }
  }
  auto note = [&](const Case& c, const std::string& what) {
    if (r.examples.size() < 5) r.examples.push_back(c.argv[0] + " " + c.argv[1] + ": " + what);
  };
  for (const auto& c : table.cases) {
    const auto it = execs.find(c.argv);
    if (it == execs.end()) {
      ++r.missing;
      note(c, "no exec");
      continue;
    }
    if (it->second.size() != 1) {
      ++r.repeated;
      note(c, "exec seen " + std::to_string(it->second.size()) + " times");
    }
    const std::size_t at = it->second.front();
    const json& x = all[at];
    const auto pid = x["pid"].get<unsigned>();
    const unsigned shell = shell_pids[c.shell];
    if (pid == shell || x["ppid"].get<unsigned>() != shell) {
      ++r.misattributed;
      note(c, "pid " + std::to_string(pid) + " ppid " + x["ppid"].dump());
    }
    if (x["cwd"] != c.cwd) {
      ++r.wrong_cwd;
      note(c, "cwd " + x["cwd"].dump());
    }
    if (!x["exe"].get<std::string>().ends_with(c.exe_suffix)) {
      ++r.wrong_exe;
      note(c, "exe " + x["exe"].dump());
    }
    bool forked_before = false;
    for (std::size_t i = 0; i < at; ++i) {
      if (all[i].value("t", "") == "fork" && all[i]["pid"] == pid) forked_before = true;
    }
    std::optional<std::size_t> exit_at;
    for (std::size_t i = at + 1; i < all.size() && !exit_at; ++i) {
      if (all[i].value("t", "") == "exit" && all[i]["pid"] == pid) exit_at = i;
    }
    if (!forked_before) {
      ++r.out_of_order;
      note(c, "no fork before the exec");
    }
    if (!exit_at) {
      ++r.exit_missing;
      note(c, "no exit after the exec");
    } else if (all[*exit_at]["status"] != c.code << 8) {
      ++r.wrong_exit;
      note(c, "exit status " + all[*exit_at]["status"].dump());
    }
  }
  return r;
}

std::string examples(const RunResult& r) {
  std::string out;
  for (const auto& e : r.examples) out += "\n  " + e;
  return out;
}

TEST(HelperAsRoot, ProgramTableKernelProgramsReportEachOfAThousandOnceAsItself) {
  REQUIRE_ROOT();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run_table(kKernelRunUser, {});
  if (r.detail.starts_with("the process connector (fallback:")) {
    GTEST_SKIP() << "kernel programs can't run here: " << r.detail;
  }
  EXPECT_EQ(r.detail, kKernelSource);
  EXPECT_EQ(r.missing, 0) << examples(r);
  EXPECT_EQ(r.repeated, 0) << examples(r);
  EXPECT_EQ(r.misattributed, 0) << examples(r);
  EXPECT_EQ(r.wrong_cwd, 0) << examples(r);
  EXPECT_EQ(r.wrong_exe, 0) << examples(r);
  EXPECT_EQ(r.out_of_order, 0) << examples(r);
  EXPECT_EQ(r.exit_missing, 0) << examples(r);
  EXPECT_EQ(r.wrong_exit, 0) << examples(r);
  std::printf("kernel programs: %d of %d programs missing or wrong (%.1f s)\n", r.faults(),
              kPrograms,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The fallback looks each process up in /proc after the kernel reported it: short programs
// are lost or shown as their parent. That is reported, not failed; the status must say which
// source runs and why.
TEST(HelperAsRoot, ProgramTableProcessConnectorFallbackStatesItsLoss) {
  REQUIRE_ROOT();
  const RunResult r = run_table(kFallbackRunUser, {"/usr/bin/env", "OT_ESLOGGER_NO_BPF=1"});
  EXPECT_EQ(r.detail, "the process connector (fallback: kernel programs turned off for this run)");
  std::printf(
      "process connector fallback: %d of %d programs missing or wrong (missing %d, repeated %d, "
      "misattributed %d, wrong folder %d, wrong executable %d, exit missing %d, wrong exit %d, "
      "out of order %d)%s\n",
      r.faults(), kPrograms, r.missing, r.repeated, r.misattributed, r.wrong_cwd, r.wrong_exe,
      r.exit_missing, r.wrong_exit, r.out_of_order, examples(r).c_str());
  RecordProperty("fallback_faults", r.faults());
}

// An argument vector longer than the kernel programs keep is finished from /proc while the
// process still runs; one whose process has gone is kept as far as it was taken.
TEST(HelperAsRoot, LongArgumentVectorsAreFinishedOnlyWhileTheProcessLives) {
  REQUIRE_ROOT();
  TempDir dir;
  const auto out = dir / "standin.jsonl";
  Program standin({OT_STANDIN_BIN, "exec"}, false, out.string());
  const std::string tag = "long-" + dir.path().filename().string();
  const std::string filler(6000, 'x');
  auto exec_of = [&](const std::string& first) -> std::optional<std::vector<std::string>> {
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
      const json v = json::parse(line, nullptr, false);
      if (v.is_discarded()) continue;
      const json& args = v["event"]["exec"]["args"];
      if (args.is_array() && std::find(args.begin(), args.end(), first) != args.end()) {
        return args.get<std::vector<std::string>>();
      }
    }
    return std::nullopt;
  };
  auto wait_exec = [&](const std::string& first) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto found = exec_of(first)) return found;
      std::this_thread::sleep_for(50ms);
    }
    return exec_of(first);
  };
  bool ready = false;
  for (int k = 0; k < 40 && !ready; ++k) {
    const std::string probe = tag + "-ready-" + std::to_string(k);
    run_program({"/bin/true", probe});
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      ready = exec_of(probe).has_value();
      if (!ready) std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(ready);
  // The shell lives 0.3 s with its arguments as they were (a command after sleep keeps it from
  // becoming sleep).
  const std::vector<std::string> lives_argv = {"/bin/sh", "-c", "/bin/sleep 0.3; :", tag + "-lives",
                                               filler};
  run_program(lives_argv, 10s);
  run_program({"/bin/true", tag + "-gone", filler}, 10s);
  const auto lives = wait_exec(tag + "-lives");
  const auto gone = wait_exec(tag + "-gone");
  ASSERT_TRUE(lives && gone);
  EXPECT_EQ(*lives, lives_argv);
  // Either finished (it was still there when read) or cut inside the filler, never altered.
  ASSERT_EQ(gone->size(), 3u);
  EXPECT_TRUE(filler.starts_with(gone->at(2)) && gone->at(2).size() > 3000) << gone->at(2).size();
}

// Outside the machine's network namespace the process connector refuses; the kernel programs
// still see every process, and the status says where the helper runs.
TEST(HelperAsRoot, StatusSaysWhenTheHelperIsOutsideTheMachinesNetworkNamespace) {
  REQUIRE_ROOT();
  TempDir dir;
  Program helper({"/usr/bin/unshare", "-n", kHelper, "--uid", std::to_string(kNamespaceRunUser),
                  "--sock", (dir / "s").string()});
  auto client = StreamClient::connect(dir / "s", 10s);
  ASSERT_TRUE(client);
  std::string detail;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (detail.empty() && std::chrono::steady_clock::now() < deadline) {
    auto line = client->next_line(1s);
    if (!line) continue;
    const json v = json::parse(*line);
    if (v.value("t", "") == "status") detail = v.value("eslogger_detail", "");
  }
  EXPECT_TRUE(detail.ends_with("; the helper is not in the machine's own network namespace"))
      << detail;
  if (!detail.starts_with("the process connector")) {
    EXPECT_TRUE(detail.starts_with(kKernelSource)) << detail;
  }
}

}  // namespace
}  // namespace ot::test
