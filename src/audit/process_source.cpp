// The collector's view of the running system: the process table and socket tables of /proc, and
// a descriptor per recorded process that wakes the collector when it ends, and its /proc files
// held open between passes.
#include <memory>
#include <unordered_map>

#include "audit/audit_collector.hpp"
#include "platform/proc_facts.hpp"
#include "platform/proc_sockets.hpp"
#include "platform/process_table.hpp"
#include "platform/process_watch.hpp"

namespace ot::audit {
namespace {

constexpr std::size_t kMaxArguments = 4096;

class SystemProcessSource final : public ProcessSource {
 public:
  // A pass asks for a process's facts up to four times; its stat line is read once a pass.
  std::optional<CollectorFacts> facts(std::uint32_t pid) override { return stat(pid).facts; }
  std::string executable(std::uint32_t pid) override { return files_.executable(pid).value_or(""); }
  std::vector<std::string> arguments(std::uint32_t pid) override {
    auto args =
        platform::process_arguments(static_cast<pid_t>(pid)).value_or(std::vector<std::string>{});
    if (args.size() > kMaxArguments) args.resize(kMaxArguments);
    return args;
  }
  std::optional<std::string> folder(std::uint32_t pid) override {
    auto cwd = platform::process_cwd(static_cast<pid_t>(pid));
    if (cwd && cwd->empty()) return std::nullopt;
    return cwd;
  }
  std::vector<std::uint32_t> children(std::uint32_t pid) override {
    return files_.children(pid, 2048, stat(pid).threads);
  }
  std::vector<platform::SocketFacts> sockets(std::uint32_t pid) override {
    return files_.sockets(pid, &tables_);
  }
  void pass_started() override {
    tables_.clear();
    stats_.clear();
  }
  // A recorded process is read on every pass: its files are held open until it is dropped.
  void watch(std::uint32_t pid) override {
    watch_.add(pid);
    files_.keep(pid);
  }
  void unwatch(std::uint32_t pid) override {
    watch_.remove(pid);
    files_.drop(pid);
  }
  bool wait(std::chrono::milliseconds period) override { return watch_.wait(period); }

 private:
  struct Stat {
    std::optional<CollectorFacts> facts;
    int threads = 0;
  };
  const Stat& stat(std::uint32_t pid) {
    if (const auto it = stats_.find(pid); it != stats_.end()) return it->second;
    Stat out;
    if (const auto stat = files_.stat(pid)) {
      out.facts = CollectorFacts{stat->comm, platform::process_start_ms(stat->start_ticks) * 1000,
                                 static_cast<std::uint32_t>(stat->ppid), 0,
                                 stat->state == 'Z' || stat->state == 'X'};
      out.threads = stat->threads;
    }
    return stats_.emplace(pid, std::move(out)).first->second;
  }

  platform::ProcessWatch watch_;
  platform::SocketTableCache tables_;
  platform::KeptProcessFiles files_;
  std::unordered_map<std::uint32_t, Stat> stats_;
};

}  // namespace

std::unique_ptr<ProcessSource> system_process_source() {
  return std::make_unique<SystemProcessSource>();
}

}  // namespace ot::audit
