// The audit helper's listening socket and its client connections: made at a path with mode
// 0600, checked for the peer's effective uid, written with a send timeout. The accept thread
// and the client writers use these; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unix_socket.hpp"

namespace ot::platform {

// The system's description of an error number followed by " (os error <n>)".
std::string os_error_text(int err);

// Replaces a stale socket at path (refusing anything else there) and listens at it. The socket
// is 0600 from the moment it exists: its mode is narrowed on the descriptor before bind, so a
// link planted at the path can never send a chmod elsewhere. When `owner` is given the file is
// handed to that uid and group 0 without following links.
std::expected<SocketFd, std::string> listen_helper_socket(const std::filesystem::path& path,
                                                          std::optional<std::uint32_t> owner);

// The next connection, close-on-exec; none on an error other than an interrupt (the caller
// loops).
std::optional<SocketFd> accept_helper_client(const SocketFd& listener);

struct PeerIds {
  std::uint32_t pid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
};
std::expected<PeerIds, std::string> peer_ids(const SocketFd& socket);

// Shuts the read side and bounds each send by the timeout; failures are ignored.
void prepare_client_socket(const SocketFd& socket, int send_timeout_seconds);

// Writes all of data; false when the peer went or the send timed out.
bool write_all(const SocketFd& socket, std::string_view data);

// Removes the file at path when it is there; failures are ignored.
void remove_path(const std::filesystem::path& path);

std::uint32_t effective_uid();

}  // namespace ot::platform

namespace ot::platform {
// Opens a file read-only (close-on-exec); the error is the system's text with its number.
std::expected<int, std::string> open_for_reading(const std::filesystem::path& path);
}  // namespace ot::platform
