// The agent's round trip through the control API: an approved full-mode client on the real
// socket types into a real bash on a PTY (a windowless application serves it, its page played by
// this program). Times send_input, run_command of `true`, and run_command of `true` through the
// real `--mcp` bridge, and prints the median and 99th percentile of each.
// Usage: agent_api_bench <ombrel-terminal> [--rounds=N]; the default is 1000 rounds each.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/agent_methods.hpp"
#include "api/page_requests.hpp"
#include "api/publish.hpp"
#include "platform/unix_socket.hpp"
#include "support/channel_sink.hpp"
#include "support/windowless_app.hpp"
#include "terminals/pty_spawn.hpp"
#include "terminals/ptys.hpp"
#include "terms/terms_flag.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Being noreturn, this lets a caller use a value right after its check, without an else branch:
// control passes a failed check nowhere else. The exit code is 1.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "agent_api_bench: %s\n", why.c_str());
  std::exit(1);
}

// Reads reply lines from a file descriptor (the socket, or the bridge's standard output).
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::string next() {
    // One read may bring part of a line or several lines, so bytes past the newline stay in the
    // buffer for the next call. If a read brings `{"id":1}` with its newline and then `{"id"`, the
    // first call returns the whole object and the second reads on from `{"id"`.
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      // Zero (the other end closed) and -1 (an error) both end the run, so next() returns only
      // complete lines and a caller needs no empty case.
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) fail("the connection ended");
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The newline ends the message for the reader, so a line must hold none itself; json::dump()
// without an indent keeps to that. A pipe or socket may take fewer bytes than offered, hence the
// loop from the first unsent byte.
void write_line(int fd, const std::string& line) {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("a write failed");
    done += static_cast<std::size_t>(n);
  }
}

struct Figures {
  std::string name;
  std::vector<double> ms;
  void print() {
    std::sort(ms.begin(), ms.end());
    // The index is q times the count, cut to a whole number, and it needs the sorted order made
    // just above. With 1000 figures the median is ms[500] and p99 is ms[990]; with one figure both
    // are ms[0]. The vector must not be empty, which main ensures with at least one round.
    const auto at = [&](double q) {
      return ms[std::min(ms.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    std::printf("%-28s n=%zu  median %.3f ms  p99 %.3f ms  min %.3f ms  max %.3f ms\n",
                name.c_str(), ms.size(), at(0.5), at(0.99), ms.front(), ms.back());
  }
};

// The round must wait for its reply before returning, or only the sending would be timed. The
// duration is taken before push_back runs, so growing the vector is not counted.
template <class Round>
Figures time_rounds(const std::string& name, int rounds, Round round) {
  Figures f{name, {}};
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    round(i);
    f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return f;
}

json checked(const std::string& line) {
  // With exceptions off, text that doesn't parse gives a discarded value, which is not an object,
  // so the next line catches bad JSON and error replies alike.
  json reply = json::parse(line, nullptr, false);
  if (!reply.is_object() || reply.contains("error")) fail("a request failed: " + line);
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: agent_api_bench <ombrel-terminal> [--rounds=N]");
  const std::string program = argv[1];
  int rounds = 1000;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // The 9 skips the prefix `--rounds=`. Text that is no number reads as 0 and becomes one round,
    // which keeps the figures from being empty.
    if (arg.starts_with("--rounds=")) rounds = std::max(1, std::atoi(arg.c_str() + 9));
  }

  // mkdtemp writes the chosen name over the six X characters in this string's own buffer, so the
  // path is taken from it only after the call.
  std::string pattern = (fs::temp_directory_path() / "ot-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  const fs::path work = pattern;
  fs::create_directories(work / "home");
  fs::create_directories(work / "api");
  std::ofstream(work / "home" / ".bashrc") << "PS1='$ '\n";
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::setenv("OT_DATA_DIR", (work / "data").c_str(), 1);
  ot::terms::set_terms_accepted(true);

  ot::test::WindowlessApp app;
  auto ptys = std::make_shared<ot::terminals::Ptys>();
  app.state().manage(ptys);
  app.add_window(std::make_shared<ot::test::PlainWindow>("term-1", true));
  auto published = ot::api::publish_control_api_in(work / "api", &app, nullptr);
  if (!published) fail(published.error());
  auto state = *published;
  // Set before the client connects below, so that the first request already finds its handler.
  state->set_method_handler(ot::api::dispatch_agent_method);
  app.state().manage(state);

  // The page: every agent that asks is approved in full mode.
  std::atomic<bool> stop{false};
  // This has to be a thread of its own: main blocks in read() until its reply comes, and a request
  // held for approval is answered only from here.
  std::thread page([&] {
    std::size_t seen = 0;
    while (!stop) {
      app.wait_emitted_to(seen, 20ms);
      // A copy, so events added during the inner loop don't disturb it; they lie past `seen` and
      // are taken on the next turn.
      const auto all = app.emitted_to();
      for (; seen < all.size(); ++seen) {
        if (all[seen].event != ot::api::kApproveEvent) continue;
        (void)ot::test::invoke(app, ot::api::api_reply, "api_reply",
                               {{"req", all[seen].payload["req"]}, {"result", {{"mode", "full"}}}});
      }
    }
  });

  ot::terminals::SpawnRequest request;
  request.window = "term-1";
  request.cols = 120;
  request.rows = 40;
  request.on_data = std::make_shared<ot::test::ChannelSink>();
  request.on_exit = std::make_shared<ot::test::ChannelSink>();
  ot::terminals::TerminalServices services;
  services.ptys = ptys;
  auto terminal = ot::terminals::pty_spawn(request, services);
  if (!terminal) fail(terminal.error());
  const std::uint32_t id = *terminal;

  auto socket = ot::platform::connect_unix_socket(work / "api" / "api.sock", 5000ms);
  if (!socket) fail(socket.error());
  const int fd = socket->get();
  Lines replies(fd);
  std::uint64_t next = 0;
  // The next line is taken as the reply without comparing ids, so only one request may be under
  // way on this socket at a time.
  auto ask = [&](const std::string& method, const json& params) {
    write_line(fd, json{{"id", ++next}, {"method", method}, {"params", params}}.dump());
    return checked(replies.next());
  };
  ask("hello", {{"token", state->token()}, {"client", "bench"}});
  ask("run_command", {{"terminal", id}, {"command", "true"}});  // the shell is up

  std::printf("agent_api_bench: %d rounds each, bash on a PTY, one approved full-mode client\n",
              rounds);
  // Rounds 99, 199 and so on send Ctrl-U (0x15), so at most 99 colons stand on the line. No
  // newline is sent, so the shell runs nothing here.
  auto typed = time_rounds("send_input", rounds, [&](int i) {
    // A line of colons would grow without end: it is cleared now and then with Ctrl-U.
    ask("send_input", {{"terminal", id}, {"text", i % 100 == 99 ? "\x15" : ":"}});
  });
  auto ran = time_rounds("run_command true", rounds, [&](int) {
    ask("run_command", {{"terminal", id}, {"command", "true"}});
  });

  // The bridge, started as an MCP client would start it, on pipes.
  int to_bridge[2], from_bridge[2];
  // Close-on-exec keeps the original pipe ends out of the bridge; the copies made by dup2 onto 0
  // and 1 lose that flag and stay open. If the bridge inherited the write end of its own input, it
  // would never see the end of it.
  if (::pipe2(to_bridge, O_CLOEXEC) != 0 || ::pipe2(from_bridge, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_bridge[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_bridge[1], 1);
  // This is the bridge's whole environment; nothing is inherited from this process. The envp array
  // points into these strings, so they must stay alive and unchanged until posix_spawn returns.
  std::vector<std::string> env_text = {
      "OT_API_DIR=" + (work / "api").string(), "OT_DATA_DIR=" + (work / "data").string(),
      "HOME=" + (work / "home").string(), "OMBREL_CLIENT=bench-mcp"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = "--mcp";
  char* args[] = {arg0.data(), arg1.data(), nullptr};
  pid_t bridge = 0;
  if (posix_spawn(&bridge, program.c_str(), &actions, nullptr, args, envp.data()) != 0) {
    fail("couldn't start the bridge");
  }
  ::close(to_bridge[0]);
  ::close(from_bridge[1]);
  // This process has closed its copy of the pipe's write end by now, so if the bridge dies, read()
  // returns 0 and the run fails instead of waiting forever.
  Lines bridge_out(from_bridge[0]);
  std::uint64_t rpc = 0;
  auto call = [&](const json& arguments) {
    write_line(to_bridge[1], json{{"jsonrpc", "2.0"},
                                  {"id", ++rpc},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "run_command"}, {"arguments", arguments}}}}
                                 .dump());
    json reply = checked(bridge_out.next());
    // A failed tool call arrives as an ordinary result with isError set, not as a JSON-RPC error,
    // so checked() alone would let it through.
    if (reply["result"].value("isError", false)) fail("a tool call failed: " + reply.dump());
  };
  write_line(to_bridge[1],
             json{{"jsonrpc", "2.0"}, {"id", ++rpc}, {"method", "initialize"}}.dump());
  checked(bridge_out.next());
  call({{"terminal", id}, {"command", "true"}});  // connects and says hello
  auto bridged = time_rounds("run_command true via --mcp", rounds, [&](int) {
    call({{"terminal", id}, {"command", "true"}});
  });

  // Printed after all three series, so the output costs no measured time and a run that fails
  // halfway shows no figures.
  typed.print();
  ran.print();
  bridged.print();

  ::close(to_bridge[1]);
  int status = 0;
  ::waitpid(bridge, &status, 0);
  // The page thread uses app and stop by reference, so it is joined while both still exist.
  stop = true;
  page.join();
  ::close(fd);
  std::error_code ec;
  fs::remove_all(work, ec);
  // _exit neither flushes stdio nor runs destructors, so without this the figures would be lost
  // whenever the output is a pipe or a file.
  std::fflush(stdout);
  // The terminal's reader and the accept thread run until the process ends.
  ::_exit(0);
}
