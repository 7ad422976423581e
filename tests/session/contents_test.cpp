// Saved terminal contents on a real contents folder: the commands' answers and error texts, the
// clamps and the size limit, the folder's refusal and repair, file modes, no temporary file left
// by a failed write, every load refusal, the delete cap, the option and Claude Code cases, and
// the quit-time flush answered and never answered.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmdlog/cmdlog_db.hpp"
#include "cmdlog/command_log.hpp"
#include "session/contents.hpp"
#include "session/contents_commands.hpp"
#include "session/session_fixture.hpp"
#include "settings/settings.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using ot::session::Contents;

// 36 characters of hexadecimal digits and hyphens, which the id check accepts.
constexpr const char* kId = "0f8e2c1a-77aa-4bcd-9def-0123456789ab";

// The commands are called through the app and find the Contents object in its state. No Settings
// are put there at first, and saving works like that, so the option counts as on until option_off
// is called.
struct ContentsFixture : ::testing::Test {
  ot::test::TempDir tmp;
  // Neither this folder nor its parent exists at first; the first save has to create both.
  fs::path folder = tmp / "data" / "contents";
  std::shared_ptr<Contents> contents = std::make_shared<Contents>(folder);
  ot::test::WindowsApp app;

  ContentsFixture() { app.state().manage(contents); }

  // Goes through the command's JSON arguments rather than calling Contents directly, so that the
  // argument checks are tested as well. A null pty means that no terminal is named, and then a
  // running Claude Code can't stop the save.
  std::expected<json, std::string> save(const std::string& id, std::string data,
                                        std::uint64_t cols = 80, std::uint64_t rows = 24,
                                        json pty = nullptr) {
    return ot::test::invoke(
        app, ot::session::contents_save, "contents_save",
        json{{"uid", id}, {"data", std::move(data)}, {"cols", cols}, {"rows", rows}, {"pty", pty}});
  }
  // A refused load is a null answer, not an error, so the result is taken out without a check.
  json load(const std::string& id) {
    return *ot::test::invoke(app, ot::session::contents_load, "contents_load", json{{"uid", id}});
  }
  fs::path file(const std::string& id) const { return folder / (id + ".json"); }
  void option_off() {
    app.state().manage(
        std::make_shared<ot::settings::Settings>(std::nullopt, json{{"restore_contents", false}}));
  }
  // Everything in the folder, so a leftover temporary file would show up. A missing folder gives
  // an empty list through the error code instead of an exception, and sorting removes the folder's
  // arbitrary order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ContentsFixture, SaveAndLoadRoundTripWithPrivateModesAndClamps) {
  ::umask(022);
  // Both sizes are out of range: 1 column is raised to 2 and 5000 rows are cut to 1000. The save
  // at the end tries the other two limits, 3000 columns to 2000 and 0 rows to 1. With the mask of
  // 022 set above, a plain create would leave 0755 and 0644, so the private modes have to be set
  // explicitly.
  ASSERT_EQ(*save(kId, "\x1b[31mred\x1b[0m\r\nline", 1, 5000), true);
  EXPECT_EQ(ot::test::file_mode(folder), 0700u);
  EXPECT_EQ(ot::test::file_mode(folder.parent_path()), 0700u) << "ancestors are made private";
  EXPECT_EQ(ot::test::file_mode(file(kId)), 0600u);
  const json stored = json::parse(ot::test::read_file(file(kId)));
  EXPECT_EQ(stored["cols"], 2);
  EXPECT_EQ(stored["rows"], 1000);
  // The text itself contains a line break, but JSON stores it escaped, so a raw one could come
  // only from formatting.
  EXPECT_EQ(ot::test::read_file(file(kId)).find('\n'), std::string::npos) << "compact JSON";
  // rfind from position 0 tests the beginning of the file, which fixes the order of the first two
  // keys too.
  EXPECT_EQ(ot::test::read_file(file(kId)).rfind("{\"v\":1,\"saved_at\":", 0), 0u);

  const json loaded = load(kId);
  EXPECT_EQ(loaded["data"], "\x1b[31mred\x1b[0m\r\nline");
  EXPECT_EQ(loaded["v"], 1);
  EXPECT_GT(loaded["saved_at"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kId) + ".json"}) << "no temporary file";

  ASSERT_EQ(*save(kId, "x", 3000, 0), true);
  EXPECT_EQ(load(kId)["cols"], 2000);
  EXPECT_EQ(load(kId)["rows"], 1);
}

TEST_F(ContentsFixture, RefusalsAnswerTheirTexts) {
  // The id becomes a file name, so dots, slashes, spaces and non-ASCII letters are refused. The
  // length is limited as well: 5 and 65 characters fail here, while 8 and 64 pass below.
  for (const std::string& bad :
       std::vector<std::string>{"short", "has space-1234", std::string(65, 'a'), "ünïcode-1234",
                                "../../../etc", "abcd1234.json"}) {
    EXPECT_EQ(save(bad, "x").error(), "not a terminal id") << bad;
  }
  EXPECT_EQ(*save(std::string(64, 'A'), "x"), true);
  EXPECT_EQ(*save("abcd-123", "x"), true);

  std::string data(ot::session::kMaxContentsBytes, 'x');
  EXPECT_EQ(*save(kId, data), true) << "exactly 32 MiB is kept";
  EXPECT_EQ(load(kId)["data"].get_ref<const std::string&>().size(), data.size());
  data.push_back('x');
  // One byte over the limit still rounds to 32 MB, so both numbers in the text are the same.
  EXPECT_EQ(save(kId, data).error(), "too large to keep (32 MB, the limit is 32 MB)");

  EXPECT_FALSE(save(kId, "x", 70000));  // not a u16: the argument is refused
}

TEST_F(ContentsFixture, FolderIsRefusedWhenNotPlainAndRepairedWhenTooOpen) {
  fs::create_directories(tmp / "data" / "elsewhere");
  fs::create_directory_symlink(tmp / "data" / "elsewhere", folder);
  EXPECT_EQ(save(kId, "x").error(), "the contents folder isn't a plain folder");
  // Refusing isn't enough: nothing may have been written through the link before the error.
  EXPECT_TRUE(fs::is_empty(tmp / "data" / "elsewhere"));
  fs::remove(folder);

  ot::test::write_file(folder, "a file");
  EXPECT_EQ(save(kId, "x").error(), "the contents folder isn't a plain folder");
  fs::remove(folder);

  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  // A real folder with mode 0755 is not refused but narrowed to 0700 by the save.
  EXPECT_EQ(*save(kId, "x"), true);
  EXPECT_EQ(ot::test::file_mode(folder), 0700u);
}

TEST_F(ContentsFixture, AFailedWriteLeavesNoTemporaryFile) {
  // A non-empty folder where the file goes makes the rename fail, even for root.
  fs::create_directories(file(kId) / "inside");
  auto answer = save(kId, "text");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  // The one name left is the blocking folder made above, which has the same name as the file would
  // have.
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kId) + ".json"});
  EXPECT_EQ(load(kId), nullptr);
}

TEST_F(ContentsFixture, LoadRefusesAnythingOff) {
  fs::create_directories(folder);
  // Loads as it stands, apart from the missing v. Each case below adds, drops, doubles or alters
  // something in it, or isn't such an object at all.
  const std::string good = R"({"saved_at":5,"cols":80,"rows":24,"data":"hi"})";
  const std::pair<const char*, std::string> cases[] = {
      {"trailing", good + " x"},
      {"two-objects", good + good},
      {"dupe-data", R"({"saved_at":5,"cols":80,"rows":24,"data":"a","data":"b"})"},
      {"dupe-cols", R"({"cols":1,"saved_at":5,"cols":80,"rows":24,"data":"a"})"},
      {"no-data", R"({"saved_at":5,"cols":80,"rows":24})"},
      {"data-num", R"({"saved_at":5,"cols":80,"rows":24,"data":1})"},
      {"cols-big", R"({"saved_at":5,"cols":70000,"rows":24,"data":"a"})"},
      {"rows-neg", R"({"saved_at":5,"cols":80,"rows":-1,"data":"a"})"},
      {"at-float", R"({"saved_at":5.5,"cols":80,"rows":24,"data":"a"})"},
      {"no-saved", R"({"cols":80,"rows":24,"data":"a"})"},
      {"v-text", R"({"v":"1","saved_at":5,"cols":80,"rows":24,"data":"a"})"},
      {"an-array", R"([1])"},
      {"not-json", "{"},
  };
  for (const auto& [name, text] : cases) {
    // The prefix makes every name a valid id: "v-text" alone has 6 characters and would be refused
    // for its length, without its content being read.
    const std::string id = std::string("case-") + name;
    ot::test::write_file(file(id), text);
    EXPECT_EQ(load(id), nullptr) << name;
  }

  // White space after the object is accepted, unlike the " x" of the first case.
  ot::test::write_file(file("good-file"), good + "\n");
  EXPECT_EQ(load("good-file"),
            json({{"v", 0}, {"saved_at", 5}, {"cols", 80}, {"rows", 24}, {"data", "hi"}}))
      << "a missing v loads as 0";
  ot::test::write_file(file("extra-key"),
                       R"({"x":{"x":1},"saved_at":5,"cols":80,"rows":24,"data":"a"})");
  EXPECT_NE(load("extra-key"), nullptr) << "equal keys in different objects are fine";

  // The target loads fine under its own id, so the refusal is about the link itself.
  fs::create_symlink(file("good-file"), file("link-file"));
  EXPECT_EQ(load("link-file"), nullptr);
  fs::create_directory(file("a-folder"));
  EXPECT_EQ(load("a-folder"), nullptr);
  // Opening a FIFO for reading normally blocks until a writer comes. There is none here, so a load
  // that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(file("the-fifo").c_str(), 0600), 0);
  EXPECT_EQ(load("the-fifo"), nullptr);
  EXPECT_EQ(load("missing-1"), nullptr);
  // As a path this leads back to good-file, which exists and loads; it is the id check that has to
  // stop it.
  EXPECT_EQ(load("../contents/good-file"), nullptr);

  // The file's size is checked before any byte is read.
  ot::test::write_file(file("huge-file"), good);
  // Growing the file fills it with zero bytes, to one byte over the limit for the whole file.
  fs::resize_file(file("huge-file"), ot::session::kMaxContentsFileBytes + 1);
  EXPECT_EQ(load("huge-file"), nullptr);
  // Data over the limit, written by someone else, is refused too.
  ot::test::write_file(file("big-data"), R"({"saved_at":5,"cols":80,"rows":24,"data":")" +
                                             std::string(ot::session::kMaxContentsBytes + 1, 'a') +
                                             "\"}");
  EXPECT_EQ(load("big-data"), nullptr);
}

TEST_F(ContentsFixture, OptionOffAndClaudeCodeDeleteInsteadOfKeeping) {
  ASSERT_EQ(*save(kId, "x"), true);
  auto opened = ot::cmdlog::open_cmdlog_db(":memory:", 0);
  ASSERT_TRUE(opened) << opened.error();
  auto log = std::make_shared<ot::cmdlog::CommandLog>(opened->path, std::move(opened->db));
  // A run with a start and no end counts as still going on, here in terminal 7.
  ot::cmdlog::ClaudeRun run;
  run.started = 1;
  log->claude_run_note(7, run);
  app.state().manage(log);
  EXPECT_EQ(*save(kId, "y", 80, 24, 8), true) << "another terminal";
  // Answers false rather than an error, and removes what was saved before, so no older text of
  // that terminal stays on disk.
  EXPECT_EQ(*save(kId, "y", 80, 24, 7), false);
  EXPECT_FALSE(fs::exists(file(kId)));

  // Saved again without a terminal, so the open run doesn't matter and there is a file for the
  // option to act on.
  ASSERT_EQ(*save(kId, "x"), true);
  option_off();
  // With the option off, load answers null although the file is still there; it is the save after
  // it that deletes the file.
  EXPECT_EQ(load(kId), nullptr);
  EXPECT_EQ(*save(kId, "x"), false);
  EXPECT_FALSE(fs::exists(file(kId)));
}

TEST_F(ContentsFixture, DeleteHandlesTheFirstFiveHundredIds) {
  fs::create_directories(folder);
  json ids = json::array();
  for (int i = 0; i < 600; ++i) {
    // Eight characters, such as id-00499, the shortest length the id check accepts.
    const std::string id = fmt::format("id-{:05}", i);
    ot::test::write_file(file(id), "{}");
    ids.push_back(id);
  }
  ot::test::write_file(folder / "keep.json", "{}");
  ids.push_back("../keep");
  ASSERT_TRUE(
      ot::test::invoke(app, ot::session::contents_delete, "contents_delete", json{{"uids", ids}}));
  EXPECT_FALSE(fs::exists(file("id-00499")));
  // Ids 0 to 499 make up the first 500, so this is the first one left alone.
  EXPECT_TRUE(fs::exists(file("id-00500")));
  // 100 of the 600 files remain, and keep.json makes 101.
  EXPECT_EQ(names().size(), 101u);
}

TEST_F(ContentsFixture, FlushWaitsForEveryWindowAtMostTwoAndAHalfSeconds) {
  app.add_window("term-1");
  app.add_window("term-2");
  auto flush = [&] {
    // The flush blocks until the windows answer, so it runs on a thread of its own while the
    // test's thread pumps the main loop, through which the events get sent.
    return std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      ot::session::contents_flush_all(app);
      return std::chrono::steady_clock::now() - start;
    });
  };
  auto answered = flush();
  ASSERT_TRUE(
      ot::test::pump_main_until([&] { return app.sent().size() == 2; }, std::chrono::seconds(2)));
  EXPECT_EQ(app.sent()[1], (std::pair<std::string, std::string>{"term-2", "contents-flush"}));
  // Each answer carries the label of its window, which is how the flush knows who is still
  // missing.
  for (const char* label : {"term-1", "term-2"}) {
    ASSERT_TRUE(ot::test::invoke(app, ot::session::contents_flushed, "contents_flushed",
                                 json::object(), label));
  }
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // Below the limit of two and a half seconds, so the flush ended because of the answers and not
  // by running out of time.
  EXPECT_LT(answered.get(), std::chrono::milliseconds(2000));

  // term-2 never answers.
  auto unanswered = flush();
  // sent() keeps the two events of the first flush, so two more make 4.
  ASSERT_TRUE(
      ot::test::pump_main_until([&] { return app.sent().size() == 4; }, std::chrono::seconds(2)));
  // One answer of two must not end the wait; the lower bound below checks that.
  ASSERT_TRUE(ot::test::invoke(app, ot::session::contents_flushed, "contents_flushed",
                               json::object(), "term-1"));
  ASSERT_EQ(unanswered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto took = unanswered.get();
  // A little under 2.5 s to allow for timer inaccuracy; the upper bound leaves a second for a slow
  // machine.
  EXPECT_GE(took, std::chrono::milliseconds(2400));
  EXPECT_LT(took, std::chrono::milliseconds(3500));

  // With the option off nothing is asked.
  option_off();
  // Called directly on this thread, which pumps nothing meanwhile: with the option off it has to
  // return without waiting, and the count stays at 4.
  ot::session::contents_flush_all(app);
  EXPECT_EQ(app.sent().size(), 4u);
}

}  // namespace
