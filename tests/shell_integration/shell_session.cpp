/*
 * Starts a shell on a PTY, types into it and lets a test wait for what it prints. The constructor
 * launches the shell and then one reader thread, which passes each chunk to the command-log
 * scanner, appends it to output_ and wakes the waiters. Waiting and counting work on copies of
 * that output, parsed again for OSC sequences on each check. mutex_ guards output_, chunks_, stop_
 * and closed_, which the reader shares with the test's thread. Call wait_ready() before the first
 * run_line(), which measures progress from the records already printed.
 */
#include "shell_session.hpp"

#include <signal.h>

#include <cstddef>
#include <span>

#include <gtest/gtest.h>

#include "cmdlog/scanner.hpp"
#include "terminals/shell_choice.hpp"

namespace ot::test {
namespace {

using namespace std::chrono_literals;

// Cuts out what lies between ESC "]" and BEL: "\x1b]133;A\x07" gives "133;A".
std::vector<std::string> osc_bodies(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find("\x1b]", at)) != std::string_view::npos) {
    const std::size_t bel = text.find('\x07', at + 2);
    // A sequence whose BEL hasn't arrived yet is left out; a later call on the longer output finds
    // it whole.
    if (bel == std::string_view::npos) break;
    out.emplace_back(text.substr(at + 2, bel - at - 2));
    at = bel + 1;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> base_shell_env(const std::filesystem::path& home) {
  return {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.string()},
      {"USER", "ot-test"},
      {"TERM", "xterm-256color"},
      {"LANG", "C.UTF-8"},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
  };
}

ShellSession::ShellSession(const ShellOptions& options, std::shared_ptr<cmdlog::CommandLog> log,
                           std::uint32_t id)
    : log_(std::move(log)), id_(id), end_prefix_("7337;end;" + options.token + ";") {
  // fish builds completions from man pages on its first start unless this folder exists.
  std::filesystem::create_directories(options.home / ".local/share/fish/generated_completions");

  const terminals::ShellLaunch launch = terminals::integration_launch(
      options.shell,
      terminals::IntegrationPaths{options.paths.zdot, options.paths.bash, options.paths.fish},
      std::nullopt, options.app_zdotdir);
  EXPECT_TRUE(launch.integrated);

  platform::SpawnSpec spec;
  spec.program = options.shell;
  spec.args = launch.args;
  // With wrapper {"w", "-x"} the command becomes w -x, then the shell's path, then the shell's own
  // arguments.
  if (!options.wrapper.empty()) {
    spec.program = options.wrapper.front();
    spec.args.assign(options.wrapper.begin() + 1, options.wrapper.end());
    spec.args.push_back(options.shell);
    spec.args.insert(spec.args.end(), launch.args.begin(), launch.args.end());
  }
  spec.cwd = options.home.string();
  auto add = [&](const std::string& name, const std::string& value) {
    spec.env.push_back(name + "=" + value);
  };
  for (const auto& [name, value] : base_shell_env(options.home)) add(name, value);
  for (const auto& [name, value] : launch.env) add(name, value);
  for (const auto& [name, value] : options.env) add(name, value);
  // The token travels as the application hands it over: in a file of the data folder the
  // integration files were written to.
  auto token_file = terminals::TokenFile::create(
      terminals::token_folder(options.paths.bash.parent_path().parent_path()), options.token);
  EXPECT_TRUE(token_file) << token_file.error();
  // gtest's ASSERT macros can't be used in a constructor, hence EXPECT and a return by hand. The
  // members not yet set stay empty, which type(), wait_exit() and the destructor check for.
  if (!token_file) return;
  add(std::string(terminals::kTokenFileVariable), token_file->path().string());
  token_file_.emplace(std::move(*token_file));
  // Set before the spawn, so the log knows the token by the time the reader scans the first
  // record.
  log_->set_token(id_, options.token);

  auto pair = platform::open_pty(platform::PtySize{24, 100});
  EXPECT_TRUE(pair) << pair.error();
  if (!pair) return;
  auto child = platform::spawn_on_pty(pair->slave, spec);
  EXPECT_TRUE(child) << child.error();
  if (!child) return;
  // While this process held the slave open too, the master would never report the hang-up when the
  // shell ends.
  pair->slave.close();
  auto wakeup = platform::Wakeup::create();
  EXPECT_TRUE(wakeup) << wakeup.error();
  if (!wakeup) return;
  pair_.emplace(std::move(*pair));
  child_ = std::move(*child);
  wakeup_.emplace(std::move(*wakeup));
  // Started last, because read_loop() uses pair_ and wakeup_ without a lock.
  reader_ = std::thread([this] { read_loop(); });
}

ShellSession::~ShellSession() {
  if (child_) {
    child_->signal(SIGKILL);
    child_->wait_for_exit(5s);
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // Cuts short the reader's wait of up to 200 ms, so that the join returns soon.
  if (wakeup_) wakeup_->notify();
  if (reader_.joinable()) reader_.join();
  if (child_) (void)child_->try_wait();
}

void ShellSession::read_loop() {
  std::vector<std::byte> buffer(65536);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    const platform::Readiness ready = platform::wait_for_pty(pair_->master, false, *wakeup_, 200ms);
    if (ready.woken) wakeup_->clear();
    if (!ready.readable) continue;
    const platform::IoResult got = pair_->master.read(buffer);
    if (got.status == platform::IoStatus::WouldBlock) continue;
    if (got.status == platform::IoStatus::Closed) {
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
      return;
    }
    const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), got.bytes);
    // As the terminal's reader does: the scanner sees the chunk before anyone else.
    cmdlog::cmdlog_scan(*log_, id_, chunk);
    // Locked only after the scan, so a test that sees a record in the output knows the scanner has
    // already been given it.
    std::lock_guard lock(mutex_);
    output_.append(chunk);
    ++chunks_;
    changed_.notify_all();
  }
}

void ShellSession::type(std::string_view bytes) {
  ASSERT_TRUE(pair_);
  std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!rest.empty() && std::chrono::steady_clock::now() < deadline) {
    const platform::IoResult put = pair_->master.write(rest);
    if (put.status == platform::IoStatus::Closed) break;
    if (put.status == platform::IoStatus::WouldBlock) {
      // The result doesn't matter: the loop tries the write again, and the short wait keeps the
      // deadline checked.
      platform::wait_for_pty(pair_->master, true, *wakeup_, 100ms);
      continue;
    }
    // A write may take only part: 5 of 9 bytes leaves 4 for the next round.
    rest = rest.subspan(put.bytes);
  }
  EXPECT_TRUE(rest.empty()) << "the shell took no more input";
}

bool ShellSession::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Noted before done() runs: if it is 7 and a chunk arrives during the check, chunks_ is 8 and
    // the wait below returns at once.
    const std::uint64_t seen = chunks_;
    // done() usually calls output() or count(), which lock mutex_ themselves and would deadlock
    // here.
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (closed_) return false;
    if (!changed_.wait_until(lock, deadline, [&] { return chunks_ != seen || closed_; })) {
      lock.unlock();
      // One last look at the deadline, for conditions such as a database row that can come true
      // without new output.
      return done();
    }
  }
}

std::string ShellSession::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::vector<std::string> ShellSession::oscs() const {
  return osc_bodies(output());
}

std::size_t ShellSession::count(std::string_view prefix) const {
  std::size_t n = 0;
  // Adds 1 for each match; "133;D" counts both "133;D;0" and "133;D;1".
  for (const std::string& body : oscs()) n += body.starts_with(prefix);
  return n;
}

std::optional<int> ShellSession::wait_exit(std::chrono::milliseconds limit) {
  // None also when no child was started.
  if (!child_ || !child_->wait_for_exit(limit)) return std::nullopt;
  return child_->try_wait().value_or(std::nullopt);
}

bool ShellSession::wait_ready() {
  // The prefix holds this session's token, so end records with another token don't count.
  return wait_until([&] { return count(end_prefix_) >= 1; });
}

bool ShellSession::run_line(std::string_view line) {
  // Counted before typing, so that even a command that finishes at once shows as an increase.
  const std::size_t ends = count(end_prefix_);
  const std::size_t prompts = count("133;A");
  type(std::string(line) + "\r");
  // The shells print the end record and the prompt mark in separate writes.
  return wait_until([&] { return count(end_prefix_) > ends && count("133;A") > prompts; });
}

}  // namespace ot::test
