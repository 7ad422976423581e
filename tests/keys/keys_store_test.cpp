// keybindings.json on a real disk: what a hand edit does to the state (lenient reload), what a
// save from the page writes (strict), the watcher thread noticing an edit, and import, export,
// reveal and the self-test's hand edit.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keys/apply.hpp"
#include "keys/keys_commands.hpp"
#include "keys/keys_state.hpp"
#include "keys_test_app.hpp"
#include "platform/file_dialog.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::keys::BindingMap;
using ot::keys::Keys;
using ot::test::invoke;
using ot::test::put_env;
using ot::test::TempDir;
using ot::test::TestApp;

// Writes the file as a person's editor would and moves its time on, so that two edits within
// one clock tick still look different to the watcher.
void hand_edit(const fs::path& path, const std::string& text) {
  // The count lives across calls and is never reset, so the first edit is stamped one second ahead
  // of the clock, the second two, and so on. It is a plain int, so only one thread at a time may
  // call this.
  static int tick = 0;
  ot::test::write_file(path, text);
  // This has to follow the write, because writing sets the modification time to the present and
  // would wipe out the moved one.
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
}

// Points the process-wide OT_KEYS_FILE at the path before the state is built, because building it
// already reads the file: a file that should be seen at start must be in place before this call.
// The app and the caller share the returned object, so a test can reload it directly and see the
// result through the commands.
std::shared_ptr<Keys> keys_at(TestApp& app, const fs::path& path) {
  put_env("OT_KEYS_FILE", path.string());
  auto keys = ot::keys::keys_state_new();
  app.state().manage(keys);
  return keys;
}

// Goes through the command as a page would. A failed call is recorded as a test failure and gives
// a null value; the error text is read only in that failing case.
json reply(TestApp& app) {
  auto got = invoke(app, ot::keys::keys_get, "keys_get", json::object());
  EXPECT_TRUE(got) << got.error();
  return got.value_or(json());
}

TEST(KeysState, WithoutAFileEveryCommandHasItsDefaults) {
  TempDir dir;
  TestApp app;
  keys_at(app, dir / "keybindings.json");
  const json r = reply(app);
  // Both sections are present even when nothing is overridden, so a reader can index them without
  // checking first.
  EXPECT_EQ(r["overrides"], json::parse(R"({"bindings": {}, "global": {}})"));
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["path"], (dir / "keybindings.json").string());
  EXPECT_EQ(r["globalsEnabled"], true);
  EXPECT_EQ(r["globalStatus"], json::object());
  EXPECT_EQ(r["accels"]["split:row"], "Ctrl+Shift+D");
  EXPECT_EQ(r["accels"]["copy"], "Ctrl+Shift+C");
  // A command with no key is listed with null rather than left out, so it still counts in the size
  // below. That number has to change when an entry is added to or removed from the list.
  EXPECT_EQ(r["accels"]["showOmbrel"], nullptr);
  EXPECT_EQ(r["accels"].size(), 74u);
  EXPECT_EQ(r["table"]["categories"][0], "Sessions");
  EXPECT_FALSE(fs::exists(dir / "keybindings.json")) << "nothing is written at start";
}

// A person's file written before this system had keys of its own loads to the same bindings: a
// command it names keeps exactly its list ("Cmd" is still the Super key), the others get this
// system's defaults.
TEST(KeysState, AFileFromBeforeThisSystemsDefaultsLoadsUnchanged) {
  // The fixture is copied so that the state works on a file of its own and the original stays
  // available for the byte comparison at the end.
  TempDir dir;
  TestApp app;
  const fs::path file = dir / "keybindings.json";
  fs::copy_file(OT_KEYS_FIXTURES "/keybindings_before_linux_keys.json", file);
  keys_at(app, file);
  const json r = reply(app);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["overrides"], json::parse(R"({
    "bindings": {"closePane": [], "find": ["Cmd+F", "Cmd+K Cmd+F"],
                 "split:row": ["Cmd+E", "Alt+MouseMiddle"]},
    "global": {"showOmbrel": ["Ctrl+Alt+Cmd+O"]}})"));
  // The accelerator is the first binding of the list: "split:row" holds "Cmd+E" and
  // "Alt+MouseMiddle" and shows "Cmd+E". An empty list, as for "closePane", gives null instead of
  // falling back to the default.
  EXPECT_EQ(r["accels"]["split:row"], "Cmd+E");
  EXPECT_EQ(r["accels"]["closePane"], nullptr);
  EXPECT_EQ(r["accels"]["find"], "Cmd+F");
  EXPECT_EQ(r["accels"]["newTab"], "Ctrl+Shift+T") << "a command the file leaves out";
  const auto keys = app.state().get<Keys>();
  const BindingMap bindings = ot::keys::keys_overrides_snapshot(*keys).bindings;
  // Unlike the accelerator, the effective bindings are the whole list, in the file's order.
  EXPECT_EQ(ot::keys::effective_bindings(*ot::keys::find_command("split:row"), bindings),
            (std::vector<std::string>{"Cmd+E", "Alt+MouseMiddle"}));
  EXPECT_EQ(ot::test::read_file(file),
            ot::test::read_file(OT_KEYS_FIXTURES "/keybindings_before_linux_keys.json"))
      << "loading never rewrites the file";
}

// The steps run in order against one state, so a refused file is expected to show the bindings of
// an earlier step. Moving or removing a step changes what the later ones must expect.
TEST(KeysState, HandEditsKeepTheGoodEntriesAndSayWhatWasLeftOut) {
  TempDir dir;
  TestApp app;
  const fs::path file = dir / "keybindings.json";
  auto keys = keys_at(app, file);
  const std::string last_good = "; using the last good bindings";
  // One edit and the state it must leave. An absent error means that the whole file was accepted;
  // an empty map means no overrides, which differs from a command mapped to an empty list, that
  // is, one with its keys taken away.
  struct Step {
    std::string text;
    BindingMap bindings;
    std::optional<std::string> error;
  };
  // Spaces after the closing brace keep the JSON valid, so this text can be padded to an exact
  // size. At the limit it loads; one byte more is refused for its size alone.
  const std::string big_good = R"({"bindings": {"split:row": ["Cmd+G"]}})";
  // Two kinds of failure are covered. A bad entry in a readable file is dropped alone: [5] leaves
  // "split:row" without an override and is named as "" because it isn't text. A file that can't be
  // read as a whole changes nothing: "[1]" keeps the "Cmd+E" from two steps before. The third step
  // also shows that "cmd+e" and "Command+E" become one "Cmd+E", and that unknown top-level members
  // raise no error.
  const Step steps[] = {
      {R"({"bindings": {"split:row": []}})", {{"split:row", {}}}, std::nullopt},
      {R"({"bindings": {"split:row": [5]}})",
       {},
       "Left out of keybindings.json: \"\" for \"split:row\" isn't a key binding"},
      {R"({"about": 1, "x": 2, "bindings": {"split:row": ["cmd+e", "Command+E"]}})",
       {{"split:row", {"Cmd+E"}}},
       std::nullopt},
      {R"({"bindings": {"split:row": ["Cmd+F"])", {{"split:row", {"Cmd+E"}}}, std::nullopt},
      {"[1]",
       {{"split:row", {"Cmd+E"}}},
       "keybindings.json isn't valid (keybindings.json must hold a JSON object)" + last_good},
      {big_good + std::string(ot::keys::kMaxKeybindingsBytes - big_good.size(), ' '),
       {{"split:row", {"Cmd+G"}}},
       std::nullopt},
      {big_good + std::string(ot::keys::kMaxKeybindingsBytes + 1 - big_good.size(), ' '),
       {{"split:row", {"Cmd+G"}}},
       "keybindings.json is too big (over 256 KB); using the last good bindings"},
      {"{\"bindings\": {\"split:row\": [\"\xff\"]}}",
       {{"split:row", {"Cmd+G"}}},
       "Couldn't read keybindings.json: the file is not valid UTF-8 text"},
  };
  for (const Step& step : steps) {
    hand_edit(file, step.text);
    // True means that the file had changed since the last look, not that it was accepted; the
    // refused files return true as well.
    EXPECT_TRUE(ot::keys::reload_keybindings(*keys)) << step.text.substr(0, 60);
    const auto state = keys->overrides();
    EXPECT_EQ(state.bindings, step.bindings) << step.text.substr(0, 60);
    // Picks out the cut-off file by its ending. Its row has no error text because the middle of
    // the message comes from the JSON reader, so just the start and the end are checked.
    if (step.text.ends_with("[\"Cmd+F\"]")) {
      // A file cut off in the middle: the reader's own words, then the last good bindings.
      ASSERT_TRUE(state.error);
      EXPECT_TRUE(state.error->starts_with("keybindings.json isn't valid (")) << *state.error;
      EXPECT_TRUE(state.error->ends_with(last_good));
    } else {
      EXPECT_EQ(state.error, step.error) << step.text.substr(0, 60);
    }
  }
  EXPECT_FALSE(ot::keys::reload_keybindings(*keys)) << "the stamp did not change";

  // A missing file is a valid state, not a problem: it clears both the bindings and the error,
  // where a damaged file would have kept the last good bindings.
  fs::remove(file);
  EXPECT_TRUE(ot::keys::reload_keybindings(*keys));
  const auto removed = keys->overrides();
  EXPECT_EQ(removed.bindings, BindingMap{});
  EXPECT_EQ(removed.error, std::nullopt);

  // The path now exists again but as a folder, which counts as a change and is reported rather
  // than taken for a missing file.
  fs::create_directory(file);
  EXPECT_TRUE(ot::keys::reload_keybindings(*keys));
  EXPECT_EQ(keys->overrides().error, "Couldn't read keybindings.json: not a regular file");
}

// The oversize file is still a regular file, so it gets the size message; the remaining kinds are
// turned down for not being regular files, before their contents matter.
std::string special_file_error(ot::test::SpecialFile kind) {
  if (kind == ot::test::SpecialFile::Oversize) {
    return "keybindings.json is too big (over 256 KB); using the last good bindings";
  }
  return "Couldn't read keybindings.json: not a regular file";
}

TEST(KeysState, ASpecialFileAtStartIsReportedWithoutHoldingTheStart) {
  for (const auto& special : ot::test::kSpecialFiles) {
    SCOPED_TRACE(special.name);
    TempDir dir;
    TestApp app;
    const fs::path file = dir / "keybindings.json";
    ot::test::plant_special_file(file, special.kind, ot::keys::kMaxKeybindingsBytes);
    put_env("OT_KEYS_FILE", file.string());
    // Building the state reads the file, and opening a FIFO that has no writer can block for good.
    // The time limit turns such a hang into a failed assertion.
    auto keys =
        ot::test::within(std::chrono::seconds(5), [] { return ot::keys::keys_state_new(); });
    ASSERT_TRUE(keys) << "the start was held";
    app.state().manage(*keys);
    const json r = reply(app);
    EXPECT_EQ(r["error"], special_file_error(special.kind));
    // Nothing was loaded before, so the last good bindings are the empty set and "split:row" keeps
    // its default key, even where the message speaks of last good bindings.
    EXPECT_EQ(r["overrides"], json::parse(R"({"bindings": {}, "global": {}})"));
    EXPECT_EQ(r["accels"]["split:row"], "Ctrl+Shift+D");
  }
}

// A special file turning up while the application runs is reported, the last good bindings stay,
// keys_get keeps answering at once (the main thread asks it under the state's lock), and the
// watcher still picks up the next real edit.
TEST(KeysWatcher, SpecialFilesAppearingWhileRunningNeverHoldKeysGet) {
  TempDir dir;
  TestApp owned;
  TestApp* const app = &owned;
  const fs::path file = dir / "keybindings.json";
  keys_at(*app, file);
  // Stopped and joined first at the end, before the application and the folder it reads go.
  std::jthread watcher([app](std::stop_token stop) {
    // The callback stands in for posting to the main loop and runs the work at once on the
    // watcher's thread, since no loop is running here. The 50 ms period keeps the many rounds
    // short.
    ot::keys::watch_keybindings(
        *app, std::chrono::milliseconds(50), [](std::function<void()> fn) { fn(); }, stop);
  });
  // A keys_get held behind a read of a FIFO would never answer; a loaded machine answers late.
  const auto answered = [app] {
    // An empty result means that the reply did not come within five seconds. The pointer is
    // captured by value, so the inner function does not depend on this lambda's own frame.
    return ot::test::within(std::chrono::seconds(5), [app] { return reply(*app); });
  };

  // Gives each good edit a different key: "Cmd+E" first, then "Cmd+F", "Cmd+G" and so on. A reply
  // with the newest key therefore proves that this very edit was loaded and not an earlier one.
  int edit = 0;
  const auto good_edit = [&] {
    const std::string key = "Cmd+" + std::string(1, static_cast<char>('E' + edit++));
    hand_edit(file, R"({"bindings": {"split:row": [")" + key + R"("]}})");
    // Has the same shape as the reply's overrides.bindings, so the two can be compared directly.
    return json{{"split:row", {key}}};
  };
  json last_good = good_edit();
  // The first edit must be loaded before a special file replaces it, or there would be no last
  // good bindings to keep.
  ASSERT_TRUE(
      ot::test::wait_until([&] { return reply(*app)["overrides"]["bindings"] == last_good; }));

  for (const auto& special : ot::test::kSpecialFiles) {
    SCOPED_TRACE(special.name);
    // Renamed into place, so the watcher never sees the file missing (which would clear the
    // bindings); a folder can't be renamed over a file, so that one replaces it in two steps.
    const bool in_one_step = special.kind != ot::test::SpecialFile::Folder;
    // Planted beside the real file, in the same folder, so that the rename stays within one file
    // system and swaps the entry in a single step.
    ot::test::plant_special_file(dir / "next", special.kind, ot::keys::kMaxKeybindingsBytes);
    if (!in_one_step) fs::remove(file);
    fs::rename(dir / "next", file);
    const std::string expected = special_file_error(special.kind);
    bool reported = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls by hand because two things are checked: each single reply must come within its own
    // five seconds, while the report itself may take up to thirty.
    while (!reported && std::chrono::steady_clock::now() < deadline) {
      const auto r = answered();
      ASSERT_TRUE(r) << "keys_get was held";
      reported = (*r)["error"] == expected;
      // The folder case is left out because its file is missing for a moment between the remove
      // and the rename. A poll in that gap clears the bindings, so either result is right there.
      if (reported && in_one_step) {
        EXPECT_EQ((*r)["overrides"]["bindings"], last_good);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reported);

    // Removes a folder as well as a plain entry, which leaves the path free for an ordinary file.
    fs::remove_all(file);
    last_good = good_edit();
    ASSERT_TRUE(ot::test::wait_until(
        [&] {
          // A late reply counts as not yet rather than as a failure. The error must be gone too:
          // the new binding alone would not show that the old report was cleared.
          const auto r = answered();
          return r && (*r)["overrides"]["bindings"] == last_good && (*r)["error"].is_null();
        },
        std::chrono::seconds(30)))
        << "the watcher stopped";
  }
}

TEST(KeysSet, WritesExactlyTheFileAndRefusesABadChangeWhole) {
  TempDir dir;
  TestApp app;
  // Neither folder exists yet, so the save has to create both; the mode checked below is that of
  // the inner one.
  const fs::path file = dir / "nested" / "deeper" / "keybindings.json";
  auto keys = keys_at(app, file);
  const json overrides = json::parse(R"({
    "bindings": {"split:row": ["cmd+e", "Command+E", "Alt+MouseMiddle"], "closePane": []},
    "global": {"showOmbrel": ["ctrl+alt+cmd+q"]}})");
  auto saved = invoke(app, ot::keys::keys_set, "keys_set", {{"overrides", overrides}});
  ASSERT_TRUE(saved) << saved.error();
  // The file holds the normalized form, not what was sent: "cmd+e" and "Command+E" are written as
  // a single "Cmd+E", and the empty list for "closePane" is kept because it means no key.
  EXPECT_EQ(ot::test::read_file(file),
            ot::keys::keybindings_file_text(
                {{"closePane", {}}, {"split:row", {"Cmd+E", "Alt+MouseMiddle"}}},
                {{"showOmbrel", {"Ctrl+Alt+Cmd+Q"}}}));
  EXPECT_TRUE(ot::test::read_file(file).starts_with("{\n  \"about\": \"Your changes to Ombrel"));
  EXPECT_FALSE(fs::exists(file.parent_path() / "keybindings.json.tmp"));
  EXPECT_EQ(ot::test::file_mode(file.parent_path()), 0700u);
  EXPECT_EQ((*saved)["accels"]["split:row"], "Cmd+E");
  EXPECT_EQ((*saved)["accels"]["closePane"], nullptr);
  EXPECT_EQ((*saved)["error"], nullptr);
  // The save must record the stamp of the file it wrote. Otherwise the next poll would take the
  // application's own save for a hand edit.
  EXPECT_FALSE(ot::keys::reload_keybindings(*keys)) << "the watcher must not read the save back";

  const std::string before = ot::test::read_file(file);
  // "find" is valid here and "split:col" is not. A hand edit would keep the good half; a save
  // refuses both, and leaves the file and the state in memory as they were.
  auto refused = invoke(
      app, ot::keys::keys_set, "keys_set",
      {{"overrides", json::parse(R"({"bindings": {"find": ["Cmd+J"], "split:col": ["Cmd+"]}})")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "\"Cmd+\" for \"split:col\" isn't a key binding");
  EXPECT_EQ(ot::test::read_file(file), before);
  EXPECT_EQ(keys->overrides().bindings.at("split:row"),
            (std::vector<std::string>{"Cmd+E", "Alt+MouseMiddle"}));

  auto not_object = invoke(app, ot::keys::keys_set, "keys_set", {{"overrides", 5}});
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "keybindings.json must hold a JSON object");
}

TEST(KeysSet, SaysWhyTheFileCouldNotBeWritten) {
  TempDir dir;
  TestApp app;
  ot::test::write_file(dir / "plain", "a file where a folder should be");
  keys_at(app, dir / "plain" / "keybindings.json");
  auto no_folder = invoke(app, ot::keys::keys_set, "keys_set", {{"overrides", json::object()}});
  ASSERT_FALSE(no_folder);
  // Making the folder fails because a plain file has that name. This error is the system's bare
  // text, without the "Couldn't save" prefix that a failed write gets below.
  EXPECT_EQ(no_folder.error(), std::make_error_code(std::errc::file_exists).message());

  TestApp second;
  // The folder inside makes the target non-empty, so a file can't take its place. The parent
  // folder does exist, which moves the failure on from making the folder to writing the file.
  fs::create_directories(dir / "taken" / "keybindings.json" / "inside");
  keys_at(second, dir / "taken" / "keybindings.json");
  auto no_file = invoke(second, ot::keys::keys_set, "keys_set", {{"overrides", json::object()}});
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().starts_with("Couldn't save keybindings.json: ")) << no_file.error();
}

TEST(KeysWatcher, AHandEditReachesKeysGetWithinOnePoll) {
  TempDir dir;
  TestApp owned;
  TestApp* const app = &owned;
  const fs::path file = dir / "keybindings.json";
  keys_at(*app, file);
  const auto period = ot::keys::keybindings_poll_period();
  // The time limit below is built on this value: one period of a second plus half a second of
  // slack. A longer period would need a longer limit.
  ASSERT_EQ(period, std::chrono::seconds(1));
  std::jthread watcher([app, period](std::stop_token stop) {
    ot::keys::watch_keybindings(
        *app, period, [](std::function<void()> fn) { fn(); }, stop);
  });

  // Lets the watcher start and take its first look while there is no file, so the edit lands
  // between two polls. With a poll each second, an edit at 300 ms is due to be seen about 700 ms
  // later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto edited = std::chrono::steady_clock::now();
  ot::test::write_file(file, R"({"bindings": {"split:row": ["Cmd+E"], "nope": []}})");
  const std::string expected = "Left out of keybindings.json: unknown command \"nope\"";
  ASSERT_TRUE(ot::test::wait_until([&] { return reply(*app)["error"] == expected; }));
  EXPECT_LE(std::chrono::steady_clock::now() - edited, std::chrono::milliseconds(1500));
  EXPECT_EQ(reply(*app)["overrides"]["bindings"], json::parse(R"({"split:row": ["Cmd+E"]})"));
  // The event is waited for separately, since a reply can already show the new state before the
  // event has been recorded. The count must be exactly one: a single edit is announced once.
  ASSERT_TRUE(ot::test::wait_until([&] {
    return std::ranges::count(app->sent(), ot::test::Sent{"*", "keys-changed", nullptr}) == 1;
  }));
  // The menu is given the key under another name: "Cmd+E" in the file and in the replies is
  // "Super+E" here.
  const auto changes = app->recorded_menus().accelerator_changes();
  EXPECT_NE(std::ranges::find(
                changes, ot::menu::RecordingMenuHost::AcceleratorChange{"split:row", "Super+E"}),
            changes.end());

  // Deleting the file is noticed by the watcher as an edit is, and brings back the default key.
  fs::remove(file);
  ASSERT_TRUE(ot::test::wait_until([&] { return reply(*app)["error"].is_null(); }));
  EXPECT_EQ(reply(*app)["accels"]["split:row"], "Ctrl+Shift+D");
}

// The watcher's reload races the main thread's keys_get: each reply must show one state of the
// file, its problem together with the binding that came with it, never one edit's problem beside
// the accelerators from before it.
TEST(KeysWatcher, EachKeysGetShowsOneStateOfTheFileWhileItIsReloaded) {
  TempDir dir;
  TestApp app;
  const fs::path file = dir / "keybindings.json";
  auto keys = keys_at(app, file);
  std::atomic<bool> stop = false;
  // Writes on even rounds and deletes on odd ones, reloading after each, so the state keeps
  // switching between two known contents. The reload runs on the same thread after the write has
  // finished, so it can't meet a half-written file. The thread uses locals by reference and must
  // be joined before they go.
  std::thread reloader([&] {
    for (int round = 0; !stop; ++round) {
      if (round % 2 == 0) {
        hand_edit(file, R"({"bindings": {"split:row": ["Cmd+E"], "nope": []}})");
      } else {
        fs::remove(file);
      }
      keys->reload();
    }
  });
  int with_error = 0;
  int without = 0;
  std::optional<json> torn;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (!torn && std::chrono::steady_clock::now() < end) {
    // Builds the reply straight from the state, without the command call around it, to fit as many
    // reads as possible into the 400 ms.
    json r = ot::keys::keys_state_reply(*keys);
    const bool edited = !r["error"].is_null();
    (edited ? with_error : without) += 1;
    // Only two combinations are whole: an error with "Cmd+E" and an override, or no error with
    // "Ctrl+Shift+D" and none. An error beside "Ctrl+Shift+D", for instance, mixes two states; the
    // first such reply is kept and ends the loop.
    if (r["accels"]["split:row"] != (edited ? "Cmd+E" : "Ctrl+Shift+D") ||
        r["overrides"]["bindings"].contains("split:row") != edited) {
      torn = std::move(r);
    }
  }
  // The reloader is stopped before any verdict, so a failure is reported rather than ending the
  // run with a thread still going.
  stop = true;
  reloader.join();
  // The message reads the kept reply only when the check fails, which is exactly when there is
  // one.
  EXPECT_FALSE(torn) << "a reply of two states: error " << (*torn)["error"] << ", Split Right "
                     << (*torn)["accels"]["split:row"];
  // Both contents must have been seen at least once; a run that met just one of them would pass
  // without having tested the race.
  EXPECT_GT(with_error, 0);
  EXPECT_GT(without, 0);
}

TEST(KeysImportExport, AnExportedFileImportsToTheSameBindings) {
  TempDir dir;
  TestApp app;
  keys_at(app, dir / "keybindings.json");
  // Answers each dialog with the same path, so the import opens the very file that the export
  // wrote. It is registered under the interface type, which is how the commands look it up.
  auto chooser = std::make_shared<ot::platform::SmokeTestFileDialogs>(dir / "exported.json");
  app.state().manage<ot::platform::FileDialogs>(chooser);
  const json overrides = json::parse(
      R"({"bindings": {"find": ["Cmd+K Cmd+F"]}, "global": {"newTab": ["Ctrl+Alt+Cmd+T"]}})");
  ASSERT_TRUE(invoke(app, ot::keys::keys_set, "keys_set", {{"overrides", overrides}}));

  auto exported = invoke(app, ot::keys::keys_export, "keys_export", json::object());
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, (dir / "exported.json").string());
  EXPECT_EQ(ot::test::read_file(dir / "exported.json"),
            ot::test::read_file(dir / "keybindings.json"));

  // Clears the overrides first, so that the final comparison can't succeed on bindings left over
  // from the first save.
  ASSERT_TRUE(invoke(app, ot::keys::keys_set, "keys_set", {{"overrides", json::object()}}));
  // The import hands back the file's text and does not apply it; the change takes effect through
  // the keys_set that follows, with its strict checks.
  auto imported = invoke(app, ot::keys::keys_import, "keys_import", json::object());
  ASSERT_TRUE(imported) << imported.error();
  auto restored = invoke(app, ot::keys::keys_set, "keys_set",
                         {{"overrides", json::parse(imported->get<std::string>())}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["overrides"], overrides);

  const auto requests = chooser->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, ot::platform::FileDialogRequest::Kind::Save);
  EXPECT_EQ(requests[0].suggested_name, "keybindings.json");
  EXPECT_EQ(requests[1].kind, ot::platform::FileDialogRequest::Kind::Open);
  for (const auto& r : requests) {
    EXPECT_EQ(r.filter_name, "JSON");
    EXPECT_EQ(r.filter_pattern, "*.json");
    EXPECT_EQ(r.window_label, "term-1");
  }
}

TEST(KeysImportExport, CancelledDialogsAndFilesThatAreNotKeyBindings) {
  TempDir dir;
  TestApp app;
  keys_at(app, dir / "keybindings.json");
  app.state().manage<ot::platform::FileDialogs>(
      std::make_shared<ot::platform::SmokeTestFileDialogs>(std::nullopt));
  // Cancelling is a success with a null value, so the page can tell it from a failure and show no
  // error.
  EXPECT_EQ(invoke(app, ot::keys::keys_import, "keys_import", json::object()), json());
  EXPECT_EQ(invoke(app, ot::keys::keys_export, "keys_export", json::object()), json());

  // Each file gets an app of its own with a dialog that chooses it. No key state is registered
  // there, which also shows that an import needs nothing but the dialogs.
  auto import_of = [&](const fs::path& chosen) {
    TestApp other;
    other.state().manage<ot::platform::FileDialogs>(
        std::make_shared<ot::platform::SmokeTestFileDialogs>(chosen));
    return invoke(other, ot::keys::keys_import, "keys_import", json::object());
  };
  // A file of spaces is not JSON, yet it is accepted: the import checks the size and the encoding,
  // and leaves the contents to the later save. The limit itself is allowed, one byte more is not.
  ot::test::write_file(dir / "limit.json", std::string(ot::keys::kMaxKeybindingsBytes, ' '));
  ot::test::write_file(dir / "big.json", std::string(ot::keys::kMaxKeybindingsBytes + 1, ' '));
  // The byte c3 opens a two-byte UTF-8 character and must be followed by one from 80 to bf; 28 is
  // outside that range, so the text is invalid.
  ot::test::write_file(dir / "binary.json", "{\"\xc3\x28\"}");
  EXPECT_EQ(import_of(dir / "limit.json")->get<std::string>().size(),
            ot::keys::kMaxKeybindingsBytes);
  EXPECT_EQ(import_of(dir / "big.json").error(), "That file is too big to be key bindings.");
  EXPECT_EQ(import_of(dir / "binary.json").error(), "Couldn't read that file as text.");
  EXPECT_EQ(import_of(dir / "missing.json").error(),
            std::make_error_code(std::errc::no_such_file_or_directory).message());

  TestApp exporter;
  keys_at(exporter, dir / "keybindings.json");
  // A non-empty folder at the chosen path makes the export's write fail.
  fs::create_directories(dir / "a-folder.json" / "inside");
  exporter.state().manage<ot::platform::FileDialogs>(
      std::make_shared<ot::platform::SmokeTestFileDialogs>(dir / "a-folder.json"));
  auto failed = invoke(exporter, ot::keys::keys_export, "keys_export", json::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Couldn't save it: ")) << failed.error();
}

TEST(KeysState, WithoutADesktopFacilityEachHotKeySaysWhyItIsNotActive) {
  TempDir dir;
  TestApp app;
  keys_at(app, dir / "keybindings.json");
  auto saved =
      invoke(app, ot::keys::keys_set, "keys_set",
             {{"overrides", json::parse(R"({"global": {"newTab": ["ctrl+alt+cmd+t", "F6"]}})")}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["globalsEnabled"], true);
  // The reasons are listed under the normalized spelling, so "ctrl+alt+cmd+t" is found as
  // "Ctrl+Alt+Cmd+T". The save succeeds all the same: a hot key that can't be registered is
  // reported, not refused.
  EXPECT_EQ((*saved)["globalStatus"],
            json::parse(R"({"Ctrl+Alt+Cmd+T": "global hotkeys need an X11 desktop",
                            "F6": "global hotkeys need an X11 desktop"})"));
}

TEST(KeysSelfTestHooks, RevealOpensNothingAndTheHandEditWritesStraightOver) {
  TempDir dir;
  // Set before the state is built and the commands run, so that they all see a self-test run. It
  // is what turns the global keys off and permits the hand edit below.
  put_env("OT_SMOKE", "1");
  TestApp app;
  const fs::path file = dir / "sub" / "keybindings.json";
  auto keys = keys_at(app, file);
  EXPECT_EQ(invoke(app, ot::keys::keys_reveal, "keys_reveal", json::object()), json(file.string()));
  EXPECT_EQ(reply(app)["globalsEnabled"], false);
  auto saved =
      invoke(app, ot::keys::keys_set, "keys_set",
             {{"overrides", json::parse(R"({"global": {"newTab": ["ctrl+alt+cmd+t", "F6"]}})")}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["globalStatus"],
            json::parse(R"({"Ctrl+Alt+Cmd+T": "not registered in test runs",
                                                       "F6": "not registered in test runs"})"));

  const std::string text = R"({"bindings": {"find": ["Cmd+J"]}})";
  // Writes the text as it is given, without the "about" member that a save adds. The folder is
  // already there from the save above.
  EXPECT_EQ(invoke(app, ot::keys::keys_smoke_write, "keys_smoke_write", {{"text", text}}), json());
  EXPECT_EQ(ot::test::read_file(file), text);
  // Unlike a save, this write leaves the recorded stamp alone, so the reload sees a change and
  // takes the new bindings, as it would for a person's edit.
  EXPECT_TRUE(ot::keys::reload_keybindings(*keys));
  EXPECT_EQ(keys->overrides().bindings, (BindingMap{{"find", {"Cmd+J"}}}));
}

TEST(KeysSelfTestHooks, OutsideSelfTestRunsTheHandEditIsRefused) {
  TempDir dir;
  // Cleared explicitly because the environment belongs to the whole process and an earlier test
  // may have set it.
  put_env("OT_SMOKE", std::nullopt);
  TestApp app;
  keys_at(app, dir / "keybindings.json");
  auto refused = invoke(app, ot::keys::keys_smoke_write, "keys_smoke_write", {{"text", "{}"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "test runs only");
  EXPECT_FALSE(fs::exists(dir / "keybindings.json"));
}

TEST(KeysCommands, WithoutTheStateEachCommandSaysSo) {
  TestApp app;
  // No state was registered with this app, so the call must fail before the command's body runs.
  // The message names both the missing field and the command.
  auto got = invoke(app, ot::keys::keys_get, "keys_get", json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "state not managed for field `keys` on command `keys_get`. You must call "
            "`.manage()` before using this command");
}

}  // namespace
