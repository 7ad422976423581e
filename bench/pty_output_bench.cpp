// The output path of a terminal against the bare PTY: a child writes a volume through a real
// PTY, read once by a plain read loop and once by a terminal's reader thread with its tail, a
// scan hook and a channel sink, in the same run. Prints both rates, their ratio (the target is
// at least 0.8) and how much the process grew while the reader ran, also behind a sink slower
// than the producer (the target is no growth with the volume).
// Usage: pty_output_bench [--volume-mib=N] [benchmark flags]; the default volume is 256 MiB.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
                          std::uint64_t* growth) {
  auto pair = ot::platform::open_pty({24, 80});
  if (!pair) {
    fail(pair.error());
    return 0;
  }
  ot::terminals::TerminalServices services;
  services.ptys = std::make_shared<ot::terminals::Ptys>();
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
  if (growth) *growth = watch.growth();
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--volume-mib=")) {
      volume = std::strtoull(argv[i] + 13, nullptr, 10) << 20;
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
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return failed ? 1 : 0;
}
