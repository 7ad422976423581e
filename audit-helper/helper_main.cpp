// Command line, modes and start order of the helper.
#include "audit-helper/helper_main.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <thread>

#include "audit-helper/capture.hpp"
#include "audit-helper/daemon.hpp"
#include "audit-helper/fixture.hpp"
#include "audit-helper/hub.hpp"
#include "audit-helper/readers.hpp"
#include "audit-helper/replay.hpp"
#include "audit-helper/server.hpp"
#include "core/utf8.hpp"
#include "platform/helper_socket.hpp"
#include "platform/proc_facts.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace ot::audit_helper {
namespace {

// Reads the command line, settles which uid is served, then prints fixture lines, replays a
// recording or watches live. Replay and live share one path: the socket listens and the accept
// thread starts before the hub thread, so clients can connect before the first line goes out.
// Replay, or the readers and capture, feed one queue; the hub turns its messages into lines and
// the client registry broadcasts them. The hub returns once the queue is disconnected, which is
// why the sender is handed on rather than kept by the main thread.
constexpr std::uint64_t kLingerDefault = 5;
constexpr std::uint64_t kLingerMax = 600;

// One leading plus is allowed, and the rest must be digits that fit T. With a 32-bit T, "+501"
// gives 501, while "+", "++5", "-1", "5x" and "4294967296" give none.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage_text() {
  std::fputs(
      "usage: ombrel-audit-helper --console-user [--sock PATH]\n"
      "       ombrel-audit-helper --uid UID [--sock PATH] [--replay FILE|- [--linger SECS]]\n"
      "       ombrel-audit-helper --fixture --ppid PID --uid UID\n",
      stderr);
  return 2;
}

void say(const std::string& line) {
  std::fputs(("ombrel-audit-helper: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string fixture_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !core::is_utf8(home)) return "/Users/someone";
  return home;
}

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takes_value =
        a == "--uid" || a == "--sock" || a == "--replay" || a == "--linger" || a == "--ppid";
    // Checked before the branches, so each `args[++i]` below has a value to read. The value isn't
    // inspected here: in `--sock --uid`, the path becomes "--uid".
    if (takes_value && i + 1 >= args.size()) return std::nullopt;
    if (a == "--console-user") {
      o.console_user = true;
    } else if (a == "--uid") {
      // A bad number isn't a usage error yet: uid stays empty, and without `--console-user`
      // helper_main refuses the run because no uid is served.
      o.uid = parse_unsigned<std::uint32_t>(args[++i]);
    } else if (a == "--sock") {
      o.sock = args[++i];
    } else if (a == "--replay") {
      o.replay = args[++i];
    } else if (a == "--linger") {
      // A sign, a stray character or an overflow falls back to the default.
      const std::string& v = args[++i];
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      const bool ok = !v.empty() && ec == std::errc() && end == v.data() + v.size();
      // So "30" stays 30, "900" is cut to 600, and "+30" or "30s" gives 5.
      o.linger_seconds = ok ? std::min(value, kLingerMax) : kLingerDefault;
    } else if (a == "--fixture") {
      o.fixture = true;
    } else if (a == "--ppid") {
      o.ppid = parse_unsigned<std::uint32_t>(args[++i]);
    } else if (a == "--version") {
      o.version = true;
      // Arguments after `--version` are not looked at, but a mistake before it is still a usage
      // error.
      return o;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

int helper_main(const std::vector<std::string>& args, const HelperParams& params) {
  platform::ignore_broken_pipe();
  auto parsed = parse_options(args);
  if (!parsed) return usage_text();
  Options options = std::move(*parsed);
  if (options.version) {
    std::printf("ombrel-audit-helper %d\n", kProtocolVersion);
    return 0;
  }
  std::optional<std::uint32_t> served;
  if (options.console_user) {
    if (options.replay || options.uid || options.fixture) return usage_text();
    if (platform::effective_uid() == 0) {
      for (const auto& removed : remove_legacy_install(params)) {
        say("removed the earlier manual install's " + removed.string());
      }
    }
    // Waits without a limit until a console uid is found, so in this mode the socket doesn't exist
    // before then.
    while (!(served = platform::console_uid(params.console))) {
      std::this_thread::sleep_for(params.console_poll);
    }
  } else {
    served = options.uid;
  }
  // Root is not accepted as the served user: a missing or unreadable `--uid`, uid 0 and a console
  // uid of 0 all end here.
  if (!served || *served == 0) return usage_text();
  const std::uint32_t served_uid = *served;

  if (options.fixture) {
    if (!options.ppid) return usage_text();
    const auto now = helper_now_ms();
    const auto pid = pick_fake_pid(static_cast<std::uint32_t>(::getpid()), now,
                                   [](std::uint32_t p) { return platform::process_exists(p); });
    for (const auto& line : run_fixture(*options.ppid, served_uid, pid, now, fixture_home())) {
      std::fputs(line.c_str(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return 0;
  }

  const std::string sock = options.sock.string();
  auto cant_listen = [&](const std::string& error) {
    say("can't listen on " + sock + ": " + error);
    return 1;
  };
  const bool as_root = platform::effective_uid() == 0;
  auto listener = platform::listen_helper_socket(
      options.sock, as_root ? std::optional<std::uint32_t>(served_uid) : std::nullopt);
  if (!listener) return cant_listen(listener.error());

  auto registry = ClientRegistry::create();
  // Shared with the accept thread, so the descriptor stays open for as long as that thread uses
  // it, whatever happens to this frame.
  auto listening = std::make_shared<platform::SocketFd>(std::move(*listener));
  auto accepting = platform::start_named_thread("accept", [registry, listening, served_uid] {
    registry->accept_clients(*listening, served_uid);
  });
  if (!accepting) return cant_listen(accepting.error());

  if (options.console_user) start_watch(served_uid, params);

  auto state = std::make_shared<DaemonState>();
  state->served_uid = served_uid;
  state->registry = registry;
  auto [sender, receiver] = make_queue<HubMessage>(kHubQueueMessages);
  HubOptions hub_options;
  hub_options.served_uid = served_uid;
  hub_options.replay = options.replay.has_value();
  hub_options.processes = params.processes;
  // The thread owns the receiver and its own share of the registry; the inner lambda's reference
  // is to that share, not to this function's variable. A detached hub therefore never reaches into
  // a finished frame.
  std::thread hub([hub_options, receiver = std::move(receiver), registry]() mutable {
    platform::set_current_thread_name("hub");
    run_hub(std::move(hub_options), std::move(receiver),
            [&](const std::string& line) { registry->broadcast_line(line); });
  });

  if (options.replay) {
    const int code = run_replay(*state, std::move(sender), *options.replay,
                                std::chrono::seconds(options.linger_seconds),
                                params.first_client_wait, [&] { hub.join(); });
    if (code == 0) platform::remove_path(options.sock);
    // Destroying a std::thread that is still joinable ends the program, so a hub that the replay
    // did not join is let go first.
    if (hub.joinable()) hub.detach();
    return code;
  }

  {
    // Written before the readers and the capture start; done later, it could replace a state they
    // had already reported with "starting".
    std::lock_guard lock(state->status_mutex);
    for (auto* c : {&state->status.eslogger, &state->status.pktap, &state->status.files,
                    &state->status.security}) {
      c->state = "starting";
      c->detail.clear();
    }
  }
  state->set_component(Component::kEslogger, "starting", std::string());
  start_readers(state, sender, params);
  // The sender is moved on its last use. One left in this frame would keep the queue connected
  // while hub.join() waits for it to disconnect.
  start_capture(state, std::move(sender), params);
  hub.join();
  return 0;
}

}  // namespace ot::audit_helper
