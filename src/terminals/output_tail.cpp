/*
 * Keeps the newest output in a ring that starts empty, grows on demand and wraps once full. append
 * moves total_, head_ and size_ together under the lock, so copy_since can turn an absolute offset
 * into a ring index from those three alone.
 */
#include "terminals/output_tail.hpp"

#include <algorithm>
#include <cstring>

namespace ot::terminals {

// Called with the lock held and a capacity of at least size_. The two copies unwrap the ring, so
// the oldest byte lands at index 0.
void OutputTail::grow_to(std::size_t capacity) {
  std::vector<std::byte> grown(capacity);
  if (size_ > 0) {
    const std::size_t first = std::min(size_, ring_.size() - head_);
    std::memcpy(grown.data(), ring_.data() + head_, first);
    std::memcpy(grown.data() + first, ring_.data(), size_ - first);
  }
  ring_.swap(grown);
  head_ = 0;
}

void OutputTail::append(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(mutex_);
  total_ += bytes.size();
  if (bytes.size() >= kCapacity) {
    // Only the newest kCapacity bytes of the chunk can survive it.
    if (ring_.size() != kCapacity) ring_.assign(kCapacity, std::byte{0});
    std::memcpy(ring_.data(), bytes.data() + bytes.size() - kCapacity, kCapacity);
    head_ = 0;
    size_ = kCapacity;
    return;
  }
  const std::size_t wanted = size_ + bytes.size();
  if (wanted > ring_.size() && ring_.size() < kCapacity) {
    // Doubling keeps repeated copying rare: 100 bytes into an empty ring give 4096, and 4000 more
    // want 4100 and give 8192.
    grow_to(std::min(kCapacity, std::max({wanted, ring_.size() * 2, std::size_t{4096}})));
  }
  if (wanted > ring_.size()) {
    // Full: the oldest bytes go by moving the start, nothing kept is copied.
    const std::size_t drop = wanted - ring_.size();
    head_ = (head_ + drop) % ring_.size();
    size_ -= drop;
  }
  std::size_t at = (head_ + size_) % ring_.size();
  const std::size_t first = std::min(bytes.size(), ring_.size() - at);
  std::memcpy(ring_.data() + at, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

OutputTail::Copy OutputTail::copy_since(std::uint64_t from) const {
  std::lock_guard lock(mutex_);
  Copy copy;
  copy.total = total_;
  const std::uint64_t ring_start = total_ - size_;
  // With total_ 600000 and a full ring, ring_start is 75712: from 0 starts there, while from
  // 599000 skips 523288 bytes and copies 1000.
  copy.start = std::clamp(from, ring_start, total_);
  const std::size_t skip = static_cast<std::size_t>(copy.start - ring_start);
  const std::size_t count = size_ - skip;
  copy.bytes.resize(count);
  // A ring never written to has size 0, which the modulo below can't take.
  if (count == 0) return copy;
  const std::size_t begin = (head_ + skip) % ring_.size();
  const std::size_t first = std::min(count, ring_.size() - begin);
  std::memcpy(copy.bytes.data(), ring_.data() + begin, first);
  std::memcpy(copy.bytes.data() + first, ring_.data(), count - first);
  return copy;
}

std::uint64_t OutputTail::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t OutputTail::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace ot::terminals
