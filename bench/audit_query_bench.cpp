// The Audit log panel's queries on a full audit.db: the four tables filled over 30 days by
// hundreds of sessions in the shares a day of use gives them (file events and programs the most,
// connections fewer, security events rare), then every query the panel sends: each tab's first
// page and its "Load more" pages, the session filter, each select alone and combined, and the
// search box (a word, part of a word, a short word, several words, a word beside a filter). The
// session list and the footer's status too. Prints the median and 99th percentile of the repeats.
// `audit_query_bench [--rows=N] [--reps=N] [--keep=PATH] [--only=TEXT]`; defaults 1,000,000 rows
// and 100 repeats. --keep fills PATH once and reuses it, so a second run times an opened, migrated
// file; --only times just the queries whose description holds TEXT.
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
#include "audit/search_index.hpp"
#include "core/clock.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr int kSessions = 300;
constexpr int kPageRows = 300;  // the panel's page; "Load more" adds as many

struct Options {
  std::int64_t rows = 1'000'000;
  int reps = 100;
  std::string keep;  // a database to keep (filled when missing) instead of a temporary one
  std::string only;
};

// Each of the four prefixes is seven characters long, hence the 7. Unknown arguments are passed
// over, and when an option is repeated the last one counts.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rows=")) options.rows = std::atoll(argv[i] + 7);
    if (arg.starts_with("--reps=")) options.reps = std::atoi(argv[i] + 7);
    if (arg.starts_with("--keep=")) options.keep = std::string(arg.substr(7));
    if (arg.starts_with("--only=")) options.only = std::string(arg.substr(7));
  }
  // Text that is no number reads as 0 and is raised here too. At 1000 rows the shares are still
  // 350 processes, 180 connections, 20 security events and 450 file events, so no table is empty
  // and process_for has a valid range to clamp to.
  options.rows = std::max<std::int64_t>(options.rows, 1000);
  options.reps = std::max(options.reps, 1);
  return options;
}

// command_line has a branch for each of these names except ls, which takes its last line. A new
// name without a branch gets the same `-la` form.
constexpr const char* kPrograms[] = {"bash", "git", "curl", "python3", "node",  "ssh",
                                     "make", "cc1", "ls",   "grep",    "cargo", "npm",
                                     "vim",  "rg",  "wget", "docker",  "sed",   "cat"};
// The search cases lean on these words: "arse" is found only inside "parser", and "config" is
// searched together with a session.
constexpr const char* kWords[] = {"parser", "render", "config", "socket", "buffer", "cache",
                                  "client", "server", "schema", "worker", "layout", "tokens",
                                  "stream", "report", "search", "import", "export", "update"};
constexpr const char* kCategories[] = {"Privilege",     "Tampering", "Persistence",
                                       "Permissions",   "Trust",     "Malware",
                                       "Remote access", "Login",     "Mount"};
constexpr const char* kEvents[] = {"sudo",  "chmod", "launch_agent", "ssh_login",
                                   "mount", "xattr", "kext",         "tcc"};
// Repeats are weights: of nine entries three are reads and two are writes, so a third of the file
// events are reads.
constexpr const char* kFileKinds[] = {"write", "create", "rename", "unlink", "read",
                                      "read",  "read",   "write",  "chmod"};
constexpr const char* kHosts[] = {
    "github.com",          "registry.npmjs.org", "pypi.org",        "files.pythonhosted.org",
    "crates.io",           "deb.debian.org",     "api.example.com", "cdn.jsdelivr.net",
    "static.rust-lang.org"};

// Sessions follow each other in time, a few overlapping: the session of a moment 0..1 of the
// month, or none for a few rows made before their terminal was named.
class Filler {
 public:
  // time_at spreads the rows over 29 days from this start, so they run from an hour inside the 30
  // days up to about 23 hours before now. The spare hour keeps the oldest rows off the 30-day edge
  // when the file is opened again.
  Filler(ot::core::SqliteDb& db, std::int64_t now)
      : db_(db), start_(now - 30 * kDayMs + 3'600'000) {}

  // A day of use: a build or a test run starts hundreds of programs, each reading and writing
  // files; a few of them reach the network; security events are rare.
  void fill(std::int64_t rows) {
    // A million rows give 350,000 processes, 180,000 connections and 20,000 security events. Files
    // take what is left, 450,000, so the four always add up to the rows asked for, whatever the
    // divisions round away.
    const std::int64_t processes = rows * 35 / 100;
    const std::int64_t connections = rows * 18 / 100;
    const std::int64_t security = rows * 2 / 100;
    const std::int64_t files = rows - processes - connections - security;
    // One transaction for the whole fill; otherwise SQLite would commit each insert by itself,
    // which is far slower. When a check fails the program exits before COMMIT, and SQLite keeps
    // none of the rows.
    check(db_.exec("BEGIN"));
    // Processes come first because the other three tables refer to their ids, which run from 1 to
    // the count without a gap.
    fill_processes(processes);
    fill_connections(connections, processes);
    fill_files(files, processes);
    fill_security(security, processes);
    check(db_.exec("COMMIT"));
    std::printf("%lld processes, %lld connections, %lld file events, %lld security events\n",
                static_cast<long long>(processes), static_cast<long long>(connections),
                static_cast<long long>(files), static_cast<long long>(security));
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

  // Taking the array by reference lets the compiler deduce its length. Each call advances the
  // shared generator, so adding or moving one changes all the rows made after it.
  template <class T, std::size_t N>
  const T& pick(const T (&list)[N]) {
    return list[random_() % N];
  }
  std::int64_t time_at(std::int64_t i, std::int64_t n) {
    // Multiplied before it is divided, so the step keeps its fraction; the product, about 2.5e15
    // for a million rows, fits 64 bits easily. With 350,000 processes a step is about 7.2 seconds,
    // more than the random part of up to 999 ms, so times still rise with i.
    return start_ + (29 * kDayMs) * i / n + static_cast<std::int64_t>(random_() % 1000);
  }
  int session_at(std::int64_t i, std::int64_t n) {
    // The jitter is -2 to 2, which makes neighbouring sessions overlap. Row 175,000 of 350,000
    // falls on session 150 and may land in 148 to 152; the clamp keeps the first and last rows
    // within the 300 sessions.
    const int jitter = static_cast<int>(random_() % 5) - 2;
    return std::clamp(static_cast<int>(i * kSessions / n) + jitter, 0, kSessions - 1);
  }
  static std::string session_name(int s) { return fmt::format("project-{}", s); }
  // The process a later record of the same moment belongs to.
  static std::int64_t process_for(std::int64_t i, std::int64_t n, std::int64_t processes) {
    // Scales the row's position to the same position among the processes, whose ids start at 1.
    // Connection 90,000 of 180,000 gets process 175,001 of 350,000, which also started in the
    // middle of the span.
    return std::clamp<std::int64_t>(i * processes / n + 1, 1, processes);
  }
  // Fills four parameters in a row from `first`: pty_id, window, session and terminal. Each INSERT
  // must name these columns together and in this order. A session has four pty ids of its own
  // (session 10 has 40 to 43), while the seven window names are shared by all sessions.
  void bind_place(ot::core::SqliteStatement& s, int first, int session, bool labelled) {
    check(s.bind_int64(first, session * 4 + static_cast<int>(random_() % 4)));
    check(s.bind_text(first + 1, fmt::format("term-{}", 1 + session % 7)));
    if (labelled) {
      check(s.bind_text(first + 2, session_name(session)));
      check(s.bind_text(first + 3, fmt::format("Terminal {}", 1 + random_() % 4)));
    } else {
      // Bound to null explicitly, because SQLite keeps a statement's bindings across a reset and
      // the previous row's session could otherwise stay in place.
      check(s.bind_null(first + 2));
      check(s.bind_null(first + 3));
    }
  }

  // These texts are what the search cases look through. The word and the number are drawn before
  // the name is looked at, so each row uses the same two draws here whatever its program; some
  // branches draw once more.
  std::string command_line(std::string_view name, int session, std::int64_t i) {
    const std::string project = fmt::format("/home/me/{}", session_name(session));
    const char* word = pick(kWords);
    const auto n = random_() % 2000;
    if (name == "git") return fmt::format("git commit -m 'Fix the {} for #{}'", word, n);
    if (name == "cc1") {
      // The numbered fields let the project path stand twice in the text while it is passed once;
      // `{3:x}` writes the last number in hexadecimal.
      return fmt::format("cc1 -quiet -I{0}/include {0}/src/{1}{2}.c -o /tmp/cc{3:x}.s", project,
                         word, n, random_() % 0xffffff);
    }
    if (name == "python3") return fmt::format("python3 -m pytest tests/test_{}.py -k {}", word, n);
    if (name == "node") return fmt::format("node {}/node_modules/.bin/tsc -p .", project);
    if (name == "curl" || name == "wget") {
      // The row number makes each of these addresses different, so the column holds many distinct
      // texts.
      return fmt::format("{} -sSL https://{}/v1/{}?id={}", name, pick(kHosts), word, i);
    }
    if (name == "ssh") return fmt::format("ssh git@github.com git-upload-pack 'me/{}.git'", word);
    if (name == "make") return fmt::format("make -j8 {}", word);
    if (name == "grep" || name == "rg") return fmt::format("{} -rn {} src", name, word);
    if (name == "cargo") return fmt::format("cargo test --package {}", word);
    if (name == "npm") return fmt::format("npm install {}@{}", word, n % 20);
    if (name == "vim" || name == "cat") return fmt::format("{} src/{}{}.c", name, word, n);
    if (name == "sed") return fmt::format("sed -i s/{}/{}/g src/{}.c", word, pick(kWords), n);
    if (name == "docker") return fmt::format("docker run --rm -it debian:12 {}", word);
    if (name == "bash") return "-bash";
    return fmt::format("{} -la", name);
  }

  void fill_processes(std::int64_t n) {
    auto s = prepare(
        "INSERT INTO processes (id, pid, ppid, started, pty_id, window, session, terminal, name, "
        "exe, cmdline, cwd, is_shell, first_seen, last_seen, exited, bytes_in, bytes_out, "
        "precise, exit_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, ?18, 1, 0)");
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t t = time_at(i, n);
      const int session = session_at(i, n);
      const char* name = pick(kPrograms);
      check(s.bind_int64(1, i + 1));
      // Pids run from 1000 to 60999 and then start again, so a pid alone doesn't name one process
      // over the month. The other fillers work out the pid from the process id with this same
      // formula, and the two must stay in step.
      check(s.bind_int64(2, 1000 + i % 60000));
      check(s.bind_int64(3, 900 + session));
      check(s.bind_int64(4, t - 5));
      // One row in twenty has no session and no terminal.
      bind_place(s, 5, session, random_() % 20 != 0);
      check(s.bind_text(9, name));
      check(s.bind_text(10, fmt::format("/usr/bin/{}", name)));
      check(s.bind_text(11, command_line(name, session, i)));
      check(s.bind_text(12, fmt::format("/home/me/{}/src", session_name(session))));
      check(s.bind_int64(13, i % 50 == 0 ? 1 : 0));
      check(s.bind_int64(14, t));
      // The last sighting and the exit are the same moment, two seconds after the first, so every
      // process in the file has ended and none counts as running.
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
        "?21, ?22, 1)");
    // Repeats are weights here as well: half of the TCP rows get port 443.
    constexpr int kPorts[] = {443, 443, 443, 443, 80, 22, 5432, 8080};
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t t = time_at(i, n);
      const int session = session_at(i, n);
      // One draw decides most of the row. The larger choices read different bits of it through
      // shifts, so that port, address and host don't move together; the small remainders below
      // share the low bits on purpose or harmlessly.
      const std::uint64_t r = random_();
      // A third are DNS lookups; a few are servers of the person's own.
      const bool udp = r % 3 == 0;
      // One row in forty is "in" and one is "listen". Rows without a session have r % 20 equal to
      // 3, which neither case allows, so incoming and listening rows always carry a session. UDP
      // depends on r % 3 and mixes freely: r = 81 is both UDP and "in", as is one row in 120,
      // about 1,500 of 180,000.
      const char* direction = r % 40 == 1 ? "in" : r % 40 == 2 ? "listen" : "out";
      const std::int64_t proc = process_for(i, n, processes);
      check(s.bind_int64(1, proc));
      check(s.bind_int64(2, 1000 + (proc - 1) % 60000));
      check(s.bind_text(3, pick(kPrograms)));
      bind_place(s, 4, session, r % 20 != 3);
      check(s.bind_text(8, udp ? "udp" : "tcp"));
      check(s.bind_int64(9, r % 7 == 0 ? 30 : 2));
      check(s.bind_text(10, "192.168.1.20"));
      check(s.bind_int64(11, 40000 + static_cast<std::int64_t>(r % 20000)));
      check(s.bind_text(12, udp ? std::string("192.168.1.1")
                                : fmt::format("203.0.{}.{}", (r >> 8) % 256, (r >> 16) % 256)));
      check(s.bind_int64(13, udp ? 53 : kPorts[(r >> 24) % std::size(kPorts)]));
      check(s.bind_text(14, direction));
      // Only TCP rows can be reset, about one in nine of them.
      check(s.bind_text(15, udp ? "CLOSED" : (r >> 30) % 9 == 0 ? "RESET" : "CLOSED"));
      check(s.bind_text(16, kHosts[(r >> 32) % std::size(kHosts)]));
      check(s.bind_text(17, udp ? "dns" : "sni"));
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
      // One event in 200 is sensitive. Such a row has r % 20 equal to 0, so it always has a
      // session; with 450,000 events that makes about seven or eight for each of the 300 sessions,
      // enough for the "session + sensitive" case to find some.
      const bool sensitive = r % 200 == 0;
      // Chosen once and kept, so that the process name and the path of its program agree.
      const char* name = kPrograms[(r >> 8) % std::size(kPrograms)];
      check(s.bind_int64(1, t));
      check(s.bind_int64(2, proc));
      check(s.bind_int64(3, 1000 + (proc - 1) % 60000));
      check(s.bind_text(4, name));
      check(s.bind_text(5, fmt::format("/usr/bin/{}", name)));
      bind_place(s, 6, session, r % 20 != 3);
      check(s.bind_text(10, kind));
      check(s.bind_text(
          11, sensitive ? std::string("/home/me/.ssh/id_ed25519")
                        : fmt::format("/home/me/{}/src/{}{}.c", session_name(session),
                                      kWords[(r >> 16) % std::size(kWords)], (r >> 24) % 2000)));
      // The view makes this compare the text; == on two plain char pointers would compare
      // addresses. Only a rename has a second path, and the row number makes that path unique.
      if (std::string_view(kind) == "rename") {
        check(s.bind_text(12, fmt::format("/home/me/{}/src/moved{}.c", session_name(session), i)));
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
      // A multiple of 20 is also a multiple of 4, so "high" never takes from "medium": 5% are
      // high, 25% medium and 70% info. Of 20,000 events that is about 1,000 high and 5,000 medium.
      // Rows without a session have r % 20 equal to 3, which always gives info.
      const char* severity = r % 20 == 0 ? "high" : r % 4 == 1 ? "medium" : "info";
      const char* category = kCategories[(r >> 8) % std::size(kCategories)];
      const char* event = kEvents[(r >> 16) % std::size(kEvents)];
      check(s.bind_int64(1, t));
      check(s.bind_text(2, event));
      check(s.bind_text(3, category));
      check(s.bind_text(4, severity));
      check(s.bind_text(5, fmt::format("{}: {} by {}", category, event, pick(kPrograms))));
      check(s.bind_int64(6, proc));
      check(s.bind_int64(7, 1000 + (proc - 1) % 60000));
      check(s.bind_text(8, "sudo"));
      check(s.bind_text(9, "/usr/bin/sudo"));
      bind_place(s, 10, session, r % 20 != 3);
      check(s.bind_text(14, "terminal"));
      // Doubled braces are how fmt writes a single one, so row 7 stores {"target":"root","n":7}.
      check(s.bind_text(15, fmt::format(R"({{"target":"root","n":{}}})", i)));
      check(s.run());
    }
  }

  // Borrowed: the database must outlive the filler, which main creates only for the one call to
  // fill.
  ot::core::SqliteDb& db_;
  const std::int64_t start_;
  // The seed is fixed and the standard defines this generator's output, so two runs with the same
  // number of rows get the same data apart from the times, and their figures can be compared.
  std::mt19937_64 random_{42};
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Timing {
  double median;
  double p99;
};

// Nearest rank; one unmeasured run first warms the page cache and the statement cache.
Timing time_it(int reps, const std::function<void()>& run) {
  run();
  std::vector<double> runs;
  for (int i = 0; i < reps; ++i) {
    const auto begin = Clock::now();
    run();
    runs.push_back(ms(Clock::now() - begin));
  }
  std::sort(runs.begin(), runs.end());
  const auto rank = [&](double q) {
    // Adding just under one and cutting off rounds up to the rank, yet ignores a tiny excess in
    // the product that a true ceiling would turn into a whole extra rank. With 100 runs the median
    // is the 50th smallest and p99 the 99th; with a single run both are that run.
    const auto at = static_cast<std::size_t>(q * static_cast<double>(runs.size()) + 0.999999);
    return runs[std::clamp<std::size_t>(at, 1, runs.size()) - 1];
  };
  return {rank(0.5), rank(0.99)};
}

// `what` is both the printed description and the text that --only looks in; `filter` is the
// request as the panel would send it, still to be parsed.
struct Case {
  std::string tab;
  std::string what;
  json filter;
};

// Builds the same common cases for all four tabs and adds the selects that a tab has of its own.
// `latest` and `hundredth` are session names from the list main reads from the database.
std::vector<Case> panel_cases(const std::string& latest, const std::string& hundredth) {
  std::vector<Case> cases;
  for (const char* kind : {"connections", "processes", "files", "security"}) {
    // Held as a view so that the comparisons below look at the text and not at the pointer.
    const std::string_view k = kind;
    const json base = {{"kind", kind}, {"limit", kPageRows}};
    // Starts from a copy of the tab's base filter and lets the extra keys replace or join it:
    // "load more (600)" overwrites the limit of 300 and keeps the kind.
    auto add = [&](std::string what, json extra) {
      json filter = base;
      for (auto& [key, value] : extra.items()) filter[key] = value;
      cases.push_back({kind, std::move(what), std::move(filter)});
    };
    add("first page", json::object());
    add("load more (600)", {{"limit", 2 * kPageRows}});
    add("load more (2000)", {{"limit", 2000}});
    add("latest session", {{"session", latest}});
    add("100th session", {{"session", hundredth}});
    if (k == "connections") {
      for (const char* p : {"tcp", "udp"}) add(fmt::format("protocol {}", p), {{"protocol", p}});
      for (const char* d : {"out", "in", "listen"}) {
        add(fmt::format("direction {}", d), {{"direction", d}});
      }
      // A rare pair: filters that each match many rows on their own but few together make a query
      // pass over much that it doesn't return.
      add("udp + in", {{"protocol", "udp"}, {"direction", "in"}});
      add("tcp + listen", {{"protocol", "tcp"}, {"direction", "listen"}});
      add("session + tcp + out",
          {{"session", hundredth}, {"protocol", "tcp"}, {"direction", "out"}});
      add("session + udp + in", {{"session", hundredth}, {"protocol", "udp"}, {"direction", "in"}});
    }
    if (k == "files") {
      for (const char* a : {"changes", "reads", "sensitive"}) {
        add(fmt::format("action {}", a), {{"action", a}});
      }
      add("session + sensitive", {{"session", hundredth}, {"action", "sensitive"}});
      add("session + reads", {{"session", latest}, {"action", "reads"}});
    }
    if (k == "security") {
      // The security tab's severity travels under the key "action", the same key that holds
      // changes, reads or sensitive on the files tab; only the category has a key of its own.
      for (const char* a : {"high", "medium"}) add(fmt::format("severity {}", a), {{"action", a}});
      for (const char* c : {"Privilege", "Mount"}) {
        add(fmt::format("category {}", c), {{"category", c}});
      }
      add("session + high + Login",
          {{"session", hundredth}, {"action", "high"}, {"category", "Login"}});
    }
    add("search \"github\"", {{"text", "github"}});
    add("search \"arse\" (in a word)", {{"text", "arse"}});
    add("search \"zqxj\" (nothing)", {{"text", "zqxj"}});
    add("search \"ls\" (short)", {{"text", "ls"}});
    add("search \"q\" (one character)", {{"text", "q"}});
    add("search \"e\" (one character)", {{"text", "e"}});
    add("search \"ls q\"", {{"text", "ls q"}});
    add("search \"git ls\"", {{"text", "git ls"}});
    add("search \"git e\"", {{"text", "git e"}});
    add("search \"curl api 443\"", {{"text", "curl api 443"}});
    // Percent and underscore are wildcards in SQL's LIKE, so this case sends a text that a plain
    // pattern would read differently from how it was typed.
    add("search \"50%_x\"", {{"text", "50%_x"}});
    add("search + session", {{"text", "config"}, {"session", latest}});
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  char dir[] = "/tmp/ot-audit-query-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  // A kept file that exists is used as it stands, whatever --rows says. To fill it afresh, it has
  // to be deleted first.
  const bool reuse = !options.keep.empty() && std::filesystem::exists(options.keep);
  const std::string db_path = options.keep.empty() ? std::string(dir) + "/audit.db" : options.keep;
  const auto now = static_cast<std::int64_t>(ot::core::now_ms());

  const auto fill_begin = Clock::now();
  if (!reuse) {
    // Opened inside this block, so the connection used for filling is gone before the file is
    // opened again below.
    auto opened = ot::audit::open_audit_db(db_path, now);
    if (!opened) return 1;
    Filler(opened->db, now).fill(options.rows);
  }
  const double fill_ms = ms(Clock::now() - fill_begin);
  // Opened again as a start of the program opens it: schema, migrations, retention; then the
  // search index built to the end, as the program's background build leaves it.
  const auto open_begin = Clock::now();
  auto opened = ot::audit::open_audit_db(db_path, now);
  if (!opened) return 1;
  // Taken before the Audit object is built, so the figure covers the opening alone.
  const double open_ms = ms(Clock::now() - open_begin);
  // The connection moves into the Audit object, so from here on the database is reached through
  // audit.connection() and no longer through `opened`.
  ot::audit::Audit audit(db_path, std::move(opened->db), "");
  const auto index_begin = Clock::now();
  ot::audit::SearchIndexProgress progress;
  ot::audit::build_search_index(*audit.connection(), progress);
  const double index_ms = ms(Clock::now() - index_begin);
  std::printf(
      "audit.db: %lld rows over 30 days, %d sessions; filled in %.0f ms, opened in %.0f ms, "
      "search index built in %.0f ms (%lld rows)\n",
      static_cast<long long>(options.rows), kSessions, fill_ms, open_ms, index_ms,
      static_cast<long long>(progress.total.load()));

  json sessions;
  {
    // The extra block gives the lock back as soon as the list is read, so it isn't held while the
    // queries below use the same audit object.
    auto db = audit.connection()->lock();
    sessions = ot::audit::audit_sessions(*db);
  }
  // At least 100 entries ensure that the first and the last are different sessions, one for the
  // recent end of the list and one for the far end.
  if (sessions.size() < 100) {
    std::fprintf(stderr, "audit_query_bench: only %zu sessions\n", sessions.size());
    return 1;
  }
  const std::string latest = sessions.front().get<std::string>();
  const std::string hundredth = sessions.back().get<std::string>();

  std::printf("%-12s %-28s %9s %9s %9s\n", "tab", "query", "matching", "median ms", "p99 ms");
  double worst = 0;
  std::string worst_what;
  for (const Case& c : panel_cases(latest, hundredth)) {
    // Looks at the description only, not at the tab, so --only=session runs the session cases of
    // all four tabs. The comparison is case-sensitive.
    if (!options.only.empty() && c.what.find(options.only) == std::string::npos) continue;
    auto filter = ot::audit::parse_audit_filter(c.filter);
    if (!filter) return 1;
    // Every run overwrites this, the unmeasured one included, and the value of the last run is
    // printed. It is the reply's own total, not a count of the rows on the page.
    std::int64_t total = 0;
    const Timing t = time_it(options.reps, [&] {
      auto reply = ot::audit::run_audit_query(audit, *filter);
      if (!reply) {
        std::fprintf(stderr, "audit_query_bench: %s\n", reply.error().c_str());
        std::exit(1);
      }
      total = (*reply)["total"].get<std::int64_t>();
    });
    // Ranked by the median, so one slow repeat doesn't make a query the worst; on a tie the
    // earlier case stays.
    if (t.median > worst) {
      worst = t.median;
      worst_what = c.tab + ": " + c.what;
    }
    std::printf("%-12s %-28s %9lld %9.1f %9.1f\n", c.tab.c_str(), c.what.c_str(),
                static_cast<long long>(total), t.median, t.p99);
  }
  const Timing sessions_time = time_it(options.reps, [&] {
    // The lock is taken inside the timed function, so its cost is part of each figure.
    auto db = audit.connection()->lock();
    (void)ot::audit::audit_sessions(*db);
  });
  std::printf("%-12s %-28s %9zu %9.1f %9.1f\n", "-", "session list", sessions.size(),
              sessions_time.median, sessions_time.p99);
  const Timing info_time = time_it(options.reps, [&] {
    (void)ot::audit::audit_info_reply(audit, now, [] { return json::object(); });
  });
  std::printf("%-12s %-28s %9s %9.1f %9.1f\n", "-", "audit_info", "", info_time.median,
              info_time.p99);
  // Covers the panel's queries only, not the session list or audit_info above. When --only matches
  // nothing it prints 0.0 ms and no name.
  std::printf("slowest query (median): %.1f ms, %s (target 50 ms)\n", worst, worst_what.c_str());

  std::error_code error;
  // Removes the temporary directory, which is made even with --keep; a kept file lies at its own
  // path and stays. The overload with an error code doesn't throw, so a failed removal doesn't
  // change the exit code.
  std::filesystem::remove_all(dir, error);
  return 0;
}
