// The Audit log panel's queries on a full audit.db: the four tables filled over 30 days by
// hundreds of sessions, then each tab's first page (the panel's 300 rows) without a filter,
// with a session, with each select and with a one- and a three-word search, the session list
// and the footer's status. Prints the first run and the median and slowest of the repeats.
// `audit_query_bench [--rows=N] [--reps=N]`; defaults 1,000,000 rows and 7 repeats.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit_query.hpp"
#include "audit/audit_store.hpp"
#include "core/clock.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr int kSessions = 300;
constexpr int kPageRows = 300;  // the panel's page

struct Options {
  std::int64_t rows = 1'000'000;
  int reps = 7;
  std::string keep;  // a database to keep (filled when missing) instead of a temporary one
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rows=")) options.rows = std::atoll(argv[i] + 7);
    if (arg.starts_with("--reps=")) options.reps = std::atoi(argv[i] + 7);
    if (arg.starts_with("--keep=")) options.keep = std::string(arg.substr(7));
  }
  options.rows = std::max<std::int64_t>(options.rows, 1000);
  options.reps = std::max(options.reps, 1);
  return options;
}

constexpr const char* kPrograms[] = {"bash",   "git", "curl", "python3", "node",  "ssh",
                                     "make",   "cc1", "ls",   "grep",    "cargo", "npm",
                                     "docker", "vim", "rg",   "wget"};
constexpr const char* kCategories[] = {"Privilege",     "Tampering", "Persistence",
                                       "Permissions",   "Trust",     "Malware",
                                       "Remote access", "Login",     "Mount"};
constexpr const char* kFileKinds[] = {"write", "create", "rename", "unlink", "read", "read"};

// Sessions follow each other in time, a few overlapping: the session of a moment 0..1 of the
// month, or none for a few rows made before their terminal was named.
class Filler {
 public:
  Filler(ot::core::SqliteDb& db, std::int64_t now)
      : db_(db), start_(now - 30 * kDayMs + 3'600'000) {}

  void fill(std::int64_t rows) {
    const std::int64_t processes = rows / 4;
    const std::int64_t connections = rows * 2 / 5;
    const std::int64_t files = rows / 4;
    const std::int64_t security = rows - processes - connections - files;
    check(db_.exec("BEGIN"));
    fill_processes(processes);
    fill_connections(connections, processes);
    fill_files(files, processes);
    fill_security(security, processes);
    check(db_.exec("COMMIT"));
  }

 private:
  static void check(const std::expected<void, std::string>& done) {
    if (!done) {
      std::fprintf(stderr, "audit_query_bench: %s\n", done.error().c_str());
      std::exit(1);
    }
  }

  ot::core::SqliteStatement prepare(std::string_view sql) {
    auto s = db_.prepare(sql);
    if (!s) {
      std::fprintf(stderr, "audit_query_bench: %s\n", s.error().c_str());
      std::exit(1);
    }
    return std::move(*s);
  }

  std::int64_t time_at(std::int64_t i, std::int64_t n) {
    return start_ + (29 * kDayMs) * i / n + static_cast<std::int64_t>(random_() % 1000);
  }
  int session_at(std::int64_t i, std::int64_t n) {
    const int jitter = static_cast<int>(random_() % 5) - 2;
    return std::clamp(static_cast<int>(i * kSessions / n) + jitter, 0, kSessions - 1);
  }
  std::string session_name(int s) const { return fmt::format("project-{}", s); }
  // The process a later record of the same moment belongs to.
  std::int64_t process_for(std::int64_t i, std::int64_t n, std::int64_t processes) {
    return std::clamp<std::int64_t>(i * processes / n + 1, 1, processes);
  }
  void bind_place(ot::core::SqliteStatement& s, int first, int session, bool labelled) {
    check(s.bind_int64(first, session * 4 + static_cast<int>(random_() % 4)));
    check(s.bind_text(first + 1, fmt::format("term-{}", 1 + session % 7)));
    if (labelled) {
      check(s.bind_text(first + 2, session_name(session)));
      check(s.bind_text(first + 3, fmt::format("Terminal {}", 1 + random_() % 4)));
    } else {
      check(s.bind_null(first + 2));
      check(s.bind_null(first + 3));
    }
  }

  void fill_processes(std::int64_t n) {
    auto s = prepare(
        "INSERT INTO processes (id, pid, ppid, started, pty_id, window, session, terminal, name, "
        "exe, cmdline, cwd, is_shell, first_seen, last_seen, exited, bytes_in, bytes_out, "
        "precise) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
        "?17, ?18, 0)");
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t t = time_at(i, n);
      const int session = session_at(i, n);
      const char* name = kPrograms[random_() % std::size(kPrograms)];
      check(s.bind_int64(1, i + 1));
      check(s.bind_int64(2, 1000 + i % 60000));
      check(s.bind_int64(3, 900 + session));
      check(s.bind_int64(4, t - 5));
      bind_place(s, 5, session, random_() % 20 != 0);
      check(s.bind_text(9, name));
      check(s.bind_text(10, fmt::format("/usr/bin/{}", name)));
      check(s.bind_text(11, fmt::format("{} --flag https://host{}.example.com/path/{}", name,
                                        random_() % 500, i)));
      check(s.bind_text(12, fmt::format("/home/me/project-{}/src", session)));
      check(s.bind_int64(13, i % 50 == 0 ? 1 : 0));
      check(s.bind_int64(14, t));
      check(s.bind_int64(15, t + 2000));
      check(s.bind_int64(16, t + 2000));
      check(s.bind_int64(17, static_cast<std::int64_t>(random_() % 100000)));
      check(s.bind_int64(18, static_cast<std::int64_t>(random_() % 10000)));
      check(s.run());
    }
  }

  void fill_connections(std::int64_t n, std::int64_t processes) {
    auto s = prepare(
        "INSERT INTO connections (proc_id, pid, process, pty_id, window, session, terminal, "
        "proto, family, local_ip, local_port, remote_ip, remote_port, direction, state, host, "
        "host_source, first_seen, last_seen, closed, bytes_in, bytes_out, precise) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
        "?21, ?22, 0)");
    constexpr int kPorts[] = {443, 443, 443, 80, 53, 22, 5432, 8080};
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t t = time_at(i, n);
      const int session = session_at(i, n);
      const std::uint64_t r = random_();
      const bool udp = r % 5 == 0;
      const char* direction = r % 20 == 1 ? "in" : r % 10 == 2 ? "listen" : "out";
      const std::int64_t proc = process_for(i, n, processes);
      check(s.bind_int64(1, proc));
      check(s.bind_int64(2, 1000 + (proc - 1) % 60000));
      check(s.bind_text(3, kPrograms[r % std::size(kPrograms)]));
      bind_place(s, 4, session, r % 20 != 3);
      check(s.bind_text(8, udp ? "udp" : "tcp"));
      check(s.bind_int64(9, r % 7 == 0 ? 6 : 4));
      check(s.bind_text(10, "192.168.1.20"));
      check(s.bind_int64(11, 40000 + static_cast<std::int64_t>(r % 20000)));
      check(s.bind_text(12, fmt::format("203.0.{}.{}", (r >> 8) % 256, (r >> 16) % 256)));
      check(s.bind_int64(13, udp ? 53 : kPorts[(r >> 24) % std::size(kPorts)]));
      check(s.bind_text(14, direction));
      check(s.bind_text(15, udp ? "" : "CLOSED"));
      check(s.bind_text(16, fmt::format("host{}.example.com", (r >> 32) % 500)));
      check(s.bind_text(17, "argv+dns"));
      check(s.bind_int64(18, t));
      check(s.bind_int64(19, t + 1000));
      check(s.bind_int64(20, t + 1000));
      check(s.bind_int64(21, static_cast<std::int64_t>(r % 1'000'000)));
      check(s.bind_int64(22, static_cast<std::int64_t>((r >> 20) % 100'000)));
      check(s.run());
    }
  }

  void fill_files(std::int64_t n, std::int64_t processes) {
    auto s = prepare(
        "INSERT INTO files (ts, proc_id, pid, process, exe, pty_id, window, session, terminal, "
        "kind, path, path2, sensitive) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12, ?13)");
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t t = time_at(i, n);
      const int session = session_at(i, n);
      const std::uint64_t r = random_();
      const std::int64_t proc = process_for(i, n, processes);
      const char* kind = kFileKinds[r % std::size(kFileKinds)];
      const bool sensitive = r % 50 == 0;
      const char* name = kPrograms[(r >> 8) % std::size(kPrograms)];
      check(s.bind_int64(1, t));
      check(s.bind_int64(2, proc));
      check(s.bind_int64(3, 1000 + (proc - 1) % 60000));
      check(s.bind_text(4, name));
      check(s.bind_text(5, fmt::format("/usr/bin/{}", name)));
      bind_place(s, 6, session, r % 20 != 3);
      check(s.bind_text(10, kind));
      check(s.bind_text(11, sensitive ? std::string("/home/me/.ssh/id_ed25519")
                                      : fmt::format("/home/me/project-{}/src/file{}.c", session,
                                                    (r >> 16) % 2000)));
      if (std::string_view(kind) == "rename") {
        check(s.bind_text(12, fmt::format("/home/me/project-{}/src/moved{}.c", session, i)));
      } else {
        check(s.bind_null(12));
      }
      if (sensitive) {
        check(s.bind_text(13, "SSH key"));
      } else {
        check(s.bind_null(13));
      }
      check(s.run());
    }
  }

  void fill_security(std::int64_t n, std::int64_t processes) {
    auto s = prepare(
        "INSERT INTO security (ts, event, category, severity, summary, proc_id, pid, process, "
        "exe, pty_id, window, session, terminal, scope, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t t = time_at(i, n);
      const int session = session_at(i, n);
      const std::uint64_t r = random_();
      const std::int64_t proc = process_for(i, n, processes);
      const char* severity = r % 20 == 0 ? "high" : r % 4 == 1 ? "medium" : "info";
      const char* category = kCategories[(r >> 8) % std::size(kCategories)];
      check(s.bind_int64(1, t));
      check(s.bind_text(2, "exec"));
      check(s.bind_text(3, category));
      check(s.bind_text(4, severity));
      check(s.bind_text(5, fmt::format("{} event {}", category, i)));
      check(s.bind_int64(6, proc));
      check(s.bind_int64(7, 1000 + (proc - 1) % 60000));
      check(s.bind_text(8, "sudo"));
      check(s.bind_text(9, "/usr/bin/sudo"));
      bind_place(s, 10, session, r % 20 != 3);
      check(s.bind_text(14, "terminal"));
      check(s.bind_text(15, fmt::format(R"({{"target":"root","n":{}}})", i)));
      check(s.run());
    }
  }

  ot::core::SqliteDb& db_;
  const std::int64_t start_;
  std::mt19937_64 random_{42};
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Timing {
  double first;
  double median;
  double max;
};

Timing time_it(int reps, const std::function<void()>& run) {
  std::vector<double> runs;
  for (int i = 0; i < reps + 1; ++i) {
    const auto begin = Clock::now();
    run();
    runs.push_back(ms(Clock::now() - begin));
  }
  const double first = runs.front();
  runs.erase(runs.begin());
  std::sort(runs.begin(), runs.end());
  return {first, runs[runs.size() / 2], runs.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  char dir[] = "/tmp/ot-audit-query-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const bool reuse = !options.keep.empty() && std::filesystem::exists(options.keep);
  const std::string db_path = options.keep.empty() ? std::string(dir) + "/audit.db" : options.keep;
  const auto now = static_cast<std::int64_t>(ot::core::now_ms());

  const auto fill_begin = Clock::now();
  if (!reuse) {
    auto opened = ot::audit::open_audit_db(db_path, now);
    if (!opened) return 1;
    Filler(opened->db, now).fill(options.rows);
  }
  const double fill_ms = ms(Clock::now() - fill_begin);
  // Opened again as a start of the program opens it: schema, migrations, retention.
  auto opened = ot::audit::open_audit_db(db_path, now);
  if (!opened) return 1;
  ot::audit::Audit audit(db_path, std::move(opened->db), "");
  std::printf("audit.db: %lld rows over 30 days, %d sessions, filled in %.0f ms\n",
              static_cast<long long>(options.rows), kSessions, fill_ms);

  json sessions;
  {
    auto db = audit.connection()->lock();
    sessions = ot::audit::audit_sessions(*db);
  }
  if (sessions.size() < 100) {
    std::fprintf(stderr, "audit_query_bench: only %zu sessions\n", sessions.size());
    return 1;
  }
  const std::string latest = sessions.front().get<std::string>();
  const std::string hundredth = sessions.back().get<std::string>();

  struct Case {
    std::string tab;
    std::string what;
    json filter;
    bool search;
  };
  std::vector<Case> cases;
  const std::pair<const char*, const char*> tabs[] = {{"connections", "connections"},
                                                      {"processes", "processes"},
                                                      {"files", "files"},
                                                      {"security", "security"}};
  for (const auto& [tab, kind] : tabs) {
    const json base = {{"kind", kind}, {"limit", kPageRows}};
    auto with = [&](json extra) {
      json filter = base;
      for (auto& [key, value] : extra.items()) filter[key] = value;
      return filter;
    };
    cases.push_back({tab, "first page", base, false});
    cases.push_back({tab, "latest session", with({{"session", latest}}), false});
    cases.push_back({tab, "100th session", with({{"session", hundredth}}), false});
    if (std::string_view(kind) == "connections") {
      for (const char* p : {"tcp", "udp"})
        cases.push_back({tab, fmt::format("protocol {}", p), with({{"protocol", p}}), false});
      for (const char* d : {"out", "in", "listen"})
        cases.push_back({tab, fmt::format("direction {}", d), with({{"direction", d}}), false});
    }
    if (std::string_view(kind) == "files") {
      for (const char* a : {"changes", "reads", "sensitive"})
        cases.push_back({tab, fmt::format("action {}", a), with({{"action", a}}), false});
    }
    if (std::string_view(kind) == "security") {
      for (const char* a : {"high", "medium"})
        cases.push_back({tab, fmt::format("severity {}", a), with({{"action", a}}), false});
      for (const char* c : kCategories)
        cases.push_back({tab, fmt::format("category {}", c), with({{"category", c}}), false});
    }
    cases.push_back({tab, "search \"sudo\"", with({{"text", "sudo"}}), true});
    cases.push_back({tab, "search \"curl host7 443\"", with({{"text", "curl host7 443"}}), true});
  }

  std::printf("%-12s %-28s %9s %9s %9s %9s\n", "tab", "filter", "matching", "first ms", "median ms",
              "max ms");
  double worst_refresh = 0;
  for (const Case& c : cases) {
    auto filter = ot::audit::parse_audit_filter(c.filter);
    if (!filter) return 1;
    std::int64_t total = 0;
    const Timing t = time_it(options.reps, [&] {
      auto reply = ot::audit::run_audit_query(audit, *filter);
      if (!reply) {
        std::fprintf(stderr, "audit_query_bench: %s\n", reply.error().c_str());
        std::exit(1);
      }
      total = (*reply)["total"].get<std::int64_t>();
    });
    if (!c.search) worst_refresh = std::max(worst_refresh, t.median);
    std::printf("%-12s %-28s %9lld %9.1f %9.1f %9.1f\n", c.tab.c_str(), c.what.c_str(),
                static_cast<long long>(total), t.first, t.median, t.max);
  }
  const Timing sessions_time = time_it(options.reps, [&] {
    auto db = audit.connection()->lock();
    (void)ot::audit::audit_sessions(*db);
  });
  std::printf("%-12s %-28s %9zu %9.1f %9.1f %9.1f\n", "-", "session list", sessions.size(),
              sessions_time.first, sessions_time.median, sessions_time.max);
  const Timing info_time = time_it(options.reps, [&] {
    (void)ot::audit::audit_info_reply(audit, now, [] { return json::object(); });
  });
  std::printf("%-12s %-28s %9s %9.1f %9.1f %9.1f\n", "-", "audit_info", "", info_time.first,
              info_time.median, info_time.max);
  std::printf("slowest refresh without search (median): %.1f ms (target 100 ms)\n", worst_refresh);
  std::printf("audit_info (median): %.1f ms (target 16 ms)\n", info_time.median);

  std::error_code error;
  std::filesystem::remove_all(dir, error);
  return 0;
}
