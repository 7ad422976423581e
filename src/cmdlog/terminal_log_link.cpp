#include "cmdlog/terminal_log_link.hpp"

#include <string_view>

#include "cmdlog/scanner.hpp"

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

 private:
  const std::shared_ptr<CommandLog> log_;
};

}  // namespace

std::shared_ptr<terminals::TerminalLog> terminal_log_link(std::shared_ptr<CommandLog> log) {
  return std::make_shared<TerminalLogLink>(std::move(log));
}

}  // namespace ot::cmdlog
