// Shared by the command-log tests: a `CommandLog` on a real commands.db in a temporary folder
// with a clock the test moves, the records the shells print, and rows read back. Test threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cmdlog/cmdlog_db.hpp"
#include "cmdlog/command_log.hpp"
#include "support/test_support.hpp"

namespace ot::test {

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

inline std::string cmd_record(std::string_view token, std::string_view line,
                              std::string_view cwd = "/home/me", bool partial = false) {
  std::string r = "\x1b]7337;cmd;" + std::string(token) + ";" + base64(line) + ";" + base64(cwd);
  if (partial) r += ";partial";
  return r + "\x07";
}

inline std::string end_record(std::string_view token, std::string_view status) {
  return "\x1b]7337;end;" + std::string(token) + ";" + std::string(status) + "\x07";
}

struct Row {
  std::int64_t id = 0;
  std::int64_t pty = 0;
  std::string window, session, terminal, cwd, command, source;
  bool sandbox = false;
  std::optional<std::int64_t> exit_code, duration_ms;
};

// A command log on <tmp>/commands.db whose monotonic clock only moves when the test says so,
// or, for tests with real shells, is the system's.
class LogFixture {
 public:
  explicit LogFixture(bool real_clock = false) {
    auto opened = cmdlog::open_cmdlog_db((tmp_ / "commands.db").string(), 1'700'000'000'000);
    EXPECT_TRUE(opened) << opened.error();
    std::function<cmdlog::Clock::time_point()> clock;
    if (!real_clock) clock = [this] { return now_; };
    log_ =
        std::make_shared<cmdlog::CommandLog>(opened->path, std::move(opened->db), std::move(clock));
  }
  cmdlog::CommandLog& log() { return *log_; }
  std::shared_ptr<cmdlog::CommandLog> shared() { return log_; }
  const TempDir& tmp() const { return tmp_; }
  void advance(std::chrono::milliseconds by) { now_ += by; }

  // The rows once everything handed to the writer so far is written.
  std::vector<Row> rows() {
    EXPECT_TRUE(log_->settle(std::chrono::seconds(20)));
    std::vector<Row> out;
    auto db = log_->database();
    auto s = db->prepare(
        "SELECT id, pty, window, session, terminal, sandbox, cwd, command, exit_code, "
        "duration_ms, source FROM commands ORDER BY id");
    EXPECT_TRUE(s);
    while (s->step().value_or(false)) {
      Row r;
      r.id = s->column_int64(0);
      r.pty = s->column_int64(1);
      r.window = s->column_text(2).value_or("<null>");
      r.session = s->column_text(3).value_or("<null>");
      r.terminal = s->column_text(4).value_or("<null>");
      r.sandbox = s->column_int64(5) != 0;
      r.cwd = s->column_text(6).value_or("<null>");
      r.command = s->column_text(7).value_or("<null>");
      if (!s->column_is_null(8)) r.exit_code = s->column_int64(8);
      if (!s->column_is_null(9)) r.duration_ms = s->column_int64(9);
      r.source = s->column_text(10).value_or("<null>");
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  TempDir tmp_;
  cmdlog::Clock::time_point now_{std::chrono::hours(1000)};
  std::shared_ptr<cmdlog::CommandLog> log_;
};

}  // namespace ot::test
