// Small POSIX file helpers shared by the state-file writer and the bad-copy keeper: an owned
// descriptor, whole writes, and the system's sentence for an errno. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ot::core {

// The system's description of an errno value ("Is a directory").
std::string describe_errno(int err);

// Closes on every path out of a function.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  // close() can report a late write error (NFS); callers that wrote must check it.
  int release_and_close();

 private:
  int fd_;
};

// Creates folder and every missing ancestor, each private to the person's account (0700);
// folders that exist are left as they are. Fails when something other than a folder is in the
// way: "couldn't create the folder <path>: <reason>".
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder);

// Writes all of data, retrying short writes and EINTR.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace ot::core
