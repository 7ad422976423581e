// Recent over real files: history.json's form and its writers, the readers of stored records,
// expiry and caps beside a VM folder, both recordings, the listing, the reopen plans with their
// error texts, forgetting, and the catch-up of the last set from session.json.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/state_read.hpp"
#include "core/store_folder.hpp"
#include "session/history_fixture.hpp"
#include "session/history_listing.hpp"
#include "session/startup_upkeep.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace ot::test;
using ot::session::History;

// The file is read back as raw text because the two-space layout, the key order and the missing
// final newline are all part of what is checked.
TEST_F(HistoryFixture, EmptyRecentIsWrittenPrettyPrivateAndThroughTheReplacedExtension) {
  ::umask(022);
  history->history_write();
  EXPECT_EQ(read_file(tmp / "history.json"),
            "{\n  \"v\": 1,\n  \"closed\": [],\n  \"terminals\": [],\n  \"last_set\": null\n}");
  // The umask of 022 set above would give a plainly created file mode 0644, so 0600 can only come
  // from the writer itself.
  EXPECT_EQ(file_mode(tmp / "history.json"), 0600u);
  EXPECT_FALSE(fs::exists(tmp / "history.json.tmp"));

  // The extension is replaced, not appended; a folder in the temporary file's place shows
  // which name the writer uses, and the failure is silent.
  fs::create_directories(tmp / "x" / "recent.json.tmp");
  History other(app, tmp / "x" / "recent.txt", std::nullopt);
  other.history_write();
  // The folder recent.json.tmp blocks the temporary file, so the write stops before recent.txt
  // appears. Were the suffix appended instead, the name would be recent.txt.tmp and this write
  // would succeed.
  EXPECT_FALSE(fs::exists(tmp / "x" / "recent.txt"));
  fs::remove(tmp / "x" / "recent.json.tmp");
  // The same object writes normally once the blocking folder is gone, so an earlier failed write
  // leaves nothing behind that stops later ones.
  other.history_write();
  EXPECT_TRUE(fs::exists(tmp / "x" / "recent.txt"));

  // Without a path there is no file to write, yet the closed session must still be recorded in
  // memory.
  History nowhere(app, std::nullopt, std::nullopt);
  nowhere.record_closed_session(tab("u1", pane("p")), "term-1");
  EXPECT_EQ(nowhere.with_records([](auto& c, auto&, auto&) { return c.size(); }), 1u);
}

TEST_F(HistoryFixture, RecordsKeepTheirKeyOrderAndSnapshotsTheirSortedKeys) {
  history->record_closed_session(
      {{"uid", "u"}, {"zeta", 1}, {"alpha", 2}, {"tree", pane("p")}, {"title", "T"}}, "term-3");
  // The order is checked on the raw text, because parsing into nlohmann::json sorts the keys of an
  // object and would hide how they lie in the file.
  const std::string text = read_file(tmp / "history.json");
  const auto at = [&](const char* key) { return text.find(key); };
  EXPECT_LT(at("\"id\""), at("\"closed_at\""));
  EXPECT_LT(at("\"closed_at\""), at("\"window\""));
  EXPECT_LT(at("\"window\""), at("\"title\""));
  EXPECT_LT(at("\"title\""), at("\"state\""));
  // The snapshot was given zeta before alpha, so alpha coming first shows that the keys inside
  // state are sorted, unlike those of the record around it.
  EXPECT_LT(at("\"alpha\""), at("\"zeta\""));
  const json entry = file()["closed"][0];
  EXPECT_EQ(entry["window"], "term-3");
  EXPECT_EQ(entry["title"], "T");
  // The title moves out of the tab into the record, so it must not be stored a second time in the
  // snapshot.
  EXPECT_FALSE(entry["state"].contains("title"));
  EXPECT_EQ(entry["id"].get<std::string>().size(), 12u);
}

// Mixes two readable records with six unreadable ones, to show that a bad entry is dropped alone
// and its neighbours still load.
TEST_F(HistoryFixture, ReaderSkipsRecordsOfUnknownShapeAndFillsOptionalKeys) {
  write_file(tmp / "history.json",
             json{{"closed",
                   {{{"id", "a"}, {"closed_at", 5}, {"state", json::object()}},
                    {{"id", "b"}, {"closed_at", 5}},
                    {{"id", "c"}, {"closed_at", -1}, {"state", 1}},
                    {{"id", 3}, {"closed_at", 5}, {"state", 1}},
                    {{"id", "d"}, {"closed_at", 5}, {"state", 1}, {"title", 7}}}},
                  {"terminals", {{{"closed_at", 1}, {"pane", json::object()}}, {{"closed_at", 1}}}},
                  {"last_set", {{"saved_at", 9}, {"windows", 3}}}}
                 .dump());
  ot::test::StderrCapture err(tmp / "stderr.txt");
  auto read = ot::core::read_history_file(tmp / "history.json", ot::session::history_shapes());
  const std::string said = err.finish();
  EXPECT_TRUE(read.read_cleanly == false);
  // Four closed entries fail (b has no state, c a negative time, one a numeric id, d a numeric
  // title), plus one terminal without a pane and a last set whose windows is a number: 4 + 1 + 1 =
  // 6.
  EXPECT_NE(said.find("6 entries in a shape this version doesn't know"), std::string::npos) << said;
  history->load(read.value);
  history->with_records([](auto& closed, auto& terminals, auto& last) {
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].id, "a");
    // Entry a has neither window nor title; both are optional and load as empty strings, while a
    // title of the wrong type, as in d, costs the whole record.
    EXPECT_EQ(closed[0].window, "");
    EXPECT_EQ(closed[0].title, "");
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_TRUE(terminals[0].sandbox.is_null());
    EXPECT_FALSE(last.has_value());
  });
}

TEST(HistoryConvs, AnInvalidElementEmptiesTheListAndNonUuidIdsAreDropped) {
  const json good = conv(kConvA, "/w", 5);
  json missing_confidence = conv(kConvB, "/w", 5);
  missing_confidence.erase("confidence");
  // A conversation lacking a required key makes the whole list unreadable, so the good one beside
  // it is lost too. The next case, a string in place of the array, also gives an empty list.
  EXPECT_TRUE(ot::session::read_convs(json{{"claude", {good, missing_confidence}}}).empty());
  EXPECT_TRUE(ot::session::read_convs(json{{"claude", "x"}}).empty());
  // The id "abc" sits in a complete object, so the list itself is valid and only that one element
  // is dropped.
  auto kept = ot::session::read_convs(json{{"claude", {good, conv("abc", "/w", 9)}}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, kConvA);
  // Writing the conversation back must give the object it was read from, null first_active
  // included. Comparing as json leaves key order out of it.
  EXPECT_EQ(json(ot::session::conv_to_json(kept[0])), good);
}

// Nine conversations go in, one over the limit of eight, so exactly one has to be dropped.
TEST_F(HistoryFixture, NotingKeepsTheEightNewestAndDropsPtyAndResume) {
  json list = json::array();
  const std::string ids = "0123456789";
  for (int i = 0; i < 9; ++i) {
    std::string id = kConvA;
    // Only the first hex digit changes, which gives nine different ids that all keep the UUID form
    // and so aren't dropped for their shape.
    id[0] = ids[static_cast<std::size_t>(i)];
    // The times run from 100 to 108, except that the fifth conversation has none. It counts as the
    // oldest, so it is the one to go, and what stays is 108, 107, 106, 105, 103, 102, 101, 100.
    list.push_back(
        conv(id, "/w", i == 4 ? std::nullopt : std::optional<std::int64_t>(100 + i), true));
  }
  json p = {{"claude", list}, {"pty", 3}, {"resume", kConvA}};
  history->note_pane_claude(p, now_ms());
  EXPECT_FALSE(p.contains("pty"));
  EXPECT_FALSE(p.contains("resume"));
  ASSERT_EQ(p["claude"].size(), 8u);
  EXPECT_EQ(p["claude"][0]["last_active"], 108);
  EXPECT_EQ(p["claude"][7]["last_active"], 100);
  // All nine went in as running. No command log is set up in this test, so no run backs that up
  // and the flag comes out false.
  for (const json& c : p["claude"]) EXPECT_EQ(c["running"], false);

  // An empty list is removed rather than stored, so a pane without conversations has no claude key
  // at all.
  json plain = {{"claude", json::array()}, {"pty", 1}};
  history->note_pane_claude(plain, now_ms());
  EXPECT_FALSE(plain.contains("claude"));
}

TEST_F(HistoryFixture, NotingMatchesTheTerminalsRunsAndTheFilesNewerTime) {
  auto log = use_command_log();
  const fs::path work = tmp / "work";
  fs::create_directories(work);
  // The fixture points OT_CLAUDE_PROJECTS at this projects folder, so the conversation's file has
  // to lie under the name that claude_project_name makes from the working folder.
  const fs::path project = tmp / "projects" / ot::session::claude_project_name(work.string());
  fs::create_directories(project);
  write_file(project / (std::string(kConvA) + ".jsonl"), "{\"type\":\"user\"}\n");
  log->claude_run_note(7, {std::nullopt, work.string(), std::string(kConvA), now_ms() - 5000});

  // The pty number 7 is what ties this pane to the run noted above. The stored values (high
  // confidence, time 1, not running) are all ones the noting has to change.
  json p = {{"pty", 7}, {"claude", {conv(kConvA, work.string(), 1, false)}}};
  history->note_pane_claude(p, now_ms());
  ASSERT_EQ(p["claude"].size(), 1u);
  EXPECT_EQ(p["claude"][0]["confidence"], "explicit");
  EXPECT_EQ(p["claude"][0]["running"], true);
  // The stored time of 1 must give way to a recent one. A minute of slack leaves room for a slow
  // test machine.
  EXPECT_GT(p["claude"][0]["last_active"].get<std::int64_t>(), now_ms() - 60'000);
}

TEST_F(HistoryFixture, ExpiryKeepsKeptVmSessionsAndCapsSkipThem) {
  use_options({{"recent_expire_days", 7}});
  keep_vm("vm-one-01");
  // 30 days are 2,592,000,000 ms, more than a 32-bit int holds, so the LL suffix makes the product
  // 64 bits wide. With a limit of 7 days such an entry is well past expiry.
  const std::int64_t old = now_ms() - 30LL * 86'400'000;
  fs::create_directories(contents->folder());
  write_file(contents->folder() / "cidold01.json", "{}");
  history->load(
      {{"closed",
        {{{"id", "plain"}, {"closed_at", old}, {"state", tab("u1", pane("p"))}},
         {{"id", "vm"},
          {"closed_at", old},
          {"state", tab("u2", {{"cid", "cidold01"}}, {{"kind", "vm"}, {"id", "vm-one-01"}})}},
         {{"id", "new"}, {"closed_at", now_ms()}, {"state", tab("u3", pane("p"))}}}},
       {"terminals", {{{"closed_at", old}, {"pane", pane("p")}}}}});
  history->history_expire();
  auto ids = [&] {
    return history->with_records([](auto& closed, auto&, auto&) {
      std::vector<std::string> out;
      for (const auto& e : closed) out.push_back(e.id);
      return out;
    });
  };
  // The entries plain and vm are equally old. Only vm stays, because the folder of its VM still
  // holds a config.json.
  EXPECT_EQ(ids(), (std::vector<std::string>{"vm", "new"}));
  EXPECT_EQ(history->with_records([](auto&, auto& t, auto&) { return t.size(); }), 0u);
  // The contents file belongs to the kept VM entry, so expiry must leave it in place.
  EXPECT_TRUE(fs::exists(contents->folder() / "cidold01.json"));

  // With the VM's folder gone the entry loses its protection, and the next expiry removes it
  // together with its contents file.
  fs::remove_all(tmp / "vms" / "vm-one-01");
  history->history_expire();
  EXPECT_EQ(ids(), (std::vector<std::string>{"new"}));
  EXPECT_FALSE(fs::exists(contents->folder() / "cidold01.json"));
}

TEST_F(HistoryFixture, ZeroOrAbsentDaysExpireNothingButTheCapsApply) {
  keep_vm("vm-one-01");
  // A fractional number never reaches the options: their rules refuse it.
  use_options(json::object());
  // The call with an empty object created the settings without setting a key, so there is an
  // object to use here while recent_expire_days stays absent for the first round below.
  EXPECT_FALSE(ot::settings::settings_set(*settings, "recent_expire_days", 7.5).has_value());
  // The absent case has to run first: a key once set stays in the options, so the order can't be
  // swapped.
  for (const json& days : {json(nullptr), json(0)}) {
    if (!days.is_null()) use_options({{"recent_expire_days", days}});
    json closed = json::array();
    // The VM entry is both the first and the oldest, which makes it the first to go if the cap
    // didn't skip it.
    closed.push_back({{"id", "vm"},
                      {"closed_at", 1},
                      {"state", tab("v", pane("p"), {{"kind", "vm"}, {"id", "vm-one-01"}})}});
    for (int i = 0; i < 2000; ++i) {
      // The closing times lie a few milliseconds after 1970, so an active day limit would remove
      // all of these. They also share an empty uid, and loading doesn't merge them.
      closed.push_back({{"id", "e" + std::to_string(i)}, {"closed_at", 2}, {"state", tab("", 1)}});
    }
    history->load({{"closed", closed}});
    history->history_expire();
    history->with_records([](auto& c, auto&, auto&) {
      // One VM entry and 2000 others make 2001, one over the cap. The VM entry is passed over and
      // e0, the oldest of the rest, goes, so e1 follows vm.
      ASSERT_EQ(c.size(), 2000u);
      EXPECT_EQ(c[0].id, "vm");
      EXPECT_EQ(c[1].id, "e1");
    });
  }
}

TEST_F(HistoryFixture, ClosingASessionRecordsOnceByUidWithANewIdAndACutTitle) {
  const std::string long_title(300, 'x');
  history->record_closed_session({{"uid", "same"}, {"title", long_title}, {"tree", pane("p")}},
                                 "term-1");
  // The id has to be read now, because the next close with the same uid replaces this entry.
  const std::string first_id = file()["closed"][0]["id"];
  history->record_closed_session({{"uid", "same"}, {"name", "N"}, {"tree", pane("p")}}, "term-2");
  // A uid that isn't a string doesn't stop the recording: the session gets a new uid of 32
  // characters. The two calls after it, without a tree and without an object, record nothing.
  history->record_closed_session({{"uid", 5}, {"tree", pane("p")}}, "term-2");
  history->record_closed_session({{"uid", "no tree"}}, "term-2");
  history->record_closed_session(json("not a tab"), "term-2");

  const json closed = file()["closed"];
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_NE(closed[0]["id"], first_id);
  // The second close has no title, so the name is used. The entry after it has neither and falls
  // back to "Session".
  EXPECT_EQ(closed[0]["title"], "N");
  EXPECT_EQ(closed[0]["window"], "term-2");
  EXPECT_EQ(closed[1]["title"], "Session");
  EXPECT_TRUE(closed[1]["state"]["uid"].is_string());
  EXPECT_EQ(closed[1]["state"]["uid"].get<std::string>().size(), 32u);
  // Five calls were made but only three recorded something, and a refused tab sends no event.
  EXPECT_EQ(history_events(), 3u);

  history->record_closed_session({{"title", std::string(300, 'x') + "\u00e9"}, {"tree", pane("p")}},
                                 "term-1");
  // The tab has no uid, so it becomes a third entry. Its title of 301 characters is cut to the
  // first 120.
  EXPECT_EQ(file()["closed"][2]["title"], std::string(120, 'x'));
}

TEST_F(HistoryFixture, AClosedTerminalIsKeptOnlyWithConversations) {
  // A pane without conversations leaves no trace: no event is sent and the file isn't even
  // created.
  history->record_closed_terminal("S", nullptr, pane("p"));
  EXPECT_EQ(history_events(), 0u);
  EXPECT_FALSE(fs::exists(tmp / "history.json"));

  history->record_closed_terminal(std::string(130, 's'), {{"kind", "light"}},
                                  pane("p", {conv(kConvA, "/w", 5)}));
  const json t = file()["terminals"];
  ASSERT_EQ(t.size(), 1u);
  // The session name is cut to 120 characters, as titles of closed sessions are.
  EXPECT_EQ(t[0]["session"], std::string(120, 's'));
  EXPECT_EQ(t[0]["sandbox"]["kind"], "light");
  EXPECT_EQ(history_events(), 1u);
}

TEST_F(HistoryFixture, ListingFiltersByTimeAndCountsTheLastSet) {
  const std::int64_t now = now_ms();
  history->load(
      {{"closed",
        {{{"id", "twohours"}, {"closed_at", now - 2 * 3'600'000}, {"state", tab("a", pane("p"))}},
         {{"id", "notree"}, {"closed_at", now}, {"title", "T"}, {"state", {{"uid", "b"}}}}}},
       {"last_set",
        {{"saved_at", now},
         {"windows",
          {{{"tabs", {tab("w1a", pane("p")), tab("w1b", pane("p")), tab("w1c", pane("p"))}}},
           {{"tabs", {tab("w2a", pane("p")), tab("w2b", pane("p")), tab("w2c", pane("p"))}}}}}}}});
  open_window(1, {tab("w2b", pane("p"))});

  // Zero, a negative number and no value at all mean no time limit, so the entry from two hours
  // ago is listed too.
  for (const json& since : {json(0), json(-3), json(nullptr)}) {
    json l = ot::session::history_listing(
        *history, since.is_null() ? std::nullopt : std::optional<double>(since.get<double>()),
        false);
    EXPECT_EQ(l["closed"].size(), 2u);
  }
  // The limit is in hours: 1.0 leaves out the session closed two hours ago and keeps the one
  // closed now.
  json l = ot::session::history_listing(*history, 1.0, false);
  ASSERT_EQ(l["closed"].size(), 1u);
  EXPECT_EQ(l["closed"][0]["id"], "notree");
  // This entry's state has no tree, and it must still be listed, with an empty array of terminals.
  EXPECT_EQ(l["closed"][0]["terminals"], json::array());
  EXPECT_EQ(l["closed"][0]["closed_minutes_ago"], 0);
  // The size counts bytes, so rewording the note means changing this number as well.
  EXPECT_EQ(l["note"].get<std::string>().size(), 247u);
  EXPECT_TRUE(l["retention_days"].is_null());
  ASSERT_TRUE(l["last_set"].is_object());
  EXPECT_EQ(l["last_set"]["sessions"].size(), 6u);
  // Two windows of three tabs give six sessions. Window 1 has w2b open, which leaves five to
  // reopen.
  EXPECT_EQ(l["last_set"]["reopenable"], 5);
  // The sessions are listed window by window, so index 4 is w2b: w1a, w1b, w1c, w2a, w2b.
  EXPECT_EQ(l["last_set"]["sessions"][4]["open_now"], true);
  // The session that passed the time limit has no sandbox, so it drops out when the last argument
  // is true.
  EXPECT_TRUE(ot::session::history_listing(*history, 1.0, true)["closed"].empty());
}

TEST_F(HistoryFixture, AConversationNotedTwiceIsListedOnceFromTheLaterRecord) {
  const std::int64_t now = now_ms();
  // The closed entry is the newer record, now against now - 100, but the conversation in the last
  // set was active later, now - 1000 against now - 9000. That second copy is the one listed.
  history->load(
      {{"closed",
        {{{"id", "e1"},
          {"closed_at", now},
          {"title", "closed one"},
          {"state", tab("a", pane("p", {conv(kConvA, "/old", now - 9000)}))}}}},
       {"last_set",
        {{"saved_at", now - 100},
         {"windows", {{{"tabs", {tab("b", pane("p", {conv(kConvA, "/new", now - 1000)}))}}}}}}}});
  json l = ot::session::history_listing(*history, std::nullopt, false);
  ASSERT_EQ(l["claude"].size(), 1u);
  EXPECT_EQ(l["claude"][0]["cwd"], "/new");
  EXPECT_EQ(l["claude"][0]["from"], "last");
  EXPECT_EQ(l["claude"][0]["running_at_close"], false);
  EXPECT_EQ(l["claude"][0]["resume_command"], std::string("claude --resume ") + kConvA);
}

TEST_F(HistoryFixture, ReopenPlansAnswerEveryErrorText) {
  keep_vm("vm-open-01");
  keep_vm("vm-kept-01");
  app.add_window("term-1");
  app.add_window("term-2");
  history->load(
      {{"closed",
        {{{"id", "gone"},
          {"closed_at", 1},
          {"title", "G"},
          {"state", tab("g", pane("p"), {{"kind", "vm"}, {"id", "vm-deleted"}})}},
         {{"id", "open"},
          {"closed_at", 1},
          {"title", "O"},
          {"state", tab("o", pane("p"), {{"kind", "vm"}, {"id", "vm-open-01"}})}},
         {{"id", "plain"}, {"closed_at", 1}, {"title", "P"}, {"state", tab("p", pane("p"))}}}}});

  // Gives the error text of a plan, or "ok". Planning alone removes nothing, so the same entries
  // can be asked for again and again.
  auto err = [&](const std::string& id, bool sandbox_only) {
    auto plan = ot::session::reopen_plan(*history, id, true, sandbox_only);
    return plan ? std::string("ok") : plan.error();
  };
  EXPECT_EQ(err("last", false), "there's no last session set yet (it's saved when Ombrel quits)");
  EXPECT_EQ(err("nope", false), "no closed session nope (see list_recent_sessions)");
  // No folder was made for vm-deleted, and that is how a deleted VM is recognised.
  EXPECT_EQ(err("gone", false),
            "\u201cG\u201d was a Linux VM session whose VM was deleted, so it can't be reopened");
  EXPECT_EQ(err("plain", true),
            "this agent may only reopen sandbox sessions (Ombrel \u203a Agent Access)");

  // Window 2 of the saved session is the app window term-2, which is why the focus event below
  // goes there.
  open_window(2, {tab("x", pane("p"), {{"kind", "vm"}, {"id", "vm-open-01"}})});
  EXPECT_EQ(err("open", false), "\u201cO\u201d: its Linux VM is already open in a session");
  // From another window the take sends the person to the VM and keeps the entry.
  auto focused = ot::session::history_take(*history, "open", true, "term-1");
  ASSERT_TRUE(focused.has_value());
  EXPECT_EQ(*focused, (json{{"focused", "vm-open-01"}, {"tabs", json::array()}}));
  EXPECT_EQ(app.sent(), (std::vector<std::pair<std::string, std::string>>{{"term-2", "focus-vm"}}));
  // The person is already in the window that shows the VM, so there is nowhere to send them and
  // the take gives the error instead. That it still finds the entry shows the first take kept it.
  auto same = ot::session::history_take(*history, "open", true, "term-2");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error(), "\u201cO\u201d: its Linux VM is already open in a session");

  // A successful take hands over the tab and removes the entry, so asking for it again gives the
  // text for an unknown id.
  auto taken = ot::session::history_take(*history, "plain", true, "term-1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)["tabs"].size(), 1u);
  EXPECT_EQ(err("plain", false), "no closed session plain (see list_recent_sessions)");
}

TEST_F(HistoryFixture, TheLastSetReopensWhatIsClosedOnceAndPicksTheResume) {
  const std::int64_t now = now_ms();
  // kConvA comes second in the list but is both running and the more recently active, so it is the
  // one to resume.
  json resumable = pane("p", {conv(kConvB, "/w", now - 10, false), conv(kConvA, "/w", now, true)});
  resumable["pty"] = 4;
  history->replace_last_set(
      now, {{{"tabs",
              {tab("a", resumable), tab("b", pane("q")),
               tab("l", pane("r"),
                   {{"kind", "light"}, {"home", "rw"}, {"shares", {{{"rw", true}}}}})}}}});
  auto plan = ot::session::reopen_plan(*history, "last", true, false);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0]["tree"]["resume"], kConvA);
  // The pty number belonged to a terminal that is gone, so it must not reach the reopened pane.
  EXPECT_FALSE((*plan)[0]["tree"].contains("pty"));
  auto without = ot::session::reopen_plan(*history, "last", false, false);
  EXPECT_FALSE((*without)[0]["tree"].contains("resume"));

  auto sandboxed = ot::session::reopen_plan(*history, "last", true, true);
  // Only tab l has a sandbox. Its plan is also narrowed: home goes from rw to read, the share
  // loses its write access, and the three settings it didn't have are filled in.
  ASSERT_EQ(sandboxed->size(), 1u);
  EXPECT_EQ((*sandboxed)[0]["sandbox"], (json{{"kind", "light"},
                                              {"home", "read"},
                                              {"shares", {{{"rw", false}}}},
                                              {"protectSecrets", true},
                                              {"keychain", false},
                                              {"wholeHome", false}}));

  // The open tabs share only their uid with the last set. Tab l has no sandbox here and still
  // counts as open, so the uid alone decides.
  open_window(1, {tab("a", pane("p")), tab("b", pane("p")), tab("l", pane("p"))});
  EXPECT_EQ(ot::session::reopen_plan(*history, "last", true, false).error(),
            "nothing to reopen: every session from the last set is open");
  EXPECT_EQ(ot::session::reopen_plan(*history, "last", true, true).error(),
            "nothing to reopen: no sandbox session from the last set is closed");
}

TEST_F(HistoryFixture, ForgettingDeletesOnlyTheContentsNoLongerReferenced) {
  fs::create_directories(contents->folder());
  for (const char* id : {"shared01", "only0001", "window01"}) {
    write_file(contents->folder() / (std::string(id) + ".json"), "{}");
  }
  // Entry one refers to shared01 and only0001, two also to shared01, and three to window01, so
  // each contents file has a different reason to stay or go.
  history->load(
      {{"closed",
        {{{"id", "one"},
          {"closed_at", now_ms()},
          {"state",
           tab("a", {{"dir", "row"}, {"a", {{"cid", "shared01"}}}, {"b", {{"cid", "only0001"}}}})}},
         {{"id", "two"}, {"closed_at", now_ms()}, {"state", tab("b", {{"cid", "shared01"}})}},
         {{"id", "three"}, {"closed_at", now_ms()}, {"state", tab("c", {{"cid", "window01"}})}}}},
       {"last_set", {{"saved_at", 1}, {"windows", json::array()}}}});
  // The saved session must hold window01 before anything is forgotten, since this tab is all that
  // keeps the file once entry three is gone.
  open_window(1, {tab("w", {{"cid", "window01"}})});
  history->history_forget("one");
  history->history_forget("three");
  EXPECT_TRUE(fs::exists(contents->folder() / "shared01.json"));
  EXPECT_FALSE(fs::exists(contents->folder() / "only0001.json"));
  EXPECT_TRUE(fs::exists(contents->folder() / "window01.json"));
  history->history_forget("last");
  EXPECT_TRUE(file()["last_set"].is_null());
  history->history_forget("unknown");
  // Only entry two is left, and the unknown id removed nothing.
  EXPECT_EQ(file()["closed"].size(), 1u);
  // Each of the four calls sends an event, the one with an unknown id included.
  EXPECT_EQ(history_events(), 4u);
}

TEST_F(HistoryFixture, WritersOnManyThreadsLeaveAWholeFileWithTheLastState) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop goes on changing t while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        history->record_closed_session(
            tab("t" + std::to_string(t) + "-" + std::to_string(i), pane("p")), "term-1");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads with ten different uids each make 80 entries, so none is merged and the cap is
  // far off. An older state written over a newer one would show up as a smaller count.
  EXPECT_EQ(file()["closed"].size(), 80u);
  EXPECT_FALSE(fs::exists(tmp / "history.json.tmp"));
}

TEST_F(HistoryFixture, TheQuitNotesConversationsAndSetsTheLastSet) {
  // With no window in the saved session there is no set to keep, so the quit must not write a
  // file.
  history->save_last_set_at_quit();
  EXPECT_FALSE(fs::exists(tmp / "history.json"));
  json p = pane("p", {conv(kConvA, "/w", 5, true)});
  p["pty"] = 2;
  open_window(1, {tab("a", p)});
  history->save_last_set_at_quit();
  const json last = file()["last_set"];
  ASSERT_EQ(last["windows"].size(), 1u);
  const json saved_pane = last["windows"][0]["tabs"][0]["tree"];
  EXPECT_FALSE(saved_pane.contains("pty"));
  EXPECT_EQ(saved_pane["claude"][0]["running"], false);
  // The noted panes also go back into the saved session, so it and the last set agree on the
  // conversations.
  EXPECT_EQ(session->session_states()[0]["tabs"][0]["tree"], saved_pane);
}

TEST_F(HistoryFixture, CatchUpFromRealFilesTakesSessionJsonOnlyWhenMoreThanFiveSecondsNewer) {
  const std::int64_t saved_at = 1'700'000'000'000;
  // The two values lie on either side of the five-second limit. Both files are written anew in
  // each round, and loading replaces what the round before left in memory.
  for (const std::int64_t newer : {4000, 6000}) {
    write_file(tmp / "history.json",
               json{{"v", 1},
                    {"closed", json::array()},
                    {"terminals", json::array()},
                    {"last_set", {{"saved_at", saved_at}, {"windows", {{{"was", "old"}}}}}}}
                   .dump());
    write_file(
        tmp / "session.json",
        json{{"windows", {{{"frame", nullptr}, {"state", {{"v", 1}, {"tabs", json::array()}}}}}}}
            .dump());
    struct timespec times[2];
    for (auto& t : times) {
      // The sums are whole seconds, for example 1,700,000,004 for the first round, so dividing by
      // 1000 loses nothing and the time read back can be compared exactly.
      t.tv_sec = (saved_at + newer) / 1000;
      t.tv_nsec = 0;
    }
    // The time has to be set after the file is written, as writing would move it to the present.
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "session.json").c_str(), times, 0), 0);

    // The set-up's order: Recent read and loaded, then the saved session compared with it.
    auto read = ot::core::read_history_file(tmp / "history.json", ot::session::history_shapes());
    ASSERT_TRUE(read.read_cleanly);
    history->load(read.value);
    auto session_read = ot::core::read_session_file(tmp / "session.json");
    ASSERT_EQ(session_read.windows.size(), 1u);
    ot::session::catch_up_last_set(*history, session_read.windows,
                                   ot::core::modified_ms(tmp / "session.json"));
    const json last = file()["last_set"];
    if (newer == 4000) {
      EXPECT_EQ(last["saved_at"], saved_at) << "4 s newer counts as current";
      EXPECT_EQ(last["windows"][0]["was"], "old");
    } else {
      // The new set carries the time session.json was modified, not the time of the catch-up.
      EXPECT_EQ(last["saved_at"], saved_at + newer);
      // Only the window's state is taken over, without the frame and state wrapper it has in
      // session.json, so tabs lies directly in the window.
      EXPECT_EQ(last["windows"][0]["tabs"], json::array());
    }
  }
}

}  // namespace
