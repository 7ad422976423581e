// A light sandbox's terminal asked for the way the page asks: pty_spawn through the command
// table, its sandbox argument in either form, with the sandbox registered as the set-up does.
#include "sandbox/sandbox_host_link.hpp"
#include "terminals/terminal_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ot::test;

// Adds to the terminal fixture what a sandboxed pty_spawn needs: a data folder inside the fixture
// home, the sandbox host registered in the app's state, and bash, whose error text the first test
// looks for.
class SandboxDispatch : public TerminalFixture {
 protected:
  void SetUp() override {
    TerminalFixture::SetUp();
    put_env("OT_DATA_DIR", (home_ / "data").string());
    app_.state().manage(ot::sandbox::sandbox_host(OT_TERMINAL_PROGRAM));
    use_shell("/usr/bin/bash");
  }
};

TEST_F(SandboxDispatch, ALightSpecStartsAWalledShell) {
  // The object names its fields, while the array gives kind and id by position.
  for (const json& spec : {json{{"kind", "light"}, {"id", "one"}}, json::array({"light", "two"})}) {
    const std::string tag = spec.is_array() ? "array" : "object";
    const std::uint32_t id = spawn(tag, {{"sandbox", spec}});
    ASSERT_NE(id, 0u);
    // The semicolon lets `echo x` run after the refused append.
    ASSERT_TRUE(run_and_wait(tag, id, "echo $OMBREL_SANDBOX >> ~/.bashrc; echo x", tag + "-m"));
    // The message shows that a read-only mount stopped the write, not file permissions.
    EXPECT_NE(out(tag).data().find(".bashrc: Read-only file system"), std::string::npos)
        << out(tag).data();
    EXPECT_EQ(read_file(home_ / ".bashrc"), "");
    type(id, "exit\r");
    EXPECT_TRUE(exit_of(tag).wait_json(kWait));
  }
  // Each id must have reached its own scratch folder, which proves that both forms were read
  // properly.
  EXPECT_TRUE(fs::is_directory(home_ / "data/sandboxes/one/zdot"));
  EXPECT_TRUE(fs::is_directory(home_ / "data/sandboxes/two/shell"));
}

TEST_F(SandboxDispatch, RefusalsComeBackAsTheCallsError) {
  json args = {{"cols", 80},
               {"rows", 24},
               {"onData", {{"channel", "r.data"}}},
               {"onExit", {{"channel", "r.exit"}}}};
  // The other arguments stay the same between calls, so each error comes from the sandbox value
  // alone.
  args["sandbox"] = {{"kind", "vm"}};
  EXPECT_EQ(call("pty_spawn", args), std::unexpected(std::string("unsupported sandbox kind: vm")));
  args["sandbox"] = {{"kind", "light"}, {"shares", {{{"path", "relative"}}}}};
  EXPECT_EQ(call("pty_spawn", args), std::unexpected(std::string("invalid folder: relative")));
  // An explicit null isn't taken for an absent field; it fails as a wrong type.
  args["sandbox"] = {{"kind", "light"}, {"hideRest", nullptr}};
  EXPECT_EQ(call("pty_spawn", args),
            std::unexpected(std::string("invalid args `sandbox` for command `pty_spawn`: invalid "
                                        "type: null, expected a boolean")));
}

}  // namespace
