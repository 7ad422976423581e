// How the main program reaches a VM's guest over ssh: the route (the runner's relay socket or
// the guest's address), the ssh command line for it, the probe that tells whether an ssh server
// answers on a socket, and the quoting of a word for the guest's shell. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ot::vm {

struct RelayTarget {
  std::filesystem::path socket;
};
struct AddressTarget {
  std::string address;
};
using SshTarget = std::variant<RelayTarget, AddressTarget>;

struct SshCommand {
  std::string program;  // /usr/bin/ssh
  std::vector<std::string> args;
  // Variables of the caller's environment the command runs without.
  std::vector<std::string> drop_env;
};

// ssh to the guest: callers append options (ssh reads them after the destination too) and the
// remote command.
SshCommand vm_ssh_command(const std::filesystem::path& vm_folder, const SshTarget& target);

// True when something at path answers with an ssh banner ("SSH-") within 3 seconds.
bool unix_socket_alive(const std::filesystem::path& path);

// 'text' for a POSIX shell, each ' written as '\''.
std::string shell_single_quote(std::string_view text);

}  // namespace ot::vm
