#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::platform::connect_unix_socket;
using ot::platform::set_socket_file_mode;
using ot::platform::UnixListener;
using ot::test::lstat_mode;
using ot::test::TempDir;
using namespace std::chrono_literals;

std::size_t open_descriptors() {
  const fs::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

bool close_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(UnixSocket, ListenerAndBothEndsOfAConnectionAreCloseOnExecAndCarryBytes) {
  TempDir dir;
  auto listener = UnixListener::bind(dir / "s", 0600);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(close_on_exec(listener->fd()));

  auto client = connect_unix_socket(dir / "s");
  ASSERT_TRUE(client) << client.error();
  auto server = listener->accept();  // the connection is already queued: no wait
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(close_on_exec(client->get()));
  EXPECT_TRUE(close_on_exec(server->get()));

  ASSERT_EQ(::write(client->get(), "hi", 2), 2);
  char got[2];
  ASSERT_EQ(::read(server->get(), got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "hi");

  // Dropping the accepted end closes it: the client reads the end of the stream.
  server->reset();
  pollfd p{client->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::read(client->get(), got, 1), 0);
}

// The process-wide umask is no help here (changing it would race other threads' file creations),
// so the file must come out private on its own.
TEST(UnixSocket, SocketFileIsBornWithTheRequestedModeDespiteAnOpenUmask) {
  TempDir dir;
  ::umask(0);
  auto listener = UnixListener::bind(dir / "s", 0600);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(lstat_mode(dir / "s"), S_IFSOCK | 0600);
  EXPECT_EQ(::umask(0), 0u) << "the umask was changed";
}

// A socket address holds 107 bytes of path; a folder deeper than that still takes sockets.
TEST(UnixSocket, BindRefusesAnOccupiedPathAndPathsLongerThanAnAddressStillWork) {
  TempDir dir;
  std::ofstream(dir / "taken") << "x";
  auto taken = UnixListener::bind(dir / "taken", 0600);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("Address already in use"), std::string::npos) << taken.error();

  const fs::path deep = dir / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  for (const fs::path& path :
       {deep / "s", dir / std::string(107 - dir.path().native().size() - 1, 'a'),
        dir / std::string(108 - dir.path().native().size() - 1, 'b')}) {
    SCOPED_TRACE(path.native().size());
    const std::size_t open_before = open_descriptors();
    auto listener = UnixListener::bind(path, 0600);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(lstat_mode(path), S_IFSOCK | 0600);
    auto client = connect_unix_socket(path, 1s);
    ASSERT_TRUE(client) << client.error();
    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error();
    ASSERT_EQ(::write(client->get(), "hi", 2), 2);
    char got[2];
    ASSERT_EQ(::read(server->get(), got, 2), 2);
    // The folder handles went with the bind and the connect.
    client->reset();
    server->reset();
    EXPECT_EQ(open_descriptors(), open_before + 1);  // the listener's own
  }

  // Only a file name too long for any address is refused, at both ends, leaving nothing behind.
  const fs::path over = dir / std::string(100, 'n');
  auto too_long = UnixListener::bind(over, 0600);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find("File name too long"), std::string::npos) << too_long.error();
  EXPECT_FALSE(connect_unix_socket(over));
  EXPECT_EQ(lstat_mode(over), 0u);
  // A folder that isn't there is said to be missing.
  auto missing = connect_unix_socket(deep / std::string(60, 'm') / "s");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();
}

TEST(UnixSocket, SetModeWidensANarrowSocketButLeavesAnythingElseAlone) {
  TempDir dir;
  auto listener = UnixListener::bind(dir / "s", 0400);
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(set_socket_file_mode(dir / "s", 0600));
  EXPECT_EQ(lstat_mode(dir / "s"), S_IFSOCK | 0600);

  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
  fs::create_symlink(dir / "file", dir / "link");
  for (const char* name : {"file", "link", "missing"}) {
    EXPECT_FALSE(set_socket_file_mode(dir / name, 0600)) << name;
  }
  EXPECT_EQ(lstat_mode(dir / "file") & 07777, 0644u);
}

TEST(UnixSocket, AcceptWaitsForAConnectionMadeLater) {
  TempDir dir;
  auto listener = UnixListener::bind(dir / "s", 0600);
  ASSERT_TRUE(listener) << listener.error();
  std::jthread connector([&] { EXPECT_TRUE(connect_unix_socket(dir / "s")); });
  auto server = listener->accept();
  EXPECT_TRUE(server) << server.error();
}

// Both ends of one connection made through a real listener.
struct Pair {
  TempDir dir;
  ot::platform::SocketFd client, server;
  Pair() {
    auto listener = UnixListener::bind(dir / "s", 0600);
    EXPECT_TRUE(listener);
    auto c = connect_unix_socket(dir / "s", 1000ms);
    EXPECT_TRUE(c);
    auto a = listener->accept();
    EXPECT_TRUE(a);
    client = std::move(*c);
    server = std::move(*a);
  }
};

TEST(UnixSocket, EachEndSeesWhoIsAtTheOther) {
  Pair pair;
  for (const auto* end : {&pair.client, &pair.server}) {
    auto peer = ot::platform::socket_peer(*end);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->uid, ot::platform::current_uid());
    EXPECT_EQ(peer->pid, ::getpid());
  }
}

TEST(UnixSocket, ReadLineAnswersOneBoundedLineOrSaysWhyNot) {
  struct Case {
    std::string sent;
    bool close_after;
    std::optional<std::string> line;  // none: a failure
  };
  const Case cases[] = {
      {"new-window\n", false, "new-window"},
      {"\n", false, ""},
      {"first\nsecond\n", false, "first"},
      {std::string(16, 'x') + "\n", false, std::string(16, 'x')},
      {std::string(17, 'x') + "\n", false, std::nullopt},  // over the bound of 16
      {"no break", true, std::nullopt},                    // the stream ends first
      {"", false, std::nullopt},                           // silence until the timeout
  };
  for (const Case& c : cases) {
    Pair pair;
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(pair.client.get(), c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
    }
    if (c.close_after) pair.client.reset();
    const auto started = std::chrono::steady_clock::now();
    auto line = ot::platform::read_line(pair.server, 16, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.line) {
      ASSERT_TRUE(line) << c.sent << ": " << line.error();
      EXPECT_EQ(*line, *c.line);
    } else {
      EXPECT_FALSE(line) << c.sent;
    }
    EXPECT_LT(took, 2s) << c.sent;
  }
}

TEST(UnixSocket, ALineMayArriveInPieces) {
  Pair pair;
  std::jthread writer([&] {
    (void)!::write(pair.client.get(), "new-", 4);
    std::this_thread::sleep_for(50ms);
    (void)!::write(pair.client.get(), "window\n", 7);
  });
  auto line = ot::platform::read_line(pair.server, 64, 5s);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "new-window");
}

// SIGPIPE keeps its default action in this test process: a send that raised it would end it.
TEST(UnixSocket, SendingToAClosedPeerFailsWithoutASignalAndTheCloseIsSeen) {
  Pair pair;
  EXPECT_FALSE(ot::platform::peer_has_closed(pair.server));
  ASSERT_TRUE(ot::platform::send_all(pair.server, "ok\n", 1s));
  pair.client.reset();
  EXPECT_TRUE(ot::platform::peer_has_closed(pair.server));
  auto sent = ot::platform::send_all(pair.server, "ok\n", 1s);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("Broken pipe"), std::string::npos) << sent.error();
}

}  // namespace
