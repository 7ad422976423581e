// Fixtures every C++ test suite shares: a temporary folder removed at the end of each test, file
// and mode helpers, special files planted where a state file belongs, a bounded wait on a call,
// an environment setter, and a capture of standard error at the file-descriptor level (what
// report_line writes to). Test threads only; each test makes its own.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ot::test {

class TempDir {
 public:
  TempDir() {
    // Short on purpose: the socket-path tests need room below the 103-byte limit.
    std::string pattern = (std::filesystem::temp_directory_path() / "ot-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; give write access back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes the folders on the way, as most fixtures write into trees of their own.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Permission bits of path (links followed); a failing stat fails the test and answers 0.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Permission bits and type of path itself (links not followed); st_mode 0 when it is missing.
inline mode_t lstat_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

// What may sit where a state file belongs and must neither hang nor flood the reader.
enum class SpecialFile { Fifo, DevZeroLink, Folder, Oversize };

struct SpecialFileCase {
  const char* name;
  SpecialFile kind;
};

inline constexpr SpecialFileCase kSpecialFiles[] = {
    {"a FIFO", SpecialFile::Fifo},
    {"a link to /dev/zero", SpecialFile::DevZeroLink},
    {"a folder", SpecialFile::Folder},
    {"an oversized file", SpecialFile::Oversize},
};

// Places kind at path. Oversize is a regular file one byte over bound, sparse so that even a
// bound of many megabytes costs no disk.
inline void plant_special_file(const std::filesystem::path& path, SpecialFile kind,
                               std::size_t bound) {
  switch (kind) {
    case SpecialFile::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      return;
    case SpecialFile::DevZeroLink:
      std::filesystem::create_symlink("/dev/zero", path);
      return;
    case SpecialFile::Folder:
      std::filesystem::create_directory(path);
      return;
    case SpecialFile::Oversize:
      std::ofstream(path, std::ios::binary) << ' ';
      std::filesystem::resize_file(path, bound + 1);
      return;
  }
}

// fn's result when it returns within limit, else none. A call that overruns is left running on
// its own thread: the test has failed by then, and its process ends with it.
template <class Fn>
auto within(std::chrono::milliseconds limit, Fn fn) -> std::optional<decltype(fn())> {
  using Result = decltype(fn());
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Asks done() every step until it holds or limit passes; its last answer.
template <class Done>
bool poll_until(std::chrono::milliseconds limit, Done&& done,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// Sets or removes one variable; each test case runs in its own process, so nothing is restored.
inline void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Redirects fd 2 into a file until finish(); restores it in any case.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { restore(); }

  std::string finish() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace ot::test
