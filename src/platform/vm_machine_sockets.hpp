// Where a VM runner's control and relay sockets live, for the runner that binds them and the
// main program that connects: a folder only the person's account may enter, never the shared
// temporary folder, where anyone who knows a VM's id could take its socket's name first.
// Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ot::platform {

// $XDG_RUNTIME_DIR/ombrel-vm when that variable names an absolute folder, else "run" in the
// data folder.
std::filesystem::path vm_socket_folder();

// Makes folder with mode 0700 when it is missing (its ancestors as private folders), then
// checks what is there without following a link: a folder owned by this user with mode 0700.
// Anything else is refused, never repaired: "<folder>: <what is wrong>".
std::expected<void, std::string> make_vm_socket_folder(const std::filesystem::path& folder);

}  // namespace ot::platform
