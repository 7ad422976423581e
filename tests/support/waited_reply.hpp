// A command's reply that a test waits for: it settles once, and a reply that doesn't come within
// 20 s is a test failure rather than a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace ot::test {

class WaitedReply : public shell::Reply {
 public:
  void ok(nlohmann::json value) override { settle(true, std::move(value)); }
  void error(std::string text) override { settle(false, nlohmann::json(std::move(text))); }
  bool settled() const override {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // The value, or the error text as unexpected; a test failure when nothing came in time.
  std::expected<nlohmann::json, std::string> wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done_; })) {
      ADD_FAILURE() << "no reply in time";
      return std::unexpected(std::string("no reply"));
    }
    if (ok_) return value_;
    return std::unexpected(value_.get<std::string>());
  }

 private:
  void settle(bool ok, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    ok_ = ok;
    value_ = std::move(value);
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  nlohmann::json value_;
};

}  // namespace ot::test
