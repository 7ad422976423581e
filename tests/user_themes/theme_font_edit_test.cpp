// The theme font editor: where the member goes, what a replacement and each removal take away
// (byte for byte, comments kept), the texts it refuses, and the command on a real themes folder:
// its refusals, no write for no change, the file's mode kept, and no deadlock with a reload.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "user_themes/theme_font_edit.hpp"

namespace ut = ot::user_themes;
namespace fs = std::filesystem;
using nlohmann::json;
using ot::test::TempDir;

namespace {

const json kMenlo = {{"family", "Menlo"}, {"size", 13}};
const json kSize = {{"size", 12}};

// A null font asks for removal. Before and after are compared as whole texts, white space
// included.
struct Golden {
  const char* what;
  std::string before;
  json font;
  std::string after;
};

// edit_theme_font_text does the text edit alone and doesn't check the theme. That is why an empty
// object and a made-up base are accepted here, while edit_theme_font refuses a text that isn't a
// valid theme.
TEST(EditThemeFont, GoldenEdits) {
  const Golden cases[] = {
      {"after name, its own line and indentation",
       "{\n  // mine\n  \"format\": 1,\n  \"name\": \"Mine\",\n  \"base\": \"kelp\" /* k */\n}\n",
       kMenlo,
       "{\n  // mine\n  \"format\": 1,\n  \"name\": \"Mine\",\n"
       "  \"font\": { \"family\": \"Menlo\", \"size\": 13 },\n  \"base\": \"kelp\" /* k */\n}\n"},
      {"after name, CRLF lines", "{\r\n\t\"name\": \"A\",\r\n\t\"base\": \"kelp\"\r\n}", kSize,
       "{\r\n\t\"name\": \"A\",\r\n\t\"font\": { \"size\": 12 },\r\n\t\"base\": \"kelp\"\r\n}"},
      {"before the first member without a name", R"({ "format": 1, "base": "kelp" })", kSize,
       R"({ "font": { "size": 12 }, "format": 1, "base": "kelp" })"},
      {"after a last name", R"({"format": 1, "base": "kelp", "name": "A"})", kSize,
       R"({"format": 1, "base": "kelp", "name": "A", "font": { "size": 12 }})"},
      {"into an empty object", "{}", kSize, R"({ "font": { "size": 12 } })"},
      {"replacing after the colon",
       R"({"name": "A", "font":{"family": "X"} /* c */, "base": "kelp"})", kMenlo,
       R"({"name": "A", "font": { "family": "Menlo", "size": 13 } /* c */, "base": "kelp"})"},
      {"removing its own line",
       "{\n  \"name\": \"A\",\n  \"font\": { \"size\": 12 },  \n  \"base\": \"k\"\n}", nullptr,
       "{\n  \"name\": \"A\",\n  \"base\": \"k\"\n}"},
      {"removing within a line", R"({"name": "A", "font": {"size": 12},   "base": "k"})", nullptr,
       R"({"name": "A", "base": "k"})"},
      {"removing where the comma ends a shared line",
       "{\"name\": \"A\",  \"font\": {\"size\": 12},\n \"base\": \"k\"}", nullptr,
       "{\"name\": \"A\",\n \"base\": \"k\"}"},
      {"removing the last member with the comma before it",
       "{\n  \"name\": \"A\",\n  \"font\": {\"size\": 12} // mine\n}", nullptr,
       "{\n  \"name\": \"A\" // mine\n}"},
      {"removing the only member", R"({ "font": {"size": 12} })", nullptr, "{  }"},
      {"removing nothing", R"({"name": "A"})", nullptr, R"({"name": "A"})"},
      {"a key with an escape and a colon in a string",
       R"({"na\u006de": "a:b", "x": [1, {"font": 2}]})", kSize,
       R"({"na\u006de": "a:b", "font": { "size": 12 }, "x": [1, {"font": 2}]})"},
  };
  for (const auto& c : cases) {
    auto edited = ut::edit_theme_font_text(c.before, c.font);
    // The message is built when the assertion fails, so error() isn't asked of a successful
    // result.
    ASSERT_TRUE(edited) << c.what << ": " << edited.error();
    EXPECT_EQ(*edited, c.after) << c.what;
  }
}

// The three texts have the name on its own line, last in a line and first in a line, because each
// takes another path for the commas. All of them are complete themes, since edit_theme_font checks
// what it produces.
TEST(EditThemeFont, SetThenUnsetGivesBackTheFile) {
  for (const std::string text :
       {"{\n  \"format\": 1,\n  \"name\": \"Mine\", // n\n  \"base\": \"kelp\"\n}\n",
        R"({"format": 1, "base": "kelp", "name": "A"})",
        "{\"name\": \"A\", \"format\": 1, \"base\": \"kelp\"}"}) {
    auto set = ut::edit_theme_font(text, kMenlo);
    ASSERT_TRUE(set) << text << ": " << set.error();
    auto unset = ut::edit_theme_font(*set, nullptr);
    ASSERT_TRUE(unset) << *set << ": " << unset.error();
    EXPECT_EQ(*unset, text);
  }
}

TEST(EditThemeFont, Refusals) {
  // Broken structure of whatever kind gives this one message: text after the object, an unclosed
  // string or comment, a bare key, a bad escape or no object at all.
  const std::string not_object = "theme.json isn't a JSON object Ombrel can edit";
  // A "font" key without a value has its own message. A text that is sound JSON but a faulty theme
  // gets the theme check's error. With two font members the font read back isn't the one asked
  // for, so the edit is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", not_object},
      {"{} {}", not_object},
      {"}", not_object},
      {R"({"a": 1} x)", not_object},
      {R"({"a": 1]})", not_object},
      {"{a: 1}", not_object},
      {R"({"a\q": 1})", not_object},
      {R"({"a": "open)", not_object},
      {R"({"a": 1 /* open)", not_object},
      {"// nothing but a comment", not_object},
      {"", not_object},
      {R"({"name": "A", "font"})", "theme.json's font can't be edited"},
      {R"({"format": 1, "name": "A"})",
       "palette is missing bg, fg, sel_bg, second_bg, contrast, border, accent, comments, red, "
       "orange, yellow, green, cyan, blue, purple, white_black, error (without \"base\", all 17 "
       "colours are needed)"},
      {R"({"format": 1, "name": "A", "base": "kelp", "font": {"size": 14}, "font": {"size": 15}})",
       "the edited theme.json didn't keep the font"},
  };
  for (const auto& [text, error] : cases) {
    auto edited = ut::edit_theme_font(text, kSize);
    ASSERT_FALSE(edited) << text;
    EXPECT_EQ(edited.error(), error) << text;
  }
}

// The tests share a themes folder with one theme, Mine, which gets the id user:mine. Each test
// starts with a new temporary folder and a loaded list.
class UserThemeFont : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Mine");
    ot::test::write_file(file(), kText);
    ::chmod(file().c_str(), 0640);
    // The editor looks ids up in the loaded list, so the folder has to be loaded before a font can
    // be set.
    ut::load_user_themes(themes_);
    // font_of_mine and the tests index the first theme, so they depend on there being exactly one.
    ASSERT_EQ(themes_.list()["themes"].size(), 1u);
  }
  fs::path file() const { return dir_ / "Mine" / "theme.json"; }
  // This reads the loaded list and not the file, so it shows whether an edit also refreshed the
  // list.
  json font_of_mine() const { return themes_.list()["themes"][0]["font"]; }

  static constexpr const char* kText =
      "{\n  \"format\": 1,\n  \"name\": \"Mine\",\n  \"base\": \"kelp\"\n}\n";
  // Members are initialised in the order they are declared: dir_ is built from tmp_, and themes_
  // from dir_. Changing the order would use a member before it exists.
  TempDir tmp_;
  fs::path dir_ = tmp_ / "themes";
  ut::UserThemes themes_{dir_};
};

TEST_F(UserThemeFont, SetsAndRemovesKeepingModeAndSkippingUnchangedWrites) {
  // A leftover temporary file that is a link is removed, never written through.
  ot::test::write_file(tmp_ / "elsewhere", "keep");
  // The link has the name the editor uses for its own temporary file. Opening it for writing would
  // overwrite "elsewhere".
  fs::create_symlink(tmp_ / "elsewhere", dir_ / "Mine" / ".theme.json.ombrel-tmp");
  auto set = ut::set_user_theme_font(themes_, "user:mine", {{"size", 14}, {"style", "x"}});
  ASSERT_TRUE(set) << set.error();
  // The answer is the list after the edit, and the unknown "style" has been dropped from the font.
  EXPECT_EQ((*set)["themes"][0]["font"], json({{"size", 14}}));
  EXPECT_EQ(ot::test::read_file(file()),
            "{\n  \"format\": 1,\n  \"name\": \"Mine\",\n  \"font\": { \"size\": 14 },\n"
            "  \"base\": \"kelp\"\n}\n");
  // Mode 0640 is read and write for the owner and read for the group. A newly created file would
  // not have it by itself, so it has to be carried over.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(ot::test::read_file(tmp_ / "elsewhere"), "keep");
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "Mine" / ".theme.json.ombrel-tmp")));

  // The same font again, and removing twice: the second removal writes nothing.
  struct stat before {};
  ASSERT_TRUE(ut::set_user_theme_font(themes_, "user:mine", {{"size", 14}}));
  ASSERT_TRUE(ut::set_user_theme_font(themes_, "user:mine", nullptr));
  // Removing the font gives back the starting text byte for byte.
  EXPECT_EQ(ot::test::read_file(file()), kText);
  EXPECT_TRUE(font_of_mine().is_null());
  ::stat(file().c_str(), &before);
  ASSERT_TRUE(ut::set_user_theme_font(themes_, "user:mine", nullptr));
  struct stat after {};
  ::stat(file().c_str(), &after);
  // Replacing the file through a temporary one would give it another inode, so equal numbers show
  // that nothing was written.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(UserThemeFont, Refusals) {
  EXPECT_EQ(ut::set_user_theme_font(themes_, "user:mine", {{"size", 40}}).error(),
            "font.size must be a number from 8 to 32 (whole or half points)");
  EXPECT_EQ(ut::set_user_theme_font(themes_, "user:other", kSize).error(),
            "that isn't one of your themes");
  // A built-in theme's key is refused like an unknown id.
  EXPECT_EQ(ut::set_user_theme_font(themes_, "keld", kSize).error(),
            "that isn't one of your themes");

  // Made a link after the load: refused, and the file it points at is untouched.
  const fs::path real = tmp_ / "real.json";
  // The list isn't loaded again here, so the id is still known and the kind of file has to be
  // checked at the time of the edit.
  fs::rename(file(), real);
  fs::create_symlink(real, file());
  EXPECT_EQ(ut::set_user_theme_font(themes_, "user:mine", kSize).error(),
            "theme.json is a link or not a file; edit it by hand");
  EXPECT_EQ(ot::test::read_file(real), kText);
  // This removes the link and not its target, so the next edit finds no theme.json.
  fs::remove(file());
  EXPECT_EQ(ut::set_user_theme_font(themes_, "user:mine", kSize).error(),
            "theme.json can't be read (No such file or directory)");
  // 262144 is 256 * 1024, so the theme's own text takes the file over the limit. The padding is
  // blanks, which leaves size as the one reason to refuse.
  ot::test::write_file(file(), kText + std::string(262144, ' '));
  EXPECT_EQ(ut::set_user_theme_font(themes_, "user:mine", kSize).error(),
            "theme.json is too big (over 256 KB)");
}

// The watcher's reloads take the same lock the editor holds across its own reload.
TEST_F(UserThemeFont, EditsWhileReloadsRunFinishPromptly) {
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    while (!stop) ut::load_user_themes(themes_);
  });
  // The edits run on their own thread so that the wait below can have a time limit, and a deadlock
  // shows as a timeout.
  auto edits = std::async(std::launch::async, [&] {
    // Even turns set the font and odd turns remove it. The last turn is 19, a removal, so the file
    // must end as it began.
    for (int i = 0; i < 20; ++i)
      if (!ut::set_user_theme_font(themes_, "user:mine", i % 2 ? json(nullptr) : kSize))
        return false;
    return true;
  });
  const bool finished = edits.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The reloader is stopped and joined before the assertion, because a failed ASSERT leaves the
  // test, and destroying a running std::thread ends the program.
  stop = true;
  reloader.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(edits.get());
  EXPECT_EQ(ot::test::read_file(file()), kText);
}

TEST_F(UserThemeFont, CommandSendsTheListToEveryWindow) {
  ot::test::WindowlessApp app;
  // The command takes its themes from the app's state, which shares ownership, so this is a second
  // list over the same folder and not themes_.
  auto shared = std::make_shared<ut::UserThemes>(dir_);
  ut::load_user_themes(*shared);
  app.state().manage(shared);
  auto answer = ot::test::invoke(app, ut::user_theme_font, "user_theme_font",
                                 {{"id", "user:mine"}, {"font", kMenlo}});
  ASSERT_TRUE(answer) << answer.error();
  // One command must send one event, and the check also guards the indexing below.
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].first, "user-themes");
  // The windows get the same list as the caller, so neither has to ask again.
  EXPECT_EQ(app.emitted()[0].second, *answer);
  EXPECT_EQ((*answer)["themes"][0]["font"], kMenlo);
}

}  // namespace
