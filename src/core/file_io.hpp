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

// Writes data into a new file `name` of folder with mode 0600: never into a file that is there
// already, never through a link. folder is made 0700 when missing (its ancestors as
// make_private_folders makes them) and set to 0700 when it is not; a link or anything else in
// its place is refused. Fails with "couldn't write <path>: <reason>", leaving no file behind.
std::expected<void, std::string> write_new_private_file(const std::filesystem::path& folder,
                                                        std::string_view name,
                                                        std::string_view data);

// Unlinks every entry of folder that is not itself a folder. A link in folder's place is not
// followed, and a missing folder or a failed removal is no error.
void remove_files_in(const std::filesystem::path& folder);

// Writes all of data, retrying short writes and EINTR.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace ot::core
