// Claude Code's conversations from outside, over a projects folder in a temporary home laid out
// as Claude Code writes it (<encoded folder>/<uuid>.jsonl, times set with utimensat): the folder
// rules, the confidence of a match, the resume command, and the resume plan built on Recent.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "session/claude_code.hpp"
#include "session/claude_plan.hpp"
#include "session/history_fixture.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace ot::test;
using ot::cmdlog::ClaudeRun;
using ot::session::claude_match;

// Milliseconds since the epoch, a whole number of seconds. The tests with made-up times state
// theirs as offsets from it, so a case's numbers don't depend on when it runs.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Writes a conversation file with a couple of JSON lines and the given modification time.
void write_conversation(const fs::path& dir, const std::string& id, std::int64_t mtime_ms) {
  // An existing folder is fine here, so two conversations can be filed under one project.
  fs::create_directories(dir);
  const fs::path file = dir / (id + ".jsonl");
  write_file(file, "{\"type\":\"user\",\"sessionId\":\"" + id +
                       "\",\"message\":{\"role\":\"user\"}}\n"
                       "{\"type\":\"assistant\",\"sessionId\":\"" +
                       id + "\"}\n");
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  struct timespec times[2];
  for (auto& t : times) {
    // Milliseconds are split into whole seconds and the rest in nanoseconds: 1'700'000'005'123
    // gives 1'700'000'005 s and 123'000'000 ns. Dropping the rest would break the tests that
    // compare last_active with now exactly.
    t.tv_sec = mtime_ms / 1000;
    t.tv_nsec = (mtime_ms % 1000) * 1'000'000;
  }
  // A failed ASSERT leaves just this helper, not the calling test, and needs the helper to return
  // void.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Times the file system can't be made to keep (a birth time in the past): by file name.
class FixedTimes : public ot::platform::FileTimesSource {
 public:
  // Keyed by the file name without .jsonl, which is the conversation id.
  std::map<std::string, ot::platform::FileTimes> by_id;
  std::optional<ot::platform::FileTimes> times(const fs::path& path) const override {
    auto it = by_id.find(path.stem().string());
    if (it == by_id.end()) return std::nullopt;
    return it->second;
  }
};

// Ids in the form of a version 4 UUID, numbered in hexadecimal: uuid(10) begins with 0000000a.
// Different numbers give different ids, and the same number gives the same id again, so
// expectations can rebuild an id instead of storing it.
std::string uuid(int n) {
  // 36 characters and the closing zero byte.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
  return text;
}

TEST(ClaudeCode, ProjectsFolderFollowsTheVariablesInOrder) {
  put_env("OT_CLAUDE_PROJECTS", std::nullopt);
  // An empty value counts as unset: the answer below comes from HOME, not from a path built on the
  // empty text.
  put_env("CLAUDE_CONFIG_DIR", "");
  put_env("HOME", "/home/someone");
  EXPECT_EQ(ot::session::claude_projects_dir(), fs::path("/home/someone/.claude/projects"));
  put_env("CLAUDE_CONFIG_DIR", "/cfg");
  EXPECT_EQ(ot::session::claude_projects_dir(), fs::path("/cfg/projects"));
  // This variable wins over CLAUDE_CONFIG_DIR, still set to /cfg, and names the projects folder
  // itself: nothing is appended to it.
  put_env("OT_CLAUDE_PROJECTS", "/p");
  EXPECT_EQ(ot::session::claude_projects_dir(), fs::path("/p"));
  put_env("OT_CLAUDE_PROJECTS", std::nullopt);
  put_env("CLAUDE_CONFIG_DIR", std::nullopt);
  put_env("HOME", std::nullopt);
  EXPECT_EQ(ot::session::claude_projects_dir(), std::nullopt);
}

TEST(ClaudeCode, FolderNamesEncodeEveryUtf16Unit) {
  EXPECT_EQ(ot::session::claude_project_name("/tmp/my.app"), "-tmp-my-app");
  // Five hyphens stand between a and x: one each for the slash, the é and the next slash, and two
  // for the emoji, which is a surrogate pair in UTF-16. Counting UTF-8 bytes would give eight,
  // counting code points four.
  EXPECT_EQ(ot::session::claude_project_name("/a/\u00e9/\U0001F600x"), "-a-----x");
}

TEST(ClaudeCode, ConfidenceFollowsTheScores) {
  TempDir home;
  const fs::path projects = home / "projects";
  const std::string cwd = "/work/app";
  const fs::path dir = projects / "-work-app";
  struct Case {
    const char* what;
    // Milliseconds relative to kStart, when the run starts; first is given to the matcher as the
    // file's birth time.
    std::vector<std::pair<std::int64_t, std::int64_t>> files;  // first, last (offsets)
    // Without a value the case expects no match at all, and best isn't looked at.
    std::optional<std::string> confidence;
    // An index into files. The files are named uuid(index), so it also gives the id expected to
    // win.
    int best;
  };
  // The run lasts from 0 to 120000. Confidence depends on the rival as well as on the winner: a
  // file begun 2 s after the start is high alone, medium beside one begun at 50 s and low beside
  // one begun at 20 s. The last case's file begins 80 s after the run has ended.
  const Case cases[] = {
      {"one file", {{2000, 60000}}, "high", 0},
      {"2 s and 50 s after the start", {{50000, 60000}, {2000, 60000}}, "medium", 1},
      {"2 s and 20 s after the start", {{2000, 60000}, {20000, 60000}}, "low", 0},
      {"a resumed conversation loses to one begun 9 s before",
       {{-3'600'000, 100000}, {-9000, 60000}},
       "medium",
       1},
      {"a file outside the run with its slack", {{200000, 300000}}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    FixedTimes times;
    fs::create_directories(dir);
    // The cases share one folder. Without this, the last case, with one file, would still find the
    // uuid(1) file of the case before it.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      // The content holds no session id, so the id checked below has to come from the file name.
      // The file's real times don't count either, since the matcher is handed times.
      write_file(dir / (uuid(static_cast<int>(i)) + ".jsonl"), "{}\n");
      times.by_id[uuid(static_cast<int>(i))] = {kStart + c.files[i].first,
                                                kStart + c.files[i].second};
    }
    // The fields are the end, the folder, an explicit conversation id and the start. With no id
    // given, the matcher has to choose by time.
    const ClaudeRun run{kStart + 120'000, cwd, std::nullopt, kStart};
    auto m = claude_match(projects, run, kStart + 200'000, times);
    // Compares presence both ways, so an unexpected match fails as well as a missing one. Past the
    // next line both optionals hold a value.
    ASSERT_EQ(m.has_value(), c.confidence.has_value()) << c.what;
    if (!m) continue;
    EXPECT_EQ(m->confidence, *c.confidence) << c.what;
    EXPECT_EQ(m->id, uuid(c.best)) << c.what;
    // Losing files count too: the resumed conversation that isn't chosen still makes this 2.
    EXPECT_EQ(m->candidates, c.files.size()) << c.what;
    EXPECT_FALSE(m->running) << c.what;
  }
}

TEST(ClaudeCode, RealFilesMatchThroughALinkAndALongName) {
  TempDir home;
  const fs::path projects = home / ".claude" / "projects";
  const fs::path real = home / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home / "link");
  // The real clock is needed here: no FixedTimes is passed, so the birth time is the moment the
  // file is written, and the run has to start shortly before that.
  const std::int64_t now = now_ms();
  // Filed under the real path; the run started in the link.
  write_conversation(projects / ot::session::claude_project_name(real.string()), kConvA, now);
  // No end time means the run is still open, which is what makes running true below.
  const ClaudeRun run{std::nullopt, (home / "link").string(), std::nullopt, now - 3000};
  auto m = claude_match(projects, run, now);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, kConvA);
  // The answer keeps the folder as the run gave it, though the conversation was found under the
  // resolved path.
  EXPECT_EQ(m->cwd, (home / "link").string());
  EXPECT_TRUE(m->running);
  EXPECT_EQ(m->last_active, now);

  // 250 encoded characters: Claude Code shortens the name to 200 and a suffix of its own.
  const std::string long_cwd = "/" + std::string(249, 'd');
  // The slash becomes a hyphen and the 249 letters stay, which makes 250.
  const std::string name = ot::session::claude_project_name(long_cwd);
  ASSERT_EQ(name.size(), 250u);
  // The suffix is made up by the test, so the folder can be found only by the first 200 characters
  // of its name.
  write_conversation(projects / (name.substr(0, 200) + "-k3x9"), kConvB, now);
  auto dirs = ot::session::claude_project_dirs(projects, long_cwd);
  // The project folder of the first half is still there and must not be picked up.
  ASSERT_EQ(dirs.size(), 1u);
  auto long_match = claude_match(projects, {now, long_cwd, std::nullopt, now - 2000}, now);
  ASSERT_TRUE(long_match.has_value());
  EXPECT_EQ(long_match->id, kConvB);
}

TEST(ClaudeCode, AnExplicitIdIsTakenWithOrWithoutItsFile) {
  TempDir home;
  const fs::path projects = home / "projects";
  write_conversation(projects / "-w", kConvA, kStart + 5000);
  // A second conversation in the same folder. Since the run names kConvA, this one isn't weighed:
  // candidates stays 1.
  write_conversation(projects / "-w", kConvB, kStart + 1000);
  auto found = claude_match(projects, {kStart + 9000, "/w", std::string(kConvA), kStart}, kStart);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->confidence, "explicit");
  EXPECT_EQ(found->candidates, 1u);
  // This is the modification time set above. The file's real birth time lies far outside the run,
  // which doesn't matter when the id is explicit.
  EXPECT_EQ(found->last_active, kStart + 5000);
  EXPECT_TRUE(found->first_active.has_value());

  // Nothing was written for kConvC. The match is still made, with the current time passed in,
  // kStart + 7000, as the last activity and no first activity.
  auto missing =
      claude_match(projects, {std::nullopt, "/w", std::string(kConvC), kStart}, kStart + 7000);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->first_active, std::nullopt);
  EXPECT_EQ(missing->last_active, kStart + 7000);
  EXPECT_TRUE(missing->running);
}

TEST(ClaudeCode, TheResumeCommandQuotesTheProgram) {
  put_env("OT_CLAUDE_BIN", std::nullopt);
  EXPECT_EQ(ot::session::claude_resume_command(kConvA), std::string("claude --resume ") + kConvA);
  // One character short is no id, and then there is no command at all rather than one with a bad
  // argument.
  EXPECT_EQ(ot::session::claude_resume_command(std::string(kConvA).substr(1)), std::nullopt);
  // Inside single quotes a shell can't escape an apostrophe, so the quoted text is closed, \' is
  // added and the quotes open again.
  put_env("OT_CLAUDE_BIN", "/opt/it's/claude");
  EXPECT_EQ(ot::session::claude_resume_command(kConvA),
            std::string("'/opt/it'\\''s/claude' --resume ") + kConvA);
}

TEST(ClaudePlan, LayoutTreeHalvesAndAlternates) {
  std::vector<json> panes;
  for (int i = 1; i <= 6; ++i) panes.push_back({{"n", i}});
  // No panes give an empty object, and a single pane is returned bare, without a split around it.
  EXPECT_EQ(ot::session::layout_tree({}, "row"), json::object());
  EXPECT_EQ(ot::session::layout_tree({panes[0]}, "row"), panes[0]);
  // With an odd count the first side takes the extra pane: 2 of 3, so the ratio is 2/3 rounded to
  // 0.6667. The pair inside is split the other way, in equal parts.
  EXPECT_EQ(ot::session::layout_tree({panes.begin(), panes.begin() + 3}, "row"),
            (json{{"dir", "row"},
                  {"ratio", 0.6667},
                  {"a", {{"dir", "col"}, {"ratio", 0.5}, {"a", panes[0]}, {"b", panes[1]}}},
                  {"b", panes[2]}}));
  // Six panes split 3 and 3. Side a then splits 2 and 1 as a column, and its pair is a row again.
  // Side b holds panes 3 to 5, so the second pane of its first pair is panes[4].
  const json six = ot::session::layout_tree(panes, "row");
  EXPECT_EQ(six["ratio"], 0.5);
  EXPECT_EQ(six["a"]["dir"], "col");
  EXPECT_EQ(six["a"]["ratio"], 0.6667);
  EXPECT_EQ(six["a"]["a"]["dir"], "row");
  EXPECT_EQ(six["b"]["a"]["b"], panes[4]);
  EXPECT_EQ(ot::session::folder_name("/a/b//"), "b");
  // A path of slashes alone has no last part; the name falls back to the slash instead of being
  // empty.
  EXPECT_EQ(ot::session::folder_name("///"), "/");
}

TEST_F(HistoryFixture, ClaudePlanGroupsChunksNamesAndSkips) {
  const std::int64_t now = now_ms();
  std::vector<json> plain;
  for (int i = 0; i < 7; ++i) {
    // The folders have to exist, or these conversations would be skipped like the one in "nowhere"
    // below.
    fs::create_directories(tmp / ("w" + std::to_string(i)));
    // The first six were active 1 to 6 s ago and the last one a minute ago. That makes number 6
    // the oldest, so it lands in the second plain tab and is the one the short period at the end
    // drops.
    plain.push_back(pane("p", {conv(uuid(i), (tmp / ("w" + std::to_string(i))).string(),
                                    i == 6 ? now - 60'000 : now - 1000 * (i + 1))}));
  }
  // Nests the seven panes into one closed tab, each round making the tree so far side a of a new
  // split. The plan has to collect conversations from any depth.
  json tree = plain[0];
  for (std::size_t i = 1; i < plain.size(); ++i) {
    tree = {{"dir", "row"}, {"a", tree}, {"b", plain[i]}};
  }
  const json light_a = {{"kind", "light"}, {"home", "rw"}};
  // Differs from light_a only in home, which must be enough to keep the two conversations in
  // separate tabs.
  const json light_b = {{"kind", "light"}, {"home", "pick"}};
  const std::string w = tmp.path().string();
  history->load(
      {{"closed",
        {{{"id", "plain"}, {"closed_at", now}, {"state", tab("a", tree)}},
         {{"id", "sa"},
          {"closed_at", now},
          {"state", tab("b", pane("p", {conv(uuid(10), w, now - 100)}), light_a)}},
         {{"id", "sb"},
          {"closed_at", now},
          {"state", tab("c", pane("p", {conv(uuid(11), w, now - 200)}), light_b)}},
         {{"id", "vm"},
          {"closed_at", now},
          {"state", tab("d", pane("p", {conv(uuid(12), w, now - 300)}),
                        {{"kind", "vm"}, {"id", "vm-a-0001"}})}},
         {{"id", "gone"},
          {"closed_at", now},
          {"state",
           tab("e", pane("p", {conv(uuid(13), (tmp / "nowhere").string(), now - 400)}))}}}}});

  const json tiled = ot::session::claude_plan(*history, false, std::nullopt, false, 1.0);
  std::vector<std::string> names;
  for (const json& t : tiled["tabs"]) names.push_back(t["name"]);
  // The sandbox groups come first, one tab each and without numbers. The seven plain conversations
  // fill a tab of six and a tab of one, and are numbered because there are two.
  EXPECT_EQ(names, (std::vector<std::string>{"Claude (resumed) \u00b7 sandbox",
                                             "Claude (resumed) \u00b7 sandbox",
                                             "Claude (resumed) 1", "Claude (resumed) 2"}));
  EXPECT_EQ(tiled["tabs"][0]["sandbox"], light_a);
  EXPECT_EQ(tiled["tabs"][2]["tree"]["dir"], "row");
  EXPECT_EQ(tiled["tabs"][3]["tree"]["resume"], uuid(6));
  EXPECT_EQ(tiled["tabs"][3]["tree"]["name"], "claude \u00b7 w6");
  EXPECT_EQ(tiled["tabs"][3]["focus"], 0);
  EXPECT_EQ(tiled["tabs"][3]["zoomed"], -1);
  ASSERT_EQ(tiled["skipped"].size(), 2u);
  EXPECT_EQ(tiled["skipped"][0]["reason"],
            "ran in a Linux VM session (reopen that session instead: its VM resumes as it was)");
  EXPECT_EQ(tiled["skipped"][1]["reason"], "its folder no longer exists");

  // The id list picks one plain and one sandbox conversation. The plain one is refused with a
  // reason, and the VM and missing-folder ones aren't reported, as they weren't asked for.
  const json limited = ot::session::claude_plan(
      *history, true, std::vector<std::string>{uuid(0), uuid(10)}, true, 1.0);
  ASSERT_EQ(limited["tabs"].size(), 1u);
  EXPECT_EQ(limited["tabs"][0]["name"], "claude \u00b7 " + tmp.path().filename().string());
  // The session was saved with home set to "rw"; under this call's restriction the plan lowers it
  // to "read".
  EXPECT_EQ(limited["tabs"][0]["sandbox"]["home"], "read");
  ASSERT_EQ(limited["skipped"].size(), 1u);
  EXPECT_EQ(limited["skipped"][0]["reason"],
            "not from a sandbox session (this agent may only use sandbox sessions)");

  // An empty list selects nothing, unlike no list, which takes every conversation of the period.
  EXPECT_TRUE(
      ot::session::claude_plan(*history, false, std::vector<std::string>{}, false, 1.0)["tabs"]
          .empty());
  // 0 hours acts as 36 seconds: the conversation active a minute ago drops out.
  const json recent = ot::session::claude_plan(*history, false, std::nullopt, false, 0);
  // The two sandbox tabs and one plain tab of six are left; a single plain tab gets no number.
  ASSERT_EQ(recent["tabs"].size(), 3u);
  EXPECT_EQ(recent["tabs"][2]["name"], "Claude (resumed)");
}

}  // namespace
