// ombrel-nettop-linux: the byte-count tool of this build, printing one sample of the given
// processes' internet sockets in the CSV shape the audit log's byte counter reads:
//   ombrel-nettop-linux -L 1 -n -x -p PID [-p PID ...]
// A header naming bytes_in and bytes_out, then per process a "name.pid" line with its totals
// followed by one line per socket ("tcp4 a:p<->b:q", "tcp6 a.p<->b.q"; UDP counts are 0).
// TCP counts are the kernel's bytes received and bytes sent and acknowledged.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/inet_sockets.hpp"
#include "platform/net_address.hpp"

namespace {

int usage() {
  std::fputs("usage: ombrel-nettop-linux -L 1 -n -x -p PID [-p PID ...]\n", stderr);
  return 2;
}

std::string endpoint(bool v6, const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  ot::platform::NetAddress address{v6, bytes};
  return ot::platform::format_ip_address(address) + (v6 ? "." : ":") + std::to_string(port);
}

std::string process_name(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  for (auto& c : name) {
    if (c == ',' || c == '\n') c = ' ';
  }
  return name.empty() ? "?" : name;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> pids;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-L") {
      if (++i >= argc) return usage();
    } else if (a == "-n" || a == "-x") {
    } else if (a == "-p") {
      if (++i >= argc) return usage();
      try {
        pids.push_back(static_cast<std::uint32_t>(std::stoul(argv[i])));
      } catch (...) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  const auto sockets = ot::platform::inet_sockets();
  if (!sockets) {
    std::fprintf(stderr, "ombrel-nettop-linux: %s\n", sockets.error().c_str());
    return 1;
  }
  std::map<std::uint64_t, const ot::platform::InetSocket*> by_inode;
  for (const auto& s : *sockets) {
    if (s.inode != 0) by_inode.emplace(s.inode, &s);
  }
  std::printf("time,,interface,state,bytes_in,bytes_out,\n");
  for (const auto pid : pids) {
    std::vector<const ot::platform::InetSocket*> held;
    for (const auto inode : ot::platform::socket_inodes(pid)) {
      if (auto it = by_inode.find(inode); it != by_inode.end()) held.push_back(it->second);
    }
    if (held.empty()) continue;
    std::uint64_t in = 0, out = 0;
    for (const auto* s : held) {
      in += s->bytes_received;
      out += s->bytes_acked;
    }
    std::printf("00:00:00.000000,%s.%u,,,%llu,%llu,\n", process_name(pid).c_str(), pid,
                static_cast<unsigned long long>(in), static_cast<unsigned long long>(out));
    for (const auto* s : held) {
      std::printf("00:00:00.000000,%s%c %s<->%s,,,%llu,%llu,\n", s->proto == 6 ? "tcp" : "udp",
                  s->v6 ? '6' : '4', endpoint(s->v6, s->local, s->local_port).c_str(),
                  endpoint(s->v6, s->remote, s->remote_port).c_str(),
                  static_cast<unsigned long long>(s->bytes_received),
                  static_cast<unsigned long long>(s->bytes_acked));
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
