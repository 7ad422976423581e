// The relay on a real listening socket in front of a machine held in one state by the test: only
// a running machine is asked for a guest connection, and clients that come in any other state
// see the end of the stream without a byte.
#include "relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ot::vmrunner {
namespace {

using namespace std::chrono_literals;
using platform::MachineState;

// Its state is whatever the test set; each guest connection is one end of a socket pair whose
// other end the test keeps as the guest's ssh server.
class HeldMachine : public platform::Machine {
 public:
  std::expected<void, std::string> validate() const override { return {}; }
  std::expected<void, std::string> validate_save_restore() const override { return {}; }
  MachineState state() const override { return current; }
  void start(Done) override {}
  void pause(Done) override {}
  void resume(Done) override {}
  void save_state(const std::filesystem::path&, Done) override {}
  void restore_state(const std::filesystem::path&, Done) override {}
  void request_stop() override {}
  void stop(Done) override {}
  std::expected<platform::SocketFd, std::string> connect_guest(std::uint32_t port) override {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return std::unexpected("socketpair failed");
    }
    std::lock_guard lock(mutex);
    ports.push_back(port);
    guest.emplace(ends[1]);
    return platform::SocketFd(ends[0]);
  }
  std::string guest_address() const override { return ""; }

  std::atomic<MachineState> current{MachineState::starting};
  std::mutex mutex;
  std::vector<std::uint32_t> ports;
  std::optional<platform::SocketFd> guest;
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = bind_unix(path, "too long: ", "socket: ");
    ASSERT_TRUE(listener) << listener.error();
    serve_relay(std::move(*listener),
                [this](platform::SocketFd client) { join_guest(machine, std::move(client)); });
  }
  platform::SocketFd client() {
    auto socket = platform::connect_unix_socket(path, 2s);
    EXPECT_TRUE(socket) << socket.error();
    return socket ? std::move(*socket) : platform::SocketFd();
  }
  // What the client reads before the stream ends; "(open)" when it is still open after the wait.
  static std::string read_to_end(const platform::SocketFd& socket) {
    std::string got;
    char buffer[256];
    for (;;) {
      auto n = platform::receive_some(socket, buffer, sizeof buffer, 5s);
      if (!n) return got + "(" + n.error() + ")";
      if (!*n) return got + "(open)";
      if (**n == 0) return got;
      got.append(buffer, **n);
    }
  }

  test::TempDir tmp;
  std::filesystem::path path = tmp / "r.sock";
  HeldMachine machine;
};

TEST_F(Relay, ClientsAreClosedWithoutDataUnlessTheMachineRuns) {
  for (auto state : {MachineState::starting, MachineState::paused, MachineState::pausing,
                     MachineState::saving, MachineState::restoring, MachineState::resuming}) {
    SCOPED_TRACE(static_cast<int>(state));
    machine.current = state;
    EXPECT_EQ(read_to_end(client()), "");
  }
  std::lock_guard lock(machine.mutex);
  EXPECT_TRUE(machine.ports.empty()) << "the guest was asked while it wasn't running";
}

TEST_F(Relay, ARunningMachineIsJoinedOnTheSshPortBothWays) {
  machine.current = MachineState::running;
  auto socket = client();
  ASSERT_TRUE(platform::send_all(socket, "SSH-2.0-client\r\n", 2s));
  std::optional<platform::SocketFd> guest;
  for (int i = 0; i < 500 && !guest; ++i) {
    {
      std::lock_guard lock(machine.mutex);
      if (machine.guest) guest = std::move(machine.guest);
    }
    if (!guest) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(guest) << "the guest was never asked";
  EXPECT_EQ(machine.ports, (std::vector<std::uint32_t>{22}));
  char buffer[64];
  auto n = platform::receive_some(*guest, buffer, sizeof buffer, 5s);
  ASSERT_TRUE(n && *n && **n > 0);
  EXPECT_EQ(std::string(buffer, **n), "SSH-2.0-client\r\n");
  ASSERT_TRUE(platform::send_all(*guest, "SSH-2.0-guest\r\n", 2s));
  // The guest's end of stream reaches the client as its end of stream.
  guest.reset();
  EXPECT_EQ(read_to_end(socket), "SSH-2.0-guest\r\n");

  // Once the machine pauses, the next client gets nothing and the guest isn't asked again.
  machine.current = MachineState::paused;
  EXPECT_EQ(read_to_end(client()), "");
  std::lock_guard lock(machine.mutex);
  EXPECT_EQ(machine.ports.size(), 1u);
}

// The sockets' folder is the runner's to make; one someone else could enter or replace is
// refused with the reason, never repaired or followed.
TEST(SocketFolder, MadePrivateWhenMissingAndRefusedUnlessPrivateToThisUser) {
  test::TempDir tmp;
  const auto made = tmp / "made" / "sockets";
  ASSERT_TRUE(bind_unix(made / "c.sock", "too long: ", "control socket: "));
  EXPECT_EQ(test::file_mode(tmp / "made"), 0700u);
  EXPECT_EQ(test::file_mode(made), 0700u);

  std::filesystem::create_directory(tmp / "open");
  std::filesystem::permissions(tmp / "open", std::filesystem::perms(0755));
  std::filesystem::create_directory(tmp / "theirs");
  std::filesystem::permissions(tmp / "theirs", std::filesystem::perms(0700));
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
  std::filesystem::create_directory_symlink(made, tmp / "link");
  test::write_file(tmp / "file", "");
  const struct {
    const char* folder;
    const char* why;
  } refused[] = {{"open", "mode 0755, not private (0700)"},
                 {"theirs", "owned by another user (uid 65534)"},
                 {"link", "is a link, not a folder"},
                 {"file", "not a folder"}};
  for (const auto& c : refused) {
    const auto folder = tmp / c.folder;
    auto listener = bind_unix(folder / "c.sock", "too long: ", "control socket: ");
    ASSERT_FALSE(listener) << c.folder;
    EXPECT_EQ(listener.error(), "control socket: " + folder.string() + ": " + c.why);
  }
  EXPECT_EQ(test::file_mode(tmp / "open"), 0755u) << "never repaired";
}

}  // namespace
}  // namespace ot::vmrunner
