// The Recent methods over the real socket: a fixture history.json, the page's open_tabs played
// by the test with a real shell as the reopened terminal, and a stand-in claude program whose
// resume command is typed into it once the shell is ready.
#include <gtest/gtest.h>

#include "api/agent_methods_fixture.hpp"
#include "api/agent_recent.hpp"
#include "core/state_read.hpp"
#include "session/history.hpp"
#include "session/session.hpp"

namespace {

using ot::test::json;
using namespace std::chrono_literals;

constexpr const char* kConv = "0f0e0d0c-1111-4222-8333-444455556666";
// In milliseconds: 5 * 3600 * 1000 = 18,000,000. A search of the last hour therefore misses
// entries of this age.
constexpr std::int64_t kFiveHours = 5 * 3600 * 1000;

class Recent : public ot::test::AgentFixture {
 protected:
  // The environment, the session and the history must all be in place before a test sends its
  // first Recent request. The base SetUp runs first because it creates app_ state and the control
  // API that these are added to.
  void SetUp() override {
    AgentFixture::SetUp();
    ot::test::put_env("OT_CLAUDE_PROJECTS", (home_ / "projects").string());
    // The script prints its arguments, so a test can see in the terminal's output that the command
    // ran and with which conversation. It has to be made executable before a shell can start it.
    ot::test::write_file(home_ / "claude", "#!/bin/sh\necho \"stand-in claude $*\"\n");
    std::filesystem::permissions(home_ / "claude", std::filesystem::perms::owner_all);
    ot::test::put_env("OT_CLAUDE_BIN", (home_ / "claude").string());
    app_.state().manage(session_);
    const auto now =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    json pane = {{"name", "p"},
                 {"cwd", "/tmp"},
                 {"claude",
                  {{{"id", kConv},
                    {"cwd", "/tmp"},
                    {"first_active", nullptr},
                    {"last_active", now - kFiveHours},
                    {"confidence", "high"},
                    {"candidates", 1},
                    {"running", true}}}}};
    // An ordinary session with one pane, which remembers one Claude conversation. It has no
    // "sandbox" member, and that is what the sandbox-mode refusal rests on.
    json entry = {{"id", "c1"},
                  {"closed_at", now - kFiveHours},
                  {"window", "term-1"},
                  {"title", "work"},
                  {"state", {{"uid", "u1"}, {"name", "work"}, {"tree", pane}}}};
    // A Linux VM session whose VM was kept.
    json vm_entry = {{"id", "v1"},
                     {"closed_at", now - kFiveHours},
                     {"window", "term-1"},
                     {"title", "linux"},
                     {"state",
                      {{"uid", "u2"},
                       {"name", "linux"},
                       {"tree", {{"name", "p"}, {"cwd", "/tmp"}}},
                       {"sandbox", {{"kind", "vm"}, {"id", "vm-open-01"}}}}}};
    std::filesystem::create_directories(home_ / "vms" / "vm-open-01");
    ot::test::write_file(home_ / "vms" / "vm-open-01" / "config.json", "{}");
    const auto file = home_ / "history.json";
    // A null "last_set" makes a request for "last" fail, since no set of sessions was saved at a
    // quit.
    ot::test::write_file(file, json{{"v", 1},
                                    {"closed", json::array({entry, vm_entry})},
                                    {"terminals", json::array()},
                                    {"last_set", nullptr}}
                                   .dump());
    history_ = std::make_shared<ot::session::History>(app_, file, home_ / "vms");
    // The history goes through the real reader and its shape checks, so the JSON above must keep
    // to the stored format or the entries won't load.
    history_->load(ot::core::read_history_file(file, ot::session::history_shapes()).value);
    app_.state().manage(history_);
  }

  // The page opens the planned session as one real bash terminal.
  void open_into(std::uint32_t terminal) {
    on_page("open_tabs", [terminal](const json& payload, const std::string&) {
      const json& plan = payload["params"]["tabs"];
      // The page hands back the resume data from the plan beside the terminal it opened, which
      // lets the core match a conversation to a terminal. A pane without any gives null.
      json resume = plan.at(0)["tree"].value("resume", json());
      return json{
          {"result",
           {{{"session", 2},
             {"window", "term-1"},
             {"name", "work"},
             {"terminals", {{{"terminal", terminal}, {"cwd", "/tmp"}, {"resume", resume}}}}}}}};
    });
  }

  std::shared_ptr<ot::session::History> history_;
  // Kept as a member so that a test can save windows into the same session that the API reads.
  std::shared_ptr<ot::session::Session> session_ =
      std::make_shared<ot::session::Session>(std::nullopt);
};

TEST_F(Recent, ReopenSessionTypesTheResumeCommandAndLeavesRecent) {
  use_shell("/bin/bash");
  // The shell is spawned before open_into because the page's answer must name a terminal that
  // exists; the resume command is typed into it.
  const auto id = spawn("t");
  open_into(id);
  auto socket = agent("full");
  // A "since_hours" that isn't a number is not refused, and the five-hour-old session is still
  // listed.
  auto listed = ask(socket, "list_recent_sessions", {{"since_hours", "x"}});
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_NE(listed["result"].dump().find("\"c1\""), std::string::npos);

  auto r = ask(socket, "reopen_session", {{"id", "c1"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["sessions"],
            (json{{{"session", 2}, {"window", "term-1"}, {"name", "work"}}}));
  ASSERT_EQ(r["result"]["terminals"].size(), 1u);
  const json& t = r["result"]["terminals"][0];
  EXPECT_EQ(t["terminal"], id);
  EXPECT_EQ(t["conversation"], kConv);
  // The program's path is put in single quotes for the shell, and the conversation id follows
  // bare.
  EXPECT_EQ(t["command"], "'" + (home_ / "claude").string() + "' --resume " + kConv);
  EXPECT_EQ(r["result"]["skipped"], json::array());
  EXPECT_TRUE(out("t").wait_for(std::string("stand-in claude --resume ") + kConv, ot::test::kWait));
  EXPECT_EQ(sent("agent-activity").back()["action"], "run: " + t["command"].get<std::string>());
  // A reopened session has left the history, so the same id can't be opened twice.
  EXPECT_EQ(ask(socket, "reopen_session", {{"id", "c1"}})["error"],
            "no closed session c1 (see list_recent_sessions)");
}

TEST_F(Recent, RefusalsAndTheAskModeApproval) {
  // The person denies everything in this test, so a request that ends with another error was
  // stopped for a different reason.
  on_page("approve-action", [](const json&, const std::string&) {
    return json{{"result", {{"allow", false}}}};
  });
  auto socket = agent("ask", "asker");
  EXPECT_EQ(ask(socket, "reopen_session", {{"id", 5}})["error"],
            "missing \"id\" (from list_recent_sessions, or \"last\" for the sessions open at the "
            "last quit)");
  EXPECT_EQ(ask(socket, "reopen_session", {{"id", "last"}})["error"],
            "there's no last session set yet (it's saved when Ombrel quits)");
  // An unknown layout text is refused by name, while the number 5 used as a layout further down is
  // let through.
  EXPECT_EQ(ask(socket, "resume_claude_sessions", {{"layout", "tiles"}})["error"],
            "layout must be \"one_session\" or \"separate\"");
  EXPECT_EQ(ask(socket, "reopen_session", {{"id", "c1"}})["error"],
            "The person denied this action in Ombrel Terminal.");
  // The counts come from the stored entry: c1 is one session whose single pane holds one
  // conversation.
  EXPECT_EQ(sent(ot::api::kApproveEvent).back()["action"],
            "reopen closed session c1: 1 session(s), running claude --resume in 1 terminal(s)");
  // Nothing remembered in the time asked for: nothing opened, nobody asked.
  const std::size_t asked = sent(ot::api::kApproveEvent).size();
  // The conversation was last active five hours ago, outside the one hour asked for, so the plan
  // is empty and the reply carries a note instead of an error.
  auto none = ask(socket, "resume_claude_sessions", {{"since_hours", 1}, {"layout", 5}});
  ASSERT_TRUE(none.contains("result")) << none.dump();
  EXPECT_EQ(none["result"]["sessions"], json::array());
  EXPECT_EQ(
      none["result"]["note"],
      "nothing to open: no remembered Claude conversation in that time (see list_recent_sessions)");
  EXPECT_EQ(sent(ot::api::kApproveEvent).size(), asked);
  // Neither the denied reopen nor the empty resume sent any request to the page.
  EXPECT_TRUE(sent(ot::api::kApiEvent).empty());
  // A second agent on its own connection, in sandbox mode; c1 is an ordinary session, so it is
  // refused.
  auto boxed = agent("sandbox", "boxed");
  EXPECT_EQ(ask(boxed, "reopen_session", {{"id", "c1"}})["error"],
            "this agent may only reopen sandbox sessions (Ombrel \u203a Agent Access)");
  // Whole hours are written without a decimal part, and a fraction keeps just the digits it needs.
  EXPECT_EQ(ot::api::shortest_hours(48), "48");
  EXPECT_EQ(ot::api::shortest_hours(1.5), "1.5");
}

TEST_F(Recent, ASessionWhoseVmIsOpenIsBroughtForwardInstead) {
  auto back = std::make_shared<ot::test::PlainWindow>("term-2", false);
  app_.add_window(back);
  // Window 2 is saved with a tab on VM vm-open-01, the same VM that the closed entry v1 names.
  // This match is what turns the reopen into a focus.
  session_->save_window(2, std::nullopt,
                        {{"v", 1},
                         {"active", 0},
                         {"tabs",
                          {{{"uid", "x"},
                            {"name", "linux"},
                            {"tree", {{"name", "p"}, {"cwd", "/tmp"}}},
                            {"sandbox", {{"kind", "vm"}, {"id", "vm-open-01"}}}}}}});
  on_page("focus_vm", [](const json& payload, const std::string& window) -> std::optional<json> {
    // Only term-2 answers, and only for this exact VM id, so a request sent to the wrong window
    // would get no result.
    if (window != "term-2" || payload["params"] != json{{"id", "vm-open-01"}}) return std::nullopt;
    return json{{"result",
                 {{"session", 4},
                  {"window", "term-2"},
                  {"name", "linux"},
                  {"terminals", {{{"terminal", 9}, {"cwd", "/root"}}}}}}};
  });
  auto socket = agent("full");
  auto r = ask(socket, "reopen_session", {{"id", "v1"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // The session and terminal are the ones already open, as the page reported them. The terminal
  // has no "conversation" or "command", because v1 remembers none.
  EXPECT_EQ(r["result"],
            (json{{"sessions", {{{"session", 4}, {"window", "term-2"}, {"name", "linux"}}}},
                  {"terminals", {{{"terminal", 9}, {"cwd", "/root"}}}},
                  {"skipped", json::array()},
                  {"already_open", true},
                  {"note",
                   "its Linux VM is already open in this session, so it was brought to the front "
                   "instead of opened twice"}}));
  // Being raised may lag behind the reply, so the check allows up to a second.
  for (int i = 0; i < 100 && !back->is_focused(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(back->is_focused());
  // Nothing was reopened, so v1 stays in the recent list, unlike c1 after its reopen.
  EXPECT_NE(ask(socket, "list_recent_sessions")["result"].dump().find("\"v1\""), std::string::npos);
}

}  // namespace
