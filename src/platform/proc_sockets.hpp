// What the default collector reads of one process beyond its stat line: its children, its
// number of open descriptors and its internet sockets (descriptors joined with the process's
// own socket tables, so a process in another network namespace is read right). Any thread;
// nothing is cached. The table parsers are pure and tested on their own.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/proc_facts.hpp"

namespace ot::platform {

// The pids whose parent is pid, from the kernel's children lists, else a scan of every
// process's parent; at most limit of them. threads is the process's thread count when the
// caller knows it: a single thread has a single list.
std::vector<std::uint32_t> process_children(std::uint32_t pid, std::size_t limit = 2048,
                                            int threads = 0);

// The number of open descriptors; none when they can't be listed.
std::optional<std::size_t> open_file_count(std::uint32_t pid);

struct SocketFacts {
  std::string proto;  // "tcp", "udp" or "ip"
  std::string state;  // TCP state name; empty for "udp" and "ip"
  int family = 4;     // 4 or 6; IPv4-mapped IPv6 addresses count as 4
  std::string local_ip, remote_ip;
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint64_t inode = 0;
  bool operator==(const SocketFacts&) const = default;
};

// The name of a kernel TCP state code ("UNKNOWN" for codes this program does not know).
std::string tcp_state_name(unsigned code);

// The entries of one socket table text (tcp, tcp6, udp, udp6, raw or raw6 layout); proto is
// "tcp", "udp" or "ip". Lines that don't parse are skipped.
std::vector<SocketFacts> parse_socket_table(std::string_view text, std::string_view proto, bool v6);

// The socket tables of each network namespace, each read at most once until cleared, and only
// when a process holds a socket of that table's protocol: reading a table walks the kernel's
// whole connection hash, far too slow to repeat for every process or for tables nobody needs.
// The protocol of each socket is kept across clears while the socket is still seen.
class SocketTableCache {
 public:
  // Starts a new pass: the tables are read anew; protocols of sockets no longer seen are dropped.
  void clear();

 private:
  friend std::vector<SocketFacts> process_sockets(std::uint32_t pid, SocketTableCache* cache);
  friend std::vector<SocketFacts> sockets_on_descriptors(std::uint32_t pid,
                                                         const std::map<int, std::uint64_t>& by_fd,
                                                         SocketTableCache* cache, int fd_folder);
  struct Tables {
    unsigned read = 0;  // one bit per table, in the order tcp, tcp6, udp, udp6, raw, raw6
    std::unordered_map<std::uint64_t, SocketFacts> by_inode;
  };
  std::unordered_map<std::string, Tables> tables_;
  // Socket inode to the bit of its table, 0 for a socket no table lists; kept from the last
  // pass (seen_last_) and this one (seen_).
  std::unordered_map<std::uint64_t, unsigned> seen_, seen_last_;
};

// The process's internet sockets in descriptor order, one entry per descriptor (a socket on two
// descriptors appears twice); empty when the process is gone or can't be looked at. With a
// cache, a namespace's tables are read at most once until it is cleared.
std::vector<SocketFacts> process_sockets(std::uint32_t pid, SocketTableCache* cache = nullptr);

// The stat line, children list and descriptor folder of the processes read on every pass, held
// open and read again in place: opening them afresh walks their paths and sets up their entries
// anew, much of the cost of a pass. A held file keeps reading the process it was opened for; once
// that process is gone it fails (or, for the children list, reads empty and the stat line
// confirms), its pid's files are closed and the pid is read afresh, so a reused pid is never
// read through an old process's files. At most limit descriptors are held, the least recently
// read process's closed first. Not thread-safe.
class KeptProcessFiles {
 public:
  explicit KeptProcessFiles(std::size_t limit = default_limit());
  ~KeptProcessFiles();
  KeptProcessFiles(const KeptProcessFiles&) = delete;
  KeptProcessFiles& operator=(const KeptProcessFiles&) = delete;

  // A quarter of the descriptors this program may open, at most 1024: the rest stay free for
  // terminals, files and the exit watch.
  static std::size_t default_limit();

  // Holds pid's files open from its next read on; a pid not kept is read afresh every time.
  void keep(std::uint32_t pid);
  // Closes pid's files; it is read afresh from now on.
  void drop(std::uint32_t pid);

  // As process_stat, process_children and process_sockets, through the held files of a kept
  // pid.
  std::optional<ProcessStat> stat(std::uint32_t pid);
  std::vector<std::uint32_t> children(std::uint32_t pid, std::size_t limit, int threads);
  std::vector<SocketFacts> sockets(std::uint32_t pid, SocketTableCache* cache);
  // The path of the process's executable, as the process table gives it: none when it can't be
  // read.
  std::optional<std::string> executable(std::uint32_t pid);
  // The process's scheduling counts (its time on a processor, its time waiting for one and how
  // often it got one), through a file held like the others: the same text twice means its
  // threads that were running neither time have not run in between. None when pid is not kept,
  // its stat line is not held yet, or the counts can't be read.
  std::optional<std::string> run_counts(std::uint32_t pid);

  std::size_t open_files() const { return open_; }

 private:
  struct Files {
    int stat = -1, children = -1, fds = -1;     // the last two only while stat is open
    int runs = -1;                              // as the last two
    std::list<std::uint32_t>::iterator recent;  // its place in recent_
  };
  Files* touch(std::uint32_t pid);
  int open_held(std::uint32_t pid, int& slot, const std::string& path, int flags);
  void close_files(Files& files);

  std::size_t limit_;
  std::size_t open_ = 0;
  std::unordered_map<std::uint32_t, Files> kept_;
  std::list<std::uint32_t> recent_;  // kept pids, most recently read first
};

}  // namespace ot::platform
