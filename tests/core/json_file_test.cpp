/*
 * Checks the JSON writer and the bounded text reader on real files: the exact bytes, the modes,
 * what concurrent writers leave, and how failures are told apart. A write goes to the name given
 * by json_tmp_path and is then renamed over the target, so many tests look at that name too: for
 * its mode while it is written, and for its absence afterwards. The umask is shared by the whole
 * process and isn't put back here, so a test that depends on it must set its own first. The last
 * tests cover reading: size bound, file type, UTF-8 and nesting depth.
 */
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_file.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::core::json_tmp_path;
using ot::core::read_text_file;
using ot::core::write_json_file;
using ot::test::file_mode;
using ot::test::read_file;
using ot::test::write_file;

TEST(JsonFile, WritesTwoSpaceIndentSortedKeysAndTrailingNewline) {
  ot::test::TempDir dir;
  const fs::path file = dir / "state.json";
  // The keys are given out of order. They are sorted by byte value, so "Z" comes before "a", and
  // the escaped letter is written as its two UTF-8 bytes. Empty arrays and objects stay on one
  // line.
  const auto value = nlohmann::json::parse(
      R"({"b": 1, "a": {"d": [1, 2], "c": "caf\u00e9"}, "f": [], "e": {}, "Z": null})");
  ASSERT_TRUE(write_json_file(file, value, std::nullopt));
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"Z\": null,\n"
            "  \"a\": {\n"
            "    \"c\": \"caf\xC3\xA9\",\n"
            "    \"d\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}\n");
  EXPECT_FALSE(fs::exists(json_tmp_path(file)));
}

// The writer must keep the type it is given: turning the value into a plain json on the way would
// sort the keys.
TEST(JsonFile, OrderedJsonKeepsInsertionOrder) {
  ot::test::TempDir dir;
  nlohmann::ordered_json value;
  value["zeta"] = 1;
  value["alpha"] = 2;
  ASSERT_TRUE(write_json_file(dir / "o.json", value, 0600u));
  EXPECT_EQ(read_file(dir / "o.json"), "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}\n");
}

TEST(JsonFile, InvalidUtf8InStringsIsReplacedNotFatal) {
  ot::test::TempDir dir;
  // By default nlohmann's dump throws on a byte that isn't UTF-8. One bad title must not stop the
  // state from being saved, so U+FFFD takes its place.
  ASSERT_TRUE(write_json_file(dir / "t.json", nlohmann::json{{"title", "a\xFF"}}, std::nullopt));
  EXPECT_EQ(read_file(dir / "t.json"), "{\n  \"title\": \"a\xEF\xBF\xBD\"\n}\n");
}

TEST(JsonFile, TemporaryNameReplacesTheExtension) {
  // Only the last extension is replaced, and the leading dot of ".hidden" starts no extension.
  // "/d/history" and "/d/history.json" therefore share one temporary name.
  const std::pair<fs::path, fs::path> cases[] = {
      {"/d/settings.json", "/d/settings.json.tmp"},
      {"/d/history", "/d/history.json.tmp"},
      {"a.b.c", "a.b.json.tmp"},
      {"/d/.hidden", "/d/.hidden.json.tmp"},
  };
  for (const auto& [path, tmp] : cases) EXPECT_EQ(json_tmp_path(path), tmp) << path;
}

struct ModeCase {
  const char* name;
  // None leaves the mode to the umask, as for an ordinary new file.
  std::optional<unsigned> mode;
  mode_t umask;
  unsigned expected;
};

void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << c.name;
}

class JsonFileMode : public testing::TestWithParam<ModeCase> {};

// A leftover temporary file from an earlier crash, wide open, must not lend its mode.
TEST_P(JsonFileMode, FileGetsItsModeEvenOverALeftoverTemporary) {
  const ModeCase& c = GetParam();
  ::umask(c.umask);
  ot::test::TempDir dir;
  const fs::path file = dir / "settings.json";
  // The mode passed to open counts only when the file is created, so writing into this leftover as
  // it stands would keep its 0666.
  write_file(json_tmp_path(file), "stale");
  ASSERT_EQ(::chmod(json_tmp_path(file).c_str(), 0666), 0);
  ASSERT_TRUE(write_json_file(file, nlohmann::json::object(), c.mode));
  EXPECT_EQ(file_mode(file), c.expected);
  EXPECT_EQ(read_file(file), "{}\n");
}

// With a mode given, the file gets just that. Without one it gets 0666 less the umask: 0666 & ~022
// is 0644, and with umask 0 it stays 0666.
INSTANTIATE_TEST_SUITE_P(Table, JsonFileMode,
                         testing::Values(ModeCase{"Private", 0600u, 022, 0600},
                                         ModeCase{"PrivateNoUmask", 0600u, 0, 0600},
                                         ModeCase{"DefaultWithUmask", std::nullopt, 022, 0644},
                                         ModeCase{"DefaultNoUmask", std::nullopt, 0, 0666}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(JsonFile, TemporaryFileIsNeverWiderThanItsFinalMode) {
  ::umask(0);
  ot::test::TempDir dir;
  const fs::path file = dir / "history.json";
  const fs::path tmp = json_tmp_path(file);
  // A mebibyte of text keeps the temporary file in being long enough for the watcher to catch it.
  const nlohmann::json big = {{"payload", std::string(1 << 20, 'x')}};
  std::atomic<bool> done{false};
  // Collects group and other bits with OR, so one brief moment of wider access stays recorded.
  std::atomic<unsigned> widest{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat info {};
      // Between writes the temporary doesn't exist and stat fails; those rounds are skipped.
      if (::stat(tmp.c_str(), &info) == 0) widest |= info.st_mode & 0077;
    }
  });
  bool all_written = true;
  // Results are gathered and checked after the join: leaving the test early with the watcher still
  // running would end the process.
  for (int i = 0; i < 20; ++i) all_written &= write_json_file(file, big, 0600u).has_value();
  done = true;
  watcher.join();
  EXPECT_TRUE(all_written);
  EXPECT_EQ(widest.load(), 0u);
}

TEST(JsonFile, MissingParentFoldersAreCreatedPrivate) {
  ::umask(022);
  ot::test::TempDir dir;
  const fs::path file = dir / "a" / "b" / "session.json";
  ASSERT_TRUE(write_json_file(file, nlohmann::json::array(), std::nullopt));
  EXPECT_EQ(read_file(file), "[]\n");
  // Umask 022 alone would allow 0755, so 0700 has to come from the writer, for each folder it
  // makes.
  EXPECT_EQ(file_mode(dir / "a"), 0700u);
  EXPECT_EQ(file_mode(dir / "a" / "b"), 0700u);
}

TEST(JsonFile, ConcurrentWritersOfOneFileNeverLeaveATornFile) {
  ot::test::TempDir dir;
  const fs::path file = dir / "session.json";
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  // The file exists before the reader starts, so a missing file later counts as a fault and not as
  // an early read.
  ASSERT_TRUE(write_json_file(file, nlohmann::json{{"fill", "a"}}, std::nullopt));
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Large enough that a write takes several system calls.
      const nlohmann::json value = {{"fill", std::string(256 * 1024, static_cast<char>('a' + w))}};
      for (int i = 0; i < kRounds; ++i) {
        if (!write_json_file(file, value, 0600u)) ++failures;
      }
      --writers_left;
    });
  }
  // A whole file holds one letter repeated. Two different letters mean that the text of two
  // writers was mixed.
  const auto one_writers_value = [](const nlohmann::json& v) {
    if (!v.is_object() || !v.contains("fill") || !v["fill"].is_string()) return false;
    const auto& fill = v["fill"].get_ref<const std::string&>();
    return !fill.empty() && fill.find_first_not_of(fill.front()) == std::string::npos;
  };
  // Failures are counted, not asserted, so the writers are always joined.
  int reads = 0, torn = 0;
  // The second condition gives at least one read even if the writers finish before the loop
  // begins.
  while (writers_left > 0 || reads == 0) {
    auto text = read_text_file(file, 1 << 20);
    // Parsing without exceptions gives a discarded value for broken text. A failed read or a
    // missing file is given the same value, so all of them count as torn.
    auto value = text && *text ? nlohmann::json::parse(**text, nullptr, false)
                               : nlohmann::json(nlohmann::json::value_t::discarded);
    torn += !one_writers_value(value);
    ++reads;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn, 0) << "out of " << reads << " reads";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(json_tmp_path(file)));
}

TEST(JsonFile, InTurnWritersRenderOneAtATimeAfterTheLastRename) {
  ot::test::TempDir tmp;
  const fs::path path = tmp / "state.json";
  std::atomic<int> rendering{0};
  std::atomic<int> overlapped{0};
  std::atomic<int> counter{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto written = ot::core::write_text_file_in_turn(
            path,
            [&]() -> std::optional<std::string> {
              // A count other than 0 means another render is still running, so the turns overlap.
              if (rendering.fetch_add(1) != 0) ++overlapped;
              // The file holds the previous turn's text: every earlier writer has renamed.
              const int n = counter.fetch_add(1);
              const std::string before = read_file(path);
              // Turn n must find n - 1 in the file. The first turn has no earlier text, so it
              // isn't compared.
              if (n > 0 && before != std::to_string(n - 1)) ++overlapped;
              rendering.fetch_sub(1);
              return std::to_string(n);
            },
            std::nullopt);
        EXPECT_TRUE(written) << written.error();
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(overlapped.load(), 0);
  // Four threads of 25 turns number their texts from 0 to 99, and the last turn's text is the one
  // that stays.
  EXPECT_EQ(read_file(path), "99");

  // A render that answers none writes nothing.
  EXPECT_TRUE(ot::core::write_text_file_in_turn(
      path, [] { return std::optional<std::string>(); }, std::nullopt));
  EXPECT_EQ(read_file(path), "99");
}

TEST(JsonFile, FailedRenameIsReportedAndRemovesTheTemporary) {
  ot::test::TempDir dir;
  const fs::path file = dir / "session.json";
  fs::create_directories(file / "inside");  // a non-empty folder can't be renamed over
  auto written = write_json_file(file, nlohmann::json::object(), std::nullopt);
  ASSERT_FALSE(written);
  // The message must name the file that was asked for, not merely the temporary one.
  EXPECT_NE(written.error().find(file.native()), std::string::npos) << written.error();
  EXPECT_FALSE(fs::exists(json_tmp_path(file)));
}

TEST(ReadTextFile, TellsMissingFromUnreadableAndReadsOnlyRegularFilesWithinTheBound) {
  using Kind = ot::core::ReadError::Kind;
  constexpr std::size_t kBound = 1024;
  ot::test::TempDir dir;
  write_file(dir / "ok", "caf\xC3\xA9");
  // Exactly at the bound is still read; the limit refuses what is larger.
  write_file(dir / "at-bound", std::string(kBound, 'x'));
  write_file(dir / "latin1", "caf\xE9");
  write_file(dir / "plain", "x");
  const auto special_path = [&](ot::test::SpecialFile kind) {
    return dir / ("special-" + std::to_string(static_cast<int>(kind)));
  };
  for (const auto& special : ot::test::kSpecialFiles) {
    ot::test::plant_special_file(special_path(special.kind), special.kind, kBound);
  }
  // A regular file that says it is empty yet reads on: the read itself must stop at the bound.
  fs::create_symlink("/proc/self/maps", dir / "says-empty");

  auto ok = read_text_file(dir / "ok", kBound);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "caf\xC3\xA9");
  auto at_bound = read_text_file(dir / "at-bound", kBound);
  ASSERT_TRUE(at_bound && *at_bound);
  EXPECT_EQ((*at_bound)->size(), kBound);

  // The answer has two layers: a missing file is a success that holds no text, while a file that
  // can't be read is an error. A caller can so start afresh on the first without overwriting the
  // second.
  auto missing = read_text_file(dir / "missing", kBound);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Refusal {
    fs::path path;
    Kind kind;
    std::string text;
  };
  // "plain/under" has a regular file as its parent. The system reports that differently from a
  // missing name, and it must come back as unreadable.
  const Refusal refusals[] = {
      {special_path(ot::test::SpecialFile::Fifo), Kind::Unreadable, "not a regular file"},
      {special_path(ot::test::SpecialFile::DevZeroLink), Kind::Unreadable, "not a regular file"},
      {special_path(ot::test::SpecialFile::Folder), Kind::Unreadable, "not a regular file"},
      {special_path(ot::test::SpecialFile::Oversize), Kind::TooLarge, "larger than 1 KiB"},
      {dir / "says-empty", Kind::TooLarge, "larger than 1 KiB"},
      {dir / "latin1", Kind::NotText, "the file is not valid UTF-8 text"},
      {dir / "plain" / "under", Kind::Unreadable, "Not a directory"},
  };
  for (const auto& [path, kind, text] : refusals) {
    // The FIFO would hold a reader that opened it and waited for a writer, so each read has a time
    // limit.
    auto read =
        ot::test::within(std::chrono::seconds(5), [&] { return read_text_file(path, kBound); });
    ASSERT_TRUE(read) << path << " held the reader";
    ASSERT_FALSE(*read) << path;
    EXPECT_EQ(read->error().kind, kind) << path;
    EXPECT_EQ(read->error().text, text) << path;
  }
  // The unit follows the bound: 3 is told in bytes, 1024 as 1 KiB.
  EXPECT_EQ(read_text_file(dir / "ok", 3).error().text, "larger than 3 bytes");
  EXPECT_EQ(read_text_file(dir / "ok", 3u << 20).value(), "caf\xC3\xA9");
}

TEST(ParseJsonText, ReportsTheReadersErrorAndRefusesDeepNesting) {
  auto bad = ot::core::parse_json_text("{\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse error at line 1")) << bad.error();

  EXPECT_TRUE(ot::core::parse_json_text(std::string(128, '[') + std::string(128, ']')));
  // The brackets balance, so depth is the one reason to refuse this text; 128 levels pass and 129
  // don't.
  auto deep = ot::core::parse_json_text(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nesting deeper than 128 levels");
}

}  // namespace
