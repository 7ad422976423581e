/*
 * Passes each terminal's events to one shared CommandLog under the terminal's id and keeps no
 * other state. Only claude_seen decides anything: it notes a run when the log holds a token for
 * the id, no earlier run is still open and the folder is known.
 */
#include "cmdlog/terminal_log_link.hpp"

#include <string_view>

#include "cmdlog/scanner.hpp"
#include "core/clock.hpp"

namespace ot::cmdlog {
namespace {

class TerminalLogLink final : public terminals::TerminalLog {
 public:
  explicit TerminalLogLink(std::shared_ptr<CommandLog> log) : log_(std::move(log)) {}

  void terminal_started(std::uint32_t id, const std::string& token, const std::string& window,
                        bool sandboxed) override {
    log_->set_token(id, token);
    log_->set_spawn_labels(id, window, sandboxed);
  }

  void scan(std::uint32_t id, std::span<const std::byte> chunk) override {
    cmdlog_scan(*log_, id,
                std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  }

  bool take_vm_unreachable(std::uint32_t id) override { return log_->take_unreachable(id); }

  void terminal_ended(std::uint32_t id) override { log_->forget_terminal(id); }

  void claude_seen(
      std::uint32_t id, const std::string& folder,
      const std::function<std::optional<std::vector<std::string>>()>& arguments) override {
    if (!log_->token(id)) return;
    // One unended run blocks another, so repeated sightings while it lasts add nothing.
    for (const ClaudeRun& run : log_->claude_runs_of(id)) {
      if (!run.ended) return;
    }
    if (folder.empty()) return;
    ClaudeRun run;
    run.started = static_cast<std::int64_t>(core::now_ms());
    run.cwd = folder;
    // Called only once the checks above have passed. The first word is dropped, so {"claude",
    // "-c"} hands on {"-c"}; with no words the run is still noted, its id left as constructed.
    if (auto words = arguments(); words && !words->empty()) {
      run.id = claude_args_id(std::vector<std::string>(words->begin() + 1, words->end()));
    }
    log_->claude_run_note(id, std::move(run));
  }

 private:
  const std::shared_ptr<CommandLog> log_;
};

}  // namespace

std::shared_ptr<terminals::TerminalLog> terminal_log_link(std::shared_ptr<CommandLog> log) {
  return std::make_shared<TerminalLogLink>(std::move(log));
}

}  // namespace ot::cmdlog
