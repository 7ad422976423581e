// An application without a display for the keys and menu tests: windows that keep their focus,
// full-screen and visibility flags, a recording menu host, and a record of every event sent and
// of exit. Any thread may emit; the rest is for the test's own thread. Handlers run through
// `invoke` of windowless_app.hpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/args.hpp"
#include "ipc/dispatch.hpp"
#include "platform/menu_recording.hpp"
#include "platform/shell.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"

namespace ot::test {

class TestWindow : public shell::Window {
 public:
  explicit TestWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  bool alive() const override { return true; }
  void close() override {}
  void minimize() override { minimized = true; }
  void unminimize() override { minimized = false; }
  void show() override { visible = true; }
  void focus() override { focused = true; }
  bool is_focused() const override { return focused; }
  bool is_visible() const override { return visible; }
  void toggle_maximize() override {}
  void set_fullscreen(bool on) override { fullscreen = on; }
  bool is_fullscreen() const override { return fullscreen; }
  void start_dragging() override {}
  shell::Frame frame() const override { return {}; }
  void set_frame(const shell::Frame&) override {}
  void set_title(const std::string&) override {}
  void edit_copy() override {}
  void edit_paste() override {}

  bool focused = false;
  bool fullscreen = false;
  bool visible = true;
  bool minimized = false;

 private:
  std::string label_;
};

struct Sent {
  std::string to;  // a window label, or "*" for every window
  std::string event;
  nlohmann::json payload;
  bool operator==(const Sent&) const = default;
};

class TestApp : public shell::App {
 public:
  int run() override { return 0; }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  std::shared_ptr<shell::Window> open_window(const shell::WindowOptions& options) override {
    auto w = std::make_shared<TestWindow>(options.label);
    windows_.push_back(w);
    ++opened;
    return w;
  }
  std::vector<std::shared_ptr<shell::Window>> windows() const override {
    return {windows_.begin(), windows_.end()};
  }
  std::shared_ptr<shell::Window> window(std::string_view label) const override {
    for (const auto& w : windows_) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }
  void show_app() override { ++shown; }
  void hide_app() override { ++hidden; }
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({"*", event, payload});
  }
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({label, event, payload});
  }
  menu::MenuHost& menus() override { return menus_; }
  core::StateRegistry& state() override { return state_; }

  // A window the test adds itself, as if the set-up had opened it.
  std::shared_ptr<TestWindow> add_window(const std::string& label, bool focused = false) {
    auto w = std::make_shared<TestWindow>(label);
    w->focused = focused;
    windows_.push_back(w);
    return w;
  }
  std::shared_ptr<TestWindow> test_window(std::string_view label) const {
    for (const auto& w : windows_) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  menu::RecordingMenuHost& recorded_menus() { return menus_; }

  int opened = 0, shown = 0, hidden = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::optional<int> exit_code_;
  std::vector<std::shared_ptr<TestWindow>> windows_;
  menu::RecordingMenuHost menus_;
  core::StateRegistry state_;
};

// Polls until done() holds or the limit passes; true when done() held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return poll_until(limit, done);
}

}  // namespace ot::test
