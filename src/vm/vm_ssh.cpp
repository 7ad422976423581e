/*
 * Builds the ssh argument list for reaching a guest and adds two helpers: a banner probe for a
 * Unix socket and POSIX quoting for a word of a remote command. Nothing here runs ssh; the caller
 * does that with the returned program, arguments and variables to drop.
 */
#include "vm/vm_ssh.hpp"

#include <chrono>
#include <cstdlib>

#include "core/env.hpp"
#include "platform/unix_socket.hpp"
#include "vm/vms.hpp"

namespace ot::vm {

namespace fs = std::filesystem;

SshCommand vm_ssh_command(const fs::path& vm_folder, const SshTarget& target) {
  const std::string user = core::env_utf8("USER").value_or("user");
  SshCommand command{"/usr/bin/ssh", {}, {"OMBREL_CMDLOG_TOKEN"}};
  auto& a = command.args;
  a = {"-i", (vm_folder / "id_ed25519").string(),
       "-o", "IdentitiesOnly=yes",
       "-o", "StrictHostKeyChecking=accept-new",
       "-o", "LogLevel=ERROR",
       "-o", "UserKnownHostsFile=" + (vm_folder / "known_hosts").string()};
  if (const auto* relay = std::get_if<RelayTarget>(&target)) {
    // The connection is made by ProxyCommand, so "ovm" is only a label; HostKeyAlias files the
    // host key under this VM's id instead.
    a.insert(a.end(), {"-o", "ProxyCommand=/usr/bin/nc -U " + relay->socket.string(), "-o",
                       "HostKeyAlias=ovm-" + vm_id_of_dir(vm_folder), user + "@ovm"});
  } else {
    const auto& address = std::get<AddressTarget>(target).address;
    a.insert(a.end(),
             {"-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2", user + "@" + address});
  }
  return command;
}

bool unix_socket_alive(const fs::path& path) {
  auto socket = platform::connect_unix_socket(path, std::chrono::seconds(3));
  if (!socket) return false;
  char buffer[8];
  auto got = platform::receive_some(*socket, buffer, sizeof buffer, std::chrono::seconds(3));
  if (!got || !*got) return false;
  // The length is tested first because a shorter read leaves part of buffer unset.
  return **got >= 4 && std::string_view(buffer, 4) == "SSH-";
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace ot::vm
