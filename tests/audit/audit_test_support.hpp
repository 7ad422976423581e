// Fixtures shared by the audit tests: the sqlite3 command-line tool run on a database file (to
// build old-format fixtures and to look at results independently of our wrapper) and an
// application object holding nothing but the state registry. Test threads only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/menu_recording.hpp"
#include "platform/shell.hpp"
#include "support/test_support.hpp"

namespace ot::test {

// Runs sql through `sqlite3 -batch -bail` on db and answers what it printed (list mode, "|"
// between columns). A failure of the tool fails the test. Bounded by timeout(1).
inline std::string sqlite_cli(const TempDir& tmp, const std::filesystem::path& db,
                              const std::string& sql) {
  const auto in = tmp / "cli-in.sql";
  const auto out = tmp / "cli-out.txt";
  write_file(in, sql);
  const std::string command = fmt::format("timeout 30 sqlite3 -batch -bail '{}' < '{}' > '{}' 2>&1",
                                          db.string(), in.string(), out.string());
  const int status = std::system(command.c_str());
  std::string output = read_file(out);
  EXPECT_EQ(status, 0) << "sqlite3 failed on: " << sql << "\n" << output;
  return output;
}

// Enough of an application for command handlers that only look up state.
class StateOnlyApp : public shell::App {
 public:
  int run() override { return 0; }
  void exit(int) override {}
  std::shared_ptr<shell::Window> open_window(const shell::WindowOptions&) override {
    return nullptr;
  }
  std::vector<std::shared_ptr<shell::Window>> windows() const override { return {}; }
  std::shared_ptr<shell::Window> window(std::string_view) const override { return nullptr; }
  void show_app() override {}
  void hide_app() override {}
  void emit_all(const std::string&, const shell::Json&) override {}
  void emit_to(const std::string&, const std::string&, const shell::Json&) override {}
  menu::MenuHost& menus() override { return menus_; }
  core::StateRegistry& state() override { return state_; }

 private:
  menu::RecordingMenuHost menus_;
  core::StateRegistry state_;
};

}  // namespace ot::test
