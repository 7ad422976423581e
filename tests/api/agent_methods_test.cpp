// The session and layout methods over the real socket, with the page played by the test: what
// reaches the page (walls, completed params), what the person is asked, and the core's answers.
#include <gtest/gtest.h>

#include "api/agent_methods_fixture.hpp"
#include "core/version.hpp"
#include "terminals/terminal_hooks.hpp"

namespace {

using ot::test::json;
using namespace std::chrono_literals;

class Methods : public ot::test::AgentFixture {
 protected:
  // The pages' listing: window term-1 holds session 1 with `terminals`.
  void list_terminals(std::vector<std::uint32_t> terminals) {
    on_page(
        "list_sessions",
        [terminals](const json&, const std::string& window) -> std::optional<json> {
          // Other windows get no answer at all, which is how a test makes a window silent.
          if (window != "term-1") return std::nullopt;
          json list = json::array();
          for (auto id : terminals) list.push_back({{"terminal", id}, {"name", "t"}});
          return json{{"result",
                       json::array({{{"session", 1}, {"window", "term-1"}, {"terminals", list}}})}};
        });
  }
  // The page methods' payloads, as they reached the page.
  std::vector<json> forwarded(const std::string& method) const {
    std::vector<json> out;
    for (const auto& p : sent(ot::api::kApiEvent)) {
      if (p["method"] == method) out.push_back(p);
    }
    return out;
  }
};

// A VM host that knows "starting1" although no directory exists for it, so a test can tell this
// lookup apart from the one on disk.
class KnownVms : public ot::terminals::VmHost {
 public:
  explicit KnownVms(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path vm_root() const override { return root_; }
  void ensure_vm_started(const ot::vm::VmSpec&) override {}
  bool knows_vm(const std::string& id) const override { return id == "starting1"; }

 private:
  std::filesystem::path root_;
};

TEST_F(Methods, StatusWithoutAHomeTerminal) {
  // The test process itself connects, not a shell from the terminal table, so the core finds no
  // home terminal and all three home fields are null.
  auto socket = agent("full");
  auto r = ask(socket, "status");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const json& s = r["result"];
  EXPECT_EQ(s["app"], "Ombrel Terminal");
  EXPECT_EQ(s["version"], ot::core::app_version());
  EXPECT_EQ(s["client"], "tester");
  EXPECT_EQ(s["mode"], "full");
  EXPECT_TRUE(s["home_terminal"].is_null() && s["home_session"].is_null() &&
              s["home_window"].is_null());
  EXPECT_EQ(s["helper_terminals"], json::array());
  EXPECT_EQ(s["note"],
            "Not running inside an Ombrel terminal (or it couldn't be verified): pass session / "
            "terminal ids explicitly.");
  EXPECT_TRUE(s["program"].is_string());
}

TEST_F(Methods, ListSessionsLeavesOutASilentWindow) {
  app_.add_window(std::make_shared<ot::test::PlainWindow>("term-2", false));
  list_terminals({4});
  auto socket = agent("full");
  const auto started = std::chrono::steady_clock::now();
  auto r = ask(socket, "list_sessions");
  // term-2 is asked too but its page doesn't answer. The lower bound shows that the core waited
  // about five seconds for it before it replied with what term-1 had given.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  ASSERT_EQ(r["result"].size(), 1u) << r.dump();
  EXPECT_EQ(r["result"][0]["window"], "term-1");
  // The whole payload is compared, so an extra member would fail the test. "req" is taken from the
  // payload itself because its value can't be known beforehand. The agent sent null params and the
  // page received an empty object.
  EXPECT_EQ(forwarded("list_sessions")[0], (json{{"method", "list_sessions"},
                                                 {"params", json::object()},
                                                 {"req", forwarded("list_sessions")[0]["req"]}}));
}

TEST_F(Methods, PageMethodsReachThePageAndFocusRaisesItsWindow) {
  auto back = std::make_shared<ot::test::PlainWindow>("term-2", false);
  app_.add_window(back);
  on_page("focus", [](const json&, const std::string& window) {
    return json{{"result", {{"ok", true}, {"window", window}}}};
  });
  on_page("rename", [](const json&, const std::string&) {
    return json{{"error", "no session 9"}};
  });
  auto socket = agent("full");
  auto r = ask(socket, "focus", {{"session", 2}, {"window", "term-2"}});
  EXPECT_EQ(r["result"], (json{{"ok", true}, {"window", "term-2"}}));
  const auto focus = forwarded("focus").at(0);
  EXPECT_EQ(focus["params"], (json{{"session", 2}, {"window", "term-2"}}));
  EXPECT_EQ(focus["client"], "tester");
  EXPECT_EQ(focus["mode"], "full");
  // The window may be raised a little after the reply is read, so focus is polled for up to a
  // second (100 times 10ms).
  for (int i = 0; i < 100 && !back->is_focused(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(back->is_focused());
  // An error from the page reaches the agent word for word.
  EXPECT_EQ(ask(socket, "rename", {{"session", 9}, {"name", "x"}})["error"], "no session 9");
}

TEST_F(Methods, CreateTerminalIsCompletedFromTheNamedTerminal) {
  use_shell("/bin/bash");
  const auto id = spawn("t");
  // The core looks up the terminal's session and window in this listing, so the shell has to be
  // spawned first to have an id to list.
  list_terminals({id});
  on_page("create_terminal", [](const json&, const std::string&) {
    return json{{"result", {{"session", 1}, {"terminal", 77}}}};
  });
  auto socket = agent("full");
  auto r = ask(socket, "create_terminal", {{"terminal", id}, {"keep_focus", true}});
  EXPECT_EQ(r["result"], (json{{"session", 1}, {"terminal", 77}}));
  // The agent gave just the terminal; session 1 and window term-1 were filled in from the listing.
  // "keep_focus" was sent as well and is gone from what the page received.
  EXPECT_EQ(forwarded("create_terminal").at(0)["params"],
            (json{{"terminal", id}, {"session", 1}, {"window", "term-1"}}));
  // Terminal 4000 is not in the listing, so the request is refused by the core. Params that are a
  // list, as in the next call, count as naming no session.
  EXPECT_EQ(ask(socket, "create_terminal", {{"terminal", 4000}})["error"], "no terminal 4000");
  EXPECT_EQ(ask(socket, "create_terminal", json::array())["error"],
            "missing \"session\" (a session id from list_sessions)");
}

TEST_F(Methods, SandboxOnlyAgentsMeetTheWalls) {
  use_shell("/bin/bash");
  const auto id = spawn("t");
  ot::test::TempDir vms;
  // Two VMs as they appear on disk under the host's root: one with a plain directory and one whose
  // directory name ends in ".new".
  std::filesystem::create_directories(vms / "vms" / "abcdef12");
  std::filesystem::create_directories(vms / "vms" / "newvm999.new");
  app_.state().manage<ot::terminals::VmHost>(std::make_shared<KnownVms>(vms.path()));
  on_page("create_session", [](const json&, const std::string&) {
    return json{{"result", {{"session", 3}}}};
  });
  auto socket = agent("sandbox", "boxed");

  // The terminal exists but belongs to an ordinary session, so the sandbox wall refuses it. In the
  // next request the id is the text "7", and the complaint is about its type, not about the wall.
  EXPECT_EQ(ask(socket, "rename", {{"terminal", id}, {"name", "x"}})["error"],
            "boxed may only change sandbox sessions (Ombrel \u203a Agent Access).");
  EXPECT_EQ(ask(socket, "close", {{"terminal", "7"}})["error"],
            "\"terminal\" must be a terminal id");
  EXPECT_EQ(ask(socket, "create_session", {{"name", "n"}})["error"],
            "boxed may only create sandbox sessions (pass \"sandbox\": {\u2026}).");

  // Asks for more than a sandbox agent may have, to see each member cut down.
  ASSERT_TRUE(ask(socket, "create_session",
                  {{"sandbox",
                    {{"home", "write"},
                     {"keychain", true},
                     {"wholeHome", true},
                     {"kind", "light"},
                     {"network", false},
                     {"shares", {{{"path", "/srv/x"}, {"rw", true}}, "odd"}}}}})
                  .contains("result"));
  // Home falls from write to read, keychain is turned off, the share loses its write access and
  // protectSecrets is added. "wholeHome" and "kind" are dropped. The refusal of network stays, and
  // the share entry that isn't an object passes through unchanged.
  EXPECT_EQ(forwarded("create_session").back()["params"]["sandbox"],
            (json{{"home", "read"},
                  {"keychain", false},
                  {"protectSecrets", true},
                  {"network", false},
                  {"shares", {{{"path", "/srv/x"}, {"rw", false}}, "odd"}}}));
  ask(socket, "create_session", {{"sandbox", {{"wholeHome", false}, {"shares", "all"}}}});
  // With no "home" given, a false "wholeHome" becomes "pick". Shares that aren't a list become an
  // empty one, and "network" stays absent because the agent didn't mention it.
  EXPECT_EQ(forwarded("create_session").back()["params"]["sandbox"],
            (json{{"home", "pick"},
                  {"keychain", false},
                  {"protectSecrets", true},
                  {"shares", json::array()}}));

  const std::string vm_refusal =
      "boxed may only create new Linux VMs: \"id\" names an existing VM. Leave \"id\" out to get a "
      "new one.";
  // Each id is taken in a different way: the first matches the directory abcdef12, the second
  // matches newvm999.new, and the third is known just to the VM host. The host compares exactly
  // with "starting1", so "Starting1" is refused only if the core lowers the case before asking.
  for (const char* taken : {"ABCDEF12", "newvm999", "Starting1"}) {
    EXPECT_EQ(
        ask(socket, "create_session", {{"sandbox", {{"kind", "vm"}, {"id", taken}}}})["error"],
        vm_refusal)
        << taken;
  }
  // A text that isn't an id names no VM and is never joined into a path; the page refuses it.
  ASSERT_TRUE(
      ask(socket, "create_session", {{"sandbox", {{"kind", "vm"}, {"id", "../vms/abcdef12"}}}})
          .contains("result"));
  ASSERT_TRUE(
      ask(socket, "create_session", {{"sandbox", {{"kind", "vm"}, {"id", 5}}}}).contains("result"));
  // This is the request whose id was the number 5: the id is dropped and the rest is forwarded as
  // a new VM. Unlike the sandboxes above, a VM gets no "home" or "shares" added.
  EXPECT_EQ(forwarded("create_session").back()["params"]["sandbox"],
            (json{{"kind", "vm"}, {"keychain", false}, {"protectSecrets", true}}));
}

TEST_F(Methods, AskModeWaitsForThePerson) {
  on_page("set_theme", [](const json&, const std::string&) {
    return json{{"result", {{"theme", "kelp"}}}};
  });
  on_page("approve-action", [](const json&, const std::string&) {
    return json{{"result", {{"allow", false}}}};
  });
  auto socket = agent("ask", "asker");
  EXPECT_EQ(ask(socket, "set_theme", {{"theme", "kelp"}})["error"],
            "The person denied this action in Ombrel Terminal.");
  const auto asked = sent(ot::api::kApproveEvent).back();
  // The person is shown the method name followed by the params as compact JSON, so the text holds
  // the whole request.
  EXPECT_EQ(asked["action"], "set_theme {\"theme\":\"kelp\"}");
  EXPECT_EQ(asked["kind"], "action");
  EXPECT_EQ(asked["client"], "asker");
  EXPECT_TRUE(forwarded("set_theme").empty());
  // The theme alone has 1000 characters and the JSON around it adds 12, so the request is over the
  // limit. The page would still deny here, so the different message shows that length was the
  // reason.
  EXPECT_EQ(ask(socket, "set_theme", {{"theme", std::string(1000, 'x')}})["error"],
            "ask mode: this request is longer than 1000 characters and can't be shown whole for "
            "approval.");
  // The same connection now gets a yes, which shows that the earlier denial applied to that one
  // request and not to the agent.
  on_page("approve-action", [](const json&, const std::string&) {
    return json{{"result", {{"allow", true}}}};
  });
  EXPECT_EQ(ask(socket, "set_theme", {{"theme", "kelp"}})["result"], (json{{"theme", "kelp"}}));
}

}  // namespace
