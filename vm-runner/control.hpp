// The runner's control socket: one text command per connection ("save", "checkpoint <name>",
// "stop", "status") and one short reply. One accept thread serves connections one at a time;
// the work that touches the machine is handed to the main queue.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unix_socket.hpp"
#include "platform/vm_machine.hpp"

namespace ot::vmrunner {

// Letters and numbers (in the Unicode sense), "-" and "_" of the text, cut to 64 characters.
std::string checkpoint_name(std::string_view text);

// The "status" reply line, without its line feed.
std::string status_reply(platform::MachineState state, const std::string& ip);

// Trims white space and line breaks at both ends; the bytes are read as UTF-8 (bad ones
// replaced) first.
std::string control_command(std::string_view bytes);

// The default path: ovm-<VM folder's name>.sock in the private socket folder.
std::filesystem::path default_control_path(const std::filesystem::path& dir);

// The longest socket path, in bytes, that the runner binds.
constexpr std::size_t kSocketPathLimit = 103;

// What the accept thread does for each command; each runs on the accept thread and must
// hand machine work to the main queue itself.
struct ControlActions {
  std::function<void()> save;
  // Called with the filtered name; reply is called once, later, with the result.
  std::function<void(std::string name, std::function<void(bool)> reply)> checkpoint;
  std::function<void()> stop;
  std::function<platform::MachineState()> state;
  std::function<std::optional<std::string>()> address;
};

// Starts the accept loop on its own thread. The listener's socket file is made 0600 already.
void serve_control(platform::UnixListener listener, ControlActions actions);

}  // namespace ot::vmrunner
