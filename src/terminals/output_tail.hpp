// A terminal's last 512 KiB of output and the count of every byte it ever produced. Shared by
// the terminal's reader thread (which appends once per chunk) and whoever reads the terminal's
// text (the control API); each call takes the tail's own lock briefly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace ot::terminals {

class OutputTail {
 public:
  static constexpr std::size_t kCapacity = 524288;

  OutputTail() = default;
  OutputTail(const OutputTail&) = delete;
  OutputTail& operator=(const OutputTail&) = delete;

  // Counts the bytes and keeps the newest kCapacity of everything appended so far.
  void append(std::span<const std::byte> bytes);

  struct Copy {
    std::string bytes;
    std::uint64_t start = 0;  // absolute offset of bytes' first byte (from the first output byte)
    std::uint64_t total = 0;  // every byte ever appended
  };
  // What is kept from absolute offset `from` on; an offset older than the ring starts at the
  // ring's first byte, one past the end gives nothing.
  Copy copy_since(std::uint64_t from) const;
  std::uint64_t total() const;
  std::size_t size() const;

 private:
  void grow_to(std::size_t capacity);

  mutable std::mutex mutex_;
  std::vector<std::byte> ring_;  // grows up to kCapacity, then wraps
  std::size_t head_ = 0;         // index of the oldest byte kept
  std::size_t size_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace ot::terminals
