// An application holding Recent over real files: a temporary data folder with history.json, the
// contents folder and a VM folder, the options, the saved session and, when asked, a command
// log in memory; Claude Code's projects folder lies in the same temporary folder. Test threads.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_db.hpp"
#include "cmdlog/command_log.hpp"
#include "core/clock.hpp"
#include "session/contents.hpp"
#include "session/history.hpp"
#include "session/session.hpp"
#include "session/session_fixture.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"

namespace ot::test {

inline constexpr const char* kConvA = "0f0e0d0c-1111-4222-8333-444455556666";
inline constexpr const char* kConvB = "1a2b3c4d-aaaa-4bbb-8ccc-ddddeeeeffff";
inline constexpr const char* kConvC = "22222222-3333-4444-8555-666677778888";

inline std::int64_t now_ms() {
  return static_cast<std::int64_t>(core::now_ms());
}

// A Conv object as Recent stores it in a pane.
inline nlohmann::json conv(const std::string& id, const std::string& cwd,
                           std::optional<std::int64_t> last_active, bool running = false) {
  return {{"id", id},
          {"cwd", cwd},
          {"first_active", nullptr},
          {"last_active", last_active ? nlohmann::json(*last_active) : nlohmann::json(nullptr)},
          {"confidence", "high"},
          {"candidates", 1},
          {"running", running}};
}

inline nlohmann::json pane(const std::string& name, nlohmann::json claude = nullptr) {
  nlohmann::json p = {{"name", name}, {"cwd", "/tmp"}};
  if (!claude.is_null()) p["claude"] = std::move(claude);
  return p;
}

inline nlohmann::json tab(const std::string& uid, nlohmann::json tree,
                          nlohmann::json sandbox = nullptr) {
  nlohmann::json t = {{"uid", uid}, {"name", "tab " + uid}, {"tree", std::move(tree)}};
  if (!sandbox.is_null()) t["sandbox"] = std::move(sandbox);
  return t;
}

struct HistoryFixture : ::testing::Test {
  TempDir tmp;
  WindowsApp app;
  std::shared_ptr<settings::Settings> settings;
  std::shared_ptr<session::Session> session = std::make_shared<session::Session>(std::nullopt);
  std::shared_ptr<session::Contents> contents =
      std::make_shared<session::Contents>(tmp / "contents");
  std::shared_ptr<session::History> history;

  HistoryFixture() {
    put_env("OT_CLAUDE_PROJECTS", (tmp / "projects").string());
    put_env("OT_CLAUDE_BIN", std::nullopt);
    std::filesystem::create_directories(tmp / "projects");
    std::filesystem::create_directories(tmp / "vms");
    app.state().manage(session);
    app.state().manage(contents);
    history = std::make_shared<session::History>(app, tmp / "history.json", tmp / "vms");
    app.state().manage(history);
  }

  // The options in memory; the registry keeps its first object, so later calls set keys in it.
  void use_options(const nlohmann::json& options) {
    if (!settings) {
      settings = std::make_shared<settings::Settings>(std::nullopt);
      app.state().manage(settings);
    }
    for (const auto& [key, value] : options.items()) {
      EXPECT_TRUE(settings::settings_set(*settings, key, value).has_value()) << key;
    }
  }

  std::shared_ptr<cmdlog::CommandLog> use_command_log() {
    auto opened = cmdlog::open_cmdlog_db(":memory:", now_ms());
    EXPECT_TRUE(opened.has_value());
    auto log = std::make_shared<cmdlog::CommandLog>(":memory:", std::move(opened->db));
    app.state().manage(log);
    return log;
  }

  // A VM that still exists has a config.json in its folder.
  void keep_vm(const std::string& id) {
    std::filesystem::create_directories(tmp / "vms" / id);
    write_file(tmp / "vms" / id / "config.json", "{}");
  }

  // An open window in the saved session.
  void open_window(std::uint32_t number, nlohmann::json tabs) {
    session->save_window(number, std::nullopt, {{"v", 1}, {"active", 0}, {"tabs", tabs}});
  }

  nlohmann::json file() { return nlohmann::json::parse(read_file(tmp / "history.json")); }

  std::size_t history_events() {
    std::size_t n = 0;
    for (const auto& [name, payload] : app.emitted()) n += name == "history-changed";
    return n;
  }
};

}  // namespace ot::test
