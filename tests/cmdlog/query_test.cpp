// cmdlog_query and its filter: LIKE escapes, every word required, the limit's bounds, newest
// first with ties by id, sources and sessions, the reply's shape, and the filter refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmdlog/cmdlog_commands.hpp"
#include "cmdlog/cmdlog_query.hpp"
#include "cmdlog_test_support.hpp"
#include "platform/menu_recording.hpp"
#include "platform/shell.hpp"
#include "support/windowless_app.hpp"

namespace {

using nlohmann::json;
using ot::cmdlog::CmdlogFilter;
using ot::cmdlog::parse_cmdlog_filter;
using ot::cmdlog::query_commands;
using ot::test::LogFixture;

struct Seed {
  std::int64_t ts;
  const char* session;
  const char* command;
  const char* cwd;
  const char* source;
};

class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    const Seed seeds[] = {
        {100, "Work", "echo 100% done", "/home", "typed"},
        {200, "Work", "echo 100 done", "/home", "typed"},
        {300, "", "ls snake_case", "/tmp", "agent:claude"},
        {300, "Play", "ls snakeXcase", "/tmp", "agent:codex"},
        {400, "Play", "grep a\\b file", "/srv/data", "typed"},
        {500, "Alpha", "make test", "/srv/data", "agent:claude"},
    };
    auto db = f.log().database();
    for (const Seed& s : seeds) {
      auto insert = db->prepare(
          "INSERT INTO commands (ts, pty, window, session, terminal, sandbox, cwd, command, "
          "source) VALUES (?1, 1, 'term-1', ?2, 'Terminal 1', 0, ?3, ?4, ?5)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_int64(1, s.ts) && insert->bind_text(2, s.session) &&
                  insert->bind_text(3, s.cwd) && insert->bind_text(4, s.command) &&
                  insert->bind_text(5, s.source));
      ASSERT_TRUE(insert->run());
    }
  }

  std::vector<std::string> commands(const CmdlogFilter& filter, std::int64_t* total = nullptr) {
    const json reply = query_commands(f.log(), filter);
    if (total) *total = reply["total"].get<std::int64_t>();
    std::vector<std::string> out;
    for (const json& row : reply["rows"]) out.push_back(row["command"].get<std::string>());
    return out;
  }

  LogFixture f;
};

TEST_F(Query, SearchWordsAreLiteralAndAllRequired) {
  using V = std::vector<std::string>;
  EXPECT_EQ(commands({.text = "100%"}), V{"echo 100% done"});
  EXPECT_EQ(commands({.text = "e_c"}), V{"ls snake_case"});
  EXPECT_EQ(commands({.text = "a\\b"}), V{"grep a\\b file"});
  // Each word in any column: "data" only in cwd, "MAKE" in another case.
  EXPECT_EQ(commands({.text = "  MAKE \t data "}), V{"make test"});
  EXPECT_EQ(commands({.text = "echo done"}), (V{"echo 100 done", "echo 100% done"}));
  EXPECT_EQ(commands({.text = "echo nothing"}), V{});
  EXPECT_EQ(commands({.text = "claude"}), (V{"make test", "ls snake_case"}));
  // A quote can't leave the pattern: it is only a character to look for.
  EXPECT_EQ(commands({.text = "' OR 1=1 --"}), V{});
}

TEST_F(Query, EveryWordCountsHoweverMany) {
  using V = std::vector<std::string>;
  // A row of 100 distinct words, w0 to w99, and the search text of all of them.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "w" + std::to_string(i) + " ";
  {
    auto db = f.log().database();
    auto insert = db->prepare("INSERT INTO commands (ts, command) VALUES (600, ?1)");
    ASSERT_TRUE(insert && insert->bind_text(1, many) && insert->run());
  }
  std::string echoes;
  for (int i = 0; i < 3000; ++i) echoes += "echo ";
  const std::pair<std::string, V> cases[] = {
      // The ninth word is the one no row has, then the one only one row has.
      {"e c h o 1 0 d n nowhere", V{}},
      {"e c h o 1 0 d n %", V{"echo 100% done"}},
      {many, V{many}},
      {many + "nowhere", V{}},
      {"nowhere " + many, V{}},
      {many + many + "w99", V{many}},
      {echoes + "100%", V{"echo 100% done"}},
  };
  for (const auto& [text, rows] : cases) {
    std::int64_t total = -1;
    EXPECT_EQ(commands({.text = text}, &total), rows) << text.substr(0, 40);
    EXPECT_EQ(total, static_cast<std::int64_t>(rows.size())) << text.substr(0, 40);
  }
  // A null column matches no word rather than letting the row through, however many words.
  EXPECT_EQ(commands({.text = many + "/srv"}), V{});
}

TEST_F(Query, LimitBoundsTotalAndOrder) {
  using V = std::vector<std::string>;
  std::int64_t total = 0;
  EXPECT_EQ(commands({.limit = 0}, &total), V{"make test"});
  EXPECT_EQ(total, 6);
  EXPECT_EQ(commands({.limit = -5}).size(), 1u);
  EXPECT_EQ(commands({.limit = 10000}).size(), 6u);
  // Equal ts: the higher id first.
  EXPECT_EQ(commands({.limit = 4}),
            (V{"make test", "grep a\\b file", "ls snakeXcase", "ls snake_case"}));

  // Above 5000 rows a limit of 10000 gives 5000; without a limit 200; total counts them all.
  {
    auto db = f.log().database();
    ASSERT_TRUE(
        db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                 "i < 5100) INSERT INTO commands (ts, command) SELECT i, 'x' FROM n"));
  }
  EXPECT_EQ(commands({.limit = 10000}, &total).size(), 5000u);
  EXPECT_EQ(total, 5106);
  EXPECT_EQ(commands({}).size(), 200u);
}

TEST_F(Query, SourcesSessionsAndReplyShape) {
  using V = std::vector<std::string>;
  EXPECT_EQ(commands({.source = "agent"}), (V{"make test", "ls snakeXcase", "ls snake_case"}));
  EXPECT_EQ(commands({.source = "agent:codex"}), V{"ls snakeXcase"});
  EXPECT_EQ(commands({.source = "typed"}).size(), 3u);
  EXPECT_EQ(commands({.session = "Play", .source = "typed"}), V{"grep a\\b file"});

  f.log().bump_revision();
  const json reply = query_commands(f.log(), {.limit = 1});
  EXPECT_EQ(reply["sessions"], (json{"Alpha", "Play", "Work"}));
  EXPECT_EQ(reply["rev"], 1);
  EXPECT_EQ(reply["db"], (f.tmp() / "commands.db").string());
  const json row = reply["rows"][0];
  EXPECT_EQ(row, (json{{"id", 6},
                       {"ts", 500},
                       {"pty", 1},
                       {"window", "term-1"},
                       {"session", "Alpha"},
                       {"terminal", "Terminal 1"},
                       {"sandbox", false},
                       {"cwd", "/srv/data"},
                       {"command", "make test"},
                       {"exit_code", nullptr},
                       {"duration_ms", nullptr},
                       {"source", "agent:claude"}}));
}

TEST(CmdlogFilter, DefaultsAndRefusals) {
  auto empty = parse_cmdlog_filter(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->limit);
  auto nulls = parse_cmdlog_filter(
      json{{"text", nullptr}, {"limit", nullptr}, {"session", "S"}, {"other", 1}});
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->session, "S");
  EXPECT_EQ(parse_cmdlog_filter(json{{"limit", -3}})->limit, -3);

  for (const json& bad :
       {json{{"text", 5}}, json{{"limit", 1.5}}, json{{"limit", "10"}},
        json::parse(R"({"limit": 9223372036854775808})"), json("x"), json{{"source", false}}}) {
    EXPECT_FALSE(parse_cmdlog_filter(bad)) << bad.dump();
  }
}

// The page's commands, through a request like the dispatcher builds.
using NoWindowsApp = ot::test::WindowlessApp;
using ot::test::invoke;

TEST(CmdlogCommands, LabelQueryAndRevision) {
  NoWindowsApp app;
  auto missing = invoke(app, ot::cmdlog::cmdlog_rev, "cmdlog_rev", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `log` on command `cmdlog_rev`. You must call "
            "`.manage()` before using this command");

  LogFixture f;
  app.state().manage(f.shared());
  EXPECT_EQ(invoke(app, ot::cmdlog::cmdlog_label, "cmdlog_label",
                   json{{"ptyId", 4}, {"session", "Session 1"}, {"terminal", "Terminal 2"}}),
            json(nullptr));
  EXPECT_EQ(f.log().labels(4).terminal, "Terminal 2");
  EXPECT_FALSE(invoke(app, ot::cmdlog::cmdlog_label, "cmdlog_label",
                      json{{"ptyId", -1}, {"session", "S"}, {"terminal", "T"}}));

  auto reply = invoke(app, ot::cmdlog::cmdlog_query, "cmdlog_query", json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["total"], 0);
  auto refused =
      invoke(app, ot::cmdlog::cmdlog_query, "cmdlog_query", json{{"filter", {{"limit", "x"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("invalid args `filter` for command `cmdlog_query`: ", 0), 0u)
      << refused.error();
  EXPECT_EQ(invoke(app, ot::cmdlog::cmdlog_rev, "cmdlog_rev", json::object()), json(0));
}

}  // namespace
