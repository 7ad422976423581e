// Small POSIX file helpers shared by the state-file reader and writer and the bad-copy keeper:
// an owned descriptor, opening only regular files, private folders, whole writes, and the
// system's sentence for an errno. Any thread.
#pragma once

#include <sys/stat.h>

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
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  // close() can report a late write error (NFS); callers that wrote must check it.
  int release_and_close();

 private:
  int fd_;
};

// A regular file open for reading, and what fstat said of it once it was open.
struct RegularFile {
  UniqueFd fd;
  struct stat info;
};

// Why a file couldn't be opened: the errno (0 when it was refused for what it is) and the
// sentence to show.
struct OpenError {
  int err = 0;
  std::string text;
};

// Opens path (links followed) for reading, and only when it is a regular file: a FIFO, a device,
// a socket or a folder in its place is refused with "not a regular file" before any byte is read.
// Never waits: a FIFO without a writer or a terminal line can't hold the caller, and no terminal
// becomes the process's controlling one.
std::expected<RegularFile, OpenError> open_regular_file(const std::filesystem::path& path);

// The whole of a regular file (links followed) of at most max_bytes, read as open_regular_file
// opens it. A longer file is refused with err EFBIG.
std::expected<std::string, OpenError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

// read_regular_file for a file that must belong to owner: a file of anyone else's is refused
// with "the file belongs to another user" (err 0) before any byte is read.
std::expected<std::string, OpenError> read_owned_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes, uid_t owner);

// At most the first n bytes of a regular file (links followed), read as open_regular_file opens it.
std::expected<std::string, OpenError> read_file_start(const std::filesystem::path& path,
                                                      std::size_t n);

// Creates path as a new file (never over one that is there, never through a link), gives it
// mode whatever the umask, writes all of data and closes it, checking the close. Fails with the
// system's sentence; a file made before the failure is left for the caller.
std::expected<void, std::string> write_exclusive_file(const std::filesystem::path& path,
                                                      std::string_view data, mode_t mode);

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

// Makes a new folder in the temporary folder, named prefix plus six random characters, that
// only the person's account may enter (0700). A name already taken is never reused, so nobody
// can plant the folder or anything in it first. Fails with "couldn't create a private folder
// in <temporary folder>: <reason>".
std::expected<std::filesystem::path, std::string> make_private_temp_folder(std::string_view prefix);

// Unlinks every entry of folder that is not itself a folder. A link in folder's place is not
// followed, and a missing folder or a failed removal is no error.
void remove_files_in(const std::filesystem::path& folder);

// make_private_folders, then makes sure folder itself is private: one that exists with any other
// mode is set to 0700. A symbolic link in its place is refused, never followed: "couldn't use the
// folder <path>: <reason>".
std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder);

// Writes all of data, retrying short writes and EINTR.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace ot::core
