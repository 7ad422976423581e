/*
 * Runs the readers of session.json and history.json against tables of good, damaged and hostile
 * state files. For each row a fixture places the file in a fresh temporary folder, runs the read
 * under a time limit with standard error captured, and then compares the message, any .bak copy,
 * the returned path and the clean flag. The two parameterised tests share that fixture and add
 * their own check of the loaded value. Separate tests cover window frames and how copies build up
 * over repeated starts.
 */
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/state_read.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::test::read_file;
using ot::test::write_file;

// How the state file is laid out before the read. Fifo, DevZeroLink and Oversize (one byte over
// the file's bound) must be refused without waiting and without reading them whole.
enum class Layout { NoPath, Missing, Folder, Text, LongName, Fifo, DevZeroLink, Oversize };

// One table line, shared by both files. The last three fields are separate because they vary
// independently: a missing file keeps its path and reads cleanly with no copy, while a damaged one
// keeps its path and gets a copy but is not clean.
struct Row {
  const char* name;
  Layout layout;
  std::string text;  // the file's bytes for Text and LongName
  // The expected standard error, "{path}" and "{copy}" standing for the file and its copy.
  std::string stderr_text;
  // Whether the result still carries the path. It is lost when the file could not be read or its
  // copy could not be made, and then the message says the state won't be saved or that the copy
  // failed.
  bool path_kept;
  bool read_cleanly;
  // Whether a .bak file must be in the folder after the read; when false, finding one is a failure
  // too.
  bool copy_kept;
};

// The state file placed per the row, plus what the read printed and the copy it left.
class StateFileFixture {
 public:
  StateFileFixture(const Row& row, const std::string& file_name, std::size_t bound) {
    using ot::test::SpecialFile;
    // 240 + 5 = 245 bytes fits the usual 255-byte limit on a file name, so the state file can be
    // written, but a copy's longer name does not fit. That is how the CopyFailed rows make the
    // copy fail without touching permissions.
    const std::string name =
        row.layout == Layout::LongName ? std::string(240, 'n') + ".json" : file_name;
    path_ = dir_ / name;
    // NoPath and Missing leave the folder empty; they differ only in what path() hands to the
    // reader.
    switch (row.layout) {
      case Layout::NoPath:
      case Layout::Missing:
        break;
      case Layout::Folder:
        fs::create_directory(path_);
        break;
      case Layout::Text:
      case Layout::LongName:
        write_file(path_, row.text);
        break;
      case Layout::Fifo:
        ot::test::plant_special_file(path_, SpecialFile::Fifo, bound);
        break;
      case Layout::DevZeroLink:
        ot::test::plant_special_file(path_, SpecialFile::DevZeroLink, bound);
        break;
      case Layout::Oversize:
        ot::test::plant_special_file(path_, SpecialFile::Oversize, bound);
        break;
    }
  }

  // path_ is set for every layout, so NoPath has to be turned into an empty optional here. Missing
  // returns a path at which nothing exists.
  std::optional<fs::path> path(const Row& row) const {
    if (row.layout == Layout::NoPath) return std::nullopt;
    return path_;
  }

  // The read's result, or none when it did not return within a few seconds.
  template <class Read>
  auto capture(Read read) {
    // The captured output goes into the same folder as the state file. Its name does not end in
    // .bak, so copy() does not take it for a copy.
    ot::test::StderrCapture capture(dir_ / "stderr.txt");
    auto result = ot::test::within(std::chrono::seconds(5), std::move(read));
    // Must come before check(), which compares this text; until then it is empty.
    stderr_text_ = capture.finish();
    return result;
  }

  // Returns the first match in directory order, which is unspecified. That is enough here because
  // a row's single read is expected to leave one copy at most.
  std::optional<fs::path> copy() const {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().native().ends_with(".bak")) return entry.path();
    }
    return std::nullopt;
  }

  // Checks what every row of both files shares: the message, the copy and the two flags.
  void check(const Row& row, const std::optional<fs::path>& kept_path, bool read_cleanly) const {
    const auto bak = copy();
    EXPECT_EQ(bak.has_value(), row.copy_kept);
    std::string expected = row.stderr_text;
    // The search restarts at the front after each replacement and ends once no placeholder is
    // left, so the real path must not itself contain "{path}". The 6 is the length of either
    // placeholder.
    for (auto at = expected.find("{path}"); at != std::string::npos; at = expected.find("{path}")) {
      expected.replace(at, 6, path_.native());
    }
    if (auto at = expected.find("{copy}"); at != std::string::npos) {
      // A failed ASSERT leaves check() at this point, before the empty optional would be
      // dereferenced below.
      ASSERT_TRUE(bak) << "the message names a copy but none was kept";
      expected.replace(at, 6, bak->native());
      // The copy must hold the original bytes, not the part that was understood or a reformatted
      // version of it.
      EXPECT_EQ(read_file(*bak), row.text);
    }
    EXPECT_EQ(stderr_text_, expected);
    EXPECT_EQ(kept_path.has_value(), row.path_kept);
    // The path may legitimately be absent, so it is compared only when there is one; the line
    // above has already checked its presence against the row.
    if (kept_path) {
      EXPECT_EQ(*kept_path, path_);
    }
    EXPECT_EQ(read_cleanly, row.read_cleanly);
    // The state file itself is never touched by the read.
    if (row.layout == Layout::Text) {
      EXPECT_EQ(read_file(path_), row.text);
    }
  }

 private:
  ot::test::TempDir dir_;
  fs::path path_;
  std::string stderr_text_;
};

// --- session.json -------------------------------------------------------------------------

struct SessionRow {
  Row row;
  // How many windows must load, not how many the file lists: a list of four with three unusable
  // ones expects 1.
  size_t windows;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures, not a dump of the object's bytes.
void PrintTo(const SessionRow& row, std::ostream* out) {
  *out << row.row.name;
}

class SessionRead : public testing::TestWithParam<SessionRow> {};

TEST_P(SessionRead, FollowsTheTable) {
  const auto& [row, windows] = GetParam();
  StateFileFixture fixture(row, "session.json", ot::core::kMaxSessionFileBytes);
  const auto read = fixture.capture([&] { return ot::core::read_session_file(fixture.path(row)); });
  // Stops the test when the time limit was hit, since the lines below dereference the result.
  ASSERT_TRUE(read) << "the read did not return";
  fixture.check(row, read->path, read->read_cleanly);
  EXPECT_EQ(read->windows.size(), windows);
}

// In these patterns {why} and {error} are filled by line() when the table is built, while {path}
// and {copy} last until check(), because the real names are known only once the fixture exists.
const std::string kUnreadableSession =
    "Ombrel Terminal: {path} couldn't be read ({error}); the session won't be saved this time\n";
const std::string kKept =
    "Ombrel Terminal: {path} couldn't be read ({why}); kept a copy at {copy}\n";
const std::string kCopyFailed =
    "Ombrel Terminal: {path} couldn't be read ({why}), and keeping a copy failed too ({error})\n";

// Passing "{path}" and "{copy}" as their own values carries both placeholders through the
// formatting for check() to fill. A pattern may leave some arguments unused, which fmt allows. For
// example, kKept with the reason "not a JSON object" gives "{path} couldn't be read (not a JSON
// object); kept a copy at {copy}" after the prefix.
std::string line(const std::string& pattern, const std::string& why,
                 const std::string& error = "") {
  return fmt::format(fmt::runtime(pattern), fmt::arg("path", "{path}"), fmt::arg("copy", "{copy}"),
                     fmt::arg("why", why), fmt::arg("error", error));
}

// This is the JSON library's own wording for the input "{", so a library release that phrases it
// differently breaks the InvalidJson rows of both tables. Column 2 is where the input ends after
// its single character.
const char* const kJsonError =
    "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of "
    "input; expected string literal";
const std::string kOneUnknownWindow = "1 window(s) in a shape this version doesn't know";

// Files that can't be read as text are refused: the path is dropped and no copy is made. Readable
// files with unusable content keep the path and get a copy, and the good windows still load. In
// SeveralUnusableWindows only {"state": {}} qualifies, so the message counts 3 and one window
// loads. A bad frame alone, as in AllUsable, does not make a window unusable. CopyFailed loads its
// good window too, but gives up the path because the original bytes were not preserved.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionRead,
    testing::Values(
        SessionRow{{"NoPath", Layout::NoPath, "", "", false, true, false}, 0},
        SessionRow{{"Missing", Layout::Missing, "", "", true, true, false}, 0},
        SessionRow{{"FolderInPlace", Layout::Folder, "",
                    line(kUnreadableSession, "", "not a regular file"), false, false, false},
                   0},
        SessionRow{{"FifoInPlace", Layout::Fifo, "",
                    line(kUnreadableSession, "", "not a regular file"), false, false, false},
                   0},
        SessionRow{{"LinkToDevZero", Layout::DevZeroLink, "",
                    line(kUnreadableSession, "", "not a regular file"), false, false, false},
                   0},
        SessionRow{{"Oversize", Layout::Oversize, "",
                    line(kUnreadableSession, "", "larger than 64 MiB"), false, false, false},
                   0},
        SessionRow{
            {"NotUtf8", Layout::Text, "{\"windows\": [\"\xFF\"]}",
             line(kUnreadableSession, "", "the file is not valid UTF-8 text"), false, false, false},
            0},
        SessionRow{{"InvalidJson", Layout::Text, "{", line(kKept, kJsonError), true, false, true},
                   0},
        SessionRow{{"NotAnObject", Layout::Text, "[]", line(kKept, "no \"windows\" list"), true,
                    false, true},
                   0},
        SessionRow{{"NoWindowsMember", Layout::Text, "{}", line(kKept, "no \"windows\" list"), true,
                    false, true},
                   0},
        SessionRow{{"WindowsNotAList", Layout::Text, R"({"windows": {}})",
                    line(kKept, "no \"windows\" list"), true, false, true},
                   0},
        SessionRow{{"OneUnusableWindow", Layout::Text, R"({"windows": [1, {"state": {}}]})",
                    line(kKept, kOneUnknownWindow), true, false, true},
                   1},
        SessionRow{
            {"SeveralUnusableWindows", Layout::Text,
             R"({"windows": [{"state": 1}, {"frame": {}}, {"state": {}}, null]})",
             line(kKept, "3 window(s) in a shape this version doesn't know"), true, false, true},
            1},
        SessionRow{{"AllUsable", Layout::Text,
                    R"({"windows": [{"state": {"a": 1}}, {"state": {}, "frame": "bad"}]})", "",
                    true, true, false},
                   2},
        SessionRow{
            {"CopyFailed", Layout::LongName, R"({"windows": [1, {"state": {}}]})",
             line(kCopyFailed, kOneUnknownWindow, "File name too long"), false, false, false},
            1}),
    [](const testing::TestParamInfo<SessionRow>& info) {
      // GoogleTest builds the test's name from this, so row names must be unique within the table
      // and hold only letters, digits and underscores.
      return std::string(info.param.row.name);
    });

// The first window proves that whole and fractional numbers are both taken and that an extra
// member is ignored. The other four give a string for a width, no height, a null frame and no
// frame at all; each must load without a frame and without marking the read as unclean.
TEST(SessionFrames, AFrameThatDoesNotReadLoadsTheWindowWithoutOne) {
  ot::test::TempDir dir;
  write_file(dir / "session.json", R"({"windows": [
      {"state": {"tabs": [1]}, "frame": {"x": 1, "y": 2.5, "w": 800, "h": 600, "extra": true}},
      {"state": {}, "frame": {"x": 1, "y": 2, "w": "800", "h": 600}},
      {"state": {}, "frame": {"x": 1, "y": 2, "w": 800}},
      {"state": {}, "frame": null},
      {"state": {}}]})");
  const auto read = ot::core::read_session_file(dir / "session.json");
  ASSERT_EQ(read.windows.size(), 5u);
  ASSERT_TRUE(read.windows[0].frame);
  EXPECT_EQ(read.windows[0].frame->x, 1);
  EXPECT_EQ(read.windows[0].frame->y, 2.5);
  EXPECT_EQ(read.windows[0].frame->w, 800);
  EXPECT_EQ(read.windows[0].frame->h, 600);
  // The state is compared as parsed JSON, so it must come through unchanged whatever its content.
  EXPECT_EQ(read.windows[0].state, nlohmann::json::parse(R"({"tabs": [1]})"));
  for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(read.windows[i].frame) << i;
  EXPECT_TRUE(read.read_cleanly);
}

// --- history.json -------------------------------------------------------------------------

// Stand-ins for Recent's record readers: an entry has a string "id", a closed terminal a
// numeric "pty", a last set is an object.
ot::core::HistoryShapes test_shapes() {
  return {
      .entry =
          [](const nlohmann::json& v) {
            // contains() has to come before the lookup: on a const JSON object, operator[] with an
            // absent key is undefined and does not insert one.
            return v.is_object() && v.contains("id") && v["id"].is_string();
          },
      .closed_terminal =
          [](const nlohmann::json& v) {
            return v.is_object() && v.contains("pty") && v["pty"].is_number();
          },
      .last_set = [](const nlohmann::json& v) { return v.is_object(); },
  };
}

struct HistoryRow {
  Row row;
  // Parsed before it is compared, so spacing and the order of members do not matter, but an extra
  // or absent member does.
  std::string loaded;  // the expected value as JSON text
};

void PrintTo(const HistoryRow& row, std::ostream* out) {
  *out << row.row.name;
}

class HistoryRead : public testing::TestWithParam<HistoryRow> {};

TEST_P(HistoryRead, FollowsTheTable) {
  const auto& [row, loaded] = GetParam();
  StateFileFixture fixture(row, "history.json", ot::core::kMaxHistoryFileBytes);
  const auto read = fixture.capture(
      [&] { return ot::core::read_history_file(fixture.path(row), test_shapes()); });
  ASSERT_TRUE(read) << "the read did not return";
  fixture.check(row, read->path, read->read_cleanly);
  // Compared for every row, including refused files, which must give an empty object and not null.
  EXPECT_EQ(read->value, nlohmann::json::parse(loaded));
}

const std::string kUnreadableHistory =
    "Ombrel Terminal: {path} couldn't be read ({error}); Recent won't be saved this time\n";
// The singular form is checked as well; rows with more than one unusable entry expect "entries".
const std::string kOneUnknownEntry = "1 entry in a shape this version doesn't know";

// Unusable entries are removed one by one and counted over all three members. In
// UnusableOfEveryKind the numbers 1 and 2, the terminal with a text "pty" and the list given as
// last_set make 4. The emptied terminals list stays, the bad last_set goes, and the unknown member
// "keep" passes through. A container of the wrong type counts once whatever it holds, so
// BadContainersCountOnceEach reports 2 and drops both members. Null for terminals or last_set is
// accepted and kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryRead,
    testing::Values(
        HistoryRow{{"NoPath", Layout::NoPath, "", "", false, true, false}, "{}"},
        HistoryRow{{"Missing", Layout::Missing, "", "", true, true, false}, "{}"},
        HistoryRow{{"FolderInPlace", Layout::Folder, "",
                    line(kUnreadableHistory, "", "not a regular file"), false, false, false},
                   "{}"},
        HistoryRow{{"FifoInPlace", Layout::Fifo, "",
                    line(kUnreadableHistory, "", "not a regular file"), false, false, false},
                   "{}"},
        HistoryRow{{"LinkToDevZero", Layout::DevZeroLink, "",
                    line(kUnreadableHistory, "", "not a regular file"), false, false, false},
                   "{}"},
        HistoryRow{{"Oversize", Layout::Oversize, "",
                    line(kUnreadableHistory, "", "larger than 64 MiB"), false, false, false},
                   "{}"},
        HistoryRow{
            {"NotUtf8", Layout::Text, "{\"closed\": [\"\xC3\"]}",
             line(kUnreadableHistory, "", "the file is not valid UTF-8 text"), false, false, false},
            "{}"},
        HistoryRow{{"InvalidJson", Layout::Text, "{", line(kKept, kJsonError), true, false, true},
                   "{}"},
        HistoryRow{
            {"EmptyList", Layout::Text, "[]", line(kKept, "not a JSON object"), true, false, true},
            "{}"},
        HistoryRow{{"AllUsable", Layout::Text,
                    R"({"closed": [{"id": "a"}], "terminals": null, "last_set": null, "v": 2})", "",
                    true, true, false},
                   R"({"closed": [{"id": "a"}], "terminals": null, "last_set": null, "v": 2})"},
        HistoryRow{{"OneUnusableEntry", Layout::Text,
                    R"({"closed": [{"id": "a"}, {"id": 7}], "terminals": [{"pty": 1}]})",
                    line(kKept, kOneUnknownEntry), true, false, true},
                   R"({"closed": [{"id": "a"}], "terminals": [{"pty": 1}]})"},
        HistoryRow{
            {"UnusableOfEveryKind", Layout::Text,
             R"({"closed": [1, {"id": "b"}, 2], "terminals": [{"pty": "x"}],
                        "last_set": [], "keep": true})",
             line(kKept, "4 entries in a shape this version doesn't know"), true, false, true},
            R"({"closed": [{"id": "b"}], "terminals": [], "keep": true})"},
        HistoryRow{
            {"BadContainersCountOnceEach", Layout::Text,
             R"({"closed": 5, "terminals": {"pty": 1}})",
             line(kKept, "2 entries in a shape this version doesn't know"), true, false, true},
            "{}"},
        HistoryRow{{"CopyFailed", Layout::LongName, R"({"closed": [{"id": 7}]})",
                    line(kCopyFailed, kOneUnknownEntry, "File name too long"), false, false, false},
                   R"({"closed": []})"}),
    [](const testing::TestParamInfo<HistoryRow>& info) {
      return std::string(info.param.row.name);
    });

// --- repeated starts ----------------------------------------------------------------------

// While the terms are pending nothing is saved, so an unusable file is found as it was at every
// start: one copy of its bytes is kept, and another only once they change. Each start here comes
// in a millisecond of its own, as real starts do, so no copy lands on an earlier one's name.
TEST(StateFileCopies, OneCopyPerVersionOfAnUnusableFileOverRepeatedStarts) {
  const auto next_ms = [] {
    const auto ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // Spins until the millisecond count differs from the one read on entry, so two reads with this
    // call between them do not share a millisecond.
    for (const auto was = ms(); ms() == was;) std::this_thread::yield();
  };
  // The two readers return different types, so each is wrapped to give just the path, the one part
  // this test compares.
  struct Case {
    const char* file;
    std::string unusable;
    std::function<std::optional<fs::path>(const fs::path&)> read;
  };
  const Case cases[] = {
      {"session.json", R"({"windows": [1, {"state": {}}]})",
       [](const fs::path& p) { return ot::core::read_session_file(p).path; }},
      {"history.json", "[]",
       [](const fs::path& p) { return ot::core::read_history_file(p, test_shapes()).path; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ot::test::TempDir dir;
    const fs::path file = dir / c.file;
    // Collects every copy, unlike the fixture's copy(), because the number of copies is what is
    // being tested.
    const auto copies = [&] {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().native().ends_with(".bak")) found.push_back(entry.path());
      }
      return found;
    };
    write_file(file, c.unusable);
    ot::test::StderrCapture capture(dir / "stderr.txt");
    for (int start = 0; start < 3; ++start) {
      next_ms();
      // An empty optional never equals a path, so this also fails when the reader drops the path.
      EXPECT_EQ(c.read(file), file) << "the file keeps its path: a copy is kept";
    }
    // Ends the capture after the three starts, so the text searched below has nothing from the
    // later reads.
    std::string said = capture.finish();
    auto kept = copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.unusable);
    // Every start says where the copy is.
    const std::string tail = fmt::format("; kept a copy at {}\n", kept[0].native());
    // The loop step moves past the match just found, so each round needs a further occurrence:
    // three starts must give three messages, all naming the same copy.
    for (std::size_t at = 0, n = 0; n < 3; ++n, at += tail.size()) {
      at = said.find(tail, at);
      ASSERT_NE(at, std::string::npos) << said;
    }

    // Other bytes get a copy of their own; the first bytes again find theirs.
    const std::string changed = c.unusable + " ";
    // The added space is still valid JSON whitespace, so the file is unusable for the same reason
    // and only its bytes differ.
    write_file(file, changed);
    next_ms();
    c.read(file);
    next_ms();
    c.read(file);
    // By now the copy made last holds the other bytes, so finding this one takes a look at older
    // copies, not just the newest.
    write_file(file, c.unusable);
    next_ms();
    c.read(file);
    kept = copies();
    ASSERT_EQ(kept.size(), 2u);
    // Directory order is unspecified, so the contents are compared as a set. Together with the
    // count of 2 this means exactly one copy of each version.
    std::set<std::string> texts;
    for (const auto& copy : kept) texts.insert(read_file(copy));
    EXPECT_EQ(texts, (std::set<std::string>{c.unusable, changed}));
  }
}

}  // namespace
