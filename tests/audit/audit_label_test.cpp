// Labelling terminals: who may be labelled, how names are cut, which rows the first labelling
// names, when the revision moves, and the page's command around it.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/audit_label.hpp"
#include "audit/audit_store.hpp"
#include "audit_test_support.hpp"
#include "ipc/args.hpp"
#include "support/windowless_app.hpp"

namespace {

using ot::audit::Audit;
using ot::audit::set_terminal_labels;
using ot::audit::TerminalExists;
using ot::audit::TerminalLabel;

// Appends the whole piece each time, so a multi-byte character is never split: repeat("日", 2) is 6
// bytes and 2 characters. A count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Gives each test its own in-memory store, seeded so that terminal 7 has both unnamed and named
// rows and terminal 8 is there to catch a labelling that reaches too far.
class AuditLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ot::audit::open_audit_db(":memory:", 1'700'000'000'000);
    ASSERT_TRUE(opened) << opened.error();
    audit_ = std::make_shared<Audit>(opened->path, std::move(opened->db), "helper.sock");
    // Terminal 7 has two unnamed process rows and one a collector already labelled; terminal 8
    // is another terminal's.
    exec(
        "INSERT INTO processes (id, pty_id, session, terminal, sandbox, first_seen) VALUES "
        "(1, 7, NULL, NULL, 0, 5), (2, 7, NULL, NULL, 0, 5), (3, 7, 'earlier', 'named', 0, 5), "
        "(4, 8, NULL, NULL, 0, 5);"
        "INSERT INTO connections (id, pty_id, session, terminal, sandbox, first_seen) VALUES "
        "(1, 7, NULL, NULL, 0, 5), (2, 8, NULL, NULL, 0, 5);");
  }

  // The guard from lock() lives until the function returns, so the connection is free again before
  // a test calls set_terminal_labels. A failed ASSERT here ends this helper and marks the test
  // failed, but the test body goes on.
  void exec(const std::string& sql) {
    auto db = audit_->connection()->lock();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << done.error();
  }

  // Rows as "id|session|terminal|sandbox" lines, NULL spelled out.
  std::string rows(const std::string& table) {
    auto db = audit_->connection()->lock();
    // quote() wraps text in single quotes and turns a null into the bare word NULL, so column_text
    // has a value to dereference and a null can't be mistaken for a text. The table name is
    // formatted in because SQL can't bind one as a parameter.
    auto select = db->prepare(fmt::format(
        "SELECT id, quote(session), quote(terminal), sandbox FROM {} ORDER BY id", table));
    EXPECT_TRUE(select);
    std::string out;
    // A failed step ends the loop just as the last row does, so a read error shows up as missing
    // lines in the comparison.
    while (select && select->step().value_or(false)) {
      out += fmt::format("{}|{}|{}|{}\n", select->column_int64(0), *select->column_text(1),
                         *select->column_text(2), select->column_int64(3));
    }
    return out;
  }

  // Copies the label out while the table is locked, so the caller holds no iterator into a map
  // that another call may change. A missing entry is nullopt, which differs from an entry whose
  // names are both empty.
  std::optional<TerminalLabel> label_of(std::uint32_t id) {
    auto labels = audit_->labels()->lock();
    auto it = labels->find(id);
    if (it == labels->end()) return std::nullopt;
    return it->second;
  }

  std::uint64_t revision() const { return audit_->revision()->load(); }

  std::shared_ptr<Audit> audit_;
  // Stands for the terminal registry: it accepts a single pair, id 7 in window term-1, so a wrong
  // id and a wrong window can be tried separately.
  const TerminalExists seven_in_term1_ = [](std::uint32_t id, const std::string& window) {
    return id == 7 && window == "term-1";
  };
};

TEST_F(AuditLabel, UnknownTerminalOrOtherWindowChangesNothing) {
  // Taken before the calls, so the comparison at the end covers names, sandbox flags and the
  // number of rows in both tables.
  const std::string processes = rows("processes"), connections = rows("connections");
  struct Case {
    std::uint32_t id;
    std::string window;
    TerminalExists exists;
  };
  // Terminals 7 and 8 both have unnamed rows in the store, so a refusal here comes from the
  // lookup's answer and not from a lack of rows to name.
  const Case cases[] = {
      {7, "term-2", seven_in_term1_},   // the terminal lives in another window
      {8, "term-1", seven_in_term1_},   // no such terminal in this window
      {7, "term-1", TerminalExists()},  // no registry at all
  };
  for (const Case& c : cases) {
    // Both names and the sandbox flag differ from what the unnamed rows hold, so a call that got
    // through would show in the label table, the rows and the revision.
    set_terminal_labels(c.window, c.exists, *audit_, c.id, {"S", "T", true});
    EXPECT_TRUE(audit_->labels()->lock()->empty()) << c.id << " " << c.window;
  }
  // 1 is the revision of a store nothing has touched, so a refused labelling doesn't tell readers
  // to refresh.
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(rows("processes"), processes);
  EXPECT_EQ(rows("connections"), connections);
}

TEST_F(AuditLabel, NamesAreCutToCharactersAndEmptyMeansNone) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  };
  const std::string ascii120 = repeat("a", 120);
  // The limit counts code points. 130 three-byte characters are 390 bytes and are cut to 120
  // characters, 360 bytes. The emoji takes 4 bytes in UTF-8 and two units in UTF-16, so counting
  // UTF-16 units would keep 60 of them instead of 120. Exactly 120 characters pass unchanged, and
  // an accented letter after them is dropped whole.
  const Case cases[] = {
      // 3-byte characters: a cut at 120 bytes would keep only 40 of them.
      {repeat("日", 130), repeat("日", 120)},
      {repeat("🙂", 121), repeat("🙂", 120)},
      {ascii120, ascii120},
      {ascii120 + "é", ascii120},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  const TerminalExists any_in_term1 = [](std::uint32_t, const std::string& window) {
    return window == "term-1";
  };
  // Each case takes a new id, from 100 to 105, so no case sees a label left by the one before.
  // None of these ids has rows in the store.
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    // The same text goes in as session and as terminal, so one case checks that both names follow
    // the same rule.
    set_terminal_labels("term-1", any_in_term1, *audit_, id, {c.given, c.given, false});
    const auto label = label_of(id);
    // An entry must exist even when both names come out empty: the terminal counts as labelled,
    // with nullopt for each name.
    ASSERT_TRUE(label) << id;
    EXPECT_EQ(label->session, c.stored) << id;
    EXPECT_EQ(label->terminal, c.stored) << id;
    ++id;
  }
}

TEST_F(AuditLabel, FirstLabellingNamesTheTerminalsUnnamedRowsAndMovesTheRevision) {
  // Rows 1 and 2 take the names and the sandbox flag together. Row 3 was labelled before, so it
  // keeps its names and its flag of 0, and row 4 belongs to terminal 8.
  set_terminal_labels("term-1", seven_in_term1_, *audit_, 7, {"Build", "shell 1", true});

  EXPECT_EQ(label_of(7), (TerminalLabel{"Build", "shell 1", true}));
  // One step from 1 to 2, although rows in two tables were updated.
  EXPECT_EQ(revision(), 2u);
  EXPECT_EQ(rows("processes"),
            "1|'Build'|'shell 1'|1\n"
            "2|'Build'|'shell 1'|1\n"
            "3|'earlier'|'named'|0\n"
            "4|NULL|NULL|0\n");
  EXPECT_EQ(rows("connections"),
            "1|'Build'|'shell 1'|1\n"
            "2|NULL|NULL|0\n");
}

// Terminal ids restart at 1 every run: an earlier run's unnamed rows of the same id are another
// terminal's and must not take this one's names.
TEST(AuditLabelAcrossRuns, RowsOfEarlierRunsKeepNoSession) {
  auto opened = ot::audit::open_audit_db(":memory:", 1'700'000'000'000);
  ASSERT_TRUE(opened) << opened.error();
  // The last argument is the time this run began. Rows first seen at 2000 or later belong to the
  // run and earlier ones don't.
  Audit audit(opened->path, std::move(opened->db), "helper.sock", 2000);
  {
    // The inner block gives the connection back before the labelling below. Rows sit on both sides
    // of the start and right at it: 1000 and 1999 are too old, while 2000, 2500 and 3000 count.
    auto db = audit.connection()->lock();
    ASSERT_TRUE(
        db->exec("INSERT INTO processes (id, pty_id, first_seen) VALUES (1, 7, 1000), "
                 "(2, 7, 2000), (3, 7, 3000);"
                 "INSERT INTO connections (id, pty_id, first_seen) VALUES (1, 7, 1999), "
                 "(2, 7, 2500);"));
  }
  const TerminalExists seven = [](std::uint32_t id, const std::string&) { return id == 7; };
  set_terminal_labels("term-1", seven, audit, 7, {"Build", "shell", false});
  auto db = audit.connection()->lock();
  // The prefixes p and c tell the tables apart in one string, since both use the ids 1 and 2. A
  // row is listed when its session was filled in, so p1 and c1 must be absent.
  auto named = db->prepare(
      "SELECT group_concat(id) FROM (SELECT 'p' || id AS id FROM processes WHERE session IS NOT "
      "NULL UNION ALL SELECT 'c' || id FROM connections WHERE session IS NOT NULL)");
  ASSERT_TRUE(named);
  ASSERT_TRUE(named->step().value_or(false));
  EXPECT_EQ(named->column_text(0), "p2,p3,c2");
}

TEST_F(AuditLabel, RelabellingChangesTheTableOnlyAndTheSameLabelsMoveNothing) {
  set_terminal_labels("term-1", seven_in_term1_, *audit_, 7, {"Build", "shell 1", false});
  // The later checks compare with 2, so the test stops here if the first labelling didn't count.
  ASSERT_EQ(revision(), 2u);
  // A row without a session made after the first labelling stays as it was written.
  exec(
      "INSERT INTO processes (id, pty_id, session, terminal, sandbox, first_seen) VALUES (5, 7, "
      "NULL, NULL, 0, 5)");
  const std::string processes = rows("processes"), connections = rows("connections");

  // Name, terminal and sandbox flag all change, yet the rows keep Build and shell 1: the rows hold
  // the names of the first labelling and the label table holds the current ones.
  set_terminal_labels("term-1", seven_in_term1_, *audit_, 7, {"Deploy", std::nullopt, true});
  EXPECT_EQ(label_of(7), (TerminalLabel{"Deploy", std::nullopt, true}));
  EXPECT_EQ(revision(), 2u);

  // An empty terminal name is stored as none, so these labels equal the ones already held and the
  // call changes nothing.
  set_terminal_labels("term-1", seven_in_term1_, *audit_, 7, {"Deploy", "", true});
  EXPECT_EQ(label_of(7), (TerminalLabel{"Deploy", std::nullopt, true}));
  EXPECT_EQ(revision(), 2u);

  // Row 5 is part of the snapshot with a null session, so this also shows that a later labelling
  // doesn't name rows left unnamed.
  EXPECT_EQ(rows("processes"), processes);
  EXPECT_EQ(rows("connections"), connections);
}

TEST_F(AuditLabel, FirstLabellingsFromManyThreadsEachMoveTheRevisionOnce) {
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    // The index 0 appears twice in the format, so each terminal from 20 to 27 gets two rows
    // without a session.
    exec(fmt::format("INSERT INTO processes (pty_id, first_seen) VALUES ({0}, 5), ({0}, 5);",
                     20 + i));
  }
  const TerminalExists any = [](std::uint32_t, const std::string&) { return true; };
  std::vector<std::future<void>> done;
  for (int i = 0; i < kThreads; ++i) {
    // The loop index is captured by value because it moves on while the threads run. The rest is
    // shared by reference and outlives them.
    done.push_back(std::async(std::launch::async, [&, i] {
      const auto id = static_cast<std::uint32_t>(20 + i);
      // Each thread labels its own terminal twice: once first, once the same again.
      for (int round = 0; round < 2; ++round) {
        set_terminal_labels("term-1", any, *audit_, id, {fmt::format("s{}", id), "t", false});
      }
    }));
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // 1 + 8 = 9. A lost increment would give less, and counting the repeated labelling too would
  // give 17.
  EXPECT_EQ(revision(), 1u + kThreads);
  auto db = audit_->connection()->lock();
  // IS NOT treats a null as different from a text, so a row left unnamed is counted as wrong. With
  // <> the comparison would be null and the row would be skipped.
  auto wrong = db->prepare(
      "SELECT count(*) FROM processes WHERE pty_id >= 20 AND session IS NOT 's' || pty_id");
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(wrong->step().value());
  EXPECT_EQ(wrong->column_int64(0), 0);
}

// The command as the page calls it.
class AuditLabelCommand : public ::testing::Test {
 protected:
  // Builds the request as the shell would. The window comes from the request and not from the
  // page's arguments, so the command can check the terminal against the window that called. The
  // arguments must be in the request before Args is built from it.
  std::expected<nlohmann::json, std::string> call(nlohmann::json args) {
    ot::shell::Request request;
    request.name = "audit_label";
    request.args = std::move(args);
    request.window_label = "term-1";
    ot::ipc::Args decoded("audit_label", request);
    return ot::audit::audit_label(ot::ipc::Call{app_, request, decoded});
  }

  // Hands the store to the app's state and returns the same shared object, so a test can look at
  // labels and revision after a call. It uses EXPECT because ASSERT can't be used in a function
  // that returns a value.
  std::shared_ptr<Audit> manage_audit() {
    auto opened = ot::audit::open_audit_db(":memory:", 1'700'000'000'000);
    EXPECT_TRUE(opened);
    auto audit = std::make_shared<Audit>(opened->path, std::move(opened->db), "helper.sock");
    app_.state().manage(audit);
    return audit;
  }

  ot::test::WindowlessApp app_;
};

// manage_audit() isn't called here. The missing store comes back as an error text instead of an
// exception, and the wording is compared in full.
TEST_F(AuditLabelCommand, WithoutTheStoreItAnswersTheManageSentence) {
  auto answer = call({{"ptyId", 7}, {"session", "S"}, {"terminal", nullptr}, {"sandbox", false}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "state not managed for field `audit` on command `audit_label`. You must call "
            "`.manage()` before using this command");
}

TEST_F(AuditLabelCommand, AsksTheRegistryForTheCallingWindowsTerminal) {
  auto audit = manage_audit();
  const nlohmann::json args = {{"ptyId", 7}, {"session", "S"}, {"terminal", nullptr}};

  // Until the registry is plugged in there are no terminals: null, and nothing stored.
  auto answer = call(args);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(audit->labels()->lock()->empty());

  // The lookup is set through a free function that isn't given an app, so it isn't tied to this
  // fixture. The check without a registry has to come before it.
  ot::audit::set_terminal_lookup([](ot::shell::App&, std::uint32_t id, const std::string& w) {
    return id == 7 && w == "term-1";
  });
  answer = call(args);  // sandbox left out: not walled
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(audit->labels()->lock()->at(7), (TerminalLabel{"S", std::nullopt, false}));
  EXPECT_EQ(audit->revision()->load(), 2u);

  // Arguments of the wrong kind are refused before anything changes.
  const nlohmann::json bad[] = {
      {{"ptyId", -1}, {"session", "X"}},
      {{"ptyId", 4294967296}, {"session", "X"}},
      {{"ptyId", 7}, {"session", 5}},
      {{"ptyId", 7}, {"session", "X"}, {"sandbox", "yes"}},
  };
  // -1 lies below the range of a 32-bit unsigned id and 4294967296 is one past its top, where
  // plain truncation would make it 0. The last two have a valid id but a number as session and a
  // string as sandbox.
  for (const auto& args_bad : bad) {
    EXPECT_FALSE(call(args_bad)) << args_bad.dump();
  }
  // Still S: a refused call with session X and the known id 7 left the label alone.
  EXPECT_EQ(audit->labels()->lock()->at(7), (TerminalLabel{"S", std::nullopt, false}));
}

}  // namespace
