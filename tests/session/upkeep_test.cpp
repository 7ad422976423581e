// The start-up upkeep over a fixture contents folder and a recording stand-in for Recent: which
// files the sweeps delete (only names the store writes), when nothing may be deleted, and when
// the saved session becomes Recent's last set.
#include <gtest/gtest.h>

#include "session/contents.hpp"
#include "session/contents_commands.hpp"
#include "session/startup_upkeep.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using ot::core::SavedWindow;

// Answers from cids and last, which a test sets beforehand, and records what the upkeep hands
// over, so a test can look at the calls afterwards without a real history file.
class RecordingHistory : public ot::session::HistoryLink {
 public:
  std::set<std::string> cids;
  std::optional<std::int64_t> last;
  std::vector<json> windows;
  int writes = 0;
  std::set<std::string> kept_cids() override { return cids; }
  std::optional<std::int64_t> last_set_saved_at() override { return last; }
  void replace_last_set(std::int64_t saved_at, std::vector<json> w) override {
    last = saved_at;
    windows = std::move(w);
  }
  void write() override { ++writes; }
  // Marks the state in place. A window stored by replace_last_set that carries "noted" must have
  // passed through here first.
  void note_window_claude(json& state) override { state["noted"] = true; }
};

// The first five names are the ones a sweep may delete: a cid with .json, or a dot, a cid, two
// numbers and .tmp. The others come close but must survive each sweep: an empty stem, a stem of
// five or six letters, a missing number, a letter where a number belongs, or upper case.
const std::vector<std::string> kFixture = {"abcd1234.json",
                                           "ffff0000.json",
                                           "kept-by-recent.json",
                                           ".abcd1234.4242.0.tmp",
                                           ".ffff0000.1.17.tmp",
                                           "x.tmp",
                                           ".tmp",
                                           ".json",
                                           "notes.txt",
                                           "readme.json",
                                           "short.json",
                                           ".abcd1234.tmp",
                                           ".abcd1234.x.1.tmp",
                                           "ABCD1234.JSON"};

struct UpkeepFixture : ::testing::Test {
  // Must stay the first member: contents is built from its path, and members are destroyed in
  // reverse order, so the folder outlives what uses it.
  ot::test::TempDir tmp;
  ot::session::Contents contents{tmp / "contents"};
  RecordingHistory history;
  // abcd1234 is the cid of a pane of a saved window, deep in its tree.
  std::vector<SavedWindow> saved{SavedWindow{
      std::nullopt,
      json{{"tabs",
            {{{"tree", {{"dir", "row"}, {"a", {{"cid", "abcd1234"}}}, {"b", {{"cid", 5}}}}}}}}}}};

  UpkeepFixture() {
    fs::create_directories(contents.folder());
    for (const auto& name : kFixture) ot::test::write_file(contents.folder() / name, "{}");
    // A folder whose name ends like a store file. It is not in kFixture, so all_but adds it by
    // hand to the expected listing.
    fs::create_directory(contents.folder() / "sub.json");
    history.cids = {"kept-by-recent"};
  }
  // Reads the bare names into a set, since a directory iterator gives its entries in no fixed
  // order.
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(contents.folder())) out.insert(e.path().filename());
    return out;
  }
  std::set<std::string> all_but(std::initializer_list<const char*> gone) const {
    std::set<std::string> out(kFixture.begin(), kFixture.end());
    out.insert("sub.json");
    for (const char* g : gone) out.erase(g);
    return out;
  }
};

// abcd1234.json stays because of the saved tree and kept-by-recent.json because of history.cids;
// nothing names ffff0000. A reference doesn't protect temporary files: .abcd1234.4242.0.tmp goes
// although its cid is in use.
TEST_F(UpkeepFixture, ReferenceSweepDeletesOnlyUnreferencedStoreFiles) {
  ot::session::startup_contents_sweep(contents, history, saved, {});
  EXPECT_EQ(left(), all_but({"ffff0000.json", ".abcd1234.4242.0.tmp", ".ffff0000.1.17.tmp"}));
}

TEST_F(UpkeepFixture, OptionOffSweepsEveryStoreFileAndNothingElse) {
  ot::session::startup_contents_sweep(contents, history, saved, {.option_on = false});
  // Despite its name, this holds what is left after the sweep. With the option off references
  // protect nothing, so the two referenced files go as well.
  const auto store_files = all_but({"ffff0000.json", ".abcd1234.4242.0.tmp", ".ffff0000.1.17.tmp",
                                    "abcd1234.json", "kept-by-recent.json"});
  EXPECT_EQ(left(), store_files);

  // The same sweep when the option is turned off in a window.
  ot::test::write_file(contents.folder() / "abcd1234.json", "{}");
  ot::test::WindowlessApp app;
  // contents_option_changed is given only the app, so the store has to be in the app's state
  // before the calls below.
  app.state().manage(std::make_shared<ot::session::Contents>(contents.folder()));
  // Neither turning the option on nor turning another option off may sweep, so the file written
  // again above must outlast both calls.
  ot::session::contents_option_changed(app, "restore_contents", true);
  ot::session::contents_option_changed(app, "scrollback", false);
  EXPECT_TRUE(fs::exists(contents.folder() / "abcd1234.json"));
  ot::session::contents_option_changed(app, "restore_contents", false);
  EXPECT_EQ(left(), store_files);
}

TEST_F(UpkeepFixture, NothingIsDeletedWhenTheReferencesCantBeTrusted) {
  // Taken once, before the loop: the cases share one folder, so a file lost in one case also fails
  // those after it.
  const std::set<std::string> everything = left();
  // Flags not named keep their defaults, with which the first test's sweep does delete. The third
  // case shows that a session not read cleanly wins even over the option being off.
  const ot::session::SweepInputs cases[] = {
      {.session_read_cleanly = false},
      {.history_read_cleanly = false},
      {.session_read_cleanly = false, .option_on = false},
      {.references_this_folder = false},
  };
  for (const auto& in : cases) {
    ot::session::startup_contents_sweep(contents, history, saved, in);
    EXPECT_EQ(left(), everything);
  }
}

// The saved session must be more than 5,000 ms newer: 105,000 less 100,000 is exactly 5,000 and
// changes nothing, while 106,000 replaces the set. With no last set a time of 1 is enough, but a
// missing time or an empty window list stops it.
TEST(CatchUpLastSet, TheSavedSessionBecomesTheLastSetWhenNewer) {
  const std::vector<SavedWindow> two{{std::nullopt, json{{"w", 1}}},
                                     {std::nullopt, json{{"w", 2}}}};
  struct Case {
    const char* name;
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> mtime;
    bool windows;
    bool replaced;
  };
  const Case cases[] = {
      {"4 s newer", 100'000, 104'000, true, false},
      {"exactly 5 s newer", 100'000, 105'000, true, false},
      {"6 s newer", 100'000, 106'000, true, true},
      {"no last set", std::nullopt, 1, true, true},
      {"no window", std::nullopt, 106'000, false, false},
      {"no time", std::nullopt, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    RecordingHistory history;
    history.last = c.last;
    ot::session::catch_up_last_set(history, c.windows ? two : std::vector<SavedWindow>{}, c.mtime);
    EXPECT_EQ(history.writes, c.replaced ? 1 : 0) << c.name;
    if (!c.replaced) continue;
    // The set gets the session file's own time, not the time of the run.
    EXPECT_EQ(history.last, c.mtime) << c.name;
    EXPECT_EQ(history.windows,
              (std::vector<json>{{{"noted", true}, {"w", 1}}, {{"noted", true}, {"w", 2}}}));
  }
}

TEST(TreeCids, EveryValidCidAtAnyDepth) {
  // Starts with an entry to show that tree_cids adds to the set and doesn't clear it. "bad id" is
  // left out for its space, 12345678 for being a number, and "other" because there "cid" is a
  // value and not a key.
  std::set<std::string> out{"already-1"};
  ot::session::tree_cids(
      json{
          {"cid", "top-level-1"},
          {"list", {{{"cid", "in-array-1"}}, {{"deep", {{"cid", "bad id"}}}}, {{"cid", 12345678}}}},
          {"other", "cid"}},
      out);
  EXPECT_EQ(out, (std::set<std::string>{"already-1", "in-array-1", "top-level-1"}));
}

}  // namespace
