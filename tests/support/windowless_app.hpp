// An application without windows for testing command handlers without a display: it keeps the
// state registry, records what it would send to every window and the exit codes asked for, and
// runs a handler the way the dispatcher does. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/args.hpp"
#include "ipc/dispatch.hpp"
#include "platform/menu_recording.hpp"
#include "platform/shell.hpp"

namespace ot::test {

class WindowlessApp : public shell::App {
 public:
  int run() override { return 0; }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  std::shared_ptr<shell::Window> open_window(const shell::WindowOptions&) override {
    return nullptr;
  }
  std::vector<std::shared_ptr<shell::Window>> windows() const override {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  std::shared_ptr<shell::Window> window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    for (const auto& window : windows_) {
      if (window->label() == label) return window;
    }
    return nullptr;
  }
  // Windows the tests pretend are open, in creation order.
  void add_window(std::shared_ptr<shell::Window> window) {
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(window));
  }
  void show_app() override {}
  void hide_app() override {}
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.emplace_back(event, payload);
  }
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_to_.push_back({label, event, payload});
    emitted_to_changed_.notify_all();
  }
  menu::MenuHost& menus() override { return menus_; }
  core::StateRegistry& state() override { return state_; }

  // Events sent to every window, in order.
  std::vector<std::pair<std::string, nlohmann::json>> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  struct Sent {
    std::string label;
    std::string event;
    nlohmann::json payload;
  };
  // Events sent to one window, in order.
  std::vector<Sent> emitted_to() const {
    std::lock_guard lock(mutex_);
    return emitted_to_;
  }
  // Waits until more than `count` events were sent to single windows; false on time-out.
  bool wait_emitted_to(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return emitted_to_changed_.wait_for(lock, timeout, [&] { return emitted_to_.size() > count; });
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> emitted_;
  std::vector<Sent> emitted_to_;
  mutable std::condition_variable emitted_to_changed_;
  std::vector<std::shared_ptr<shell::Window>> windows_;
  std::vector<int> exits_;
  menu::RecordingMenuHost menus_;
  core::StateRegistry state_;
};

// A window that only remembers what was done to it.
class PlainWindow : public shell::Window {
 public:
  PlainWindow(std::string label, bool focused) : label_(std::move(label)), focused_(focused) {}
  const std::string& label() const override { return label_; }
  bool alive() const override { return true; }
  void close() override {}
  void minimize() override { minimized_ = true; }
  void unminimize() override { minimized_ = false; }
  void show() override { shown_ = true; }
  void focus() override { focused_ = true; }
  bool is_focused() const override { return focused_; }
  bool is_visible() const override { return shown_; }
  void toggle_maximize() override {}
  void set_fullscreen(bool) override {}
  bool is_fullscreen() const override { return false; }
  void start_dragging() override {}
  shell::Frame frame() const override { return {}; }
  void set_frame(const shell::Frame&) override {}
  void set_title(const std::string&) override {}
  void edit_copy() override {}
  void edit_paste() override {}

  bool minimized() const { return minimized_; }

 private:
  std::string label_;
  std::atomic<bool> focused_;
  std::atomic<bool> minimized_{true};
  std::atomic<bool> shown_{false};
};

// Runs handler on a request from a window (term-1 unless told), as the dispatcher would.
inline std::expected<nlohmann::json, std::string> invoke(
    shell::App& app, const ipc::Handler& handler, const std::string& name,
    nlohmann::json args = nlohmann::json::object(), const std::string& window_label = "term-1") {
  shell::Request request;
  request.name = name;
  request.window_label = window_label;
  request.args = std::move(args);
  ipc::Args decoded(name, request);
  return handler(ipc::Call{app, request, decoded});
}

}  // namespace ot::test
