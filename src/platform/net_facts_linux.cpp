// The facts come from the kernel's own tables, so no check waits on a tool that may hang; the
// probe is a non-blocking connect polled to its bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/net_facts.hpp"

namespace ot::platform {

namespace {

// The words are views into line, so they live only as long as the text behind it. Runs of blanks
// count as one separator.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of the line leave i equal to start, and no empty word is added.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <class F>
void for_each_line(std::string_view text, F f) {
  // A final newline yields no extra empty line: "a\nb\n" and "a\nb" both call f with "a" and then
  // "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint32_t> hex_number(std::string_view text) {
  // from_chars does not accept a 0x prefix, and the neighbour table writes its flags with one
  // while the route table does not.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be digits: "12x", an empty text and a value over 32 bits all give none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> decimal_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The route table prints each address as the hexadecimal of its 32-bit network-order value
// read in host order, so the value's own bytes are the address's bytes.
Ipv4 address_of(std::uint32_t value) {
  Ipv4 out{};
  std::memcpy(out.data(), &value, 4);
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  // The kernel's tables report a size of 0, so read to the end rather than by size.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

sockaddr_in socket_address(const Ipv4& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The address bytes are already in network order and are copied as they are; only the port needs
  // converting.
  std::memcpy(&to.sin_addr, address.data(), 4);
  return to;
}

// Takes an errno value, or 0 for success. TimedOut never comes from here: try_tcp_connect reports
// it when its own bound runs out.
ConnectEnd end_of(int error) {
  switch (error) {
    case 0:
      return ConnectEnd::Connected;
    case ECONNREFUSED:
      return ConnectEnd::Refused;
    case EHOSTUNREACH:
      return ConnectEnd::HostUnreachable;
    default:
      return ConnectEnd::OtherFailure;
  }
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    // Counts up to four digits so that a fourth is noticed: "1234" gives 4 and is refused below,
    // rather than being read as 123 with a digit left over.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      ++digits;
    }
    auto value = digits >= 1 && digits <= 3 ? decimal_number(text.substr(0, digits)) : std::nullopt;
    if (!value || *value > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(digits);
  }
  // Anything after the fourth part, such as the last ".5" of "192.0.2.1.5", makes the text
  // invalid.
  if (!text.empty()) return std::nullopt;
  return out;
}

std::string format_ipv4(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::optional<DefaultRoute> read_default_route(std::string_view route_table) {
  constexpr std::uint32_t kUp = 0x1;
  std::optional<DefaultRoute> best;
  std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
  bool header = true;
  for_each_line(route_table, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    const auto w = words_of(line);
    // The mask, w[7], is the last column read, so eight words are enough.
    if (w.size() < 8) return;
    const auto destination = hex_number(w[1]);
    const auto gateway = hex_number(w[2]);
    const auto flags = hex_number(w[3]);
    const auto metric = decimal_number(w[6]);
    const auto mask = hex_number(w[7]);
    if (!destination || !gateway || !flags || !metric || !mask) return;
    if (*destination != 0 || *mask != 0 || (*flags & kUp) == 0) return;
    // On equal metrics the earlier row stays: with 600, 100, 100 the second row wins. Testing best
    // first lets a sole route with the largest possible metric count as well.
    if (best && *metric >= best_metric) return;
    best_metric = *metric;
    best = DefaultRoute{std::string(w[0]), std::nullopt};
    if (*gateway != 0) best->gateway = address_of(*gateway);
  });
  return best;
}

std::vector<Neighbour> read_neighbours(std::string_view neighbour_table) {
  std::vector<Neighbour> out;
  bool header = true;
  for_each_line(neighbour_table, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    // IP address, HW type, Flags, HW address, Mask, Device
    const auto w = words_of(line);
    if (w.size() < 6) return;
    const auto address = parse_ipv4(w[0]);
    const auto flags = hex_number(w[2]);
    if (!address || !flags) return;
    // Incomplete entries are kept too; callers tell them apart by the flags, where "0x2" makes
    // complete() true.
    out.push_back(Neighbour{*address, std::string(w[3]), std::string(w[5]), *flags});
  });
  return out;
}

std::optional<Ipv4> interface_ipv4(const std::string& interface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<Ipv4> found;
  // Ends through the loop condition rather than a return, so the list is freed on every path once
  // it was obtained.
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so that is tested before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (interface != a->ifa_name) continue;
    Ipv4 address{};
    std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    found = address;
  }
  ::freeifaddrs(list);
  return found;
}

NetFacts read_net_facts(const std::filesystem::path& route_table,
                        const std::filesystem::path& neighbour_table) {
  NetFacts facts;
  facts.route = read_default_route(read_text(route_table));
  // The own address is looked up by the route's interface, so without a default route it stays
  // none; the neighbours are read either way.
  if (facts.route) facts.own_address = interface_ipv4(facts.route->interface);
  facts.neighbours = read_neighbours(read_text(neighbour_table));
  return facts;
}

NetFacts system_net_facts() {
  return read_net_facts("/proc/net/route", "/proc/net/arp");
}

ConnectOutcome try_tcp_connect(const Ipv4& address, std::uint16_t port,
                               std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Measures the time when it is called, so elapsed covers everything up to the return.
  auto outcome = [&](ConnectEnd end) {
    return ConnectOutcome{
        end, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(ConnectEnd::OtherFailure);
  const sockaddr_in to = socket_address(address, port);
  int error = 0;
  bool timed_out = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // EINPROGRESS only means the attempt is under way; the real result replaces this 0 once poll
      // reports the socket ready.
      error = 0;
      for (;;) {
        // The remaining time is worked out anew on each pass, so interrupted polls can't stretch
        // the wait: with a bound of 500 ms and a signal after 200 ms, the next poll gets 300 ms.
        const auto left =
            bound - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // A bound of zero or less ends here as TimedOut without polling, unless connect had
        // already finished at once.
        if (left.count() <= 0) {
          timed_out = true;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
          timed_out = ready == 0;
          if (ready < 0) error = errno;
          break;
        }
        socklen_t size = sizeof error;
        // poll reports the socket writable after a failed connect as well as a successful one;
        // SO_ERROR tells which, with 0 for connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        break;
      }
    }
  }
  ::close(fd);
  if (timed_out) return outcome(ConnectEnd::TimedOut);
  return outcome(end_of(error));
}

void send_multicast_datagram(const Ipv4& group, std::uint16_t port,
                             std::span<const std::uint8_t> bytes, int ttl) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free source port.
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
    // The option is passed as a single byte, so ttl has to lie within 0 to 255.
    const unsigned char value = static_cast<unsigned char>(ttl);
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
    // The datagram goes out even if setting the time-to-live failed, then with the system's
    // default of 1. MSG_DONTWAIT keeps a full send buffer from blocking the caller.
    const sockaddr_in to = socket_address(group, port);
    (void)::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

}  // namespace ot::platform
