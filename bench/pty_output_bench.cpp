// The output path of a terminal against the bare PTY: a child writes a volume through a real
// PTY, read once by a plain read loop and once by a terminal's reader thread with its tail, a
// scan hook and a channel sink, in the same run. Prints both rates, their ratio (the target is
// at least 0.8) and how much the process grew while the reader ran, also behind a sink slower
// than the producer (the target is no growth with the volume). Then the audit log's cost: `cat`
// alternately without and with both audit collectors at work (the target ratio is at least 0.95),
// with the default collector's pass times.
// Usage: pty_output_bench [--volume-mib=N] [--audit-rounds=N] [--recording-rate=LINES_PER_S]
// [benchmark flags]; the defaults are 256 MiB, 5 rounds and 10000 lines/s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit-helper/fixture.hpp"
#include "audit/audit_collector.hpp"
#include "audit/audit_store.hpp"
#include "audit/helper_stream.hpp"
#include "audit_helper/helper_process.hpp"
#include "core/clock.hpp"
#include "support/channel_sink.hpp"
#include "terminals/pty_reader.hpp"
#include "terminals/pty_spawn.hpp"
#include "terminals/ptys.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ot::test::ChannelSink;

std::uint64_t volume = 256ull << 20;
fs::path work_dir;
std::atomic<bool> failed{false};

void fail(const std::string& why) {
  std::fprintf(stderr, "pty_output_bench: %s\n", why.c_str());
  failed = true;
}

// The producers: `cat` of a text file, and `yes` with a line, cut to the volume.
ot::platform::SpawnSpec producer(const std::string& kind) {
  ot::platform::SpawnSpec spec;
  spec.cwd = work_dir.string();
  spec.env = ot::platform::base_environment();
  if (kind == "cat") {
    spec.program = "/bin/cat";
    spec.args = {(work_dir / "text").string()};
  } else {
    spec.program = "/bin/sh";
    spec.args = {"-c", fmt::format("yes 'the quick brown fox jumps over the lazy dog 0123456789' | "
                                   "head -c {}",
                                   volume)};
  }
  return spec;
}

void make_text_file() {
  std::ofstream out(work_dir / "text", std::ios::binary);
  std::string line;
  std::uint64_t written = 0;
  for (std::uint64_t n = 0; written < volume; ++n) {
    line = fmt::format("{:08} lorem ipsum dolor sit amet, consectetur adipiscing elit {}\n", n,
                       n * 2654435761u % 1000003);
    const std::uint64_t take = std::min<std::uint64_t>(line.size(), volume - written);
    out.write(line.data(), static_cast<std::streamsize>(take));
    written += take;
  }
}

std::uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident size while a run lasts; answers the largest growth over the start.
class RssWatch {
 public:
  RssWatch() : start_(rss_bytes()), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max<std::uint64_t>(peak_, rss_bytes());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::uint64_t growth() {
    stop_ = true;
    thread_.join();
    return peak_ > start_ ? peak_ - start_ : 0;
  }

 private:
  std::uint64_t start_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the command-log scanner's fast path costs at least: one look for an escape per chunk.
class EscapeScan : public ot::terminals::TerminalLog {
 public:
  void terminal_started(std::uint32_t, const std::string&, const std::string&, bool) override {}
  void scan(std::uint32_t, std::span<const std::byte> chunk) override {
    if (std::memchr(chunk.data(), 0x1b, chunk.size()))
      escapes_.fetch_add(1, std::memory_order_relaxed);
  }
  bool take_vm_unreachable(std::uint32_t) override { return false; }
  void terminal_ended(std::uint32_t) override {}

 private:
  std::atomic<std::uint64_t> escapes_{0};
};

std::uint64_t plain_read_loop(const std::string& kind) {
  auto pair = ot::platform::open_pty({24, 80});
  if (!pair) {
    fail(pair.error());
    return 0;
  }
  auto child = ot::platform::spawn_on_pty(pair->slave, producer(kind));
  if (!child) {
    fail(child.error());
    return 0;
  }
  pair->slave.close();
  auto wakeup = ot::platform::Wakeup::create();
  std::vector<std::byte> buffer(ot::terminals::kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    const auto r = pair->master.read(buffer);
    if (r.status == ot::platform::IoStatus::Closed) break;
    if (r.status == ot::platform::IoStatus::WouldBlock) {
      ot::platform::wait_for_pty(pair->master, false, *wakeup, std::nullopt);
      continue;
    }
    total += r.bytes;
  }
  while ((*child)->try_wait().value_or(std::optional<int>(0)) == std::nullopt) {
    (*child)->wait_for_exit(50ms);
  }
  return total;
}

std::uint64_t reader_path(const std::string& kind, ChannelSink::Options sink_options,
                          std::uint64_t* growth,
                          std::shared_ptr<ot::terminals::Ptys> ptys = nullptr) {
  auto pair = ot::platform::open_pty({24, 80});
  if (!pair) {
    fail(pair.error());
    return 0;
  }
  ot::terminals::TerminalServices services;
  services.ptys = ptys ? std::move(ptys) : std::make_shared<ot::terminals::Ptys>();
  services.log = std::make_shared<EscapeScan>();
  sink_options.keep_bytes = false;
  auto data = std::make_shared<ChannelSink>(sink_options);
  auto exit = std::make_shared<ChannelSink>();
  const ot::platform::SpawnSpec spec = producer(kind);
  ot::terminals::Launch launch;
  launch.program = spec.program;
  launch.args = spec.args;
  launch.cwd = spec.cwd;
  RssWatch watch;
  auto id = ot::terminals::start_terminal(std::move(*pair), launch, "term-1", "token", data, exit,
                                          services);
  if (!id) {
    fail(id.error());
    return 0;
  }
  if (!exit->wait_json(10min)) fail("the terminal did not end");
  const std::uint64_t grew = watch.growth();
  if (growth) *growth = grew;
  return data->received();
}

void report_rate(benchmark::State& state, std::uint64_t bytes, std::uint64_t total_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes));
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_PlainReadLoop(benchmark::State& state, std::string kind) {
  std::uint64_t total = 0, last = 0;
  for (auto _ : state) total += last = plain_read_loop(kind);
  if (last < volume) fail(fmt::format("plain read loop of {} got {} bytes", kind, last));
  report_rate(state, last, total);
}

void BM_ReaderPath(benchmark::State& state, std::string kind, bool slow_sink) {
  std::uint64_t total = 0, last = 0, growth = 0, worst_growth = 0;
  for (auto _ : state) {
    ChannelSink::Options options;
    if (slow_sink) {
      options.consumer = ChannelSink::Consumer::Slow;
      options.pause = 100us;
    }
    total += last = reader_path(kind, options, &growth);
    worst_growth = std::max(worst_growth, growth);
  }
  if (last < volume) fail(fmt::format("reader path of {} got {} bytes", kind, last));
  report_rate(state, last, total);
  state.counters["rss_growth_KiB"] = static_cast<double>(worst_growth) / 1024;
}

// Keeps each run's rate so the ratios can be printed once everything has run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text in CI logs
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      auto growth = run.counters.find("rss_growth_KiB");
      if (growth != run.counters.end()) growths[run.benchmark_name()] = growth->second.value;
    }
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> growths;
};

// ---- The audit log's cost on the output path ----
//
// The same `cat` through the reader path, alternately with no audit thread and with both
// collectors running: the default collector passing over this terminal and a second one whose
// shell forks without pause (so passes write rows and bursts run), and the precise collector
// applying a recording that the real helper replays, fed at a steady rate for the whole run. The
// second terminal's loop runs in both halves, so the ratio is the audit's cost alone.

using BenchClock = std::chrono::steady_clock;

int audit_rounds = 5;
int recording_lines_per_s = 10000;

double ms_of(BenchClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The collector's view of /proc with each pass timed: from the pass's start to the wait after it.
class TimedSource final : public ot::audit::ProcessSource {
 public:
  explicit TimedSource(std::vector<double>& passes)
      : inner_(ot::audit::system_process_source()), passes_(passes) {}
  std::optional<ot::audit::CollectorFacts> facts(std::uint32_t pid) override {
    return inner_->facts(pid);
  }
  std::string executable(std::uint32_t pid) override { return inner_->executable(pid); }
  std::vector<std::string> arguments(std::uint32_t pid) override { return inner_->arguments(pid); }
  std::optional<std::string> folder(std::uint32_t pid) override { return inner_->folder(pid); }
  std::vector<std::uint32_t> children(std::uint32_t pid) override { return inner_->children(pid); }
  std::vector<ot::platform::SocketFacts> sockets(std::uint32_t pid) override {
    return inner_->sockets(pid);
  }
  void pass_started() override {
    started_ = BenchClock::now();
    inner_->pass_started();
  }
  void watch(std::uint32_t pid) override { inner_->watch(pid); }
  void unwatch(std::uint32_t pid) override { inner_->unwatch(pid); }
  bool wait(std::chrono::milliseconds period) override {
    if (started_) passes_.push_back(ms_of(BenchClock::now() - *started_));
    started_.reset();
    return inner_->wait(period);
  }

 private:
  std::unique_ptr<ot::audit::ProcessSource> inner_;
  std::vector<double>& passes_;
  std::optional<BenchClock::time_point> started_;
};

// The first child of pid, waited for at most 10 s; 0 when none came.
std::uint32_t first_child(std::uint32_t pid) {
  const auto deadline = BenchClock::now() + 10s;
  while (BenchClock::now() < deadline) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
    std::uint32_t child = 0;
    if (in >> child && child > 0) return child;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The second terminal: a copy of bash named like the app runs a shell that forks without pause,
// so the helper counts that shell's children as the app's.
struct ForkLoop {
  std::shared_ptr<ot::terminals::Ptys> ptys = std::make_shared<ot::terminals::Ptys>();
  std::shared_ptr<ChannelSink> data = std::make_shared<ChannelSink>();
  std::shared_ptr<ChannelSink> exit = std::make_shared<ChannelSink>();
  std::uint32_t id = 0;
  std::uint32_t shell = 0;  // the looping shell, the app-named program's child

  ForkLoop() {
    auto pair = ot::platform::open_pty({24, 80});
    if (!pair) {
      fail(pair.error());
      return;
    }
    ot::terminals::TerminalServices services;
    services.ptys = ptys;
    services.log = std::make_shared<EscapeScan>();
    ot::terminals::Launch launch;
    launch.program = (work_dir / "ombrel-terminal").string();
    // The trailing ":" keeps bash from replacing itself with the inner shell.
    launch.args = {"-c", "/bin/bash -c 'while :; do /bin/true; done'; :"};
    launch.cwd = work_dir.string();
    auto started = ot::terminals::start_terminal(std::move(*pair), launch, "bench", "token-2", data,
                                                 exit, services);
    if (!started) {
      fail(started.error());
      return;
    }
    id = *started;
    for (const auto& child : ot::terminals::ptys_children(*ptys)) {
      if (child.id == id) shell = first_child(child.pid);
    }
    if (shell == 0) fail("the fork loop's shell did not start");
  }
  ~ForkLoop() {
    if (id == 0) return;
    ptys->kill_from("bench", id);
    if (!exit->wait_json(10s)) fail("the fork loop did not end");
  }
};

// The user the helper serves: ours, or an ordinary one when we are root (it serves no root).
std::uint32_t served_uid() {
  return ::getuid() == 0 ? 4321u : static_cast<std::uint32_t>(::getuid());
}

// The real helper replaying what a feeder thread writes to it: copies of its fixture for the
// fork loop's shell, each under a pid of its own (beyond any real one), at a steady rate. The
// copies due while cat can run are made before it, each stamped with the time it is due as if
// made then: making them is the harness's work, not the audit's, and took more CPU than the
// collectors applying them.
class Recording {
 public:
  Recording(const fs::path& dir, std::uint32_t shell)
      : socket_(dir / "helper.sock"),
        helper_({OT_HELPER_BIN, "--uid", std::to_string(served_uid()), "--sock", socket_.string(),
                 "--replay", "-", "--linger", "0"},
                /*pipe_stdin=*/true) {
    const auto deadline = BenchClock::now() + 10s;
    while (!fs::exists(socket_) && BenchClock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!fs::exists(socket_)) fail("the audit helper did not open its socket");
    const std::string home = (dir / "home").string();
    fs::create_directories(home);
    const auto render = [shell, home](std::uint32_t copy, std::int64_t now_ms) {
      std::string text;
      for (const auto& line : ot::audit_helper::run_fixture(
               shell, served_uid(), 90000 + 3 * (copy % 2600), now_ms, home)) {
        text += line + "\n";
      }
      return text;
    };
    const auto made = BenchClock::now();
    const std::size_t per_copy =
        ot::audit_helper::run_fixture(shell, served_uid(), 90000, ot::core::now_ms(), home).size();
    // Enough for cat at 30 MiB/s, a second to spare; later copies are made when due.
    const double seconds = 1.0 + static_cast<double>(volume >> 20) / 30.0;
    const auto copies = static_cast<std::size_t>(seconds * recording_lines_per_s / per_copy) + 1;
    const auto lead = (BenchClock::now() - made) * static_cast<double>(copies) * 2 + 200ms;
    const auto start = BenchClock::now() + std::chrono::duration_cast<BenchClock::duration>(lead);
    const auto wall_start = static_cast<std::int64_t>(ot::core::now_ms()) +
                            std::chrono::duration_cast<std::chrono::milliseconds>(lead).count();
    const auto due_ms = [per_copy](std::uint32_t copy) {
      return static_cast<double>(copy) * static_cast<double>(per_copy) * 1000.0 /
             recording_lines_per_s;
    };
    std::vector<std::string> premade;
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
      premade.push_back(render(copy, wall_start + static_cast<std::int64_t>(due_ms(copy))));
    }
    std::this_thread::sleep_until(start);
    feeder_ = std::thread([this, render, start, due_ms, premade = std::move(premade)]() mutable {
      std::uint64_t lines = 0;
      for (std::uint32_t copy = 0; !stop_; ++copy) {
        const std::chrono::duration<double, std::milli> due(due_ms(copy));
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<BenchClock::duration>(due));
        const std::string text = copy < premade.size()
                                     ? std::move(premade[copy])
                                     : render(copy, static_cast<std::int64_t>(ot::core::now_ms()));
        helper_.write_stdin(text);
        lines += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
      }
      written_ = lines;
    });
  }
  const fs::path& socket() const { return socket_; }
  pid_t helper_pid() const { return helper_.pid(); }
  // Stops the feed; the helper then ends its stream.
  std::uint64_t finish() {
    if (finished_) return written_;
    finished_ = true;
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    helper_.close_stdin();
    if (!helper_.wait_exit(10s)) fail("the audit helper did not end");
    return written_;
  }
  ~Recording() { finish(); }

 private:
  fs::path socket_;
  ot::test::Program helper_;
  std::atomic<bool> stop_{false};
  bool finished_ = false;
  std::uint64_t written_ = 0;
  std::thread feeder_;
};

struct AuditedRun {
  double rate = 0;  // bytes/s
  std::vector<double> passes;
  std::uint64_t recording_lines = 0, events = 0, dropped = 0, rows = 0;
  double collectors_cpu = 0, helper_cpu = 0;  // cores kept busy while cat ran
};

// CPU seconds a thread of ours has used.
double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  timespec used{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &used) != 0) {
    return 0;
  }
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// CPU seconds another process has used (user and system time of its stat line).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; fields >> field && n <= 15; ++n) {
    if (n == 14 || n == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One run of `cat` through the reader path; with audit, both collectors run meanwhile.
AuditedRun cat_run(ForkLoop& loop, bool audit) {
  AuditedRun out;
  static int serial = 0;
  const fs::path dir = work_dir / fmt::format("audit-{}", ++serial);
  std::shared_ptr<ot::audit::Audit> store;
  std::shared_ptr<ot::audit::AuditCollector> collector;
  ot::audit::AuditFeeds feeds;
  std::unique_ptr<Recording> recording;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  if (audit) {
    fs::create_directories(dir);
    const std::string db = (dir / "audit.db").string();
    auto opened = ot::audit::open_audit_db(db, static_cast<std::int64_t>(ot::core::now_ms()));
    if (!opened) {
      fail(opened.error());
      return out;
    }
    recording = std::make_unique<Recording>(dir, loop.shell);
    store =
        std::make_shared<ot::audit::Audit>(db, std::move(opened->db), recording->socket().string());
    collector = std::make_shared<ot::audit::AuditCollector>(*store, feeds);
    const auto terminals = [ptys = loop.ptys] {
      std::vector<ot::audit::TerminalChild> list;
      for (auto& child : ot::terminals::ptys_children(*ptys)) {
        list.push_back({child.id, std::move(child.window), child.pid});
      }
      return list;
    };
    const std::string home = (dir / "home").string();
    threads.emplace_back([&, terminals] {
      ot::audit::audit_monitor_thread(
          terminals, collector, std::make_unique<TimedSource>(out.passes), [&] { return !stop; });
    });
    threads.emplace_back([&, terminals, home] {
      ot::audit::read_helper_stream([] { return std::string("helper"); }, collector, store,
                                    [&, terminals, home] {
                                      ot::audit::HelperBatchInputs in;
                                      in.terminals = terminals();
                                      in.now_ms = static_cast<std::int64_t>(ot::core::now_ms());
                                      in.own_uid = served_uid();
                                      in.home = home;
                                      in.data = (dir / "data").string();
                                      return in;
                                    },
                                    [&] { return !stop; });
    });
  }
  const auto cpu = [&] {
    double collectors = 0;
    for (auto& thread : threads) collectors += thread_cpu_seconds(thread);
    return std::pair(collectors, audit ? process_cpu_seconds(recording->helper_pid()) : 0.0);
  };
  const auto cpu_before = cpu();
  const auto start = BenchClock::now();
  const std::uint64_t bytes = reader_path("cat", {}, nullptr, loop.ptys);
  const auto took = BenchClock::now() - start;
  const auto cpu_after = cpu();
  const double seconds = std::chrono::duration<double>(took).count();
  out.collectors_cpu = (cpu_after.first - cpu_before.first) / seconds;
  out.helper_cpu = (cpu_after.second - cpu_before.second) / seconds;
  if (bytes < volume) fail(fmt::format("the reader path of cat got {} bytes", bytes));
  out.rate = static_cast<double>(bytes) / seconds;
  if (audit) {
    out.recording_lines = recording->finish();
    stop = true;
    for (auto& thread : threads) thread.join();
    {
      const auto status = *store->helper_status()->lock();
      out.events = status.events;
      out.dropped = status.dropped;
    }
    auto db = store->connection()->lock();
    for (const char* table : {"processes", "connections", "files", "security"}) {
      auto statement = db->prepare(fmt::format("SELECT count(*) FROM {}", table));
      if (statement && statement->step().value_or(false)) out.rows += statement->column_int64(0);
    }
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p))];
}

void audit_comparison() {
  std::error_code ec;
  fs::copy_file("/bin/bash", work_dir / "ombrel-terminal", fs::copy_options::overwrite_existing,
                ec);
  if (ec) {
    fail("can't copy bash: " + ec.message());
    return;
  }
  ForkLoop loop;
  if (loop.shell == 0) return;
  std::vector<double> plain, audited, ratios, passes;
  std::vector<AuditedRun> runs;
  for (int round = 0; round < audit_rounds; ++round) {
    const AuditedRun without = cat_run(loop, false);
    AuditedRun with = cat_run(loop, true);
    plain.push_back(without.rate);
    audited.push_back(with.rate);
    if (without.rate > 0) ratios.push_back(with.rate / without.rate);
    passes.insert(passes.end(), with.passes.begin(), with.passes.end());
    std::printf(
        "audit round %d: cat %.1f MiB/s without audit threads, %.1f MiB/s with them (ratio "
        "%.3f); %zu passes, median %.3f ms, p99 %.3f ms; recording %llu lines fed, %llu events "
        "applied, %llu dropped; %llu rows; CPU: collectors %.0f %%, helper %.0f %% of a core\n",
        round + 1, without.rate / (1 << 20), with.rate / (1 << 20),
        without.rate > 0 ? with.rate / without.rate : 0.0, with.passes.size(),
        percentile(with.passes, 0.5), percentile(with.passes, 0.99),
        static_cast<unsigned long long>(with.recording_lines),
        static_cast<unsigned long long>(with.events), static_cast<unsigned long long>(with.dropped),
        static_cast<unsigned long long>(with.rows), with.collectors_cpu * 100,
        with.helper_cpu * 100);
    std::fflush(stdout);
  }
  const double ratio = percentile(ratios, 0.5);
  std::printf(
      "audit: cat without audit threads %.1f MiB/s, with both collectors %.1f MiB/s (medians of "
      "%d rounds), ratio %.3f (target 0.95: %s); collector pass median %.3f ms, p99 %.3f ms "
      "over %zu passes\n",
      percentile(plain, 0.5) / (1 << 20), percentile(audited, 0.5) / (1 << 20), audit_rounds, ratio,
      ratio >= 0.95 ? "met" : "NOT met", percentile(passes, 0.5), percentile(passes, 0.99),
      passes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--volume-mib=")) {
      volume = std::strtoull(argv[i] + 13, nullptr, 10) << 20;
      continue;
    }
    if (arg.starts_with("--audit-rounds=")) {
      audit_rounds = std::atoi(argv[i] + 15);
      continue;
    }
    if (arg.starts_with("--recording-rate=")) {
      recording_lines_per_s = std::max(1, std::atoi(argv[i] + 17));
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  std::string dir = (fs::temp_directory_path() / "ot-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 2;
  work_dir = dir;
  make_text_file();

  for (const std::string kind : {"cat", "yes"}) {
    benchmark::RegisterBenchmark(("plain/" + kind).c_str(), BM_PlainReadLoop, kind)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark(("reader/" + kind).c_str(), BM_ReaderPath, kind, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  }
  benchmark::RegisterBenchmark("reader_slow_sink/yes", BM_ReaderPath, std::string("yes"), true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nvolume %llu MiB\n", static_cast<unsigned long long>(volume >> 20));
  for (const std::string kind : {"cat", "yes"}) {
    const double plain = reporter.rates["plain/" + kind + "/iterations:3/real_time"];
    const double reader = reporter.rates["reader/" + kind + "/iterations:3/real_time"];
    if (plain <= 0 || reader <= 0) continue;
    std::printf(
        "%s: plain read loop %.1f MiB/s, reader path %.1f MiB/s, ratio %.2f (target 0.80: %s)\n",
        kind.c_str(), plain / (1 << 20), reader / (1 << 20), reader / plain,
        reader / plain >= 0.8 ? "met" : "NOT met");
  }
  for (const auto& [name, growth] : reporter.growths) {
    std::printf("%s: resident size grew by at most %.0f KiB while it ran\n", name.c_str(), growth);
  }
  if (audit_rounds > 0) audit_comparison();
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return failed ? 1 : 0;
}
