// The page's end of a channel, in memory: what a terminal's reader sends arrives here in order,
// under the same flow control as the desktop shell's channels (a bounded window of bytes in
// flight, returned as the consumer finishes each message). Tests and benchmarks; any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace ot::test {

class ChannelSink : public shell::Channel {
 public:
  enum class Consumer {
    Instant,  // each message is consumed as it arrives
    Manual,   // nothing is consumed until release() (a page that stopped drawing)
    Slow,     // a consumer thread takes `pause` over each message
  };
  struct Options {
    Consumer consumer = Consumer::Instant;
    std::chrono::microseconds pause{0};
    bool keep_bytes = true;  // false: only count them
    std::uint64_t window = 256 * 1024;
  };

  ChannelSink() : ChannelSink(Options{}) {}
  explicit ChannelSink(Options options) : options_(options), consumer_mode_(options.consumer) {
    if (options_.consumer == Consumer::Slow) consumer_ = std::thread([this] { consume_slowly(); });
  }
  ChannelSink(const ChannelSink&) = delete;
  ChannelSink& operator=(const ChannelSink&) = delete;
  ~ChannelSink() override {
    close();
    if (consumer_.joinable()) consumer_.join();
  }

  std::uint64_t id() const override { return 0; }

  std::expected<void, std::string> send(std::span<const std::byte> bytes) override {
    if (bytes.empty()) return {};
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return closed_ || in_flight_ == 0 || in_flight_ + bytes.size() <= options_.window;
    });
    if (closed_) return std::unexpected(std::string("the channel's page is gone"));
    ++messages_;
    received_ += bytes.size();
    if (options_.keep_bytes)
      data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (consumer_mode_ != Consumer::Instant) {
      in_flight_ += bytes.size();
      queue_.push_back(bytes.size());
    }
    changed_.notify_all();
    return {};
  }

  std::expected<void, std::string> send_json(const nlohmann::json& value) override {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("the channel's page is gone"));
    json_.push_back({received_, value});
    changed_.notify_all();
    return {};
  }

  bool closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The page went away: blocked and later sends fail.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
    changed_.notify_all();
  }

  // Manual consumer: returns the credit of every message received so far; with `from_now_on`,
  // every later message is consumed as it arrives.
  void release(bool from_now_on = false) {
    std::lock_guard lock(mutex_);
    in_flight_ = 0;
    queue_.clear();
    if (from_now_on) consumer_mode_ = Consumer::Instant;
    room_.notify_all();
  }

  std::string data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::uint64_t received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::uint64_t messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Waits until the bytes received after `from` hold needle; answers where it ends.
  std::optional<std::size_t> wait_for(std::string_view needle, std::chrono::milliseconds limit,
                                      std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> at;
    changed_.wait_for(lock, limit, [&] {
      const auto found = data_.find(needle, std::min(from, data_.size()));
      if (found != std::string::npos) at = found + needle.size();
      return at.has_value() || closed_;
    });
    return at;
  }

  // Waits until at least n bytes have arrived.
  bool wait_received(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_ >= n; });
  }

  // JSON messages with the byte count received before each.
  struct JsonMessage {
    std::uint64_t after_bytes = 0;
    nlohmann::json value;
  };
  std::optional<JsonMessage> wait_json(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !json_.empty(); });
    if (json_.empty()) return std::nullopt;
    return json_.front();
  }
  std::size_t json_count() const {
    std::lock_guard lock(mutex_);
    return json_.size();
  }

 private:
  void consume_slowly() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      const std::uint64_t size = queue_.front();
      lock.unlock();
      std::this_thread::sleep_for(options_.pause);
      lock.lock();
      if (queue_.empty()) continue;
      queue_.pop_front();
      in_flight_ -= std::min(size, in_flight_);
      room_.notify_all();
    }
  }

  const Options options_;
  mutable std::mutex mutex_;
  Consumer consumer_mode_;
  std::condition_variable room_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::uint64_t in_flight_ = 0;
  std::deque<std::uint64_t> queue_;
  std::uint64_t received_ = 0;
  std::uint64_t messages_ = 0;
  std::string data_;
  std::vector<JsonMessage> json_;
  std::thread consumer_;
};

}  // namespace ot::test
