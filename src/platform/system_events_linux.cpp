/*
 * Turns two kernel event streams into plain records: process events from a netlink socket, file
 * events from a fanotify descriptor. Each source is made by its open(), which subscribes and hands
 * over an object owning the descriptors, and is then drained by repeated next() calls. next()
 * blocks, decodes one buffer of packed kernel records and returns only when something is worth
 * reporting, otherwise it reads again. File events name directories by handle, so that source also
 * keeps a descriptor per mount point to turn handles into paths.
 */
#include "platform/system_events.hpp"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/helper_socket.hpp"

namespace ot::platform {
namespace {

// 16 MiB, used when the caller asks for zero or less.
constexpr int kDefaultReceiveBuffer = 16 * 1024 * 1024;

// Reads errno, so it has to be called before anything else can change it.
std::unexpected<std::string> os_failure(const std::string& what) {
  return std::unexpected(what + ": " + os_error_text(errno));
}

// The mount points of /proc/self/mountinfo, octal escapes undone, each filesystem once.
std::vector<std::string> mount_points() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> out;
  std::set<std::string> seen_devices;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string path;
    for (std::size_t i = 0; i < point.size(); ++i) {
      // The kernel writes a space in a mount point as \040, which is octal for 32:
      // "/mnt/my\040disk" becomes "/mnt/my disk". The bound makes sure three digits follow the
      // backslash.
      if (point[i] == '\\' && i + 3 < point.size()) {
        path.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        path.push_back(point[i]);
      }
    }
    // A filesystem mark covers the whole filesystem, so the first mount of each device number is
    // enough.
    if (seen_devices.insert(device).second) out.push_back(path);
  }
  return out;
}

}  // namespace

std::expected<ProcessActivitySource, std::string> ProcessActivitySource::open(int receive_buffer) {
  const int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return os_failure("process connector");
  // Owns fd from here on, so every early return closes it. The error text is built before that
  // close can touch errno.
  ProcessActivitySource source(fd);
  // Every process start and end on the machine lands here: a deep queue rides out bursts
  // (a build, a test run) while the reader looks up /proc. Root may pass the system's cap.
  const int bytes = receive_buffer > 0 ? receive_buffer : kDefaultReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // This field is a bit mask of groups, not a group number; CN_IDX_PROC is 1, and the lowest bit
  // stands for group 1, so the value fits both.
  address.nl_groups = CN_IDX_PROC;
  // Zero lets the kernel pick a free netlink address, so several sockets can be open in one
  // process.
  address.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return os_failure("process connector");
  }
  // Header, connector message and the listen request, laid out back to back.
  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(enum proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(enum proc_cn_mcast_op));
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<__u32>(::getpid());
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(enum proc_cn_mcast_op);
  const enum proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &op, sizeof op);
  // Sent after the bind, so the socket is already in the group when events begin to flow.
  if (::send(fd, request, header->nlmsg_len, 0) < 0) return os_failure("process connector");
  return source;
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
ProcessActivitySource::ProcessActivitySource(ProcessActivitySource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ProcessActivitySource::~ProcessActivitySource() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<ProcessActivity>, std::string> ProcessActivitySource::next() {
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The queue overflowed and the kernel dropped events: say so, and keep listening.
      if (errno == ENOBUFS) return std::vector<ProcessActivity>{{ProcessActivity::Kind::kLost}};
      return os_failure("process connector");
    }
    std::vector<ProcessActivity> out;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    // One datagram may hold several messages; NLMSG_NEXT takes each one's aligned length off left.
    for (int left = static_cast<int>(n); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC) continue;
      const auto* event = reinterpret_cast<const proc_event*>(message->data);
      switch (event->what) {
        case proc_event::PROC_EVENT_FORK:
          // A new thread shares its process's tgid: not a fork.
          if (event->event_data.fork.child_pid != event->event_data.fork.child_tgid) break;
          out.push_back({ProcessActivity::Kind::kFork,
                         static_cast<std::uint32_t>(event->event_data.fork.child_tgid),
                         static_cast<std::uint32_t>(event->event_data.fork.parent_tgid), 0});
          break;
        case proc_event::PROC_EVENT_EXEC:
          out.push_back({ProcessActivity::Kind::kExec,
                         static_cast<std::uint32_t>(event->event_data.exec.process_tgid), 0, 0});
          break;
        case proc_event::PROC_EVENT_EXIT:
          // A thread ending inside a process has a pid other than its tgid, for example 1205 in
          // process 1200, and is passed over.
          if (event->event_data.exit.process_pid != event->event_data.exit.process_tgid) break;
          // The code is the raw wait status: exit(3) arrives as 768 (3 << 8), an end by SIGKILL as
          // 9.
          out.push_back({ProcessActivity::Kind::kExit,
                         static_cast<std::uint32_t>(event->event_data.exit.process_tgid), 0,
                         static_cast<std::int64_t>(event->event_data.exit.exit_code)});
          break;
        default:
          break;
      }
    }
    // A batch of nothing but thread events leaves out empty, and the wait starts again.
    if (!out.empty()) return out;
  }
}

std::expected<FileActivitySource, std::string> FileActivitySource::open(
    const std::function<void(const std::string&, const std::string&)>& skipped) {
  // With FAN_REPORT_DFID_NAME an event carries a directory handle and an entry name instead of an
  // open file, which creations, deletions and renames need. There is therefore no descriptor to
  // close per event.
  const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME, O_RDONLY);
  if (fd < 0) return os_failure("fanotify");
  std::vector<std::pair<int, std::string>> mounts;
  const auto mask =
      FAN_OPEN | FAN_CLOSE_NOWRITE | FAN_CLOSE_WRITE | FAN_CREATE | FAN_DELETE | FAN_RENAME;
  for (const auto& point : mount_points()) {
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, point.c_str()) !=
        0) {
      // Called without a check, so skipped must hold a function.
      skipped(point, os_error_text(errno));
      continue;
    }
    const int mount_fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount_fd >= 0) mounts.emplace_back(mount_fd, point);
  }
  // No object owns fd yet, so it is closed by hand on this path.
  if (mounts.empty()) {
    ::close(fd);
    return std::unexpected("fanotify: no filesystem here reports file handles");
  }
  return FileActivitySource(fd, std::move(mounts));
}

FileActivitySource::FileActivitySource(FileActivitySource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), mounts_(std::move(other.mounts_)) {}

// A moved-from source has -1 and an empty list, so nothing is closed twice.
FileActivitySource::~FileActivitySource() {
  if (fd_ >= 0) ::close(fd_);
  for (auto& [mount_fd, point] : mounts_) ::close(mount_fd);
}

std::expected<std::vector<FileActivity>, std::string> FileActivitySource::next() {
  alignas(fanotify_event_metadata) char buffer[65536];
  const pid_t self = ::getpid();
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("fanotify");
    }
    std::vector<FileActivity> out;
    auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
      // An overflow record names no file; it has to be caught before the path check below, which
      // would drop it.
      if (meta->mask & FAN_Q_OVERFLOW) {
        out.push_back({FileActivity::Kind::kLost, 0, {}, {}});
        continue;
      }
      // Leaves out this process's own file use, which would otherwise feed back into what it
      // reads.
      if (meta->pid == self) continue;
      std::optional<std::string> old_path, new_path;
      // Each info record names a directory by handle and an entry in it.
      for (auto* info = reinterpret_cast<char*>(meta) + meta->metadata_len;
           info < reinterpret_cast<char*>(meta) + meta->event_len;) {
        auto* fid = reinterpret_cast<fanotify_event_info_fid*>(info);
        // A zero length would never advance info and the loop would not end.
        if (fid->hdr.len == 0) break;
        auto* handle = reinterpret_cast<file_handle*>(fid->handle);
        // The name is a terminated string right behind the handle's variable-length bytes.
        const char* name = reinterpret_cast<const char*>(handle->f_handle) + handle->handle_bytes;
        std::optional<std::string> dir;
        // The handle is tried on each mount in turn and the first that opens it ends the search.
        // If none does, as for a directory already gone, dir stays empty.
        for (auto& [mount_fd, point] : mounts_) {
          const int dir_fd = ::open_by_handle_at(mount_fd, handle, O_PATH | O_CLOEXEC);
          if (dir_fd < 0) continue;
          char target[4096];
          const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
          // The link of the open descriptor gives the directory's present path; an O_PATH
          // descriptor is enough for that.
          const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
          ::close(dir_fd);
          if (len > 0) dir = std::string(target, static_cast<std::size_t>(len));
          break;
        }
        if (dir) {
          std::string path = *dir;
          // The name "." means the directory itself. Otherwise "/home" and "a.txt" give
          // "/home/a.txt", while "/" and "etc" give "/etc" without a doubled slash.
          if (std::strcmp(name, ".") != 0 && *name != '\0')
            path += (path == "/" ? "" : "/") + std::string(name);
          // A rename brings two records, one for each side; records of the other events land in
          // old_path.
          if (fid->hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
            new_path = path;
          } else {
            old_path = path;
          }
        }
        info += fid->hdr.len;
      }
      // Without a resolved path the event is left out. A rename whose new side alone is unresolved
      // is still reported, with path2 empty.
      if (!old_path) continue;
      const auto pid = static_cast<std::uint32_t>(meta->pid);
      using Kind = FileActivity::Kind;
      // The kernel may merge events on one file, so several bits can be set and give several
      // entries. Their order is that of these lines, not of time: a file created, opened and
      // closed after writing gives kCreate, kWriteClose, kOpen.
      if (meta->mask & FAN_RENAME) out.push_back({Kind::kRename, pid, *old_path, new_path});
      if (meta->mask & FAN_CREATE) out.push_back({Kind::kCreate, pid, *old_path, {}});
      if (meta->mask & FAN_DELETE) out.push_back({Kind::kDelete, pid, *old_path, {}});
      if (meta->mask & FAN_CLOSE_WRITE) out.push_back({Kind::kWriteClose, pid, *old_path, {}});
      if (meta->mask & FAN_CLOSE_NOWRITE) out.push_back({Kind::kReadClose, pid, *old_path, {}});
      if (meta->mask & FAN_OPEN) out.push_back({Kind::kOpen, pid, *old_path, {}});
    }
    if (!out.empty()) return out;
  }
}

std::uint32_t parent_pid() {
  return static_cast<std::uint32_t>(::getppid());
}

// Covers only a parent that dies after this call; an earlier death shows in parent_pid(). SIGTERM
// can be handled, so the process may still tidy up.
void end_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

}  // namespace ot::platform
