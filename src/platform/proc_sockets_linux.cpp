// Linux's socket tables print addresses as the hex of 32-bit words in host order and number
// TCP states in their own order; both are turned here into the texts and names the audit log
// stores, so no caller compares this kernel's numbers.
#include "platform/proc_sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "platform/proc_facts.hpp"

namespace ot::platform {
namespace {

std::string proc_dir(std::uint32_t pid) {
  return "/proc/" + std::to_string(pid);
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" into (address text, family, port).
bool parse_end(std::string_view text, bool v6, std::string& ip, int& family, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto hex = text.substr(0, colon);
  const auto port_value = parse_hex(text.substr(colon + 1));
  if (!port_value || *port_value > 0xffff || hex.size() != (v6 ? 32u : 8u)) return false;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = parse_hex(hex.substr(word * 8, 8));
    if (!value) return false;
    const auto host = static_cast<std::uint32_t>(*value);
    std::memcpy(bytes.data() + word * 4, &host, 4);
  }
  char out[INET6_ADDRSTRLEN] = {};
  const bool mapped =
      v6 && std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      bytes[10] == 0xff && bytes[11] == 0xff;
  if (!v6 || mapped) {
    ::inet_ntop(AF_INET, bytes.data() + (mapped ? 12 : 0), out, sizeof out);
    family = 4;
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    family = 6;
  }
  ip = out;
  port = static_cast<std::uint16_t>(*port_value);
  return true;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

}  // namespace

std::string tcp_state_name(unsigned code) {
  switch (code) {
    case 1:
      return "ESTABLISHED";
    case 2:
      return "SYN_SENT";
    case 3:
      return "SYN_RECEIVED";
    case 4:
      return "FIN_WAIT_1";
    case 5:
      return "FIN_WAIT_2";
    case 6:
      return "TIME_WAIT";
    case 7:
      return "CLOSED";
    case 8:
      return "CLOSE_WAIT";
    case 9:
      return "LAST_ACK";
    case 10:
      return "LISTEN";
    case 11:
      return "CLOSING";
    case 12:
      return "SYN_RECEIVED";  // a request not yet accepted
    default:
      return "UNKNOWN";
  }
}

std::vector<SocketFacts> parse_socket_table(std::string_view text, std::string_view proto,
                                            bool v6) {
  std::vector<SocketFacts> out;
  std::size_t at = 0;
  bool header = true;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(at, end - at);
    at = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto f = fields_of(line);
    if (f.size() < 10) continue;
    SocketFacts s;
    s.proto = std::string(proto);
    int remote_family = 4;
    if (!parse_end(f[1], v6, s.local_ip, s.family, s.local_port) ||
        !parse_end(f[2], v6, s.remote_ip, remote_family, s.remote_port)) {
      continue;
    }
    const auto state = parse_hex(f[3]);
    if (!state) continue;
    if (proto == "tcp") s.state = tcp_state_name(static_cast<unsigned>(*state));
    std::uint64_t inode = 0;
    const auto [p, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec != std::errc() || p != f[9].data() + f[9].size()) continue;
    s.inode = inode;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

void take_children(std::string_view text, std::size_t limit, std::vector<std::uint32_t>& out) {
  for (const auto field : fields_of(text)) {
    std::uint32_t child = 0;
    const auto [p, e] = std::from_chars(field.data(), field.data() + field.size(), child);
    if (e == std::errc() && child > 0 && out.size() < limit) out.push_back(child);
  }
}

}  // namespace

std::vector<std::uint32_t> process_children(std::uint32_t pid, std::size_t limit, int threads) {
  std::vector<std::uint32_t> out;
  const auto take = [&](const std::string& text) { take_children(text, limit, out); };
  const std::string tasks = proc_dir(pid) + "/task";
  if (threads == 1) {
    // Listing the task folder costs more than reading the one list it holds.
    if (const auto text = read_process_lines(tasks + "/" + std::to_string(pid) + "/children")) {
      take(*text);
      return out;
    }
  }
  std::error_code ec;
  bool listed = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const auto text = read_process_lines(task.path().string() + "/children");
    if (!text) continue;
    listed = true;
    take(*text);
  }
  if (listed) return out;
  // Kernels built without the children lists: find the children by their parent.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    std::uint32_t candidate = 0;
    const auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), candidate);
    if (e != std::errc() || p != name.data() + name.size()) continue;
    const auto stat = process_stat(static_cast<pid_t>(candidate));
    if (stat && stat->ppid == static_cast<int>(pid) && out.size() < limit) {
      out.push_back(candidate);
    }
  }
  return out;
}

std::optional<std::size_t> open_file_count(std::uint32_t pid) {
  DIR* dir = ::opendir((proc_dir(pid) + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

namespace {

struct TableFile {
  const char* file;
  const char* proto;
  bool v6;
  std::string_view protocol_name;  // what the kernel calls the protocol of the table's sockets
};
constexpr TableFile kTables[] = {{"tcp", "tcp", false, "TCP"}, {"tcp6", "tcp", true, "TCPv6"},
                                 {"udp", "udp", false, "UDP"}, {"udp6", "udp", true, "UDPv6"},
                                 {"raw", "ip", false, "RAW"},  {"raw6", "ip", true, "RAWv6"}};
constexpr unsigned kAllTables = (1u << std::size(kTables)) - 1;

// The table that lists the socket on fd_path, from the protocol name the kernel gives the
// socket: its bit, 0 for a protocol none of the tables lists (local sockets above all), every
// bit when the name can't be read.
unsigned tables_of_socket(const std::string& fd_path) {
  char name[64];
  const ssize_t n = ::getxattr(fd_path.c_str(), "system.sockprotoname", name, sizeof name);
  if (n <= 0) return kAllTables;
  std::string_view protocol(name, static_cast<std::size_t>(n));
  if (const auto nul = protocol.find('\0'); nul != std::string_view::npos) {
    protocol = protocol.substr(0, nul);
  }
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    if (protocol == kTables[i].protocol_name) return 1u << i;
  }
  return 0;
}

// Reads the wanted tables not read yet into by_inode.
void read_socket_tables(const std::string& base, unsigned wanted,
                        std::unordered_map<std::uint64_t, SocketFacts>& by_inode, unsigned& read) {
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    const unsigned bit = 1u << i;
    if ((wanted & bit) == 0 || (read & bit) != 0) continue;
    read |= bit;
    const auto text = read_process_lines(base + "/net/" + kTables[i].file);
    if (!text) continue;
    for (auto& s : parse_socket_table(*text, kTables[i].proto, kTables[i].v6)) {
      if (s.inode != 0) by_inode.emplace(s.inode, std::move(s));
    }
  }
}

}  // namespace

void SocketTableCache::clear() {
  tables_.clear();
  seen_last_ = std::move(seen_);
  seen_.clear();
}

namespace {

// The socket inodes on the descriptors of the folder dir, by descriptor; false when the folder
// can't be listed (its process is gone).
bool list_socket_descriptors(int dir, std::map<int, std::uint64_t>& by_fd) {
  alignas(8) char entries[4096];
  for (;;) {
    const ssize_t got = ::getdents64(dir, entries, sizeof entries);
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      int fd = 0;
      const std::string_view name = entry->d_name;
      const auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (e != std::errc() || p != name.data() + name.size()) continue;
      char target[64];
      const ssize_t n = ::readlinkat(dir, entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
      std::uint64_t inode = 0;
      const auto digits = link.substr(8, link.size() - 9);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc()) {
        by_fd[fd] = inode;
      }
    }
    // The kernel stops filling only when the next name won't fit: room left means the end.
    if (static_cast<std::size_t>(got) + 512 <= sizeof entries) break;
  }
  return true;
}

}  // namespace

std::vector<SocketFacts> process_sockets(std::uint32_t pid, SocketTableCache* cache) {
  std::map<int, std::uint64_t> by_fd;  // descriptor order
  // The descriptor folder is read straight, without a directory stream: every pass lists every
  // process's descriptors, and the stream's buffer and its stat call would cost a third more.
  const int dir = ::open((proc_dir(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  list_socket_descriptors(dir, by_fd);
  ::close(dir);
  return sockets_on_descriptors(pid, by_fd, cache, -1);
}

// fd_folder, when not -1, is the process's descriptor folder held open: the process's other
// entries are looked up from it, without walking /proc again.
std::vector<SocketFacts> sockets_on_descriptors(std::uint32_t pid,
                                                const std::map<int, std::uint64_t>& by_fd,
                                                SocketTableCache* cache, int fd_folder) {
  if (by_fd.empty()) return {};
  const std::string base = proc_dir(pid);
  std::unordered_map<std::uint64_t, SocketFacts> own;
  unsigned own_read = 0;
  const std::unordered_map<std::uint64_t, SocketFacts>* by_inode = &own;
  if (cache != nullptr) {
    // Which tables this process's sockets need; a socket's protocol never changes, so it is
    // asked once for as long as the socket stays in sight.
    unsigned wanted = 0;
    for (const auto& [fd, inode] : by_fd) {
      unsigned bits = 0;
      if (const auto now = cache->seen_.find(inode); now != cache->seen_.end()) {
        bits = now->second;
      } else if (const auto last = cache->seen_last_.find(inode); last != cache->seen_last_.end()) {
        bits = last->second;
      } else {
        bits = tables_of_socket(base + "/fd/" + std::to_string(fd));
      }
      cache->seen_[inode] = bits;
      wanted |= bits;
    }
    if (wanted == 0) return {};
    // Processes of one network namespace share its tables.
    char ns[64];
    const ssize_t n = fd_folder >= 0 ? ::readlinkat(fd_folder, "../ns/net", ns, sizeof ns - 1)
                                     : ::readlink((base + "/ns/net").c_str(), ns, sizeof ns - 1);
    const std::string key = n > 0 ? std::string(ns, static_cast<std::size_t>(n)) : base;
    auto& tables = cache->tables_[key];
    read_socket_tables(base, wanted, tables.by_inode, tables.read);
    by_inode = &tables.by_inode;
  } else {
    read_socket_tables(base, kAllTables, own, own_read);
  }
  std::vector<SocketFacts> out;
  for (const auto& [fd, inode] : by_fd) {
    if (const auto it = by_inode->find(inode); it != by_inode->end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace ot::platform

namespace ot::platform {
namespace {

// read_process_lines on a file held open, from its start.
std::optional<std::string> reread_lines(int fd) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kLongestLine = 512;
  std::string text;
  char buffer[kPage];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) + kLongestLine <= sizeof buffer) break;
  }
  return text;
}

}  // namespace

KeptProcessFiles::KeptProcessFiles(std::size_t limit) : limit_(limit) {}

KeptProcessFiles::~KeptProcessFiles() {
  for (auto& [pid, files] : kept_) close_files(files);
}

std::size_t KeptProcessFiles::default_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return std::min<std::size_t>(1024, static_cast<std::size_t>(limit.rlim_cur) / 4);
}

void KeptProcessFiles::keep(std::uint32_t pid) {
  if (kept_.contains(pid)) return;
  recent_.push_front(pid);
  Files files;
  files.recent = recent_.begin();
  kept_.emplace(pid, files);
}

void KeptProcessFiles::drop(std::uint32_t pid) {
  const auto it = kept_.find(pid);
  if (it == kept_.end()) return;
  close_files(it->second);
  recent_.erase(it->second.recent);
  kept_.erase(it);
}

void KeptProcessFiles::close_files(Files& files) {
  for (int* fd : {&files.stat, &files.children, &files.fds, &files.runs}) {
    if (*fd < 0) continue;
    ::close(*fd);
    *fd = -1;
    --open_;
  }
}

KeptProcessFiles::Files* KeptProcessFiles::touch(std::uint32_t pid) {
  const auto it = kept_.find(pid);
  if (it == kept_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, it->second.recent);
  return &it->second;
}

// Opens path into slot, first closing the files of the least recently read pids while the
// limit is reached; -1 when it can't be opened or nothing may be held.
int KeptProcessFiles::open_held(std::uint32_t pid, int& slot, const std::string& path, int flags) {
  for (auto last = recent_.rbegin(); open_ >= limit_ && last != recent_.rend(); ++last) {
    if (*last != pid) close_files(kept_.at(*last));
  }
  if (open_ >= limit_) return -1;
  slot = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (slot >= 0) ++open_;
  return slot;
}

std::optional<ProcessStat> KeptProcessFiles::stat(std::uint32_t pid) {
  Files* files = touch(pid);
  if (files == nullptr) return process_stat(static_cast<pid_t>(pid));
  if (files->stat >= 0) {
    if (const auto text = reread_lines(files->stat)) {
      if (auto stat = parse_process_stat(*text)) return stat;
    }
    // The process they were opened for is gone (a new one under its pid has a stat line of its
    // own, and a start time of its own); the children list and descriptor folder are only
    // opened while the stat line reads, so they go with it.
    close_files(*files);
  }
  const std::string path = proc_dir(pid) + "/stat";
  if (open_held(pid, files->stat, path, 0) < 0) return process_stat(static_cast<pid_t>(pid));
  const auto text = reread_lines(files->stat);
  auto stat = text ? parse_process_stat(*text) : std::nullopt;
  if (!stat) close_files(*files);
  return stat;
}

std::vector<std::uint32_t> KeptProcessFiles::children(std::uint32_t pid, std::size_t limit,
                                                      int threads) {
  Files* files = touch(pid);
  // Only the list of a single-threaded process's one thread is held, and only once its stat
  // line was read through a held file.
  if (files == nullptr || threads != 1 || files->stat < 0) {
    return process_children(pid, limit, threads);
  }
  if (files->children < 0 &&
      open_held(pid, files->children, proc_dir(pid) + "/task/" + std::to_string(pid) + "/children",
                0) < 0) {
    return process_children(pid, limit, threads);
  }
  std::vector<std::uint32_t> out;
  const auto text = reread_lines(files->children);
  if (text && !text->empty()) {
    take_children(*text, limit, out);
    return out;
  }
  // A gone process's list reads empty too: only its stat line tells it from one without
  // children.
  if (text && reread_lines(files->stat)) return out;
  close_files(*files);
  return process_children(pid, limit, threads);
}

std::vector<SocketFacts> KeptProcessFiles::sockets(std::uint32_t pid, SocketTableCache* cache) {
  Files* files = touch(pid);
  if (files == nullptr || files->stat < 0) return process_sockets(pid, cache);
  if (files->fds < 0 && open_held(pid, files->fds, proc_dir(pid) + "/fd", O_DIRECTORY) < 0) {
    return process_sockets(pid, cache);
  }
  std::map<int, std::uint64_t> by_fd;
  if (::lseek(files->fds, 0, SEEK_SET) != 0 || !list_socket_descriptors(files->fds, by_fd)) {
    close_files(*files);
    return process_sockets(pid, cache);
  }
  return sockets_on_descriptors(pid, by_fd, cache, files->fds);
}

std::optional<std::string> KeptProcessFiles::executable(std::uint32_t pid) {
  std::string target(4096, '\0');
  ssize_t n = -1;
  if (Files* files = touch(pid); files != nullptr && files->fds >= 0) {
    // Fails once the process is gone, like every held file: the pid is then looked up anew.
    n = ::readlinkat(files->fds, "../exe", target.data(), target.size());
  }
  if (n <= 0) {
    n = ::readlink((proc_dir(pid) + "/exe").c_str(), target.data(), target.size());
  }
  if (n <= 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::optional<std::string> KeptProcessFiles::run_counts(std::uint32_t pid) {
  Files* files = touch(pid);
  if (files == nullptr || files->stat < 0) return std::nullopt;
  // Opened by path, but only while the held stat line reads: a caller that reads the stat line
  // after these counts knows the process they belong to was alive, so the path named it.
  if (files->runs < 0 && open_held(pid, files->runs, proc_dir(pid) + "/schedstat", 0) < 0) {
    return std::nullopt;
  }
  auto text = reread_lines(files->runs);
  // Once the process is gone the file fails: its files go, and the pid is read afresh.
  if (!text || text->empty()) {
    close_files(*files);
    return std::nullopt;
  }
  return text;
}

}  // namespace ot::platform
