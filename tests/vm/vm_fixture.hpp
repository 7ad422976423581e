// Runner stand-ins and VM folders for the supervision, start and command tests: a small program
// that serves a control socket the way a runner does but answers as told, a VM folder the real
// runner boots on its namespace guest, and waits on the statuses an app was sent. Test threads.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "platform/pty.hpp"
#include "platform/runner_children.hpp"
#include "platform/vm_machine_sockets.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "vm/vms.hpp"

namespace ot::test {

using namespace std::chrono_literals;

// Serves the control socket at argv[1], logging each command to argv[3] and answering argv[2]
// (a client that hangs up unheard is no reason to stop)
// ("silent": keeps the connection open without a word). Prints a "control" event first.
inline constexpr const char* kFakeRunner = R"(
import os, socket, sys
path, answer, log = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    os.unlink(path)
except OSError:
    pass
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen(4)
print('{"state":"control","socket":"%s"}' % path, flush=True)
held = []
while True:
    conn, _ = server.accept()
    try:
        text = conn.recv(511).decode(errors="replace").strip()
    except OSError:
        continue
    if text:
        with open(log, "a") as f:
            f.write(text + "\n")
    if answer == "silent":
        held.append(conn)
        continue
    try:
        conn.sendall((answer + "\n").encode())
    except OSError:
        pass
    conn.close()
)";

inline std::string shell_out(const std::string& line) {
  return platform::run_capturing("/bin/sh", {"-c", line}).value_or("");
}

// Statuses published for one VM so far, in order.
inline std::vector<nlohmann::json> vm_states(const WindowlessApp& app, const std::string& id) {
  std::vector<nlohmann::json> out;
  for (const auto& [event, payload] : app.emitted()) {
    if (event == "vm-state" && payload.value("id", "") == id) out.push_back(payload);
  }
  return out;
}

inline std::vector<std::string> state_names(const std::vector<nlohmann::json>& states) {
  std::vector<std::string> out;
  for (const auto& s : states) out.push_back(s.value("state", ""));
  return out;
}

// Waits until the VM's newest published state is `state`; false on time-out.
inline bool wait_for_state(const WindowlessApp& app, const std::string& id,
                           const std::string& state, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto states = vm_states(app, id);
    if (!states.empty() && states.back().value("state", "") == state) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = 30s) {
  return poll_until(limit, done, 20ms);
}

// A stand-in runner serving the VM's control socket; registered as the VM's runner when asked.
struct FakeRunner {
  platform::OutputChild child;
  std::filesystem::path log;

  FakeRunner(const std::filesystem::path& folder, const std::string& id,
             const std::string& answer) {
    log = folder / ("fake-" + id + ".log");
    EXPECT_TRUE(platform::make_vm_socket_folder(vm::vm_control_socket_path(id).parent_path()));
    auto started = platform::start_with_output_pipe(
        "/usr/bin/python3",
        {"-c", kFakeRunner, vm::vm_control_socket_path(id).string(), answer, log.string()});
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    child = *started;
    // Its first line says the socket is bound.
    char byte = 0;
    while (platform::read_fd(child.output, &byte, 1) == 1 && byte != '\n') {
    }
  }
  ~FakeRunner() {
    if (child.output >= 0) platform::close_fd(child.output);
    if (child.pid > 0 && ::kill(child.pid, SIGKILL) == 0) platform::wait_for_child(child.pid);
  }
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  std::string commands() const { return file_exists(log) ? read_file(log) : std::string(); }
  static bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
  }
};

// A program on a real terminal, its output collected as it comes. Killed when dropped.
struct PtyProgram {
  std::optional<platform::PtyPair> pty;
  std::unique_ptr<platform::ChildProcess> child;
  std::optional<platform::Wakeup> wakeup;
  std::string seen;

  PtyProgram(const std::string& program, const std::vector<std::string>& args,
             const std::filesystem::path& cwd, const std::vector<std::string>& extra_env) {
    auto opened = platform::open_pty({24, 100});
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    pty.emplace(std::move(*opened));
    platform::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    spec.cwd = cwd.string();
    spec.env = platform::base_environment();
    spec.env.insert(spec.env.end(), extra_env.begin(), extra_env.end());
    auto started = platform::spawn_on_pty(pty->slave, spec);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    child = std::move(*started);
    pty->slave.close();
    auto made = platform::Wakeup::create();
    if (made) wakeup.emplace(std::move(*made));
  }
  ~PtyProgram() {
    if (child && !child->wait_for_exit(std::chrono::milliseconds(0))) {
      ::kill(child->pid(), SIGKILL);
      child->wait_for_exit(10s);
    }
  }
  // Reads until the output holds needle; false when the time is up first.
  bool read_until(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pty && wakeup && seen.find(needle) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      platform::wait_for_pty(pty->master, false, *wakeup, 100ms);
      std::byte buffer[4096];
      auto got = pty->master.read(buffer);
      if (got.status == platform::IoStatus::Ok) {
        seen.append(reinterpret_cast<const char*>(buffer), got.bytes);
      }
    }
    return seen.find(needle) != std::string::npos;
  }
  void type(const std::string& text) {
    if (pty) pty->master.write(std::as_bytes(std::span(text.data(), text.size())));
  }
};

}  // namespace ot::test
