// Reading a connected stream socket that this side never writes to: closing the sending
// direction and reading what arrives. Any thread, on its own socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>

#include "platform/unix_socket.hpp"

namespace ot::platform {

// Shuts the socket's sending direction; a failure is ignored.
void shut_sending(const SocketFd& socket);

// Reads at most size bytes; 0 at end of stream. Interrupted reads are retried; the error is the
// system's text with its number.
std::expected<std::size_t, std::string> read_some(const SocketFd& socket, char* buffer,
                                                  std::size_t size);

// Waits at most timeout for bytes, or the end of the stream, to read; false when none came.
bool wait_readable(const SocketFd& socket, std::chrono::milliseconds timeout);

}  // namespace ot::platform
