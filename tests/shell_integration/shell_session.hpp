// A real shell on a real PTY for the shell-integration tests: started the way terminals start
// it (the integration's arguments and variables), in a private home folder, with a reader thread
// that hands every chunk to the command-log scanner before keeping it. Test threads; every wait
// is bounded and wakes on new output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmdlog/command_log.hpp"
#include "platform/pty.hpp"
#include "shell_integration/shell_integration.hpp"
#include "terminals/token_file.hpp"

namespace ot::test {

struct ShellOptions {
  std::string shell;  // full path: /usr/bin/bash, /usr/bin/zsh, /usr/bin/fish
  std::filesystem::path home;
  shell_integration::IntegrationPaths paths;
  std::string token;
  // The application's own ZDOTDIR, handed to zsh as OT_USER_ZDOTDIR.
  std::optional<std::string> app_zdotdir;
  std::vector<std::pair<std::string, std::string>> env;
  // A program the shell runs under, with its arguments before the shell's path (a tracer).
  std::vector<std::string> wrapper;
};

class ShellSession {
 public:
  ShellSession(const ShellOptions& options, std::shared_ptr<cmdlog::CommandLog> log,
               std::uint32_t id);
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;
  ~ShellSession();

  // Bytes as typed: "\r" is Enter, "\x03" Ctrl-C.
  void type(std::string_view bytes);

  // Re-checks done() after every chunk the shell prints; false when limit passed first.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Everything the shell printed, raw.
  std::string output() const;
  // The text between ESC "]" and BEL of every OSC sequence printed, in order.
  std::vector<std::string> oscs() const;
  // How many OSC sequences start with prefix.
  std::size_t count(std::string_view prefix) const;

  // Waits for the shell's first end record: its first prompt is up.
  bool wait_ready();
  // Types a line with Enter and waits for one more end record and prompt mark than before.
  bool run_line(std::string_view line);
  // Waits for the started program (the shell, or its wrapper) to end: its exit code, none
  // when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // The file the token was handed over in; the shell removes it as it starts.
  std::filesystem::path token_file() const { return token_file_ ? token_file_->path() : ""; }

 private:
  void read_loop();

  std::shared_ptr<cmdlog::CommandLog> log_;
  std::uint32_t id_;
  std::string end_prefix_;
  std::optional<terminals::TokenFile> token_file_;
  std::optional<platform::PtyPair> pair_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::optional<platform::Wakeup> wakeup_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::uint64_t chunks_ = 0;  // moves with every chunk, so a waiter misses none
  bool stop_ = false;
  bool closed_ = false;
  std::thread reader_;
};

// Environment variables of the shells: a fixed, small set so the runner's own can't leak in.
std::vector<std::pair<std::string, std::string>> base_shell_env(const std::filesystem::path& home);

}  // namespace ot::test
