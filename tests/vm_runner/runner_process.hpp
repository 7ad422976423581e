// Test helpers for ombrel-vm as a process: a runner started with its event lines read one by
// one within time limits, one control command per connection, and shell lines for fixtures.
// Test threads only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "platform/unix_socket.hpp"

namespace ot::vmrunner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs a shell command line and answers its standard output (test fixtures only).
inline std::string shell(const std::string& command) {
  auto out = platform::run_capturing("/bin/sh", {"-c", command});
  return out.value_or("");
}

class Runner {
 public:
  // args: the command line after the program's own path.
  explicit Runner(std::vector<std::string> args, std::string program = OT_VM_BIN) {
    auto child = platform::PipedChild::start(program, args);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Runner() {
    if (child_ && !ended_) {
      ::kill(child_->pid(), SIGKILL);
      child_->wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // The next event line, or null once the time is up or the output ended.
  Json next(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      auto got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // The states of the next n events.
  std::vector<std::string> states(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto event = next(limit);
      if (event.is_null()) break;
      last_.push_back(event);
      out.push_back(event.value("state", ""));
    }
    return out;
  }
  const Json& last() const { return last_.back(); }
  // The exit status, waiting at most limit; -1 when it did not end in time.
  int exit_code(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = ::waitpid(child_->pid(), &status, WNOHANG);
      if (done == child_->pid()) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  std::optional<platform::PipedChild> child_;
  int out_ = -1;
  bool ended_ = false;
  std::string buffer_;
  std::vector<Json> last_;
};

// One command on its own connection; the reply as the runner wrote it.
inline std::string command(const fs::path& socket, const std::string& text,
                           std::chrono::milliseconds limit = 10s) {
  auto connection = platform::connect_unix_socket(socket, 2s);
  if (!connection) return "connect: " + connection.error();
  (void)platform::send_all(*connection, text, 2s);
  std::string reply;
  char buffer[512];
  for (;;) {
    auto got = platform::receive_some(*connection, buffer, sizeof buffer, limit);
    if (!got || !*got || **got == 0) break;
    reply.append(buffer, **got);
  }
  return reply;
}

}  // namespace ot::vmrunner
