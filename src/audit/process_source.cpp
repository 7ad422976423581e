// The collector's view of the running system: the process table and socket tables of /proc, and
// a descriptor per recorded process that wakes the collector when it ends, and its /proc files
// held open between passes. A recorded process with one thread that has not run since the last
// pass has the same stat line and executable as then: they are taken from that pass.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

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
  std::string executable(std::uint32_t pid) override {
    const auto [memo, quiet] = kept(pid);
    if (quiet && memo && memo->exe) return *memo->exe;
    std::string exe = files_.executable(pid).value_or("");
    // Read after the counts the memo holds: if the process ran in between, its next counts
    // differ and it is read afresh.
    if (memo) memo->exe = exe;
    return exe;
  }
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
  // A children list changes only by its process's own doing (a fork, a wait) or a child's (an
  // exit, a clone that gives it a sibling), or the exit of a descendant that leaves it orphans:
  // while no recorded process has run since the last pass, the list is the same.
  std::vector<std::uint32_t> children(std::uint32_t pid) override {
    const auto [memo, quiet] = kept(pid);
    if (quiet && memo && memo->children && all_quiet()) return *memo->children;
    auto out = files_.children(pid, 2048, stat(pid).threads);
    if (memo) memo->children = out;
    return out;
  }
  // A descriptor table changes only by a thread that uses it: the process's own, or another
  // process's that shares it (made by a clone that shares descriptors and hasn't run a program
  // since), which is one of its tree and so recorded. So while no recorded process has run since
  // the last pass, one that held no internet socket then holds none now. (A process that lives
  // and leaves the tree between two passes is never seen, with or without this.) A socket's state
  // changes without its process, so a process with sockets is always read.
  std::vector<platform::SocketFacts> sockets(std::uint32_t pid) override {
    const auto [memo, quiet] = kept(pid);
    if (quiet && memo && memo->no_sockets && all_quiet()) return {};
    auto out = files_.sockets(pid, &tables_);
    if (memo) memo->no_sockets = out.empty();
    return out;
  }
  void pass_started() override {
    tables_.clear();
    stats_.clear();
    all_quiet_.reset();
    // Every recorded process's counts first: a list kept from this pass is then taken after
    // them all, so whatever ran after it shows in the next pass's counts.
    for (const auto pid : recorded_) stat(pid);
  }
  // A recorded process is read on every pass: its files are held open until it is dropped.
  void watch(std::uint32_t pid) override {
    watch_.add(pid);
    files_.keep(pid);
    recorded_.insert(pid);
  }
  void unwatch(std::uint32_t pid) override {
    watch_.remove(pid);
    files_.drop(pid);
    memos_.erase(pid);
    recorded_.erase(pid);
  }
  bool wait(std::chrono::milliseconds period) override { return watch_.wait(period); }

 private:
  struct Stat {
    std::optional<CollectorFacts> facts;
    int threads = 0;
    char state = '?';
    bool quiet = false;  // taken from an earlier pass: the process has not run since
  };
  // A stat line, its executable and the scheduling counts read just before them.
  struct Memo {
    std::string runs;
    Stat stat;
    std::optional<std::string> exe;
    bool no_sockets = false;  // its descriptors were listed since, and held no internet socket
    std::optional<std::vector<std::uint32_t>> children;  // as last listed since
  };
  // The process's memo (none when it has none) and whether it has not run since the memo was
  // made. Its stat line comes first, since reading it makes or drops the memo; the pointer, unlike
  // an iterator, stays good while other processes' memos are made.
  struct Kept {
    Memo* memo;
    bool quiet;
  };
  Kept kept(std::uint32_t pid) {
    const bool quiet = stat(pid).quiet;
    const auto it = memos_.find(pid);
    return {it == memos_.end() ? nullptr : &it->second, quiet};
  }
  // Whether no recorded process has run since the last pass.
  bool all_quiet() {
    if (!all_quiet_) {
      all_quiet_ = std::all_of(recorded_.begin(), recorded_.end(),
                               [this](std::uint32_t pid) { return stat(pid).quiet; });
    }
    return *all_quiet_;
  }
  const Stat& stat(std::uint32_t pid) {
    if (const auto it = stats_.find(pid); it != stats_.end()) return it->second;
    // Only the counts of a kept process's held files, read before its stat line, so the line
    // read next confirms they were the same process's.
    const auto runs = files_.run_counts(pid);
    if (const auto memo = memos_.find(pid); runs && memo != memos_.end()) {
      if (memo->second.runs == *runs) {
        Stat out = memo->second.stat;
        out.quiet = true;
        return stats_.emplace(pid, std::move(out)).first->second;
      }
    }
    Stat out;
    if (const auto stat = files_.stat(pid)) {
      out.facts = CollectorFacts{stat->comm, platform::process_start_ms(stat->start_ticks) * 1000,
                                 static_cast<std::uint32_t>(stat->ppid), 0,
                                 stat->state == 'Z' || stat->state == 'X'};
      out.threads = stat->threads;
      out.state = stat->state;
    }
    // The counts speak for a single thread only, and one running now may not have been
    // counted yet.
    if (runs && out.facts && out.threads == 1 && out.state != 'R' && !out.facts->zombie) {
      Memo memo;
      memo.runs = *runs;
      memo.stat = out;
      memos_[pid] = std::move(memo);
    } else {
      memos_.erase(pid);
    }
    return stats_.emplace(pid, std::move(out)).first->second;
  }

  platform::ProcessWatch watch_;
  platform::SocketTableCache tables_;
  platform::KeptProcessFiles files_;
  std::unordered_map<std::uint32_t, Stat> stats_;
  std::unordered_map<std::uint32_t, Memo> memos_;  // recorded processes only
  std::unordered_set<std::uint32_t> recorded_;
  std::optional<bool> all_quiet_;  // this pass's answer, once asked
};

}  // namespace

std::unique_ptr<ProcessSource> system_process_source() {
  return std::make_unique<SystemProcessSource>();
}

}  // namespace ot::audit
