/*
 * Tests publishing the control API into a folder: a fresh token in api.token, a listening api.sock
 * and the policy read from agents.json. Most tests prepare a temporary folder, call
 * publish_control_api_in on it, then compare the files on disk with what the returned object
 * reports. File checks use lstat, so a link can't pass for the file it points to. Where a live
 * socket matters, a test connects and waits for the accept thread to close the stream. Umask and
 * environment changes apply to the whole process, so the order of setup steps inside a test
 * matters.
 */
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/agent_settings.hpp"
#include "api/publish.hpp"
#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::api::publish_control_api_in;
using ot::test::lstat_mode;
using ot::test::put_env;
using ot::test::read_file;
using ot::test::TempDir;
using ot::test::write_file;

// Milliseconds a client waits for the far end. An accept thread that hangs then fails the test
// instead of blocking the run.
constexpr int kWaitMs = 5000;

// The names of this process's threads as the system lists them.
std::vector<std::string> thread_names() {
  // Linux lists one folder per thread under /proc/self/task, and its comm file holds the thread's
  // name followed by a line feed. The line feed is cut so that the name can be compared directly.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// Exactly 64 lowercase hex digits pass: a capital letter, a trailing line feed or a shorter text
// fails.
bool is_token(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Connects to the socket and waits (bounded) for the far end to close: what a client of the
// accept thread sees today. True when the stream ended without a byte.
bool sees_end_of_stream(const fs::path& socket) {
  auto fd = ot::platform::connect_unix_socket(socket);
  if (!fd) {
    ADD_FAILURE() << fd.error();
    return false;
  }
  // A closed peer makes the stream readable, so poll returns 1. The read then gives 0 at end of
  // stream, 1 if a byte was sent and -1 on an error, and just the 0 counts as success.
  pollfd p{fd->get(), POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) return false;
  char byte;
  return ::read(fd->get(), &byte, 1) == 0;
}

// A folder whose api.sock path is exactly `bytes` long.
fs::path folder_with_socket_path_of(const TempDir& dir, std::size_t bytes) {
  // The bytes that can't be varied. With a 20-byte temporary path this is 20 + 1 + 9 = 30, so
  // asking for 103 gives a folder name of 73 letters.
  const std::size_t fixed =
      dir.path().native().size() + std::string("/").size() + std::string("/api.sock").size();
  // Both sizes are unsigned, so subtracting a larger `fixed` would wrap to a huge count. Equal
  // sizes would leave an empty folder name.
  if (fixed >= bytes) return {};
  return dir.path() / std::string(bytes - fixed, 'd');
}

// Linux's sun_path has room for 108 bytes, so a refusal at 104 comes from the publishing code's
// own limit and not from the system. The two lengths next to each other pin that limit exactly.
TEST(Publish, SocketPathOf103BytesPublishesAnd104IsRefusedWithTheSentence) {
  TempDir dir;
  const fs::path fits = folder_with_socket_path_of(dir, 103);
  const fs::path too_long = folder_with_socket_path_of(dir, 104);
  // Checking the shorter path is enough: if 103 bytes leave room for a folder name, 104 do too.
  if (fits.empty()) GTEST_SKIP() << "temporary folder path too long: " << dir.path();

  auto published = publish_control_api_in(fits);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ((*published)->socket_path().native().size(), 103u);
  EXPECT_TRUE(S_ISSOCK(lstat_mode(fits / "api.sock")));

  const std::string socket = (too_long / "api.sock").string();
  ASSERT_EQ(socket.size(), 104u);
  auto refused = publish_control_api_in(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "socket path too long (104 bytes, max 103): " + socket +
                                 ". Use a shorter OT_DATA_DIR / OT_API_DIR.");
  // The token was written before the check and stays; no socket was made.
  EXPECT_TRUE(is_token(read_file(too_long / "api.token")));
  // A mode of 0 means that nothing exists at that name.
  EXPECT_EQ(lstat_mode(too_long / "api.sock"), 0u);
}

TEST(Publish, TokenFileHoldsSixtyFourHexDigitsPrivatelyAndChangesEachStart) {
  TempDir dir;
  const fs::path folder = dir / "a" / "b";  // missing ancestors are made
  auto first = publish_control_api_in(folder);
  ASSERT_TRUE(first) << first.error();
  const std::string first_text = read_file(folder / "api.token");
  EXPECT_TRUE(is_token(first_text)) << '"' << first_text << '"';
  EXPECT_EQ(first_text, (*first)->token());
  EXPECT_EQ(lstat_mode(folder / "api.token"), S_IFREG | 0600);
  // The temporary name must be gone once publishing returns, which shows the token was moved into
  // place and not copied.
  EXPECT_EQ(lstat_mode(folder / "api.token.tmp"), 0u);
  EXPECT_EQ(lstat_mode(folder) & 0777, 0700u);

  // The first result is still held here, so a second start in the same folder has to succeed
  // beside it. The file must then hold the newer token, since that is what the next client will
  // read.
  auto second = publish_control_api_in(folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->token(), (*first)->token());
  EXPECT_EQ(read_file(folder / "api.token"), (*second)->token());
}

// With the umask out of the way, a file made with a wide mode and narrowed afterwards would be
// readable by others in between. Narrowing leaves an attribute-change event behind; files made
// private from the start leave none.
TEST(Publish, TokenAndSocketAreNeverWiderThanPrivateEvenWithAnOpenUmask) {
  TempDir dir;
  ::umask(0);
  const fs::path folder = dir / "api";
  // The folder is made by hand because an inotify watch needs an existing folder, and the watch
  // must be in place before publishing starts.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Non-blocking, so the read loop below ends with an error once the queue is empty instead of
  // waiting for another event.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO), 0);

  auto published = publish_control_api_in(folder);
  ASSERT_TRUE(published) << published.error();

  std::vector<std::pair<uint32_t, std::string>> events;
  // The events are read in place through a cast, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[8192];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      events.emplace_back(event->mask, event->len ? event->name : "");
      // Records vary in length: `len` counts the name with its zero padding. For api.token.tmp, 13
      // letters are padded to 16 bytes, so the next record starts 16 + 16 = 32 bytes further on.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  const auto saw = [&](uint32_t mask, const std::string& name) {
    return std::any_of(events.begin(), events.end(),
                       [&](const auto& e) { return (e.first & mask) && e.second == name; });
  };
  // These two checks guard the ones below: with a dead watch no attribute change would be seen
  // either, and the test would pass without proving anything.
  ASSERT_TRUE(saw(IN_CREATE, "api.token.tmp")) << "the watch saw nothing";
  ASSERT_TRUE(saw(IN_CREATE, "api.sock"));
  for (const char* name : {"api.token.tmp", "api.token", "api.sock"}) {
    EXPECT_FALSE(saw(IN_ATTRIB, name)) << name << " was made wider and narrowed afterwards";
  }
  EXPECT_EQ(lstat_mode(folder / "api.token"), S_IFREG | 0600);
  EXPECT_EQ(lstat_mode(folder / "api.sock"), S_IFSOCK | 0600);
}

// A umask that takes the owner's bits must not leave the owner unable to read the token.
TEST(Publish, ModesAreExactlyPrivateUnderANarrowUmask) {
  // Made before the umask changes. A folder created under 0277 would lose its owner's write bit,
  // and an ordinary user couldn't create files in it.
  TempDir dir;
  ::umask(0277);
  auto published = publish_control_api_in(dir.path());
  ASSERT_TRUE(published) << published.error();
  // Under a umask of 0277 a file asked for with 0600 comes out as 0400, so the exact mode shows
  // that publishing doesn't rely on the creation mode alone.
  EXPECT_EQ(lstat_mode(dir / "api.token"), S_IFREG | 0600);
  EXPECT_EQ(lstat_mode(dir / "api.sock"), S_IFSOCK | 0600);
}

TEST(Publish, ALinkLeftAtTheTemporaryTokenNameIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere, "untouched");
  // Set explicitly, so the later comparison with 0644 doesn't depend on the umask in force.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  const fs::path folder = dir / "api";
  fs::create_directory(folder);
  fs::create_symlink(elsewhere, folder / "api.token.tmp");

  auto published = publish_control_api_in(folder);
  ASSERT_TRUE(published) << published.error();
  // Following the link would have put the token in this file or changed its mode. The checks on
  // api.token then show that the link itself wasn't moved into place as the token.
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_EQ(lstat_mode(elsewhere) & 07777, 0644u);
  EXPECT_EQ(lstat_mode(folder / "api.token"), S_IFREG | 0600);
  EXPECT_EQ(read_file(folder / "api.token"), (*published)->token());
}

TEST(Publish, SocketIsPrivateAndEachConnectionIsClosedByTheAcceptThread) {
  TempDir dir;
  auto published = publish_control_api_in(dir.path());
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ((*published)->socket_path(), dir / "api.sock");
  EXPECT_EQ(lstat_mode(dir / "api.sock"), S_IFSOCK | 0600);
  // Several in a row: the thread goes back to accepting after each.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sees_end_of_stream(dir / "api.sock")) << i;

  // Listed while `published` is still in scope, so its accept thread should be running under this
  // name.
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "api-accept"), names.end());
}

TEST(Publish, WhateverIsLeftAtTheSocketPathIsReplaced) {
  const std::pair<const char*, void (*)(const fs::path&)> leftovers[] = {
      {"a regular file", [](const fs::path& p) { write_file(p, "stale"); }},
      {"a socket nobody listens on",
       [](const fs::path& p) {
         // Bound and closed without removing its file, as a crashed run leaves it.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // copy adds no terminating zero. The struct was zeroed and at most 107 of the 108 bytes
         // are filled, so the path stays terminated.
         p.native().copy(address.sun_path, sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  for (const auto& [what, leave] : leftovers) {
    TempDir dir;
    leave(dir / "api.sock");
    // Confirms the leftover is really there, otherwise the case would test an empty folder.
    ASSERT_NE(lstat_mode(dir / "api.sock"), 0u) << what;
    auto published = publish_control_api_in(dir.path());
    ASSERT_TRUE(published) << what << ": " << published.error();
    EXPECT_EQ(lstat_mode(dir / "api.sock"), S_IFSOCK | 0600) << what;
    // A connection that is accepted and closed proves the socket is the new one, because nobody
    // listens on the old one.
    EXPECT_TRUE(sees_end_of_stream(dir / "api.sock")) << what;
  }
}

TEST(Publish, FailsWhenTheFolderOrTheSocketCannotBeMade) {
  struct Case {
    const char* what;
    fs::path folder;         // relative to the test's folder
    std::string error_part;  // a piece of the expected sentence
  };
  const Case cases[] = {
      {"an ancestor is a file", "file/api", "couldn't create the folder"},
      {"the folder is a file", "file", "couldn't create the folder"},
      // Not removed as a leftover: only files are.
      {"a folder at the socket path", "dir", "Address already in use"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The same layout serves all cases: `file` blocks the creation of a folder, and `dir` already
    // has a folder where the socket should go.
    write_file(dir / "file", "x");
    fs::create_directories(dir / "dir" / "api.sock");
    auto published = publish_control_api_in(dir / c.folder);
    ASSERT_FALSE(published) << c.what;
    EXPECT_NE(published.error().find(c.error_part), std::string::npos)
        << c.what << ": " << published.error();
    // A failed start must leave the file that was in the way untouched.
    EXPECT_EQ(read_file(dir / "file"), "x") << c.what;
  }
}

// The policy used when agents.json gives nothing usable: access enabled in full mode, with no
// known clients, no code hosts and nothing blocked.
void expect_defaults(const ot::api::Settings& policy, const char* what) {
  EXPECT_TRUE(policy.enabled) << what;
  EXPECT_EQ(policy.default_mode, ot::api::Mode::Full) << what;
  EXPECT_TRUE(policy.clients.empty()) << what;
  EXPECT_FALSE(policy.allow_code_hosts) << what;
  EXPECT_TRUE(policy.blocked.empty()) << what;
}

TEST(Publish, PolicyComesFromAgentsJsonOrDefaultsWhenItIsMissingUnreadableOrBad) {
  const std::pair<const char*, void (*)(const fs::path&)> unusable[] = {
      {"missing", [](const fs::path&) {}},
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"enabled\": \"\xff\"}"); }},
      {"malformed", [](const fs::path& p) { write_file(p, "{\"enabled\": true,"); }},
      {"a client without mode",
       [](const fs::path& p) {
         // Well-formed JSON whose `enabled` and `defaultMode` differ from the defaults. One client
         // without a mode discards the whole file, so keeping the good fields would fail
         // expect_defaults.
         write_file(p, R"({"enabled": false, "defaultMode": "ask",
                          "clients": {"k": {"name": "n", "program": "p"}}})");
       }},
  };
  for (const auto& [what, make] : unusable) {
    TempDir dir;
    make(dir / "agents.json");
    auto published = publish_control_api_in(dir.path());
    ASSERT_TRUE(published) << what << ": " << published.error();
    expect_defaults((*published)->policy(), what);
  }
  // Nothing at agents.json may hold up the start or be read past the bound.
  for (const auto& special : ot::test::kSpecialFiles) {
    TempDir dir;
    ot::test::plant_special_file(dir / "agents.json", special.kind, ot::api::kMaxAgentsFileBytes);
    // The result has two layers: the outer one is empty when five seconds pass, the inner one is
    // publishing's own success or error. The folder path is copied into the lambda, so the call
    // doesn't refer to `dir`.
    auto published = ot::test::within(
        std::chrono::seconds(5), [folder = dir.path()] { return publish_control_api_in(folder); });
    ASSERT_TRUE(published) << special.name << " held the start";
    ASSERT_TRUE(*published) << special.name << ": " << published->error();
    expect_defaults((**published)->policy(), special.name);
  }

  // The values given here differ from the defaults, so they can't pass by accident. The two fields
  // left out of the file still take their defaults.
  TempDir dir;
  write_file(dir / "agents.json", R"({"enabled": false, "defaultMode": "sandbox",
      "clients": {"c|/bin/c": {"name": "c", "program": "/bin/c", "mode": "ask"}}})");
  auto published = publish_control_api_in(dir.path());
  ASSERT_TRUE(published) << published.error();
  const auto policy = (*published)->policy();
  EXPECT_FALSE(policy.enabled);
  EXPECT_EQ(policy.default_mode, ot::api::Mode::Sandbox);
  ASSERT_EQ(policy.clients.count("c|/bin/c"), 1u);
  EXPECT_EQ(policy.clients.at("c|/bin/c").mode, ot::api::Mode::Ask);
  EXPECT_FALSE(policy.allow_code_hosts);
  EXPECT_TRUE(policy.blocked.empty());
}

TEST(Publish, UsesTheApiFolderOverride) {
  TempDir dir;
  // Both variables point to different folders. The socket landing in `api` while `data` is never
  // created shows that OT_API_DIR wins over OT_DATA_DIR.
  put_env("OT_DATA_DIR", (dir / "data").string());
  put_env("OT_API_DIR", (dir / "api").string());
  EXPECT_EQ(ot::api::agents_json_path(), dir / "api" / "agents.json");
  auto published = ot::api::publish_control_api();
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ((*published)->socket_path(), dir / "api" / "api.sock");
  EXPECT_TRUE(is_token(read_file(dir / "api" / "api.token")));
  EXPECT_FALSE(fs::exists(dir / "data"));
}

}  // namespace
