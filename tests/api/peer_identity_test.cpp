// Identifying control-socket peers: the name tables and script finder as tables, then real
// processes connecting to a real socket (python, node, a build tool, and this very test program
// re-run as the bridge, directly and under launcher wrappers).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/peer_identity.hpp"
#include "platform/proc_facts.hpp"
#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ot::api::ConnectionIdentity;
using ot::api::find_script;
using ot::test::TempDir;
using ot::test::write_file;

// Re-run with OT_TEST_CONNECT_TO set, this program is a client: it connects, waits for the
// server to close, and exits. That makes it the bridge, which runs the server's own executable.
const bool kClientMode = [] {
  // The variable is read while the program's globals are initialised, before main, so a copy
  // started as a client never reaches the tests. In an ordinary test run it is unset and this
  // returns at once.
  const char* path = std::getenv("OT_TEST_CONNECT_TO");
  if (path == nullptr) return false;
  auto socket = ot::platform::connect_unix_socket(path, std::chrono::milliseconds(5000));
  // Waiting for a line that is not expected keeps this process alive while the server inspects it.
  // A close, a line or the ten-second limit all end the wait, so the result is ignored.
  if (socket) (void)ot::platform::read_line(*socket, 1, std::chrono::milliseconds(10000));
  // Leaving with _Exit skips destructors and exit handlers, and main never starts. Status 0 means
  // the connection was made, 3 that it failed.
  std::_Exit(socket ? 0 : 3);
}();

TEST(PeerNames, InterpreterNamesDropTrailingDigitsAndDots) {
  // Stripping works from the end and stops at the first character that is neither digit nor dot:
  // "x1y2" loses its 2 but keeps the inner 1, while "3.12" is stripped to nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"python3.12", "python"}, {"node22", "node"}, {"python", "python"}, {"3.12", ""},
      {"lua5.4", "lua"},        {"x1y2", "x1y"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(ot::api::interpreter_name(name), expected) << name;
  }
  EXPECT_TRUE(ot::api::is_interpreter("python3.11"));
  EXPECT_TRUE(ot::api::is_interpreter("osascript"));
  // Case matters, so a capital letter is enough to miss the table.
  EXPECT_FALSE(ot::api::is_interpreter("Python"));
  EXPECT_FALSE(ot::api::is_interpreter("cargo"));
}

TEST(PeerNames, BuildToolsAndWrappersAreMatchedExactly) {
  // Only the last path component counts, so a bare "cargo" matches. Unlike interpreter names,
  // trailing digits are not dropped first, which is why "cargo2" and "pytest3" fail.
  const std::pair<const char*, bool> tools[] = {
      {"/home/p/.cargo/bin/cargo", true},
      {"cargo", true},
      {"/usr/bin/make", true},
      {"/usr/bin/swift-build", true},
      {"/usr/bin/cargo2", false},
      {"/usr/bin/Make", false},
      {"/usr/bin/pytest3", false},
  };
  for (const auto& [path, expected] : tools)
    EXPECT_EQ(ot::api::is_build_tool(path), expected) << path;

  // Here the folder matters as well as the name: a bare "env" or one in a home folder is refused.
  // Under a Cellar, one or two folder names may stand before bin, as in "coreutils/9.4/bin". Three
  // are too many, and an empty, "." or ".." component is refused too.
  const std::pair<const char*, bool> wrappers[] = {
      {"/usr/bin/env", true},
      {"/bin/nohup", true},
      {"/opt/homebrew/bin/gtimeout", true},
      {"/usr/local/Cellar/coreutils/9.4/bin/gstdbuf", true},
      {"/opt/homebrew/Cellar/expect/bin/unbuffer", true},
      {"/opt/homebrew/Cellar/a/b/c/bin/env", false},
      {"/usr/local/Cellar/../bin/env", false},
      {"/usr/local/Cellar/x/./bin/env", false},
      {"/usr/local/Cellar//bin/env", false},
      {"env", false},
      {"/home/p/bin/env", false},
      {"/usr/bin/sudo", false},
      {"/usr/bin/env2", false},
  };
  for (const auto& [path, expected] : wrappers) {
    EXPECT_EQ(ot::api::is_launcher_wrapper(path), expected) << path;
  }
}

TEST(FindScript, FollowsEachInterpretersFlags) {
  TempDir dir;
  write_file(dir / "s.py", "pass");
  fs::create_directory(dir / "sub");
  // The expected path is canonical because find_script returns resolved paths: "./sub/../s.py"
  // must come back as this same string.
  const std::string script = fs::canonical(dir / "s.py").string();
  const std::string folder = dir.path().string();
  using Args = std::vector<std::string>;
  // A flag's value must not be mistaken for the script. In "-uW ignore s.py" the W ends the
  // cluster and takes "ignore", so s.py is found; "-Wignore" already carries its value, so the
  // next argument is the script. In "-uc x" the c means inline code, and the search ends with
  // nothing.
  const struct {
    Args args;
    // The folder that relative arguments are resolved against. Without it "s.py" gives no script,
    // while an absolute path still works.
    std::optional<std::string> cwd;
    // Empty when no script file is run: inline code, a module, standard input, a folder, a missing
    // file or an empty argument list.
    std::optional<std::string> expected;
  } cases[] = {
      {{"python3", script, "-v"}, std::nullopt, script},
      {{"python3", "s.py"}, folder, script},
      {{"python3", "./sub/../s.py"}, folder, script},
      {{"python3", "s.py"}, std::nullopt, std::nullopt},
      {{"python3", "-c", "print()", script}, folder, std::nullopt},
      {{"python3", "-m", "http.server"}, folder, std::nullopt},
      {{"python3", "-W", "ignore", "s.py"}, folder, script},
      {{"python3", "-uW", "ignore", "s.py"}, folder, script},
      {{"python3", "-Wignore", "s.py"}, folder, script},
      {{"python3", "-uc", "x"}, folder, std::nullopt},
      {{"/usr/bin/node", "--input-type=module", "s.py"}, folder, script},
      {{"/usr/bin/node", "--input-type", "module", "s.py"}, folder, script},
      {{"node", "--eval=1", "s.py"}, folder, std::nullopt},
      {{"node", "-e", "1"}, folder, std::nullopt},
      {{"perl", "-I/lib", "s.py"}, folder, script},
      {{"perl", "-I", "/lib", "s.py"}, folder, script},
      {{"ruby", "-e", "1", "s.py"}, folder, std::nullopt},
      {{"bash", "-c", "s.py"}, folder, std::nullopt},
      {{"bash", "--", "s.py"}, folder, script},
      {{"cargo", "s.py"}, folder, script},
      {{"python3", "sub"}, folder, std::nullopt},
      {{"python3", "missing.py"}, folder, std::nullopt},
      {{"python3", "-"}, folder, std::nullopt},
      {{}, folder, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(find_script(c.args, c.cwd), c.expected) << shown;
  }
}

TEST(FindScript, ProgramTextAddsTheScriptAfterOneSpace) {
  ConnectionIdentity identity;
  identity.program = "/usr/bin/python3.11";
  EXPECT_EQ(ot::api::program_text(identity), "/usr/bin/python3.11");
  // The space inside the path is neither quoted nor escaped, so the resulting text cannot be split
  // back into program and script reliably.
  identity.script = "/home/p/a b.py";
  EXPECT_EQ(ot::api::program_text(identity), "/usr/bin/python3.11 /home/p/a b.py");
}

// A listening socket in a temporary folder and a child that connects to it.
class PeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0600 limits the socket file to its owner, which suffices because these clients run
    // under the same account as the test.
    auto bound = ot::platform::UnixListener::bind(dir_ / "s", 0600);
    ASSERT_TRUE(bound) << bound.error();
    listener_.emplace(std::move(*bound));
  }
  // Each child is reaped as well as killed, so none stays behind as a zombie.
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path socket_path() const { return dir_ / "s"; }

  // Starts argv (with OT_TEST_CONNECT_TO set), accepts its connection and identifies it.
  ConnectionIdentity identify(const std::vector<std::string>& argv,
                              const ot::api::SnapshotHook& hook = {}, const fs::path& cwd = {}) {
    // Every path in the child ends in execv or _exit; otherwise it would carry on as a second copy
    // of the test run.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("OT_TEST_CONNECT_TO", socket_path().c_str(), 1);
      // The folder is changed before execv so that a relative script in argv means a file in cwd.
      // argv[0] should be a full path, since execv does not search PATH.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      // execv wants non-const pointers. They point into argv's strings, which stay valid in the
      // child's copy of memory until the program is replaced.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Recorded before accepting, so TearDown also ends a child that never connects.
    children_.push_back(pid);
    // The limit keeps a child that failed to start from blocking the test for good.
    auto accepted =
        ot::test::within(std::chrono::seconds(10), [this] { return listener_->accept(); });
    if (!accepted || !*accepted) {
      // The ASSERT macros need a function returning void, so the failure is recorded here and an
      // empty identity is returned to the caller.
      ADD_FAILURE() << "no connection from " << argv[0];
      return {};
    }
    return ot::api::identify_peer(**accepted, hook);
  }

  // Members are destroyed in reverse order, so the listener goes before the folder holding its
  // socket.
  TempDir dir_;
  std::optional<ot::platform::UnixListener> listener_;
  // The newest child is last, which lets tests compare children_.back() with the reported
  // peer_pid.
  std::vector<pid_t> children_;
};

// Compared directly with the reported program, so this has to be the real file and not a link to
// it.
constexpr const char* kPython = "/usr/bin/python3.11";
// Connects to the socket named in the environment and waits for the server to close it.
constexpr const char* kPythonClient =
    "import os,socket\n"
    "s=socket.socket(socket.AF_UNIX)\n"
    "s.connect(os.environ['OT_TEST_CONNECT_TO'])\n"
    "s.recv(1)\n";

std::string self_exe() {
  return fs::canonical(*ot::platform::own_executable()).string();
}

TEST_F(PeerFixture, APythonScriptIsItsInterpreterAndItsScript) {
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
  write_file(dir_ / "client.py", kPythonClient);
  // The script is named relative to the child's own folder, so finding it depends on that
  // process's working directory. "-u" takes no value, and "--flag" comes after the script and
  // belongs to it.
  auto identity = identify({kPython, "-u", "client.py", "--flag"}, {}, dir_.path());
  EXPECT_TRUE(identity.verified);
  EXPECT_EQ(identity.program, kPython);
  EXPECT_EQ(identity.script, fs::canonical(dir_ / "client.py").string());
  EXPECT_TRUE(identity.interpreter);
  EXPECT_FALSE(identity.build_tool);
  // execv keeps the forked process's pid, so the connecting peer is the child itself.
  EXPECT_EQ(identity.peer_pid, children_.back());

  auto inline_code = identify({kPython, "-c", kPythonClient});
  EXPECT_TRUE(inline_code.verified);
  EXPECT_EQ(inline_code.program, kPython);
  EXPECT_FALSE(inline_code.script);
  EXPECT_TRUE(inline_code.interpreter);
}

TEST_F(PeerFixture, ANodeScriptAndABuildToolNamedCargo) {
  // Node is checked with a plain if because a skip here would also end the cargo half below.
  if (fs::exists("/usr/bin/node")) {
    write_file(dir_ / "client.js",
               "const s=require('net').connect(process.env.OT_TEST_CONNECT_TO);"
               "s.on('data',()=>{});s.on('close',()=>process.exit(0));");
    auto identity = identify({"/usr/bin/node", (dir_ / "client.js").string()});
    EXPECT_TRUE(identity.verified);
    EXPECT_EQ(identity.program, fs::canonical("/usr/bin/node").string());
    EXPECT_EQ(identity.script, fs::canonical(dir_ / "client.js").string());
  }
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
  fs::create_directory(dir_ / "bin");
  // A real copy is needed: a link named cargo would resolve back to the Python file and lose the
  // name being tested.
  fs::copy_file(kPython, dir_ / "bin" / "cargo");
  write_file(dir_ / "client.py", kPythonClient);
  auto cargo = identify({(dir_ / "bin" / "cargo").string(), "client.py"}, {}, dir_.path());
  EXPECT_TRUE(cargo.verified);
  EXPECT_EQ(cargo.program, fs::canonical(dir_ / "bin" / "cargo").string());
  // is_interpreter("cargo") is false, yet this flag is set, so it does not rest on that name check
  // alone. Both flags can be true together.
  EXPECT_TRUE(cargo.interpreter);
  EXPECT_TRUE(cargo.build_tool);
  EXPECT_EQ(cargo.script, fs::canonical(dir_ / "client.py").string());
}

TEST_F(PeerFixture, TheBridgeIsCreditedToWhatStartedItPastUpToFourWrappers) {
  // Run directly by this test, the bridge's parent is this very program.
  auto direct = identify({self_exe()});
  EXPECT_TRUE(direct.verified);
  EXPECT_EQ(direct.program, self_exe());
  // The credited program is the parent's, but peer_pid stays that of the process which connected.
  EXPECT_EQ(direct.peer_pid, children_.back());
  EXPECT_FALSE(direct.interpreter);

  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
  // python -c runs the wrappers, which run the bridge: python is the agent. env and nohup replace
  // themselves with what they run; timeout stays as the parent of its command.
  auto under = [&](const std::string& prefix, int timeouts) {
    // Builds a Python list literal, so prefix must be empty or end with a comma. An empty prefix
    // and one timeout give ['/usr/bin/timeout','60','<this program>'].
    std::string chain = "[" + prefix;
    for (int i = 0; i < timeouts; ++i) chain += "'/usr/bin/timeout','60',";
    chain += "'" + self_exe() + "']";
    // subprocess.call waits for its command, so Python stays alive as the ancestor to be found.
    // The socket variable is inherited down the whole chain.
    return identify(
        {kPython, "-c", "import subprocess,sys;sys.exit(subprocess.call(" + chain + "))"});
  };
  // Four timeouts is the deepest chain accepted. The nohup in front of them adds no level, because
  // it replaces itself.
  const std::pair<std::string, int> verified[] = {
      {"", 0}, {"'/usr/bin/env','/usr/bin/nohup',", 0}, {"", 1}, {"'/usr/bin/nohup',", 4}};
  for (const auto& [prefix, timeouts] : verified) {
    auto identity = under(prefix, timeouts);
    EXPECT_TRUE(identity.verified) << prefix << timeouts << " timeouts";
    EXPECT_EQ(identity.program, kPython) << prefix << timeouts << " timeouts";
    EXPECT_TRUE(identity.interpreter);
    EXPECT_FALSE(identity.script);
  }
  // One wrapper past the limit gives up entirely: the result names neither timeout nor Python.
  auto five = under("", 5);
  EXPECT_FALSE(five.verified);
  EXPECT_EQ(five.program, "unverified program");
}

// The hook reaps the peer as well as killing it, since a killed but unreaped process would still
// have an entry to read.
TEST_F(PeerFixture, APeerReplacedBetweenSnapshotsIsUnverified) {
  if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
  write_file(dir_ / "client.py", kPythonClient);
  // Killing the peer between the two reads of its entry stands for an exit and pid reuse.
  auto identity = identify({kPython, (dir_ / "client.py").string()}, [](int pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  });
  EXPECT_FALSE(identity.verified);
  EXPECT_EQ(identity.program, "unverified program");
  // An unverified result does not keep the pid of the peer that vanished.
  EXPECT_EQ(identity.peer_pid, 0);
}

TEST(PeerOtherUser, APeerOfAnotherAccountIsNeverVerified) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists(kPython)) {
    GTEST_SKIP() << "needs /usr/bin/setpriv and " << kPython;
  }
  TempDir dir;
  // The account nobody must be able to enter this folder to reach both the socket and the script.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // Wider than the control socket on purpose: only root could reach that one from another account.
  auto listener = ot::platform::UnixListener::bind(dir / "s", 0666);
  ASSERT_TRUE(listener) << listener.error();
  // On Linux, connecting to a Unix socket needs write permission on its file, which nobody gets
  // only through the last digit.
  ASSERT_TRUE(ot::platform::set_socket_file_mode(dir / "s", 0666));
  write_file(dir / "client.py", kPythonClient);
  fs::permissions(dir / "client.py", fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("OT_TEST_CONNECT_TO", (dir / "s").c_str(), 1);
    // Held in a variable so that the pointer passed to execl stays valid.
    const std::string script = (dir / "client.py").string();
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            kPython, script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto accepted =
      ot::test::within(std::chrono::seconds(10), [&listener] { return listener->accept(); });
  ASSERT_TRUE(accepted && *accepted) << "the client as nobody never connected";
  auto identity = ot::api::identify_peer(**accepted);
  // setpriv replaces itself with Python, so the peer is an ordinary Python script like the
  // verified one above; what differs is the account it runs under.
  EXPECT_FALSE(identity.verified);
  EXPECT_EQ(identity.program, "unverified program");
  (*accepted)->reset();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
