// The claim on a data folder and the hand-over to its holder, over the real lock and socket;
// the holder's "main thread" is whatever the case hands to the server.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/single_instance.hpp"
#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ot::app::claim_data_folder_at;
using ot::app::HandOverActions;
using ot::app::start_hand_over_server;
using ot::app::StartOutcome;
using ot::test::lstat_mode;
using ot::test::TempDir;

// Every entry of a folder with its kind, size, inode and change time: what "touched" would alter.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    out.push_back(entry.path().string() + " " + std::to_string(info.st_mode) + " " +
                  std::to_string(info.st_size) + " " + std::to_string(info.st_ino) + " " +
                  std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                  " " + std::to_string(info.st_ctim.tv_nsec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A holder whose windows are counted: requests run at once on the accept thread.
struct Holder {
  std::shared_ptr<ot::app::DataFolderClaim> claim;
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);

  explicit Holder(const fs::path& folder, bool shows = true) {
    auto decision = claim_data_folder_at(folder, 1s);
    EXPECT_EQ(decision.outcome, StartOutcome::Run);
    claim = decision.claim;
    EXPECT_TRUE(claim);
    if (!claim) return;
    HandOverActions actions{[](std::function<void()> fn) { fn(); },
                            [opened = opened, shows] {
                              ++*opened;
                              return shows;
                            }};
    auto started = start_hand_over_server(*claim, std::move(actions), 300ms);
    EXPECT_TRUE(started) << started.error();
  }
};

// A holder's main thread that runs nothing until the case takes what was queued for it.
struct HeldMainThread {
  std::mutex mutex;
  std::vector<std::function<void()>> queued;
  std::atomic<int> opened{0};

  HandOverActions actions() {
    return {[this](std::function<void()> fn) {
              std::lock_guard lock(mutex);
              queued.push_back(std::move(fn));
            },
            [this] {
              ++opened;
              return true;
            }};
  }
  std::vector<std::function<void()>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(queued, {});
  }
};

TEST(SingleInstance, TheFirstStartHoldsAPrivateLockAndASecondHandsOverToIt) {
  TempDir dir;
  const fs::path data = dir / "nested" / "data";
  Holder holder(data);
  EXPECT_EQ(lstat_mode(data), S_IFDIR | 0700);
  EXPECT_EQ(lstat_mode(data / "instance.lock"), S_IFREG | 0600);
  EXPECT_EQ(lstat_mode(data / "instance.sock"), S_IFSOCK | 0600);
  const auto before = listing(data);

  for (int n = 1; n <= 2; ++n) {
    auto second = claim_data_folder_at(data, 5s);
    EXPECT_EQ(second.outcome, StartOutcome::HandedOver) << second.message;
    EXPECT_FALSE(second.claim);
    EXPECT_EQ(*holder.opened, n);
  }
  EXPECT_EQ(listing(data), before);
}

TEST(SingleInstance, AHolderThatCannotShowAWindowIsReportedAtOnce) {
  TempDir dir;
  Holder holder(dir.path(), false);
  auto second = claim_data_folder_at(dir.path(), 5s);
  EXPECT_EQ(second.outcome, StartOutcome::Refused);
  EXPECT_EQ(second.message, "Ombrel Terminal is already running with this data folder (" +
                                dir.path().string() +
                                ") and didn't open a new window: it couldn't open a window");
}

TEST(SingleInstance, AHolderThatDoesNotAnswerIsReportedAfterTheBoundAndNothingChanges) {
  TempDir dir;
  // Still starting: the lock is held but nothing listens yet.
  auto holder = claim_data_folder_at(dir.path(), 1s);
  ASSERT_EQ(holder.outcome, StartOutcome::Run);
  const auto before = listing(dir.path());

  const auto started = std::chrono::steady_clock::now();
  auto second = claim_data_folder_at(dir.path(), 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(second.outcome, StartOutcome::Refused);
  EXPECT_EQ(second.message, "Ombrel Terminal is already running with this data folder (" +
                                dir.path().string() +
                                ") and didn't open a new window: no answer within 0.3 s "
                                "(couldn't connect: No such file or directory)");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(listing(dir.path()), before);
}

// On a loaded machine an instance can take longer than a start used to wait, first before it
// listens and again before its main thread gets to the request: the start waits for both.
TEST(SingleInstance, AStartWaitsForAHolderStillStartingAndForItsBusyMainThread) {
  TempDir dir;
  auto decision = claim_data_folder_at(dir.path(), 1s);
  ASSERT_TRUE(decision.claim);
  HeldMainThread main;
  std::atomic<bool> answered{false};  // the start has its answer, whatever it was
  std::jthread holder([&] {
    std::this_thread::sleep_for(ot::app::kHandOverAcceptBound + 500ms);
    ASSERT_TRUE(start_hand_over_server(*decision.claim, main.actions(), 5s));
    std::vector<std::function<void()>> taken;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         taken.empty() && !answered && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      taken = main.take();
    }
    if (taken.empty()) return;
    std::this_thread::sleep_for(ot::app::kHandOverAcceptBound + 500ms);
    for (auto& fn : taken) fn();
  });
  auto second = claim_data_folder_at(dir.path(), ot::app::kHandOverBound);
  answered = true;
  EXPECT_EQ(second.outcome, StartOutcome::HandedOver) << second.message;
  holder.join();
  EXPECT_EQ(main.opened, 1);
}

// A socket address holds 107 bytes of path; the folder's own path may be longer.
TEST(SingleInstance, ADataFolderDeeperThanASocketAddressStillHandsOver) {
  TempDir dir;
  const fs::path data = dir / std::string(60, 'l') / std::string(60, 'm');
  Holder holder(data);
  ASSERT_GT((data / "instance.sock").native().size(), 107u);
  auto second = claim_data_folder_at(data, 5s);
  EXPECT_EQ(second.outcome, StartOutcome::HandedOver) << second.message;
  EXPECT_EQ(*holder.opened, 1);
}

// A hung main thread: the request is queued but never carried out in time. When it finally
// runs, the start that asked has given up, and no window may appear behind its error.
TEST(SingleInstance, ARequestWhoseStartGaveUpOpensNoWindowLater) {
  TempDir dir;
  auto decision = claim_data_folder_at(dir.path(), 1s);
  ASSERT_TRUE(decision.claim);
  HeldMainThread main;
  ASSERT_TRUE(start_hand_over_server(*decision.claim, main.actions(), 300ms));

  auto second = claim_data_folder_at(dir.path(), 400ms);
  EXPECT_EQ(second.outcome, StartOutcome::Refused);
  EXPECT_NE(second.message.find("no answer within 0.4 s"), std::string::npos) << second.message;
  // Under load the holder may read the request only after the start gave up; it still queues it.
  std::vector<std::function<void()>> taken;
  for (int tick = 0; tick < 500 && taken.empty(); ++tick) {
    taken = main.take();
    if (taken.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(taken.empty());
  for (auto& fn : taken) fn();
  EXPECT_EQ(main.opened, 0);
}

TEST(SingleInstance, AHolderThatEndsWhileASecondStartWaitsLeavesTheFolderToIt) {
  TempDir dir;
  auto first = claim_data_folder_at(dir.path(), 1s);
  ASSERT_TRUE(first.claim);
  std::jthread ender([&] {
    std::this_thread::sleep_for(200ms);
    first.claim.reset();
  });
  auto second = claim_data_folder_at(dir.path(), 5s);
  EXPECT_EQ(second.outcome, StartOutcome::Run) << second.message;
  EXPECT_TRUE(second.claim);
}

// What a killed holder leaves: its socket file, with no one listening, and its lock file.
TEST(SingleInstance, ALeftoverSocketOfAKilledHolderIsReplaced) {
  TempDir dir;
  {
    auto stale = ot::platform::UnixListener::bind(dir / "instance.sock", 0600);
    ASSERT_TRUE(stale);
  }
  ot::test::write_file(dir / "instance.lock", "");
  Holder holder(dir.path());
  auto second = claim_data_folder_at(dir.path(), 5s);
  EXPECT_EQ(second.outcome, StartOutcome::HandedOver) << second.message;
  EXPECT_EQ(*holder.opened, 1);
}

// Sends raw bytes to the holder's socket and answers the lines that came back before it closed,
// one space between each two, or why none came.
std::string exchange(const fs::path& socket, const std::string& bytes) {
  auto connection = ot::platform::connect_unix_socket(socket, 1s);
  EXPECT_TRUE(connection);
  if (!connection) return "";
  if (!bytes.empty()) {
    EXPECT_TRUE(ot::platform::send_all(*connection, bytes, 1s));
  }
  std::string answers;
  for (;;) {
    auto answer = ot::platform::read_line(*connection, 64, 3s);
    if (!answer) return answers.empty() ? "(" + answer.error() + ")" : answers;
    answers += (answers.empty() ? "" : " ") + *answer;
  }
}

TEST(SingleInstance, OnlyTheOneKnownRequestOpensAWindowAndASilentClientHoldsNobodyUp) {
  TempDir dir;
  Holder holder(dir.path());
  const fs::path socket = dir / "instance.sock";
  struct Case {
    std::string sent, answer;
  };
  const Case cases[] = {
      {"open\n", "unknown-request"},
      {"new-window please\n", "unknown-request"},
      {std::string(100, 'x') + "\n", "(the connection ended before a whole line)"},
      {"new-win", "(the connection ended before a whole line)"},  // cut short: timed out
      {"", "(the connection ended before a whole line)"},         // says nothing at all
      {"new-window\n", "accepted ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(socket, c.sent), c.answer) << c.sent;
  EXPECT_EQ(*holder.opened, 1);
}

// Root can reach any socket file; the holder must still hear only its own user.
TEST(SingleInstance, AConnectionFromAnotherUserIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  Holder holder(dir.path());
  const fs::path socket = dir / "instance.sock";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain system calls only between fork and exit.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // The holder may have closed already: no SIGPIPE for that.
    (void)!::send(fd, "new-window\n", 11, MSG_NOSIGNAL);
    char reply[8];
    // Closed with no answer (reset, as the request was never read).
    ::_exit(::read(fd, reply, sizeof reply) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*holder.opened, 0);
}

TEST(SingleInstance, ASelfTestRunWithoutADataFolderTakesNoLock) {
  TempDir dir;
  ot::test::put_env("OT_SMOKE", "1");
  ot::test::put_env("OT_DATA_DIR", std::nullopt);
  ot::test::put_env("TMPDIR", dir.path().string());
  auto decision = ot::app::claim_data_folder(1s);
  EXPECT_EQ(decision.outcome, StartOutcome::Run);
  EXPECT_FALSE(decision.claim);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace

// Hand-overs waiting for a main thread that doesn't run them are bounded: the one over the bound
// is closed at once, unanswered, and those within it are all answered once the main thread runs.
TEST(SingleInstance, HandOversWaitingForTheMainThreadAreBounded) {
  TempDir dir;
  auto decision = claim_data_folder_at(dir.path(), 1s);
  ASSERT_TRUE(decision.claim);
  std::mutex mutex;
  std::vector<std::function<void()>> queued;
  HandOverActions actions{[&](std::function<void()> fn) {
                            std::lock_guard lock(mutex);
                            queued.push_back(std::move(fn));
                          },
                          [] { return true; }};
  ASSERT_TRUE(start_hand_over_server(*decision.claim, actions, 5s));
  auto queued_count = [&] {
    std::lock_guard lock(mutex);
    return queued.size();
  };
  const fs::path socket = dir.path() / ot::app::kInstanceSocketName;
  auto ask = [&] {
    auto connection = ot::platform::connect_unix_socket(socket, 5s);
    EXPECT_TRUE(connection) << connection.error();
    if (connection) {
      EXPECT_TRUE(ot::platform::send_all(*connection, "new-window\n", 5s));
    }
    return connection ? std::move(*connection) : ot::platform::SocketFd();
  };

  std::vector<ot::platform::SocketFd> waiting;
  for (std::size_t i = 0; i < ot::app::kMaxWaitingHandOvers; ++i) {
    waiting.push_back(ask());
    // Each is read and queued before the next is accepted.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         queued_count() <= i && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(queued_count(), i + 1);
  }
  // The one over the bound may be closed before its request is even written, so only its
  // connection is asked for here.
  auto over_connection = ot::platform::connect_unix_socket(socket, 5s);
  ASSERT_TRUE(over_connection) << over_connection.error();
  const auto over = std::move(*over_connection);
  (void)ot::platform::send_all(over, "new-window\n", 5s);
  const auto refused = ot::platform::read_line(over, 64, 20s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), "no answer in time");
  EXPECT_EQ(queued_count(), ot::app::kMaxWaitingHandOvers);

  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(queued);
  }
  for (auto& fn : taken) fn();
  taken.clear();  // the places go with the requests
  for (const auto& connection : waiting) {
    EXPECT_EQ(ot::platform::read_line(connection, 64, 5s), "accepted");
    EXPECT_EQ(ot::platform::read_line(connection, 64, 5s), "ok");
  }
  // Room again: the next request is heard.
  const auto next = ask();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       queued_count() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lock(mutex);
    taken.swap(queued);
  }
  ASSERT_EQ(taken.size(), 1u);
  taken.front()();
  EXPECT_EQ(ot::platform::read_line(next, 64, 5s), "accepted");
  EXPECT_EQ(ot::platform::read_line(next, 64, 5s), "ok");
}
