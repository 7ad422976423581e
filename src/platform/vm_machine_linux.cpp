// Backend choice and the host facts shared by both backends.
#include "platform/vm_machine.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "platform/random.hpp"
#include "platform/vm_backends_linux.hpp"

namespace ot::platform {

namespace {
// Read from the environment at each call, so create_machine and create_efi_vars agree only while
// OT_VM_MACHINE keeps its value. An unset variable gives null, which a string_view can't be built
// from, hence the test before the comparison. Text other than "namespace" picks QEMU.
bool namespace_backend() {
  const char* choice = std::getenv("OT_VM_MACHINE");
  return choice != nullptr && std::string_view(choice) == "namespace";
}
}  // namespace

std::expected<std::unique_ptr<Machine>, std::string> create_machine(const MachineConfig& config,
                                                                    MachineHost& host) {
  if (namespace_backend()) return create_namespace_machine(config, host);
  return create_qemu_machine(config, host);
}

unsigned max_machine_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts what this process may use, not what is installed: with CPUs 0 to 3
  // allowed on a host of 16 the result is 4. The call can fail, for one when the kernel's mask is
  // larger than cpu_set_t; then the online count is used, with 1 as the floor.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string new_machine_id() {
  std::array<std::byte, 16> bytes{};
  if (!random_bytes(std::span(bytes))) std::abort();  // no predictable identifiers
  // The format and the masks need plain unsigned values, not std::byte. As an example of the
  // masks, a random byte 6 of 0xab becomes 0x0b | 0x40 = 0x4b, and a byte 8 of 0xff becomes 0x3f |
  // 0x80 = 0xbf.
  auto b = [&](int i) { return static_cast<unsigned>(bytes[static_cast<std::size_t>(i)]); };
  // A random (version 4, RFC 4122 variant) UUID, as SMBIOS carries it.
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b(0), b(1), b(2), b(3), b(4), b(5), (b(6) & 0x0f) | 0x40, b(7), (b(8) & 0x3f) | 0x80, b(9),
      b(10), b(11), b(12), b(13), b(14), b(15));
}

// Accepts the lowercase 36-character form that new_machine_id writes. Uppercase digits are
// refused, and the version and variant digits are not checked.
bool valid_machine_id(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, std::string> create_efi_vars(const std::filesystem::path& path) {
  std::error_code ec;
  if (namespace_backend()) {
    // The namespace guest has no firmware; its store only has to exist.
    std::ofstream store(path, std::ios::binary | std::ios::trunc);
    if (!store) return std::unexpected(fmt::format("couldn't create {}", path.string()));
    return {};
  }
  auto source = efi_vars_template();
  if (source.empty()) return std::unexpected("no EFI firmware found (install ovmf)");
  // Overwriting resets a store that already exists: the variables it held are replaced by the
  // template's.
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    return std::unexpected(fmt::format("couldn't create {}: {}", path.string(), ec.message()));
  }
  return {};
}

std::expected<void, std::string> clone_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  core::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(core::describe_errno(errno));
  core::UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (target.get() < 0) return std::unexpected(core::describe_errno(errno));
  if (::ioctl(target.get(), FICLONE, source.get()) != 0) {
    // unlink may change errno, so the clone's own error is kept first. There is no fallback to
    // copying bytes; the empty target is removed and the caller decides what to do.
    int err = errno;
    ::unlink(to.c_str());
    return std::unexpected(core::describe_errno(err));
  }
  return {};
}

std::filesystem::path guest_lease_file(const std::filesystem::path& vm_folder) {
  return vm_folder / "dhcpd_leases";
}

std::filesystem::path arp_program() {
  return "/usr/sbin/arp";
}

// A negative pass_fd sends the bytes alone. The caller keeps its own descriptor and closes it,
// since the kernel gives the receiver a new reference.
std::expected<void, std::string> send_with_descriptor(int socket, std::string_view bytes,
                                                      int pass_fd) {
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pass_fd, sizeof pass_fd);
  }
  ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  if (sent < 0) return std::unexpected(core::describe_errno(errno));
  // The descriptor went out with the first bytes, so the rest follows as plain data; a second
  // sendmsg with the same control block would pass it twice.
  if (static_cast<std::size_t>(sent) < bytes.size()) {
    return core::write_all(socket, bytes.substr(static_cast<std::size_t>(sent)));
  }
  return {};
}

}  // namespace ot::platform
