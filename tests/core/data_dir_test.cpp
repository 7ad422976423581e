/*
 * Checks where the data, API and temporary folders land for given environment variables, and what
 * keep_bad_copy leaves on disk and on standard error. The first half is a table: each row sets all
 * six variables, then compares the four answers. The second half runs on files in a temporary
 * folder through keep, which pairs the returned path with the text printed during the call, and
 * reads the time back out of the copy's name with copy_ms. The environment belongs to the whole
 * process, so a row that skipped a variable would see the value left by an earlier row or by the
 * machine.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::test::put_env;
using ot::test::read_file;
using ot::test::write_file;

constexpr const char* kApp = "com.vantrel.ombrelterminal";

// --- where things live --------------------------------------------------------------------

struct Placement {
  // Becomes part of the test's name, so it must be unique in the table and hold just letters,
  // digits or underscores.
  const char* name;
  // None and an empty string are different cases: an empty OT_SMOKE still selects the per-process
  // folder, while none doesn't.
  std::optional<std::string> data_env, api_env, smoke, xdg, home, tmpdir;
  // "{pid}" stands for this process's id.
  std::string data, api;
  // True in the rows where OT_DATA_DIR or OT_API_DIR holds a non-empty value; OT_SMOKE alone
  // doesn't make a run isolated.
  bool isolated;
  std::string temp;
};

// GoogleTest finds this by argument type and prints the row's name on a failure instead of dumping
// the struct's bytes.
void PrintTo(const Placement& c, std::ostream* out) {
  *out << c.name;
}

class DataDirPlacement : public testing::TestWithParam<Placement> {};

TEST_P(DataDirPlacement, FollowsTheVariables) {
  const Placement& p = GetParam();
  put_env("OT_DATA_DIR", p.data_env);
  put_env("OT_API_DIR", p.api_env);
  put_env("OT_SMOKE", p.smoke);
  put_env("XDG_DATA_HOME", p.xdg);
  put_env("HOME", p.home);
  put_env("TMPDIR", p.tmpdir);
  // Replaces the first "{pid}", five characters long: in process 42, "/t/ot-smoke-{pid}" becomes
  // "/t/ot-smoke-42". Text without it passes through unchanged.
  const auto expand = [](std::string s) {
    if (auto at = s.find("{pid}"); at != std::string::npos) {
      s.replace(at, 5, std::to_string(::getpid()));
    }
    return s;
  };
  // The native bytes are compared, so a relative path or one with a byte like 0xFF must come back
  // exactly as given.
  EXPECT_EQ(ot::core::data_dir().native(), expand(p.data));
  EXPECT_EQ(ot::core::api_dir().native(), expand(p.api));
  EXPECT_EQ(ot::core::is_isolated_run(), p.isolated);
  EXPECT_EQ(ot::core::temp_dir().native(), p.temp);
}

const std::string kHomeData = fmt::format("/home/u/.local/share/{}", kApp);
// Expected when HOME is unset, empty or not UTF-8: the home part is then empty and the path starts
// at the root.
const std::string kRootData = fmt::format("/.local/share/{}", kApp);
const auto kNone = std::nullopt;

// The rows fix the order of precedence. OT_DATA_DIR wins over the smoke folder, and that wins over
// the home folder; OT_API_DIR replaces the API folder alone, so "SmokeWithApiDir" keeps its data
// under /tmp/ot-smoke-{pid} and its API files in /api. XDG_DATA_HOME counts when it is absolute,
// valid UTF-8 and not empty, otherwise HOME is used; OT_DATA_DIR needs only to be non-empty.
INSTANTIATE_TEST_SUITE_P(
    Table, DataDirPlacement,
    testing::Values(Placement{"Home", kNone, kNone, kNone, kNone, "/home/u", kNone, kHomeData,
                              kHomeData, false, "/tmp"},
                    Placement{"NoHome", kNone, kNone, kNone, kNone, kNone, kNone, kRootData,
                              kRootData, false, "/tmp"},
                    Placement{"HomeNotUtf8", kNone, kNone, kNone, kNone, "/home/\xFF", kNone,
                              kRootData, kRootData, false, "/tmp"},
                    Placement{"HomeEmpty", kNone, kNone, kNone, kNone, "", kNone, kRootData,
                              kRootData, false, "/tmp"},
                    Placement{"XdgDataHome", kNone, kNone, kNone, "/x/data", "/home/u", kNone,
                              fmt::format("/x/data/{}", kApp), fmt::format("/x/data/{}", kApp),
                              false, "/tmp"},
                    Placement{"XdgEmpty", kNone, kNone, kNone, "", "/home/u", kNone, kHomeData,
                              kHomeData, false, "/tmp"},
                    Placement{"XdgRelative", kNone, kNone, kNone, "rel/data", "/home/u", kNone,
                              kHomeData, kHomeData, false, "/tmp"},
                    Placement{"XdgNotUtf8", kNone, kNone, kNone, "/x/\xFF", "/home/u", kNone,
                              kHomeData, kHomeData, false, "/tmp"},
                    Placement{"DataDirRelativeAsGiven", "rel/dir", kNone, kNone, kNone, "/home/u",
                              kNone, "rel/dir", "rel/dir", true, "/tmp"},
                    Placement{"DataDirBytesAsGiven", "/d/\xFF", kNone, kNone, kNone, "/home/u",
                              kNone, "/d/\xFF", "/d/\xFF", true, "/tmp"},
                    Placement{"DataDirEmptyIgnored", "", kNone, kNone, kNone, "/home/u", kNone,
                              kHomeData, kHomeData, false, "/tmp"},
                    Placement{"ApiDirOnly", kNone, "/api", kNone, kNone, "/home/u", kNone,
                              kHomeData, "/api", true, "/tmp"},
                    Placement{"ApiDirEmptyIgnored", kNone, "", kNone, kNone, "/home/u", kNone,
                              kHomeData, kHomeData, false, "/tmp"},
                    Placement{"BothDirs", "/d", "/api", kNone, kNone, "/home/u", kNone, "/d",
                              "/api", true, "/tmp"},
                    Placement{"SmokeEmptyUsesPerProcessFolder", kNone, kNone, "", kNone, "/home/u",
                              "/t", "/t/ot-smoke-{pid}", "/t/ot-smoke-{pid}", false, "/t"},
                    Placement{"SmokeNotUtf8StillPerProcessFolder", kNone, kNone, "\xFF", kNone,
                              "/home/u", kNone, "/tmp/ot-smoke-{pid}", "/tmp/ot-smoke-{pid}", false,
                              "/tmp"},
                    Placement{"SmokeWithDataDir", "/d", kNone, "1", kNone, "/home/u", kNone, "/d",
                              "/d", true, "/tmp"},
                    Placement{"SmokeWithApiDir", kNone, "/api", "1", kNone, "/home/u", kNone,
                              "/tmp/ot-smoke-{pid}", "/api", true, "/tmp"},
                    Placement{"TmpDirEmptyIgnored", kNone, kNone, "", kNone, "/home/u", "",
                              "/tmp/ot-smoke-{pid}", "/tmp/ot-smoke-{pid}", false, "/tmp"}),
    [](const testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// --- keep_bad_copy ------------------------------------------------------------------------

struct KeptCopy {
  std::optional<fs::path> copy;
  std::string stderr_text;
};

// The capture spans this one call, so the text holds nothing printed by the test's set-up.
KeptCopy keep(const ot::test::TempDir& dir, const fs::path& path, std::string_view why) {
  ot::test::StderrCapture capture(dir / "stderr.txt");
  auto copy = ot::core::keep_bad_copy(path, why);
  return {copy, capture.finish()};
}

// The milliseconds in "<name>.<ms>.bak", or none when the name is not of that form.
std::optional<std::uint64_t> copy_ms(const fs::path& copy, const std::string& name) {
  const std::string file = copy.filename().native();
  if (!file.starts_with(name + ".") || !file.ends_with(".bak")) return std::nullopt;
  // The 5 is the dot before the digits plus ".bak". For "session.json.1700.bak", 21 characters
  // with a 12-character name, this takes 21 - 12 - 5 = 4 characters from position 13: "1700".
  const std::string digits = file.substr(name.size() + 1, file.size() - name.size() - 5);
  // In "session.json.bak" one dot serves both checks above and the count wraps to a huge value;
  // substr then gives "bak", which is refused here as no number.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(digits);
}

TEST(KeepBadCopy, KeepsContentsModeAndTimeBesideTheFile) {
  ot::test::TempDir dir;
  const fs::path file = dir / "session.json";
  write_file(file, "{broken");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time, which is the one
  // checked. Its fraction of a second would be lost by a copy that kept whole seconds.
  const struct timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  // The clock is read on both sides of the call, so the time in the copy's name must lie between
  // the two.
  const std::uint64_t before = ot::core::now_ms();
  const KeptCopy kept = keep(dir, file, "expected value");
  const std::uint64_t after = ot::core::now_ms();

  ASSERT_TRUE(kept.copy);
  EXPECT_EQ(kept.copy->parent_path(), dir.path());
  const auto ms = copy_ms(*kept.copy, "session.json");
  ASSERT_TRUE(ms) << *kept.copy;
  EXPECT_GE(*ms, before);
  EXPECT_LE(*ms, after);
  EXPECT_EQ(read_file(*kept.copy), "{broken");
  EXPECT_EQ(read_file(file), "{broken");
  struct stat info {};
  ASSERT_EQ(::stat(kept.copy->c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123'000'000);
  EXPECT_EQ(
      kept.stderr_text,
      fmt::format("Ombrel Terminal: {} couldn't be read (expected value); kept a copy at {}\n",
                  file.native(), kept.copy->native()));
}

TEST(KeepBadCopy, ReplacesWhateverIsAtTheCopyPathWithoutWritingThroughLinks) {
  ot::test::TempDir dir;
  const fs::path file = dir / "history.json";
  const fs::path victim = dir / "victim";
  write_file(file, "new text");
  write_file(victim, "untouched");
  // The copy's name carries the current millisecond; occupy the next few seconds' worth of
  // names, alternating read-only files and links to another file.
  const std::uint64_t start = ot::core::now_ms();
  constexpr std::uint64_t kSpan = 5000;
  for (std::uint64_t ms = start; ms < start + kSpan; ++ms) {
    const fs::path taken = dir / fmt::format("history.json.{}.bak", ms);
    // Opening this name for writing would follow the link and change the victim, so the copy has
    // to replace the name itself.
    if (ms % 2 == 0) {
      fs::create_symlink(victim, taken);
    } else {
      write_file(taken, "old");
      ::chmod(taken.c_str(), 0400);
    }
  }
  const KeptCopy kept = keep(dir, file, "why");
  ASSERT_TRUE(kept.copy) << kept.stderr_text;
  // A copy made after the occupied span would meet a free name and prove nothing, so that counts
  // as a failed set-up.
  ASSERT_LT(*copy_ms(*kept.copy, "history.json"), start + kSpan) << "the set-up was too slow";
  EXPECT_FALSE(fs::is_symlink(*kept.copy));
  EXPECT_EQ(read_file(*kept.copy), "new text");
  EXPECT_EQ(read_file(victim), "untouched");
}

TEST(KeepBadCopy, NonUtf8NameBytesBecomeReplacementCharacters) {
  ot::test::TempDir dir;
  const fs::path file = dir / "sess\xFFion.json";
  write_file(file, "x");
  const KeptCopy kept = keep(dir, file, "why");
  ASSERT_TRUE(kept.copy);
  // The source is opened by its real bytes; in the copy's name and in the message the bad byte
  // becomes U+FFFD, bytes EF BF BD.
  EXPECT_TRUE(copy_ms(*kept.copy, "sess\xEF\xBF\xBDion.json")) << *kept.copy;
  EXPECT_EQ(read_file(*kept.copy), "x");
  EXPECT_TRUE(kept.stderr_text.starts_with(fmt::format(
      "Ombrel Terminal: {}/sess\xEF\xBF\xBDion.json couldn't be read (why); kept a copy at ",
      dir.path().native())))
      << kept.stderr_text;
}

TEST(KeepBadCopy, PathWithoutFileNameAnswersNoneAndPrintsNothing) {
  ot::test::TempDir dir;
  // The file name of "/" and of an empty path is empty, but that of "dir/.." is "..", so a check
  // for emptiness alone would let the second one through.
  for (const fs::path& path : {fs::path("/"), dir.path() / "..", fs::path()}) {
    const KeptCopy kept = keep(dir, path, "why");
    EXPECT_FALSE(kept.copy) << path;
    EXPECT_EQ(kept.stderr_text, "") << path;
  }
}

TEST(KeepBadCopy, FailedCopyIsReportedAndLeavesNothingBehind) {
  ot::test::TempDir dir;
  // Tests run as root, so permissions can't make the copy fail. What fails for everyone: a
  // source that isn't a regular file (and must be refused before it is read: a FIFO would wait
  // for a writer, /dev/zero would fill the disk), one that is gone, and a name so long that the
  // added ".<ms>.bak" takes it past the 255-byte limit for one name.
  const std::string long_name = std::string(240, 'n') + ".json";
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  // At 245 bytes the name itself is allowed. A dot, 13 digits and ".bak" add 18, and 263 is past
  // the limit.
  write_file(dir / long_name, "{");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "folder.json", "not a regular file"}, {dir / "fifo.json", "not a regular file"},
      {dir / "zero.json", "not a regular file"},   {dir / "gone.json", "No such file or directory"},
      {dir / long_name, "File name too long"},
  };
  for (const auto& c : cases) {
    // The time limit turns a copy that blocks, as on the FIFO, into a failed test instead of a
    // hung one.
    const auto done =
        ot::test::within(std::chrono::seconds(5), [&] { return keep(dir, c.path, "bad JSON"); });
    ASSERT_TRUE(done) << c.path << " held the copy";
    const KeptCopy& kept = *done;
    EXPECT_FALSE(kept.copy);
    EXPECT_EQ(kept.stderr_text,
              fmt::format("Ombrel Terminal: {} couldn't be read (bad JSON), and keeping a copy "
                          "failed too ({})\n",
                          c.path.native(), c.error));
  }
  // Looks at the whole folder, since a failed copy returns no path to check for a half-made file.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().native().ends_with(".bak")) << entry.path();
  }
}

}  // namespace
