// The socket-owner index from /proc/net/{tcp,tcp6,udp,udp6} and /proc/<pid>/fd.
#include "platform/socket_owners.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace ot::platform {
namespace {

// IPv4 is kept as an IPv4-mapped IPv6 address, so a v6 socket serving v4 peers matches too.
std::array<std::uint8_t, 16> mapped_v4(const std::uint8_t* four) {
  std::array<std::uint8_t, 16> out{};
  out[10] = out[11] = 0xFF;
  std::copy(four, four + 4, out.begin() + 12);
  return out;
}

// "0100007F:0050": the address as the kernel prints it (32-bit words in host order), the port.
bool parse_end(const std::string& text, bool v6, std::array<std::uint8_t, 16>& address,
               std::uint16_t& port) {
  const auto colon = text.find(':');
  const std::size_t hex_length = v6 ? 32 : 8;
  // The colon's place checks the address width: 8 digits for IPv4, 32 for IPv6. It also keeps each
  // substr below within the address.
  if (colon != hex_length) return false;
  std::uint8_t raw[16] = {};
  for (std::size_t word = 0; word < hex_length / 8; ++word) {
    std::uint32_t value = 0;
    try {
      // On a little-endian machine "0100007F" parses to 0x0100007F, whose bytes in memory are 7F
      // 00 00 01, so the copy yields 127.0.0.1. The port is printed as a plain number and needs no
      // such step: "0050" is 80.
      value = static_cast<std::uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
    } catch (...) {
      return false;
    }
    // The word was printed from memory in the machine's order: put its bytes back.
    std::memcpy(raw + word * 4, &value, 4);
  }
  try {
    port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  } catch (...) {
    return false;
  }
  if (v6) {
    std::copy(raw, raw + 16, address.begin());
  } else {
    address = mapped_v4(raw);
  }
  return true;
}

// A file that can't be opened, as when the process has just ended, gives an empty string.
std::string read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

SocketOwners::SocketOwners(std::filesystem::path proc, std::chrono::milliseconds refresh)
    : proc_(std::move(proc)), refresh_period_(refresh) {}

constexpr auto kGoneKept = std::chrono::seconds(2);

// Joins two scans on the socket inode: descriptors give inode to process, the tables give inode to
// addresses. Entries of earlier runs stay in sockets_ unless they have aged out.
void SocketOwners::refresh() {
  const auto now = std::chrono::steady_clock::now();
  last_refresh_ = now;
  refreshed_ = true;
  // Socket inode -> owning process, from every process's descriptors.
  std::unordered_map<std::uint64_t, SocketOwner> by_inode;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_, ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; this passes over entries such as "self" and "net".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    std::optional<SocketOwner> owner;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
      char target[64];
      const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink adds no terminator, so its return value sets the length.
      const std::string_view link(target, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
      std::uint64_t inode = 0;
      try {
        // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
        // characters, so 14 - 9 = 5 remain, "12345".
        inode = std::stoull(std::string(link.substr(8, link.size() - 9)));
      } catch (...) {
        continue;
      }
      // Filled at the first socket found, so a process without sockets costs no read of comm.
      if (!owner) {
        owner = SocketOwner{static_cast<std::int32_t>(std::stol(name)),
                            read_first_line(entry.path() / "comm")};
      }
      // emplace keeps the first process met when several hold the same socket, as after a fork.
      by_inode.emplace(inode, *owner);
    }
  }
  // Ages are taken from the last refresh that saw the socket. A live one dropped here is added
  // again from the tables below.
  std::erase_if(sockets_, [&](const auto& e) { return now - e.second.seen > kGoneKept; });
  const std::pair<const char*, std::uint8_t> tables[] = {
      {"tcp", 6}, {"tcp6", 6}, {"udp", 17}, {"udp6", 17}};
  for (const auto& [table, proto] : tables) {
    const bool v6 = std::string_view(table).ends_with('6');
    std::ifstream in(proc_ / "net" / table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      std::uint64_t inode = 0;
      // Queues and timer are each a colon-joined pair without spaces, so they read as one word and
      // the inode is the tenth field.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      // Sockets no longer held by a process, such as those in TIME_WAIT, are listed with inode 0.
      // Skipping them leaves an earlier entry with its owner and its old time.
      const auto owner = by_inode.find(inode);
      if (inode == 0 || owner == by_inode.end()) continue;
      Key key;
      // These names refer into key, so parse_end fills it in place.
      auto& [key_proto, key_local, key_lport, key_remote, key_rport] = key;
      key_proto = proto;
      if (!parse_end(local, v6, key_local, key_lport) ||
          !parse_end(remote, v6, key_remote, key_rport)) {
        continue;
      }
      // Renews the time of a known socket; for rows with the same addresses and ports the last one
      // read wins.
      sockets_[key] = Entry{owner->second, now};
    }
  }
}

std::optional<SocketOwner> SocketOwners::find(const SocketEnd& end) const {
  const auto local = end.v6 ? end.local : mapped_v4(end.local.data());
  const auto remote = end.v6 ? end.remote : mapped_v4(end.remote.data());
  if (auto it = sockets_.find({end.proto, local, end.local_port, remote, end.remote_port});
      it != sockets_.end()) {
    return it->second.owner;
  }
  // A listener or an unconnected socket: no peer, bound to the address or to any.
  const std::array<std::uint8_t, 16> none{};
  const auto any_v4 = mapped_v4(none.data());
  for (const auto& address : {local, none, any_v4}) {
    for (const auto& peer : {none, any_v4}) {
      if (auto it = sockets_.find({end.proto, address, end.local_port, peer, 0});
          it != sockets_.end()) {
        return it->second.owner;
      }
    }
  }
  return std::nullopt;
}

std::optional<SocketOwner> SocketOwners::owner(const SocketEnd& end) {
  if (auto found = find(end)) return found;
  // refreshed_ lets the first miss scan whatever the clock reads. Later misses inside the period
  // answer nothing, so unknown packets can't set off a scan of /proc each.
  if (refreshed_ && std::chrono::steady_clock::now() - last_refresh_ < refresh_period_) {
    return std::nullopt;
  }
  refresh();
  return find(end);
}

}  // namespace ot::platform
