// An application without windows for testing command handlers without a display: it keeps the
// state registry, records what it would send to every window and the exit codes asked for, and
// runs a handler the way the dispatcher does. Any thread.
#pragma once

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
  std::vector<std::shared_ptr<shell::Window>> windows() const override { return {}; }
  std::shared_ptr<shell::Window> window(std::string_view) const override { return nullptr; }
  void show_app() override {}
  void hide_app() override {}
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.emplace_back(event, payload);
  }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  menu::MenuHost& menus() override { return menus_; }
  core::StateRegistry& state() override { return state_; }

  // Events sent to every window, in order.
  std::vector<std::pair<std::string, nlohmann::json>> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> emitted_;
  std::vector<int> exits_;
  menu::RecordingMenuHost menus_;
  core::StateRegistry state_;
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
