// A silent client must not hold up the commands after it (a checkpoint or save from the main
// program waits behind it), so the one read of a connection has a time limit.
#include "control.hpp"

#include <locale.h>
#include <wctype.h>

#include <memory>
#include <thread>

#include "core/utf8.hpp"
#include "platform/vm_machine_sockets.hpp"

namespace ot::vmrunner {

namespace {

// The size of the single read for each connection. Bytes beyond it are never looked at, so a
// longer command is cut.
constexpr std::size_t kMaxCommand = 511;
constexpr std::chrono::seconds kReadLimit{5};
constexpr std::chrono::seconds kWriteLimit{5};

// Unicode character classes without touching the process's own locale.
locale_t unicode_locale() {
  // Made once, on first use, and kept for the life of the process. It is 0 when the system lacks
  // this locale, and checkpoint_name then falls back to ASCII letters and digits.
  static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

bool is_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

void reply(const platform::SocketFd& socket, std::string_view text) {
  (void)platform::send_all(socket, text, kWriteLimit);
}

}  // namespace

// Dropping slashes and dots keeps the name a single path component: "../my save" becomes "mysave".
// The limit counts kept characters, not bytes or dropped ones, and the result may be empty.
std::string checkpoint_name(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  locale_t locale = unicode_locale();
  for (char32_t c : core::code_points(core::to_utf8_lossy(text))) {
    bool keep =
        c == '-' || c == '_' ||
        (locale != static_cast<locale_t>(0) ? ::iswalnum_l(static_cast<wint_t>(c), locale) != 0
                                            : (c < 0x80 && std::isalnum(static_cast<int>(c))));
    if (!keep) continue;
    if (kept == 64) break;
    core::append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string status_reply(platform::MachineState state, const std::string& ip) {
  std::string name = state == platform::MachineState::running
                         ? "running"
                         : std::to_string(static_cast<int>(state));
  return "{\"state\":\"" + name + "\",\"ip\":\"" + ip + "\"}";
}

// Trims whole code points, so a space of several bytes is removed in one piece. "save\r\n" gives
// "save", and white space alone gives an empty command.
std::string control_command(std::string_view bytes) {
  auto points = core::code_points(core::to_utf8_lossy(bytes));
  std::size_t first = 0, last = points.size();
  while (first < last && is_space(points[first])) ++first;
  while (last > first && is_space(points[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) core::append_utf8(out, points[i]);
  return out;
}

std::filesystem::path default_control_path(const std::filesystem::path& dir) {
  // A path ending in a slash has an empty filename: for "vms/a/" the parent is "vms/a", so the
  // name is "a" and the socket ovm-a.sock.
  auto name = dir.filename();
  if (name.empty()) name = dir.parent_path().filename();
  return platform::vm_socket_folder() / ("ovm-" + name.string() + ".sock");
}

void serve_control(platform::UnixListener listener, ControlActions actions) {
  auto shared = std::make_shared<platform::UnixListener>(std::move(listener));
  std::thread([shared, actions = std::move(actions)] {
    for (;;) {
      auto accepted = shared->accept();
      if (!accepted) continue;
      auto connection = std::make_shared<platform::SocketFd>(std::move(*accepted));
      char buffer[kMaxCommand];
      std::string bytes;
      auto got = platform::receive_some(*connection, buffer, sizeof buffer, kReadLimit);
      // After a timeout or an early close bytes stays empty, and the client is answered "unknown".
      if (got && *got) bytes.assign(buffer, **got);
      std::string command = control_command(bytes);
      if (command == "save") {
        // The answer goes out and the connection closes first, because the runner's save action
        // ends the process.
        reply(*connection, "ok\n");
        connection->reset();
        actions.save();
      } else if (command.starts_with("checkpoint ")) {
        // 11 is the length of "checkpoint " with its space. A bare "checkpoint " loses that space
        // in the trimming and so ends up as "unknown". The callback shares the connection, which
        // stays open for the late answer while this loop serves the next client.
        actions.checkpoint(checkpoint_name(std::string_view(command).substr(11)),
                           [connection](bool ok) {
                             reply(*connection, ok ? "ok\n" : "error\n");
                             connection->reset();
                           });
      } else if (command == "stop") {
        reply(*connection, "ok\n");
        connection->reset();
        actions.stop();
      } else if (command == "status") {
        auto state = actions.state();
        // The runner's lookup may run the ARP program, and other clients wait meanwhile.
        auto ip = actions.address();
        reply(*connection, status_reply(state, ip.value_or("")) + "\n");
      } else {
        reply(*connection, "unknown\n");
      }
    }
  }).detach();
}

}  // namespace ot::vmrunner
