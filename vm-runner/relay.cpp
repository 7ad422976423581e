/*
 * Opens listening sockets for the runner and carries relay traffic between a client and the guest.
 * bind_unix also serves the control socket. For the relay, serve_relay accepts on its own thread
 * and passes each client on, join_guest connects it to the guest, and pump copies until both
 * directions end. Ownership of the client moves along this path, so dropping it at some step
 * closes the connection.
 */
#include "relay.hpp"

#include <memory>
#include <thread>

#include "control.hpp"
#include "platform/stream_pump.hpp"
#include "platform/vm_machine_sockets.hpp"

namespace ot::vmrunner {

std::expected<platform::UnixListener, std::string> bind_unix(const std::filesystem::path& path,
                                                             const std::string& too_long,
                                                             const std::string& failed) {
  // Counted in bytes and checked before the file system is touched: 103 pass, 104 are refused.
  if (path.native().size() > kSocketPathLimit) return std::unexpected(too_long + path.string());
  if (auto folder = platform::make_vm_socket_folder(path.parent_path()); !folder) {
    return std::unexpected(failed + folder.error());
  }
  std::error_code ec;
  // A leftover socket file would make the bind fail. The error is ignored, as a file that couldn't
  // be removed shows up in the bind below.
  std::filesystem::remove(path, ec);
  auto listener = platform::UnixListener::bind(path, 0600);
  if (!listener) {
    // The platform's text ends with the system's own description after its last ": ".
    const std::string& text = listener.error();
    auto colon = text.rfind(": ");
    return std::unexpected(failed + (colon == std::string::npos ? text : text.substr(colon + 2)));
  }
  (void)platform::set_socket_file_mode(path, 0600);
  return listener;
}

void serve_relay(platform::UnixListener listener, std::function<void(platform::SocketFd)> join) {
  auto shared = std::make_shared<platform::UnixListener>(std::move(listener));
  std::thread([shared, join = std::move(join)] {
    for (;;) {
      auto accepted = shared->accept();
      if (accepted) join(std::move(*accepted));
    }
  }).detach();
}

void join_guest(platform::Machine& machine, platform::SocketFd client) {
  if (machine.state() != platform::MachineState::running) return;
  auto guest = machine.connect_guest(kSshPort);
  if (!guest) return;
  pump(std::move(client), std::move(*guest));
}

void pump(platform::SocketFd a, platform::SocketFd b) {
  // The descriptors are released so that they stay open when this function returns; the callback
  // takes them back and closes them.
  int first = a.release();
  int second = b.release();
  platform::pump_streams(first, second, [first, second] {
    platform::SocketFd close_first(first), close_second(second);
  });
}

}  // namespace ot::vmrunner
