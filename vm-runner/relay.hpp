// The relay socket: each connection accepted on it is joined to a fresh connection to port 22 of
// the guest, bytes copied both ways. One accept thread; the joining happens on the main queue.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/unix_socket.hpp"
#include "platform/vm_machine.hpp"

namespace ot::vmrunner {

// The guest's ssh server listens on this port of its socket device.
constexpr std::uint32_t kSshPort = 22;

// A listening socket at path with mode 0600, any file there removed first. Its folder is made
// private when missing and refused unless it is private to this user. The error is the
// runner's whole message ("socket path too long: …", "<prefix><path>: <system text>").
std::expected<platform::UnixListener, std::string> bind_unix(const std::filesystem::path& path,
                                                             const std::string& too_long,
                                                             const std::string& failed);

// Starts the accept loop; each connection is handed to join (on the accept thread), which
// takes it over.
void serve_relay(platform::UnixListener listener, std::function<void(platform::SocketFd)> join);

// Joins a relay client to the guest's ssh port. Only a running machine is asked: a client that
// comes while it boots, pauses for a save or restores is closed without a byte, as is one the
// guest refuses, and it tries again later. Main queue.
void join_guest(platform::Machine& machine, platform::SocketFd client);

// Copies both ways between the two until both directions end, then closes both.
void pump(platform::SocketFd a, platform::SocketFd b);

}  // namespace ot::vmrunner
