// An application with fake windows for the session and contents commands: each window has a
// label and a frame that may be unknown, events sent to single windows are recorded, and the
// GLib default context stands in for the main loop where a command posts to it. Test threads.
#pragma once

#include <glib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/windowless_app.hpp"

namespace ot::test {

class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, std::optional<shell::Frame> frame)
      : label_(std::move(label)), frame_(frame) {}
  const std::string& label() const override { return label_; }
  bool alive() const override { return true; }
  void close() override {}
  void minimize() override {}
  void unminimize() override {}
  void show() override {}
  void focus() override {}
  bool is_focused() const override { return false; }
  bool is_visible() const override { return true; }
  void toggle_maximize() override {}
  void set_fullscreen(bool) override {}
  bool is_fullscreen() const override { return false; }
  void start_dragging() override {}
  shell::Frame frame() const override { return frame_.value_or(shell::Frame{}); }
  std::optional<shell::Frame> known_frame() const override { return frame_; }
  void set_frame(const shell::Frame& frame) override { frame_ = frame; }
  void set_title(const std::string&) override {}
  void edit_copy() override {}
  void edit_paste() override {}

 private:
  std::string label_;
  std::optional<shell::Frame> frame_;
};

class WindowsApp : public WindowlessApp {
 public:
  void add_window(const std::string& label, std::optional<shell::Frame> frame = std::nullopt) {
    std::lock_guard lock(mutex_);
    windows_.push_back(std::make_shared<FakeWindow>(label, frame));
  }
  std::vector<std::shared_ptr<shell::Window>> windows() const override {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  std::shared_ptr<shell::Window> window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json&) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(label, event);
  }
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<shell::Window>> windows_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// Runs what was posted to the main thread until done() or the timeout; true when done() held.
template <class Done>
bool pump_main_until(Done done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ot::test
